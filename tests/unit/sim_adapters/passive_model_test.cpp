// The passive adapter model driven by raw slot characters on the slave side.
#include "host_line.h"
#include "sim/sim.h"

namespace {

using namespace std::chrono_literals;

sim::network lan(std::vector<sim::rom> ids) {
    sim::network n;
    for (const auto& r : ids) {
        sim::device d;
        d.id = r;
        n.main_lan.push_back(d);
    }
    return n;
}

class passive_model : public ::testing::Test {
protected:
    void start(sim::network net) {
        sim::options opt;
        opt.adapter = sim::adapter_kind::passive;
        simulator = std::make_unique<sim::simulator>(std::move(net), opt);
        ASSERT_TRUE(simulator->ok()) << simulator->error();
        host = std::make_unique<host_line>(simulator->device_path(), B115200);
    }

    int reset_echo() {
        host->set_speed(B9600);
        bytes echo = host->exchange({0xF0}, 1);
        host->set_speed(B115200);
        return echo.size() == 1 ? echo[0] : -1;
    }

    int slot(int bit) {
        bytes echo = host->exchange({static_cast<uint8_t>(bit ? 0xFF : 0x00)}, 1);
        return echo.size() == 1 ? echo[0] : -1;
    }

    int bit(int b) { return slot(b) & 1; }

    void write_byte(uint8_t v) {
        for (int i = 0; i < 8; ++i) bit((v >> i) & 1);
    }

    struct pass {
        sim::rom id{};
        int fork = 0;
    };

    // One search pass, three slots per id bit: the id bit, its complement,
    // then the direction written. At a conflict: below the last fork the
    // previous id's bit, at it 1, above it 0.
    pass search(int last_fork, const sim::rom& previous) {
        pass p;
        EXPECT_NE(reset_echo(), 0xF0);
        write_byte(0xF0);
        for (int b = 1; b <= 64; ++b) {
            int first = bit(1);
            int second = bit(1);
            EXPECT_FALSE(first && second) << "no device at bit " << b;
            int direction;
            if (!first && !second) {
                int i = b - 1;
                direction = b < last_fork ? (previous[i / 8] >> (i % 8)) & 1 : b == last_fork;
                if (!direction) p.fork = b;
            } else {
                direction = first;
            }
            int i = b - 1;
            if (direction) p.id[i / 8] |= static_cast<uint8_t>(1u << (i % 8));
            bit(direction);
        }
        return p;
    }

