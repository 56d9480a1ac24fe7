// The search accelerator against the simulator: requests and answers pass by
// pass, the end of a search, rejected answers and the order of many devices.
#include <algorithm>
#include <random>

#include "on_simulator.h"

namespace {

using Ds2480bSearch = OnSimulator;

sim::rom rom_of(const bytes& b) {
    sim::rom r;
    std::copy(b.begin(), b.end(), r.begin());
    return r;
}

// What a pass sends after its reset: data mode, the search command, the
// accelerator on, the 16 direction bytes, the accelerator off.
bytes pass_request(const bytes& area, bool from_command_mode = true) {
    bytes r = from_command_mode ? bytes{0xE1} : bytes{};
    return r + bytes{0xF0, 0xE3, 0xB5, 0xE1} + area + bytes{0xE3, 0xA5};
}

bytes area(std::initializer_list<uint8_t> head) {
    bytes a(head);
    a.resize(16, 0x00);
    return a;
}

TEST_F(Ds2480bSearch, ThreeDevicesPassByPass) {
    const bytes a = {0x10, 0x5C, 0x8E, 0x4A, 0x00, 0x08, 0x00, 0x4C};
    const bytes b = {0x28, 0xA2, 0x53, 0x1A, 0x03, 0x00, 0x00, 0x30};
    const bytes c = {0x28, 0xA2, 0x53, 0x19, 0x03, 0x00, 0x00, 0xB8};
    sim::network net;
    for (const bytes* id : {&c, &a, &b}) net.main_lan.push_back(device_with(rom_of(*id)));
    start(net);

    struct {
        bytes request_area;
        bytes answer_area;
        bytes id;
        int fork;
        int done;
    } passes[] = {
        {area({}), {0x40, 0x02, 0xA0, 0x22, 0xA8, 0x80, 0x88, 0x20, 0x00, 0x00, 0x80, 0x00, 0x00,
                    0x00, 0xA0, 0x20},
         a, 4, 0},
        {area({0x80}), {0xC0, 0x08, 0x08, 0x88, 0x0A, 0x22, 0x89, 0x02, 0x0A, 0x00, 0x00, 0x00,
                        0x00, 0x00, 0x00, 0x0A},
         b, 25, 0},
        {area({0x80, 0x08, 0x08, 0x88, 0x0A, 0x22, 0x02}),
         {0xC0, 0x08, 0x08, 0x88, 0x0A, 0x22, 0x83, 0x02, 0x0A, 0x00, 0x00, 0x00, 0x00, 0x00, 0x80,
          0x8A},
         c, 255, 1},
    };
    rom_id found{};
    for (int i = 0; i < 3; ++i) {
        const auto& p = passes[i];
        EXPECT_EQ(i == 0 ? wire_first(0, 1, 0) : wire_next(0, 1, 0), 1) << "pass " << i + 1;
        EXPECT_EQ(s_->adapter_bytes(), bytes({0xCD, 0xF0}) + p.answer_area) << "pass " << i + 1;
        bytes request = sent();
        EXPECT_EQ(request, reset_request + pass_request(p.request_area)) << "pass " << i + 1;
        EXPECT_EQ(request.size(), 1u + 23u);
        wire_rom(0, found, 1);
        EXPECT_EQ(bytes(found.begin(), found.end()), p.id) << "pass " << i + 1;
        EXPECT_EQ(wire_search(0).search_fork, p.fork) << "pass " << i + 1;
        EXPECT_EQ(wire_search(0).search_done, p.done) << "pass " << i + 1;
    }

    // Pass 4: the search is over, nothing is sent and the last id stays.
    EXPECT_EQ(wire_next(0, 1, 0), 0);
    EXPECT_TRUE(drain_error_stack().empty());
    wire_rom(0, found, 1);
    EXPECT_EQ(bytes(found.begin(), found.end()), c);
    EXPECT_EQ(wire_search(0).search_fork, 0);
    EXPECT_EQ(wire_search(0).search_done, 0);

    // Pass 5 starts again: its bytes follow pass 3's directly.
    EXPECT_EQ(wire_next(0, 1, 0), 1);
    EXPECT_EQ(sent(), reset_request + pass_request(area({})));
    wire_rom(0, found, 1);
    EXPECT_EQ(bytes(found.begin(), found.end()), a);
    EXPECT_TRUE(drain_error_stack().empty());
}

TEST_F(Ds2480bSearch, ConditionalSearchSendsEC) {
    sim::network net;
    net.main_lan.push_back(device_with(sim::rom_make(0x28, 7)));
    start(net);
    wire_first(0, 1, 1);
    bytes request = sent();
    ASSERT_GE(request.size(), 3u);
    EXPECT_EQ(request[2], 0xEC);
}

TEST_F(Ds2480bSearch, UnusableAnswersAreRejectedWithCode3) {
    const rom_id before = {0x28, 1, 2, 3, 4, 5, 6, 7};
    struct {
        const char* what;
        sim::network net;
        int with_reset;
    } cases[] = {
        // Nobody answers a search sent without a reset: every bit flagged, read 1.
        {"all 0xFF: CRC not 0", sim::network{}, 0},
        {"all zero: CRC 0 but family 0", sim::network{{device_with(sim::rom{})}}, 1},
    };
    for (auto& c : cases) {
        start(c.net);
        rom_id id = before;
        wire_rom(0, id, 0);
        EXPECT_EQ(wire_first(0, c.with_reset, 0), 0) << c.what;
        EXPECT_EQ(drain_error_stack(), std::vector<int>{3}) << c.what;
        bytes answers = s_->adapter_bytes();
        ASSERT_GE(answers.size(), 16u) << c.what;
        uint8_t expected_area = c.with_reset ? 0x00 : 0xFF;
        EXPECT_TRUE(std::all_of(answers.end() - 16, answers.end(),
                                [&](uint8_t b) { return b == expected_area; }))
            << c.what;
        wire_rom(0, id, 1);
        EXPECT_EQ(id, before) << c.what << ": the current id is left as it was";
        EXPECT_EQ(wire_search(0).search_fork, 0) << c.what;
        EXPECT_EQ(wire_search(0).search_done, 0) << c.what;
        wire_release(0);
    }
}

TEST_F(Ds2480bSearch, APassFromFork63IsRejected) {
    // Distinct ids with valid CRCs never share bits 1 to 62, so a fork at 63
    // can only come from a corrupted pass.
    const sim::rom only = sim::rom_make(0x28, 0x123456);
    sim::network net;
    net.main_lan.push_back(device_with(only));
    start(net);
    rom_id id = to_rom_id(only);
    wire_rom(0, id, 0);
    wire_search(0).search_fork = 63;
    EXPECT_EQ(wire_next(0, 1, 0), 0);
    EXPECT_EQ(drain_error_stack(), std::vector<int>{3});
    EXPECT_EQ(wire_search(0).search_fork, 0);
    EXPECT_EQ(sent().size(), 1u + 23u) << "the pass was made";
}

TEST_F(Ds2480bSearch, NoPresenceEndsThePassBeforeItsRequest) {
    start(sim::network{});
    EXPECT_EQ(wire_first(0, 1, 0), 0);
    EXPECT_EQ(drain_error_stack(), (std::vector<int>{1, 2}));
    EXPECT_EQ(sent(7), reset_request + detection);
}

struct cut_pass_result {
    bool ran;
    int result;
    int codes[3];
    int fork, done;
    rom_id current;
    int select_result;
    bool select_addressed_first;
};

// The answer stops part way through a pass: the adapter is reinitialised, the
// search starts over, and the current id is still the last device found. In a
// child, since the time-outs lengthen every later wait of the process.
TEST_F(Ds2480bSearch, APassWhoseAnswerStopsClearsTheSearchAndKeepsTheId) {
    const sim::rom first = sim::rom_make(0x10, 0x01);
    const sim::rom second = sim::rom_make(0x28, 0x01);
    cut_pass_result r = in_child([&] {
        cut_pass_result out{};
        out.ran = true;
        sim::network net;
        net.main_lan = {device_with(first), device_with(second)};
        sim::simulator s(net, sim::options{});
        if (!s.ok() || !wire_acquire(0, s.device_path().c_str())) return out;
        if (wire_first(0, 1, 0) != 1) return out;
        s.cut_answers_after(1 + 4);  // the reset's answer and 4 of the 17
        out.result = wire_next(0, 1, 0);
        std::vector<int> codes = drain_error_stack();
        for (size_t i = 0; i < codes.size() && i < 3; ++i) out.codes[i] = codes[i];
        out.fork = wire_search(0).search_fork;
        out.done = wire_search(0).search_done;
        wire_rom(0, out.current, 1);
        s.cut_answers_after(-1);
        s.clear_trace();
        out.select_result = wire_select(0);
        out.select_addressed_first = s.host_bytes() == reset_request + match_rom(to_rom_id(first));
        wire_release(0);
        return out;
    });
    ASSERT_TRUE(r.ran);
    EXPECT_EQ(r.result, 0);
    // The pass's 10, then the reinitialisation's own (its answers cut too).
    EXPECT_EQ(std::vector<int>(r.codes, r.codes + 3), (std::vector<int>{10, 10, 0}));
    EXPECT_EQ(r.fork, 0);
    EXPECT_EQ(r.done, 0);
    EXPECT_EQ(r.current, to_rom_id(first));
    EXPECT_EQ(r.select_result, 1);
    EXPECT_TRUE(r.select_addressed_first);
}

// Ascending order of ids compared bit by bit in bus order, 0 before 1.
bool before_in_search_order(const rom_id& x, const rom_id& y) {
    for (int k = 0; k < 64; ++k) {
        int bx = (x[k / 8] >> (k % 8)) & 1, by = (y[k / 8] >> (k % 8)) & 1;
        if (bx != by) return bx < by;
    }
    return false;
}

TEST_F(Ds2480bSearch, FortyRandomDevicesComeEachOnceInSearchOrder) {
    std::mt19937_64 random(20261222);
    const uint8_t families[] = {0x10, 0x22, 0x28};
    sim::network net;
    std::vector<rom_id> expected;
    for (int i = 0; i < 40; ++i) {
        sim::rom r = sim::rom_make(families[random() % 3], random() & 0xFFFFFFFFFFFFull);
        sim::device d;
        d.id = r;
        net.main_lan.push_back(d);
        expected.push_back(to_rom_id(r));
    }
    std::sort(expected.begin(), expected.end(), before_in_search_order);
    start(net);

    std::vector<rom_id> found;
    for (int more = wire_first(0, 1, 0); more && found.size() <= 40; more = wire_next(0, 1, 0)) {
        rom_id id;
        wire_rom(0, id, 1);
        found.push_back(id);
    }
    EXPECT_EQ(found, expected);
    EXPECT_TRUE(drain_error_stack().empty());
}

}  // namespace
