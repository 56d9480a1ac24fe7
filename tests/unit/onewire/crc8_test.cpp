/*
 * Checks the running CRC-8 that each port keeps: known results, the seed and the separation of the
 * ports. Most checks go through crc_of, which seeds a port with 0, feeds it the bytes in order and
 * returns the last value; the others call crc8_reset and crc8_add themselves, where the seed or
 * the interleaving matters.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "onewire/wire.h"

namespace {

// Overwrites the port's accumulator, so it must not be used on a port whose running value is still
// needed. No bytes give 0.
unsigned crc_of(int port, const std::vector<uint8_t>& bytes) {
    crc8_reset(port, 0);
    unsigned crc = 0;
    for (uint8_t b : bytes) crc = crc8_add(port, b);
    return crc;
}

class OnewireCrc8 : public ::testing::Test {
protected:
    void SetUp() override { onewire_reset_state(); }
};

// Feeding a CRC after its own data brings the accumulator to 0, as the id rows show with 0xA2.
TEST_F(OnewireCrc8, CheckValues) {
    const std::string text = "123456789";
    struct {
        const char* what;
        std::vector<uint8_t> bytes;
        unsigned crc;
    } cases[] = {
        {"the text 123456789", {text.begin(), text.end()}, 0xA1},
        {"id without its CRC", {0x02, 0x1C, 0xB8, 0x01, 0x00, 0x00, 0x00}, 0xA2},
        {"id with its CRC", {0x02, 0x1C, 0xB8, 0x01, 0x00, 0x00, 0x00, 0xA2}, 0x00},
        {"eight zero bytes: the all-zero id passes", std::vector<uint8_t>(8, 0x00), 0x00},
        {"nine zero bytes", std::vector<uint8_t>(9, 0x00), 0x00},
        {"nine 0xFF bytes, a silent device", std::vector<uint8_t>(9, 0xFF), 0x63},
        {"a real scratchpad", {0x50, 0x05, 0x4B, 0x46, 0x7F, 0xFF, 0x0C, 0x10, 0x1C}, 0x00},
    };
    for (const auto& c : cases) EXPECT_EQ(crc_of(0, c.bytes), c.crc) << c.what;
}

TEST_F(OnewireCrc8, SingleBytesFromZeroGiveTheTableStart) {
    const unsigned start[] = {0x00, 0x5E, 0xBC, 0xE2, 0x61, 0x3F, 0xDD, 0x83};
    for (unsigned i = 0; i < 8; ++i) EXPECT_EQ(crc_of(0, {static_cast<uint8_t>(i)}), start[i]) << i;
    EXPECT_EQ(crc_of(0, {0x80}), 0x8Cu);  // the reflected polynomial itself
}

TEST_F(OnewireCrc8, SeedKeepsItsLowEightBits) {
    crc8_reset(0, 0x1A2);
    unsigned from_seed = crc8_add(0, 0x00);
    // 0x1A2 cut to eight bits is 0xA2, and a zero byte fed to that equals 0xA2 fed to zero.
    EXPECT_EQ(from_seed, crc_of(0, {0xA2}));
    crc8_reset(0, 0xA2);
    EXPECT_EQ(crc8_add(0, 0xA2), 0x00u);  // seeding with a CRC then feeding it gives 0
}

TEST_F(OnewireCrc8, PortsKeepTheirOwnAccumulators) {
    const std::vector<uint8_t> id = {0x02, 0x1C, 0xB8, 0x01, 0x00, 0x00, 0x00, 0xA2};
    crc8_reset(0, 0);
    crc8_reset(1, 0);
    crc8_reset(15, 0);
    unsigned last0 = 0, last1 = 0;
    for (uint8_t b : id) {
        last0 = crc8_add(0, b);
        last1 = crc8_add(1, 0xFF);
    }
    EXPECT_EQ(last0, 0x00u);
    // Port 2 serves for the comparison because ports 0, 1 and 15 are under test.
    EXPECT_EQ(last1, crc_of(2, std::vector<uint8_t>(8, 0xFF)));
    EXPECT_EQ(crc8_add(15, 0x01), 0x5Eu);  // port 15 untouched by the others
}

}  // namespace
