// The 1-Wire CRC8: x^8 + x^5 + x^4 + 1, least significant bit first, from 0.
#include <array>

#include "onewire/wire.h"

namespace {

// Computes the CRC a byte at a time through a table built at compile time, keeping one running
// value per port that crc8_reset must seed before each new block.
constexpr uint8_t CRC8_POLY_REFLECTED = 0x8C;

constexpr std::array<uint8_t, 256> make_crc8_table() {
    std::array<uint8_t, 256> table{};
    for (unsigned i = 0; i < 256; ++i) {
        unsigned c = i;
        for (int bit = 0; bit < 8; ++bit) c = (c & 1) ? (c >> 1) ^ CRC8_POLY_REFLECTED : c >> 1;
        table[i] = static_cast<uint8_t>(c);
    }
    return table;
}

constexpr std::array<uint8_t, 256> crc8_table = make_crc8_table();
// By hand, 1 shifts through 0x8C, 0x46, 0x23, 0x9D, 0xC2, 0x61 and 0xBC to 0x5E.
static_assert(crc8_table[1] == 0x5E && crc8_table[7] == 0x83);

uint8_t crc8_accumulator[WIRE_PORTS];

}  // namespace

void crc8_reset(int port, int seed) { crc8_accumulator[port] = static_cast<uint8_t>(seed); }

unsigned crc8_add(int port, unsigned byte) {
    uint8_t& acc = crc8_accumulator[port];
    acc = crc8_table[(acc ^ byte) & 0xFF];
    return acc;
}
