// Device names by family code, and the printed form of a ROM id.
#include <cstdio>

#include "registry/config.h"

namespace {

// Two linear lookups over one constant table answer what a family code is called and whether its
// devices count as temperature sensors. A code missing from the table gets a fallback name and is
// not a sensor. The ROM id output does not use the table: rom_print writes the string that rom_hex
// builds.
struct family_entry {
    int code;
    const char* name;
    bool temperature_sensor = false;  // kept by discovery and numbered
};

// A row without a third value takes the flag's default of false, so a new temperature family must
// say true or family_is_sensor rejects it. Both lookups stop at the first match, so codes must
// stay unique.
constexpr family_entry FAMILIES[] = {
    {0x01, "DS2401/DS1990A Serial Number iButton"},
    {0x05, "DS2405 Addressable Switch"},
    {0x09, "DS2502 1Kbit Add only memory"},
    {0x10, "DS1820 Temperature Sensor", true},
    {0x12, "DS2406/2407 Dual Addressable Switch + 1Kbit memory"},
    {0x14, "DS1971 256bit EEPROM iButton"},
    {0x18, "DS1963S SHA iButton"},
    {0x1A, "DS1963L 4kBit MONETARYiButton"},
    {0x1C, "DS2422 1Kbit RAM + Counter"},
    {0x1D, "DS2423 4Kbit RAM + Counter"},
    {0x1F, "DS2409 MicroLAN Coupler"},
    {0x20, "DS2450 Quad A/D Converter"},
    {0x21, "DS1921 Thermochron iButton"},
    {0x22, "DS1822 Temperature Sensor", true},
    {0x28, "DS18B20 Temperature Sensor", true},
    // The DS1825 and the MAX31850/MAX31851 thermocouple interfaces share the
    // code; the scratchpad tells them apart.
    {0x3B, "DS1825/MAX31850 Temperature Sensor", true},
    {0x42, "DS28EA00 Temperature Sensor", true},
    {0x82, "DS1425 Multi iButton"},
    {0x84, "DS1427 TIME iButton"},
    {0x89, "DS2502/1982 1024bit UniqueWare Add Only Memory"},
    {0x8B, "DS2505/1985 16Kbit UniqueWare Add Only Memory"},
    {0x8F, "DS2506/1986 64Kbit UniqueWare Add Only Memory"},
};

}  // namespace

const char* family_name(int family) {
    for (const family_entry& f : FAMILIES) {
        if (f.code == family) return f.name;
    }
    return "Unknown Family Code";
}

bool family_is_sensor(int family) {
    for (const family_entry& f : FAMILIES) {
        if (f.code == family) return f.temperature_sensor;
    }
    return false;
}

void rom_print(const rom_id& rom, int newline) {
    std::fputs(rom_hex(rom).c_str(), stdout);
    if (newline) std::putchar('\n');
}

std::string rom_hex(const rom_id& rom) {
    char hex[2 * std::tuple_size<rom_id>::value + 1];
    // Each call writes two digits and a null that the next call overwrites; the extra byte in hex
    // holds the last null.
    for (std::size_t i = 0; i < rom.size(); ++i) std::snprintf(hex + 2 * i, 3, "%02X", rom[i]);
    return std::string(hex, 2 * rom.size());
}
