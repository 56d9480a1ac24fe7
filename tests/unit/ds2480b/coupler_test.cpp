// Selecting a device and driving DS2409 couplers through the DS2480B stack,
// asserted on the bytes the simulator saw.
#include "on_simulator.h"

namespace {

using Ds2480bCoupler = OnSimulator;

// An id with 0xE3 in it, to see the doubling inside Match ROM.
const sim::rom sensor_e3 = sim::rom_make(0x28, 0x000000E30102);
const sim::rom coupler_id = sim::rom_make(0x1F, 0x00000000A0B1);
// The branch lists these as a, b, c, while a search finds c, b, a: c differs in the family code, a
// and b share theirs and part in the serial.
const sim::rom branch_a = sim::rom_make(0x28, 0x000000000011);
const sim::rom branch_b = sim::rom_make(0x28, 0x000000000022);
const sim::rom branch_c = sim::rom_make(0x10, 0x000000000033);

// The auxiliary branch is left empty, which the presence checks rely on.
sim::network lan_with_coupler() {
    sim::device coupler;
    coupler.id = coupler_id;
    coupler.main_branch = {device_with(branch_a), device_with(branch_b), device_with(branch_c)};
    sim::network net;
    net.main_lan = {device_with(sensor_e3), coupler};
    return net;
}

// A last argument of 0 makes wire_rom store the id; 1 reads it back.
void set_current(const sim::rom& r) {
    rom_id id = to_rom_id(r);
    wire_rom(0, id, 0);
}

bytes coupler_block(const rom_id& coupler, uint8_t command, int extra) {
    bytes b = bytes{0x55} + bytes(coupler.begin(), coupler.end()) + bytes{command};
    // The 0xFF bytes are read slots: extra of them for what follows the command in the reply, and
    // a last one for the confirmation. With extra 2 the block has 1 + 8 + 1 + 3 = 13 bytes.
    b.resize(b.size() + static_cast<size_t>(extra) + 1, 0xFF);
    return b;
}

TEST_F(Ds2480bCoupler, SelectSendsMatchRomWithTheIdAsData) {
    start(lan_with_coupler());
    set_current(sensor_e3);
    EXPECT_EQ(wire_select(0), 1);
    bytes expected = reset_request + match_rom(to_rom_id(sensor_e3));
    EXPECT_EQ(sent(), expected);
    // Reset request, 0xE1 for data mode, then 0x55 with the eight id bytes. In data mode a single
    // 0xE3 would switch back to command mode, so the one in the id is sent twice: 12 bytes in all.
    EXPECT_EQ(expected.size(), 1u + 1u + 9u + 1u);  // one 0xE3 doubled
    EXPECT_TRUE(drain_error_stack().empty());
}

TEST_F(Ds2480bCoupler, SelectOnANetworkWithoutDevices) {
    start(sim::network{});
    set_current(sensor_e3);
    EXPECT_EQ(wire_select(0), 0);
    std::vector<int> stack = drain_error_stack();
    ASSERT_FALSE(stack.empty());
    EXPECT_EQ(stack.front(), 1);
    EXPECT_EQ(stack, (std::vector<int>{1, 2}));
    EXPECT_EQ(sent(7), reset_request + detection) << "no Match ROM after the failed reset";
}

// Each case expects a line state unlike the one the case before it left, so a command without
// effect cannot pass.
TEST_F(Ds2480bCoupler, TheFourCommandsAndTheirConfirmations) {
    start(lan_with_coupler());
    const rom_id cid = to_rom_id(coupler_id);
    struct {
        int command;
        uint8_t byte;
        int extra;
        bool main_on, aux_on;
    } cases[] = {
        {COUPLER_SMART_ON_MAIN, 0xCC, 2, true, false},
        {COUPLER_ALL_LINES_OFF, 0x66, 0, false, false},
        {COUPLER_SMART_ON_AUX, 0x33, 2, false, true},
        {COUPLER_DIRECT_ON_MAIN, 0xA5, 0, true, false},
    };
    bytes mode_switch;  // the link stays in data mode after each block
    for (const auto& c : cases) {
        set_current(coupler_id);
        // 0x00 is none of the four commands and 0xAA is neither presence value, so a byte left
        // unwritten shows.
        uint8_t reply[3] = {0x00, 0xAA, 0xAA};
        EXPECT_EQ(coupler_command(0, cid, c.command, c.extra, reply), 1) << int(c.byte);
        // Match ROM first selects the current id; a second reset then precedes the block, which
        // names the coupler itself. 0xE3 and 0xE1 around that reset leave and re-enter data mode.
        bytes expected = mode_switch + reset_request + match_rom(cid) + bytes{0xE3} + reset_request +
                         bytes{0xE1} + as_data(coupler_block(cid, c.byte, c.extra));
        EXPECT_EQ(sent(), expected) << int(c.byte);
        EXPECT_EQ(reply[0], c.byte) << "the command as it came back";
        if (c.extra) {
            // The branch's presence: main has three devices, aux none.
            EXPECT_EQ(reply[2], c.command == COUPLER_SMART_ON_MAIN ? 0x00 : 0xFF) << int(c.byte);
        } else {
            EXPECT_EQ(reply[1], 0xAA) << int(c.byte) << ": only extra + 1 reply bytes are written";
            EXPECT_EQ(reply[2], 0xAA) << int(c.byte);
        }
        EXPECT_EQ(sim().coupler(coupler_id).main_on, c.main_on) << int(c.byte);
        EXPECT_EQ(sim().coupler(coupler_id).aux_on, c.aux_on) << int(c.byte);
        // The first case starts in command mode and needs no prefix; later ones must leave data
        // mode before the reset request.
        mode_switch = {0xE3};
    }
    EXPECT_TRUE(drain_error_stack().empty());
}

TEST_F(Ds2480bCoupler, AnIdThatMatchesNoDeviceIsNeverConfirmed) {
    start(lan_with_coupler());
    const rom_id nobody = to_rom_id(sim::rom_make(0x1F, 0x0000000000EE));
    for (int command : {COUPLER_ALL_LINES_OFF, COUPLER_DIRECT_ON_MAIN, COUPLER_SMART_ON_AUX,
                        COUPLER_SMART_ON_MAIN}) {
        // The selected sensor exists, so the select succeeds and only the block's id goes
        // unanswered.
        set_current(sensor_e3);
        uint8_t reply[3] = {};
        int extra = command == COUPLER_SMART_ON_AUX || command == COUPLER_SMART_ON_MAIN ? 2 : 0;
        EXPECT_EQ(coupler_command(0, nobody, command, extra, reply), 0) << command;
        // reply[0] holds the command sent, so the check starts at 1; with no coupler answering,
        // the read slots come back as the 0xFF that went out.
        for (int i = 1; i <= extra; ++i) EXPECT_EQ(reply[i], 0xFF) << command;
    }
    EXPECT_TRUE(drain_error_stack().empty()) << "a missing confirmation pushes nothing";
    EXPECT_FALSE(sim().coupler(coupler_id).main_on);
}

TEST_F(Ds2480bCoupler, ACommandWhoseSelectFailsSendsNoBlock) {
    start(lan_with_coupler());
    sim().set_no_presence(true);
    set_current(coupler_id);
    uint8_t reply[1];
    EXPECT_EQ(coupler_command(0, to_rom_id(coupler_id), COUPLER_ALL_LINES_OFF, 0, reply), 0);
    EXPECT_EQ(drain_error_stack(), (std::vector<int>{1, 2}));
    EXPECT_EQ(sent(7), reset_request + detection);
}

TEST_F(Ds2480bCoupler, AnEmptyBranchRunsNoSearch) {
    start(lan_with_coupler());
    const rom_id cid = to_rom_id(coupler_id);
    set_current(coupler_id);
    // Smart-on reads 0xFF as the presence of the empty auxiliary branch, and branch_first returns
    // 0 on that without searching.
    EXPECT_EQ(branch_first(0, cid, BRANCH_AUX), 0);
    EXPECT_EQ(sent(), reset_request + match_rom(cid) + bytes{0xE3} + reset_request + bytes{0xE1} +
                          as_data(coupler_block(cid, 0x33, 2)));
    EXPECT_TRUE(sim().coupler(coupler_id).aux_on);
    EXPECT_TRUE(drain_error_stack().empty());
}

TEST_F(Ds2480bCoupler, ABranchOfThreeDevicesInSearchOrder) {
    start(lan_with_coupler());
    const rom_id cid = to_rom_id(coupler_id);
    set_current(coupler_id);

    // Ascending bit by bit from bit 0 of the family code: 0x10 (bit 3 clear)
    // before 0x28 (bit 3 set); then 0x22 (bit 0 clear) before 0x11.
    const sim::rom order[] = {branch_c, branch_b, branch_a};
    // The id each Match ROM must carry: the coupler's at first, then that of the device found
    // last, because a search leaves its find as the current id.
    rom_id previous = cid;
    for (int step = 0; step < 4; ++step) {
        int found = step == 0 ? branch_first(0, cid, BRANCH_MAIN) : branch_next(0, cid, BRANCH_MAIN);
        // No 0xE3 comes first, unlike in the command test: each search ends with 0xE3 0xA5, which
        // leaves the link in command mode.
        bytes smart_on = reset_request + match_rom(previous) + bytes{0xE3} + reset_request +
                         bytes{0xE1} + as_data(coupler_block(cid, 0xCC, 2));
        bytes request = sent();
        ASSERT_GE(request.size(), smart_on.size()) << "step " << step;
        EXPECT_EQ(bytes(request.begin(), request.begin() + smart_on.size()), smart_on)
            << "step " << step << ": a Smart-on block first";
        bytes search(request.begin() + smart_on.size(), request.end());
        // After three devices the fourth call still sends its Smart-on block but starts no search.
        if (step == 3) {
            EXPECT_EQ(found, 0);
            EXPECT_TRUE(search.empty()) << "the search was over";
            break;
        }
        EXPECT_EQ(found, 1) << "step " << step;
        // Still in data mode after the block, no reset of its own: 22 bytes.
        ASSERT_EQ(search.size(), 22u) << "step " << step;
        // 0xF0 is Search ROM; 0xE3 0xB5 0xE1 turns the search accelerator on, 16 bytes carry two
        // bits for each of the 64 id bits, and 0xE3 0xA5 turns it off: 1 + 3 + 16 + 2 = 22.
        EXPECT_EQ(search[0], 0xF0);
        EXPECT_EQ(bytes(search.begin() + 1, search.begin() + 4), (bytes{0xE3, 0xB5, 0xE1}));
        EXPECT_EQ(bytes(search.end() - 2, search.end()), (bytes{0xE3, 0xA5}));
        wire_rom(0, previous, 1);
        EXPECT_EQ(previous, to_rom_id(order[step])) << "step " << step;
    }
    EXPECT_TRUE(drain_error_stack().empty());
}

}  // namespace
