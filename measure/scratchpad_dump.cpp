// The verbose dump of a scratchpad exchange.
#include <cstdio>

#include "measure/measure.h"

namespace {

// Prints a scratchpad exchange as ten raw bytes, preceded by named fields when no log path is set;
// the family code, the first byte of the ROM, picks the table of fields.
struct field {
    const char* label;
    int position;  // in the exchange buffer
};

constexpr field DS1820_FIELDS[] = {
    {"Temperature", 1}, {"Sign", 2}, {"TH", 3}, {"TL", 4}, {"Remain", 7}, {"Count Per C", 8}, {"CRC", 9},
};
constexpr field DS18B20_FIELDS[] = {
    {"Temp. LSB", 1}, {"Temp. MSB", 2}, {"TH", 3}, {"TL", 4}, {"Config Reg.", 5}, {"CRC", 9},
};

template <std::size_t N>
void print_fields(const field (&fields)[N], const uint8_t* buffer) {
    for (const field& f : fields) std::printf("  %-14s: 0x%02X\n", f.label, buffer[f.position]);
}

}  // namespace

void scratchpad_dump(const uint8_t* buffer, const rom_id& rom) {
    const int family = rom[0];
    names_dump_heading(rom);
    if (log_path.empty()) {
        if (family == FAMILY_DS1820) print_fields(DS1820_FIELDS, buffer);
        if (family == FAMILY_DS1822 || family == FAMILY_DS18B20) print_fields(DS18B20_FIELDS, buffer);
    }
    // The printed index counts from the command byte's slot, one above the scratchpad's own
    // numbering: scratchpad[5] is the configuration register, byte 4.
    for (int i = 0; i < 10; ++i) std::printf("scratchpad[%d] = 0x%02X\n", i, buffer[i]);
}