    std::unique_ptr<sim::simulator> simulator;
    std::unique_ptr<host_line> host;
};

TEST_F(passive_model, reset_echo_tells_the_presence) {
    start(lan({sim::rom_make(0x28, 0x0102030405)}));
    EXPECT_EQ(reset_echo(), 0xC0);
    simulator->set_no_presence(true);
    EXPECT_EQ(reset_echo(), 0xF0);
    simulator->set_no_presence(false);
    simulator->set_shorted(true);
    EXPECT_EQ(reset_echo(), 0x00);
    EXPECT_EQ(slot(1), 0x00);
    simulator->set_shorted(false);
    EXPECT_EQ(reset_echo(), 0xC0);

    sim::options opt;
    opt.adapter = sim::adapter_kind::passive;
    sim::simulator empty(lan({}), opt);
    host_line line(empty.device_path(), B9600);
    EXPECT_EQ(line.exchange({0xF0}, 1), bytes{0xF0});
}

// At 9600 baud a character is a reset pulse only when its low part, the
// start bit and the low data bits before the first high one, lasts 480 us
// or more: five bit times (521 us) do, four (417 us) do not. The device then
// answers a Read ROM; after any other character it is still done with the
// last one and reads all ones.
TEST_F(passive_model, only_a_long_enough_low_part_is_a_reset) {
    const sim::rom device = sim::rom_make(0x28, 0x0A0B0C0D0E);
    start(lan({device}));
    auto read_rom = [this] {
        write_byte(0x33);
        sim::rom read{};
        for (int i = 0; i < 64; ++i) {
            if (bit(1)) read[i / 8] |= static_cast<uint8_t>(1u << (i % 8));
        }
        return sim::rom_hex(read);
    };
    const struct {
        uint8_t sent;
        bool reset;
    } cases[] = {
        {0xF0, true}, {0xE0, true}, {0x80, true}, {0x10, true},  {0x00, true},
        {0xF8, false}, {0x08, false}, {0xFC, false}, {0xFE, false}, {0xF1, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(static_cast<int>(c.sent));
        ASSERT_EQ(reset_echo(), 0xC0);
        ASSERT_EQ(read_rom(), sim::rom_hex(device));
        host->set_speed(B9600);
        // A reset's presence pulse pulls bits 4 and 5 low.
        EXPECT_EQ(host->exchange({c.sent}, 1), bytes{static_cast<uint8_t>(c.reset ? c.sent & 0xCF : c.sent)});
        host->set_speed(B115200);
        EXPECT_EQ(read_rom(), c.reset ? sim::rom_hex(device) : std::string(16, 'F'));
    }
}

TEST_F(passive_model, read_rom_of_a_single_device) {
    const sim::rom device = sim::rom_make(0x22, 0xA1B2C3D4E5);
    start(lan({device}));
    ASSERT_EQ(reset_echo(), 0xC0);
    // Write slots echo what was sent: 0x33 goes 1 1 0 0 1 1 0 0.
    bytes echoes;
    for (int i = 0; i < 8; ++i) echoes.push_back(static_cast<uint8_t>(slot((0x33 >> i) & 1)));
    EXPECT_EQ(echoes, (bytes{0xFF, 0xFF, 0x00, 0x00, 0xFF, 0xFF, 0x00, 0x00}));
    sim::rom read{};
    for (int i = 0; i < 64; ++i) {
        int echo = slot(1);
        ASSERT_TRUE(echo == 0xFF || echo == 0xFE) << echo;
        if (echo & 1) read[i / 8] |= static_cast<uint8_t>(1u << (i % 8));
    }
    EXPECT_EQ(sim::rom_hex(read), sim::rom_hex(device));

    auto trace = simulator->trace();
    ASSERT_GE(trace.size(), 2u);
    EXPECT_EQ(trace[0].byte, 0xF0);
    EXPECT_EQ(trace[0].mode, 'R');
    EXPECT_EQ(trace[1].dir, sim::direction::to_host);
    EXPECT_EQ(trace[1].byte, 0xC0);
    EXPECT_EQ(trace.back().mode, 'S');
}

TEST_F(passive_model, search_of_two_devices_that_differ_at_bit_5) {
    // 0x28 and 0x38 differ in bit 4 of the family code: bit 5 counting from 1.
    const sim::rom low = sim::rom_make(0x28, 0x665544332211);
    const sim::rom high = sim::rom_make(0x38, 0x665544332211);
    start(lan({high, low}));

    pass first = search(0, {});
    EXPECT_EQ(sim::rom_hex(first.id), sim::rom_hex(low));
    EXPECT_EQ(first.fork, 5);
    pass second = search(first.fork, first.id);
    EXPECT_EQ(sim::rom_hex(second.id), sim::rom_hex(high));
    EXPECT_EQ(second.fork, 0);
    // Command, then three slots per bit, plus the reset character.
    EXPECT_EQ(simulator->host_bytes().size(), 2u * (1 + 8 + 3 * 64));
}

TEST_F(passive_model, characters_outside_the_slot_timings_are_echoed_as_sent) {
    start(lan({sim::rom_make(0x28, 0x01)}));
    host->set_speed(B9600);
    EXPECT_EQ(host->exchange({0x3C}, 1), bytes{0x3C});  // low part too short for a reset
    host->set_speed(B57600);
    EXPECT_EQ(host->exchange({0xFF}, 1), bytes{0xFF});
    auto trace = simulator->trace();
    ASSERT_EQ(trace.size(), 4u);
    EXPECT_EQ(trace[0].mode, 'R');
    EXPECT_EQ(trace[2].mode, '?');
}

}  // namespace
