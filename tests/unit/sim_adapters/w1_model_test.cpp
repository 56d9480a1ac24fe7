// The simulator as a kernel bus master: w1 netlink messages over its socket,
// answered on the same simulated bus as the serial adapters drive.
#include <fcntl.h>
#include <sys/stat.h>

#include <algorithm>
#include <filesystem>
#include <set>
#include <cerrno>
#include <thread>

#include "w1_client.h"

namespace {

using namespace std::chrono_literals;
using namespace w1_test;

// Drives the simulator as a w1 bus master: a test builds a network of devices, starts a simulator
// with w1_options(), connects a client and checks the replies to hand-built requests, often with
// the bus trace too. A command is answered by a status reply, and one that returns data sends its
// data replies before that status. Replies queue on the socket, so a test has to take all of one
// request's replies before it can read those of the next. A slave command works only for an id
// that a search has already found, which is why some tests send SEARCH first. In the trace, resets
// have mode 'X', bytes 'W', requested searches 'S' and the kernel's own searches 'K'.
sim::device dev(uint8_t family, uint64_t serial) {
    sim::device d;
    d.id = sim::rom_make(family, serial);
    return d;
}

// Shared by all the tests and const, so a test that needs another temperature changes a copy.
// MAIN_SENSOR and AUX_SENSOR are reached only through the coupler's branches.
const sim::device S1 = dev(0x28, 0x0A);
const sim::device S2 = dev(0x28, 0x0B);
const sim::device S3 = dev(0x10, 0x05);
const sim::device MAIN_SENSOR = dev(0x22, 0x21);
const sim::device AUX_SENSOR = dev(0x28, 0x31);

// The branch sensors hang behind the coupler, so a search finds them only while their branch is
// switched on.
sim::device coupler() {
    sim::device c = dev(0x1F, 0x44);
    c.main_branch.push_back(MAIN_SENSOR);
    c.aux_branch.push_back(AUX_SENSOR);
    return c;
}

sim::network net(std::vector<sim::device> devices) {
    sim::network n;
    n.main_lan = std::move(devices);
    return n;
}

sim::options w1_options() {
    sim::options o;
    o.adapter = sim::adapter_kind::w1;
    // A conversion is then done at once, and a test can read the scratchpad in the very next
    // message without waiting.
    o.conversion_ms = 0;
    return o;
}

// The order of a bit-by-bit search: ids compared bit by bit in bus order,
// 0 before 1.
std::vector<sim::rom> in_search_order(std::vector<sim::rom> ids) {
    // Shifts the id in from its lowest bit, so the first bit on the bus becomes the key's highest.
    // Family 0x28 gives a top byte of 0x14 and 0x10 gives 0x08, so S3 sorts before S1; the
    // coupler's 0x1F gives 0xF8 and sorts last.
    auto key = [](const sim::rom& id) {
        uint64_t k = 0;
        for (int i = 0; i < 64; ++i) k = k << 1 | ((id[i / 8] >> (i % 8)) & 1);
        return k;
    };
    std::sort(ids.begin(), ids.end(), [&](const sim::rom& a, const sim::rom& b) { return key(a) < key(b); });
    return ids;
}

// Cuts reply data into ids of 8 bytes. A shorter rest is dropped: 20 bytes give two ids, and no
// data gives an empty list.
std::vector<sim::rom> ids_of(const bytes& data) {
    std::vector<sim::rom> ids;
    for (std::size_t i = 0; i + 8 <= data.size(); i += 8) {
        sim::rom r;
        std::copy(data.begin() + long(i), data.begin() + long(i) + 8, r.begin());
        ids.push_back(r);
    }
    return ids;
}

// Match ROM, the 8 bytes of the id, then what the selected device is to get. With one byte after
// the id the block is 10 bytes long.
bytes match(const sim::rom& id, std::initializer_list<uint8_t> then) {
    bytes b = {0x55};
    b.insert(b.end(), id.begin(), id.end());
    b.insert(b.end(), then);
    return b;
}

// The smart-on block of a coupler command, as one touch.
bytes smart_on(const sim::rom& coupler_id, uint8_t command) {
    // 1 + 8 + 4 = 13 bytes. The 0xFF bytes are there to be read over: the last two come back as
    // the branch's presence and the repeated command.
    return match(coupler_id, {command, 0xFF, 0xFF, 0xFF});
}

// Keeps the trace's order, so the first element is the earliest event of that mode since the last
// clear. The list may be empty; check its size before indexing.
std::vector<sim::trace_event> events_of_mode(const sim::simulator& s, char mode) {
    std::vector<sim::trace_event> out;
    for (const auto& e : s.trace())
        if (e.mode == mode) out.push_back(e);
    return out;
}

// A DS18B20's scratchpad at 12 bits with the default alarm limits; its
// CRC8 last.
bytes scratchpad(uint8_t lsb, uint8_t msb, uint8_t remain) {
    // 0x4B and 0x46 are the alarm limits 75 and 70 that the alarm search test relies on. The CRC
    // covers these eight bytes and makes the ninth.
    bytes b = {lsb, msb, 0x4B, 0x46, 0x7F, 0xFF, remain, 0x10};
    b.push_back(sim::crc8(b.data(), 8));
    return b;
}
// The reading counts sixteenths of a degree, low byte first: 0x0140 is 320, or 20 degrees, and
// 0x0550 is 1360, or 85.
const bytes AT_20C = scratchpad(0x40, 0x01, 0x10);
const bytes POWER_UP = scratchpad(0x50, 0x05, 0x0C);  // 85 degrees, never converted

// A status reply: the w1 header with the status, then the command with len 0.
void expect_status(const reply& r, uint8_t cmd, uint8_t status, uint32_t ack, const std::string& what) {
    SCOPED_TRACE(what);
    // A failed ASSERT leaves only this helper, and the calling test goes on. It still has to come
    // first, as messages[0] needs a message to be there.
    ASSERT_EQ(r.messages.size(), 1u);
    const auto& m = r.messages[0];
    // The type is fixed, so this helper fits replies to master commands only, not those to slave
    // commands.
    EXPECT_EQ(m.type, MASTER_COMMAND);
    EXPECT_EQ(m.status, status);
    EXPECT_EQ(m.len, 4u);
    EXPECT_EQ(m.cmd, cmd);
    EXPECT_EQ(m.cmd_len, 0u);
    EXPECT_EQ(r.ack, ack);
}

TEST(w1_master, list_masters_answers_every_client_with_the_master_number) {
    sim::options o = w1_options();
    o.w1_master = 7;
    sim::simulator s(net({S1}), o);
    ASSERT_TRUE(s.ok()) << s.error();
    EXPECT_EQ(s.w1_master(), 7);
    client a(s.device_path()), b(s.device_path());
    const bytes list = w1_message(LIST_MASTERS, {}, {});
    // Both requests are under way before either answer is read. The different sequence numbers
    // show that each client gets its own answer.
    a.send_packet(request(40, list));
    b.send_packet(request(90, list));
    for (auto* c : {&a, &b}) {
        auto got = c->replies(1);
        ASSERT_EQ(got.size(), 1u);
        const reply& r = got[0];
        const uint32_t seq = c == &a ? 40 : 90;
        EXPECT_EQ(r.nl_pid, 0u);
        EXPECT_EQ(r.nl_len, NLMSG_LENGTH(sizeof(cn_msg) + 12 + 4));
        // 16 bytes of netlink header, 20 of connector header, 12 of w1 header and 4 of data make
        // 52, already a multiple of 4, so no padding shows here.
        EXPECT_EQ(r.packet_size, NLMSG_ALIGN(r.nl_len));
        EXPECT_EQ(r.idx, unsigned(CN_W1_IDX));
        EXPECT_EQ(r.val, unsigned(CN_W1_VAL));
        EXPECT_EQ(r.seq, seq);
        // Replies with data acknowledge with the request's sequence number plus one, whereas
        // status replies repeat the request's own ack.
        EXPECT_EQ(r.ack, seq + 1);
        ASSERT_EQ(r.messages.size(), 1u);
        EXPECT_EQ(r.messages[0].type, LIST_MASTERS);
        EXPECT_EQ(r.messages[0].status, 0);
        // The master's number is sent as four bytes, lowest first.
        EXPECT_EQ(r.messages[0].data, (bytes{7, 0, 0, 0}));
    }
    EXPECT_TRUE(a.quiet_for(30ms));
}

TEST(w1_master, simulators_made_at_once_get_numbers_of_their_own) {
    sim::simulator a(net({S1}), w1_options()), b(net({S1}), w1_options());
    ASSERT_TRUE(a.ok() && b.ok());
    // No number was set in the options, so the simulators choose their own, and these must be
    // positive and distinct.
    EXPECT_GT(a.w1_master(), 0);
    EXPECT_GT(b.w1_master(), 0);
    EXPECT_NE(a.w1_master(), b.w1_master());
    EXPECT_NE(a.device_path(), b.device_path());
}

TEST(w1_master, reset_write_and_read_in_one_message_are_answered_command_by_command) {
    sim::simulator s(net({S1}), w1_options());
    ASSERT_TRUE(s.ok()) << s.error();
    client c(s.device_path());
    // Convert, then read the scratchpad: each command's status, and the
    // read's data before its status.
    auto got = c.exchange(request(5, w1_message(MASTER_COMMAND, master_id(s.w1_master()),
                                                {{RESET, {}}, {WRITE, match(S1.id, {0x44})}}),
                                  0, 77),
                          2);
    // Neither command returns data, so two statuses are all that comes. The ack 77 differs from
    // the sequence number plus one, which shows where it was taken from.
    ASSERT_EQ(got.size(), 2u);
    expect_status(got[0], RESET, 0, 77, "reset");
    expect_status(got[1], WRITE, 0, 77, "write");
    // The comparison below covers the whole trace, so the conversion's events have to go first.
    s.clear_trace();

    // Four replies: the statuses of the reset and the write, the nine bytes read, and the status
    // of the read.
    got = c.exchange(master_request(s, 6, {{RESET, {}}, {WRITE, match(S1.id, {0xBE})}, read_of(9)}), 4);
    ASSERT_EQ(got.size(), 4u);
    expect_status(got[0], RESET, 0, 0, "reset");
    expect_status(got[1], WRITE, 0, 0, "write");
    const bytes& pad = AT_20C;
    ASSERT_EQ(got[2].messages.size(), 1u);
    const w1_reply& data = got[2].messages[0];
    EXPECT_EQ(got[2].ack, 7u);
    EXPECT_EQ(data.type, MASTER_COMMAND);
    EXPECT_EQ(data.status, 0);
    EXPECT_EQ(data.id, master_id(s.w1_master()));
    EXPECT_EQ(data.len, 4u + 9u);
    EXPECT_EQ(data.cmd, READ);
    EXPECT_EQ(data.cmd_len, 9u);
    EXPECT_EQ(data.cmd_data, pad);
    expect_status(got[3], READ, 0, 0, "read");

    // The bus traffic, in the trace's w1 events.
    std::vector<sim::trace_event> want = {{sim::direction::to_adapter, 0x00, 'X'},
                                          {sim::direction::to_host, 0x00, 'X'}};
    for (uint8_t b : match(S1.id, {0xBE})) want.push_back({sim::direction::to_adapter, b, 'W'});
    for (uint8_t b : pad) want.push_back({sim::direction::to_host, b, 'W'});
    const auto trace = s.trace();
    // 2 reset events, 10 bytes written and 9 read make 21. The size must match before the loop
    // indexes both lists.
    ASSERT_EQ(trace.size(), want.size());
    for (std::size_t i = 0; i < want.size(); ++i) {
        EXPECT_EQ(trace[i].dir, want[i].dir) << i;
        EXPECT_EQ(trace[i].byte, want[i].byte) << i;
        EXPECT_EQ(trace[i].mode, want[i].mode) << i;
    }
    // Only what the host sends is counted: one for the reset and ten written. The nine bytes read
    // are not.
    EXPECT_EQ(s.host_bytes().size(), 11u);
    EXPECT_TRUE(s.wait_host_bytes(11, 10ms));
}

TEST(w1_master, a_reset_reports_presence_only_when_a_device_answered) {
    struct row {
        const char* name;
        std::vector<sim::device> devices;
        int fault;  // 0 none, 1 no presence, 2 shorted, 3 alarming presence
        uint8_t status;
        // The byte of the reset's to_host event. It tells apart what the status does not: 0x01 for
        // no presence and 0x02 for a short, both of them status 255.
        uint8_t traced;
    } rows[] = {
        {"a sensor", {S1}, 0, 0, 0x00},
        {"no device", {}, 0, 255, 0x01},
        {"no presence pulse", {S1}, 1, 255, 0x01},
        {"shorted bus", {S1}, 2, 255, 0x02},
        {"alarming presence", {S1}, 3, 0, 0x00},
    };
    for (const auto& r : rows) {
        SCOPED_TRACE(r.name);
        sim::simulator s(net(r.devices), w1_options());
        ASSERT_TRUE(s.ok()) << s.error();
        if (r.fault == 1) s.set_no_presence(true);
        if (r.fault == 2) s.set_shorted(true);
        if (r.fault == 3) s.set_alarming_presence(true);
        client c(s.device_path());
        auto got = c.exchange(master_request(s, 1, {{RESET, {}}}), 1);
        ASSERT_EQ(got.size(), 1u);
        expect_status(got[0], RESET, r.status, 0, r.name);
        const auto x = events_of_mode(s, 'X');
        ASSERT_EQ(x.size(), 2u);
        EXPECT_EQ(x[1].dir, sim::direction::to_host);
        EXPECT_EQ(x[1].byte, r.traced);
    }
}

TEST(w1_master, a_search_gives_every_id_in_bus_order_split_as_asked_and_the_kernel_keeps_them) {
    // The branch sensors are not expected, because both branches of the coupler are still off.
    const auto want = in_search_order({S1.id, S2.id, S3.id, coupler().id});
    for (int per : {0, 1, 3}) {
        SCOPED_TRACE("ids per reply: " + std::to_string(per));
        sim::options o = w1_options();
        o.w1_reply_ids = per;
        sim::simulator s(net({S2, coupler(), S3, S1}), o);
        ASSERT_TRUE(s.ok()) << s.error();
        client c(s.device_path());
        // Rounds up: four ids at 3 per reply need (4 + 2) / 3 = 2 replies, at 1 per reply they
        // need 4. Zero puts them all into one.
        const std::size_t messages = per == 0 ? 1 : (want.size() + per - 1) / per;
        auto got = c.exchange(master_request(s, 3, {{SEARCH, {}}}), messages + 1);
        ASSERT_EQ(got.size(), messages + 1);
        std::vector<sim::rom> found;
        for (std::size_t i = 0; i < messages; ++i) {
            ASSERT_EQ(got[i].messages.size(), 1u);
            EXPECT_EQ(got[i].messages[0].cmd, SEARCH);
            EXPECT_EQ(got[i].ack, 4u);
            const auto ids = ids_of(got[i].messages[0].cmd_data);
            found.insert(found.end(), ids.begin(), ids.end());
        }
        EXPECT_EQ(found, want);
        expect_status(got.back(), SEARCH, 0, 0, "search");

        // One 'S' event for the command, then the ids' bytes.
        const auto trace = events_of_mode(s, 'S');
        // One command event and eight bytes for each of the four ids: 33 events.
        ASSERT_EQ(trace.size(), 1 + 8 * want.size());
        EXPECT_EQ(trace[0].dir, sim::direction::to_adapter);
        EXPECT_EQ(trace[0].byte, 0xF0);
        EXPECT_EQ(trace[1].dir, sim::direction::to_host);
        EXPECT_EQ(trace[1].byte, want[0][0]);

        c.send_packet(master_request(s, 4, {{LIST_SLAVES, {}}}));
        // Only the set of ids matters for this list, not its order, so it is sorted before the
        // comparison.
        EXPECT_EQ(in_search_order(c.ids()), want);
    }
}

TEST(w1_master, an_alarm_search_finds_the_sensors_in_alarm_and_an_empty_one_sends_status_only) {
    // Between the default limits (tl 70, th 75) but one.
    sim::device hot = S1, warm = S2, warm_too = S3;
    // 80 lies above the upper limit of 75, while 72 lies between the limits and must stay out of
    // alarm.
    hot.temperature.base_c = 80;
    warm.temperature.base_c = warm_too.temperature.base_c = 72;
    sim::simulator s(net({hot, warm, warm_too}), w1_options());
    ASSERT_TRUE(s.ok()) << s.error();
    client c(s.device_path());
    // Nothing converted yet: none in alarm; the status alone comes.
    auto got = c.exchange(master_request(s, 1, {{ALARM_SEARCH, {}}}), 1);
    ASSERT_EQ(got.size(), 1u);
    expect_status(got[0], ALARM_SEARCH, 0, 0, "empty alarm search");
    EXPECT_TRUE(c.quiet_for(20ms));
    // 0xCC addresses all devices at once, and 0x44 converts. Both statuses are taken here so that
    // the next exchange does not read them as its own.
    c.exchange(master_request(s, 2, {{RESET, {}}, {WRITE, {0xCC, 0x44}}}), 2);
    got = c.exchange(master_request(s, 3, {{ALARM_SEARCH, {}}}), 2);
    ASSERT_EQ(got.size(), 2u);
    ASSERT_EQ(got[0].messages.size(), 1u);
    EXPECT_EQ(ids_of(got[0].messages[0].cmd_data), std::vector<sim::rom>{hot.id});
    EXPECT_EQ(events_of_mode(s, 'S').front().byte, 0xEC);
}

TEST(w1_master, a_search_with_a_branch_switched_on_also_finds_the_main_lan) {
    const sim::device cp = coupler();
    sim::simulator s(net({S1, cp}), w1_options());
    ASSERT_TRUE(s.ok()) << s.error();
    client c(s.device_path());
    auto search = [&](uint32_t seq) {
        c.send_packet(master_request(s, seq, {{SEARCH, {}}}));
        // ids() reads up to the status, so it works however many replies the ids are spread over.
        return c.ids();
    };
    struct row {
        uint8_t command;
        std::vector<sim::rom> found;
    } rows[] = {
        {0xCC, in_search_order({S1.id, cp.id, MAIN_SENSOR.id})},
        {0x33, in_search_order({S1.id, cp.id, AUX_SENSOR.id})},
        {0x66, in_search_order({S1.id, cp.id})},
    };
    uint32_t seq = 1;
    // The rows share one simulator, so the switch position carries over. Finding only AUX_SENSOR
    // after 0x33 shows that the main branch went off as the other came on.
    for (const auto& r : rows) {
        SCOPED_TRACE(r.command);
        // The coupler command with its confirmation: one touch after a reset.
        const bytes block = r.command == 0x66 ? match(cp.id, {0x66, 0xFF}) : smart_on(cp.id, r.command);
        // Three replies: the reset's status, the touched bytes as they came back, and the touch's
        // status.
        auto got = c.exchange(master_request(s, seq++, {{RESET, {}}, {TOUCH, block}}), 3);
        ASSERT_EQ(got.size(), 3u);
        ASSERT_EQ(got[1].messages.size(), 1u);
        const bytes& back = got[1].messages[0].cmd_data;
        ASSERT_EQ(back.size(), block.size());
        EXPECT_EQ(back.back(), r.command);  // the confirmation
        // Only the smart-on block has a slot for the branch's presence. In the 0x66 block the byte
        // before the last is the command itself.
        if (r.command != 0x66) {
            EXPECT_EQ(back[back.size() - 2], 0x00);  // the branch's presence
        }
        EXPECT_EQ(search(seq++), r.found);
    }
}

TEST(w1_master, a_slave_command_resets_and_selects_the_slave_first) {
    sim::simulator s(net({S1, S2}), w1_options());
    ASSERT_TRUE(s.ok()) << s.error();
    client c(s.device_path());
    // The simulator has to know S2 before a slave command can reach it; otherwise the answer would
    // be ENODEV.
    c.exchange(master_request(s, 1, {{SEARCH, {}}}), 2);
    s.clear_trace();
    // The write's status, the read's data and its status. The reset and the select put in front
    // get no replies of their own.
    auto got = c.exchange(request(2, w1_message(SLAVE_COMMAND, S2.id, {{WRITE, {0xBE}}, read_of(9)})), 3);
    ASSERT_EQ(got.size(), 3u);
    ASSERT_EQ(got[1].messages.size(), 1u);
    EXPECT_EQ(got[1].messages[0].type, SLAVE_COMMAND);
    EXPECT_EQ(got[1].messages[0].id, S2.id);
    // Nothing has been converted in this test, so the power-up reading comes back.
    EXPECT_EQ(got[1].messages[0].cmd_data, POWER_UP);
    bytes want = {0x00};  // the reset's event
    const bytes select = match(S2.id, {0xBE});
    want.insert(want.end(), select.begin(), select.end());
    // The request held only 0xBE, yet the bus saw a reset, 0x55 and the id before it: 11 host
    // bytes in all.
    EXPECT_EQ(s.host_bytes(), want);
}

TEST(w1_master, requests_it_cannot_carry_out_are_answered_with_their_error) {
    sim::simulator s(net({S1}), w1_options());
    ASSERT_TRUE(s.ok()) << s.error();
    const auto me = master_id(s.w1_master());
    bytes too_long = w1_message(MASTER_COMMAND, me, {{WRITE, {0x01}}});
    // Past the 12-byte message header, offset 2 is the low byte of the command's length. It now
    // claims 9 bytes where 1 follows, while the message's own length stays right.
    too_long[12 + 2] = 9;  // the command claims more data than the message holds
    struct row {
        const char* name;
        bytes w1;
        uint8_t status;
        bool with_command;  // the reply carries the command's header
    } rows[] = {
        {"another master", w1_message(MASTER_COMMAND, master_id(s.w1_master() + 1), {{RESET, {}}}), ENODEV, false},
        {"no commands", w1_message(MASTER_COMMAND, me, {}), EPROTO, false},
        {"a slave the kernel does not know", w1_message(SLAVE_COMMAND, S1.id, {read_of(1)}), ENODEV, false},
        {"an unknown command", w1_message(MASTER_COMMAND, me, {{9, {}}}), EINVAL, true},
        {"a command longer than its message", too_long, EINVAL, true},
    };
    client c(s.device_path());
    // These rows must run before any search: the slave row expects ENODEV only because S1 is still
    // unknown.
    for (const auto& r : rows) {
        SCOPED_TRACE(r.name);
        auto got = c.exchange(request(12, r.w1, 0, 34), 1);
        ASSERT_EQ(got.size(), 1u);
        EXPECT_EQ(got[0].seq, 12u);
        EXPECT_EQ(got[0].ack, 34u);  // the request's own
        ASSERT_EQ(got[0].messages.size(), 1u);
        const auto& m = got[0].messages[0];
        EXPECT_EQ(m.status, r.status);
        EXPECT_TRUE(std::equal(m.id.begin(), m.id.end(), r.w1.begin() + 4));  // the request's
        // An error in a command sends back the 4-byte command header; an error in the message as a
        // whole leaves the body empty.
        EXPECT_EQ(m.len, r.with_command ? 4u : 0u);
        EXPECT_TRUE(c.quiet_for(10ms));
    }
    // A slave command that is not a byte command, for a slave it knows.
    c.exchange(master_request(s, 1, {{SEARCH, {}}}), 2);
    // S1 is known by now, so the refusal concerns the command and not the slave.
    auto got = c.exchange(request(2, w1_message(SLAVE_COMMAND, S1.id, {{SEARCH, {}}})), 1);
    ASSERT_EQ(got.size(), 1u);
    ASSERT_EQ(got[0].messages.size(), 1u);
    EXPECT_EQ(got[0].messages[0].status, EINVAL);
    // A message for another connector user is nobody's here.
    bytes other = request(3, w1_message(LIST_MASTERS, {}, {}));
    // Overwrites the low byte of the connector index, the first field after the netlink header.
    // One byte is enough, as both indexes are below 256.
    other[NLMSG_HDRLEN] = CN_IDX_PROC;
    c.send_packet(other);
    EXPECT_TRUE(c.quiet_for(30ms));
}

TEST(w1_master, a_bundled_request_is_answered_in_one_message) {
    sim::simulator s(net({S1}), w1_options());
    ASSERT_TRUE(s.ok()) << s.error();
    client c(s.device_path());
    // The last argument sets the connector flag that asks for a bundle. Without it the same
    // commands would bring three separate replies.
    auto got = c.exchange(master_request(s, 20, {{RESET, {}}, {TOUCH, {0xCC, 0xB4, 0xFF}}}, 1), 1);
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0].ack, 21u);
    ASSERT_EQ(got[0].messages.size(), 3u);  // reset status, touch data, touch status
    EXPECT_EQ(got[0].messages[0].cmd, RESET);
    EXPECT_EQ(got[0].messages[1].cmd_data, (bytes{0xCC, 0xB4, 0xFF}));  // externally powered
    EXPECT_EQ(got[0].messages[2].cmd, TOUCH);
    EXPECT_EQ(got[0].messages[2].len, 4u);
    EXPECT_TRUE(c.quiet_for(20ms));
}

TEST(w1_master, a_removed_master_answers_enodev_until_it_comes_back_with_its_number) {
    sim::simulator s(net({S1}), w1_options());
    ASSERT_TRUE(s.ok()) << s.error();
    const int number = s.w1_master();
    client c(s.device_path());
    // S1 is made known first, so that the ENODEV for its slave command below comes from the
    // missing master.
    c.exchange(master_request(s, 1, {{SEARCH, {}}}), 2);

    s.set_w1_master_present(false);
    auto got = c.exchange(request(2, w1_message(LIST_MASTERS, {}, {})), 1);
    ASSERT_EQ(got.size(), 1u);
    ASSERT_EQ(got[0].messages.size(), 1u);
    // The list of masters is still answered while the master is away, only with no numbers in it.
    EXPECT_TRUE(got[0].messages[0].data.empty());
    for (const bytes& w1 : {w1_message(MASTER_COMMAND, master_id(number), {{RESET, {}}}),
                            w1_message(SLAVE_COMMAND, S1.id, {read_of(1)})}) {
        got = c.exchange(request(3, w1), 1);
        ASSERT_EQ(got.size(), 1u);
        ASSERT_EQ(got[0].messages.size(), 1u);
        EXPECT_EQ(got[0].messages[0].status, ENODEV);
    }

    s.set_w1_master_present(true);
    EXPECT_EQ(s.w1_master(), number);
    got = c.exchange(request(4, w1_message(LIST_MASTERS, {}, {})), 1);
    ASSERT_EQ(got.size(), 1u);
    const auto id = master_id(uint32_t(number));
    EXPECT_EQ(got[0].messages[0].data, bytes(id.begin(), id.begin() + 4));
    // The kernel forgot its slaves with the master.
    got = c.exchange(request(5, w1_message(SLAVE_COMMAND, S1.id, {read_of(1)})), 1);
    ASSERT_EQ(got.size(), 1u);
    // The master is back, as the reset below shows, but S1 stays unknown until another search
    // finds it.
    EXPECT_EQ(got[0].messages[0].status, ENODEV);
    got = c.exchange(master_request(s, 6, {{RESET, {}}}), 1);
    ASSERT_EQ(got.size(), 1u);
    expect_status(got[0], RESET, 0, 0, "reset once back");

    // hang_up stands for the adapter pulled: the master goes.
    s.hang_up();
    got = c.exchange(master_request(s, 7, {{RESET, {}}}), 1);
    ASSERT_EQ(got.size(), 1u);
    // The socket outlives the hang-up, so the client gets an error reply and not a closed
    // connection.
    EXPECT_EQ(got[0].messages[0].status, ENODEV);
}

TEST(w1_master, without_a_w1_core_connections_are_taken_and_nothing_is_answered) {
    for (bool at_start : {true, false}) {
        SCOPED_TRACE(at_start ? "w1_silent" : "set_silent");
        sim::options o = w1_options();
        o.w1_silent = at_start;
        // The simulator's own search is set only where silence holds from the start. In the other
        // case it could run before set_silent() and leave events in a trace that must be empty.
        o.w1_search_ms = at_start ? 5 : 0;
        sim::simulator s(net({S1}), o);
        ASSERT_TRUE(s.ok()) << s.error();
        if (!at_start) s.set_silent(true);
        client c(s.device_path());
        c.send_packet(request(1, w1_message(LIST_MASTERS, {}, {})));
        c.send_packet(master_request(s, 2, {{RESET, {}}}));
        // Both packets must have been taken before the silence proves anything.
        ASSERT_TRUE(s.wait_idle(3s));
        EXPECT_TRUE(c.quiet_for(50ms));
        EXPECT_TRUE(s.trace().empty());  // no search of its own either
    }
}

// Waits until the trace shows n ids found by the kernel's own search.
bool wait_kernel_ids(const sim::simulator& s, std::size_t n, std::chrono::milliseconds deadline) {
    const auto end = std::chrono::steady_clock::now() + deadline;
    while (std::chrono::steady_clock::now() < end) {
        const auto k = events_of_mode(s, 'K');
        // Each id found is 8 bytes towards the host, so n = 3 waits for 24 such events. They are
        // counted since the last clear, across searches, and the command's own event is left out
        // by its direction.
        if (std::count_if(k.begin(), k.end(), [](auto& e) { return e.dir == sim::direction::to_host; }) >=
            long(8 * n))
            return true;
        std::this_thread::yield();
    }
    return false;
}

TEST(w1_master, the_kernel_searches_by_itself_between_messages_and_sees_the_branch_switched_on) {
    const sim::device cp = coupler();
    sim::options o = w1_options();
    o.w1_search_ms = 2;
    sim::simulator s(net({S1, cp}), o);
    ASSERT_TRUE(s.ok()) << s.error();
    // Two ids, S1 and the coupler, are all there is to find with the branches off.
    ASSERT_TRUE(wait_kernel_ids(s, 2, 3s));
    auto k = events_of_mode(s, 'K');
    EXPECT_EQ(k[0].dir, sim::direction::to_adapter);
    EXPECT_EQ(k[0].byte, 0xF0);
    EXPECT_FALSE(s.wait_host_bytes(1, 1ms));  // not the host's bytes

    // The kernel now knows the sensor: a slave command reaches it.
    client c(s.device_path());
    // This client has sent no search, so S1 can be known only through the kernel's own.
    auto got = c.exchange(request(1, w1_message(SLAVE_COMMAND, S1.id, {{WRITE, {0xB4}}, read_of(1)})), 3);
    ASSERT_EQ(got.size(), 3u);
    EXPECT_EQ(got[1].messages[0].cmd_data, bytes{0xFF});

    // Many coupler blocks while it searches every 2 ms: no search comes
    // between a message's reset and its last byte.
    s.clear_trace();
    for (uint32_t i = 0; i < 30; ++i)
        c.exchange(master_request(s, 10 + i, {{RESET, {}}, {TOUCH, smart_on(cp.id, 0xCC)}}), 3);
    ASSERT_TRUE(wait_kernel_ids(s, 3, 3s));  // S1, the coupler and the main branch's sensor
    const auto trace = s.trace();
    std::size_t in_message = 0;  // events of the current message still to come
    int messages = 0;
    for (const auto& e : trace) {
        if (in_message > 0) {
            EXPECT_NE(e.mode, 'K') << "inside message " << messages;
            --in_message;
        } else if (e.mode == 'X' && e.dir == sim::direction::to_adapter) {
            // The reset's first event has just been seen. Still to come are its result and the 13
            // touched bytes, each once out and once back: 27 events.
            in_message = 1 + 2 * 13;
            ++messages;
        }
    }
    EXPECT_EQ(messages, 30);
    // One for the reset and 13 touched bytes make 14 a message, 420 in all. The next line checks
    // that the kernel's searches add nothing to that count.
    EXPECT_TRUE(s.wait_host_bytes(30 * 14, 10ms));
    EXPECT_FALSE(s.wait_host_bytes(30 * 14 + 1, 1ms));

    // The branch switched off: the kernel's next search no longer sees its
    // sensor, and drops it from its list.
    auto read_main_sensor = [&](uint32_t seq) {
        auto r = c.exchange(request(seq, w1_message(SLAVE_COMMAND, MAIN_SENSOR.id, {read_of(1)})), 1);
        // A known sensor sends its data first, with status 0, and an unknown one a lone ENODEV. A
        // malformed answer gives -1, which matches neither.
        return r.size() == 1 && r[0].messages.size() == 1 ? r[0].messages[0].status : -1;
    };
    EXPECT_EQ(read_main_sensor(50), 0);
    // Left in the queue, this status would be taken for the first reply of the next exchange.
    c.replies(1);  // the read's status after its data
    c.exchange(master_request(s, 51, {{RESET, {}}, {TOUCH, match(cp.id, {0x66, 0xFF})}}), 3);
    // Clearing after the switch-off makes the wait below count only ids found since then.
    s.clear_trace();
    ASSERT_TRUE(wait_kernel_ids(s, 2, 3s));
    EXPECT_EQ(read_main_sensor(52), ENODEV);
}

TEST(w1_master, timing_mode_answers_after_the_bus_time_of_the_message) {
    sim::options o = w1_options();
    o.timing = true;
    sim::simulator s(net({S1}), o);
    ASSERT_TRUE(s.ok()) << s.error();
    client c(s.device_path());
    // A reset (about 1 ms) and 20 bytes (0.56 ms each): at least 12 ms.
    const auto start = std::chrono::steady_clock::now();
    auto got = c.exchange(master_request(s, 1, {{RESET, {}}, {TOUCH, bytes(20, 0xFF)}}), 3);
    const auto took = std::chrono::steady_clock::now() - start;
    ASSERT_EQ(got.size(), 3u);
    // 1 ms and 20 times 0.56 ms make 12.2 ms. There is no upper bound, as a busy machine can
    // stretch the time at will.
    EXPECT_GE(took, 12ms);
}

TEST(w1_master, answer_faults_cut_and_corrupt_the_replies_and_an_endless_search_stops) {
    sim::simulator s(net({S1}), w1_options());
    ASSERT_TRUE(s.ok()) << s.error();
    client c(s.device_path());
    s.cut_answers_after(1);
    // The first reset's status gets through and the second's is dropped.
    auto got = c.exchange(master_request(s, 1, {{RESET, {}}, {RESET, {}}}), 1);
    ASSERT_EQ(got.size(), 1u);
    EXPECT_TRUE(c.quiet_for(30ms));
    // A negative count lifts the cut, so that the next exchanges get all their replies.
    s.cut_answers_after(-1);

    s.corrupt_answers(1.0, 3);
    got = c.exchange(master_request(s, 2, {{RESET, {}}, {TOUCH, match(S1.id, {0xB4, 0xFF})}}), 3);
    ASSERT_EQ(got.size(), 3u);
    // An externally powered sensor answers 0xB4 with ones, so an untouched reply would equal the
    // block sent. A difference can only come from the corruption.
    EXPECT_NE(got[1].messages[0].cmd_data, match(S1.id, {0xB4, 0xFF}));
    s.corrupt_answers(0, 0);

    s.set_endless_search(true);
    got = c.exchange(master_request(s, 3, {{SEARCH, {}}}), 2);
    ASSERT_EQ(got.size(), 2u);
    // One device is on the bus, yet the search goes on until 64 ids, 512 bytes, and then ends with
    // an ordinary status of 0.
    EXPECT_EQ(got[0].messages[0].cmd_data.size(), 64u * 8);
    expect_status(got[1], SEARCH, 0, 0, "endless search");
}

// The descriptor that reads the directory is listed too, although it is closed again before the
// caller gets the set.
std::set<int> open_descriptors() {
    std::set<int> fds;
    for (const auto& e : std::filesystem::directory_iterator("/proc/self/fd")) fds.insert(std::stoi(e.path().filename()));
    return fds;
}

TEST(w1_master, the_socket_lives_in_a_private_directory_that_goes_with_the_simulator) {
    std::string path, dir;
    {
        const auto before = open_descriptors();
        sim::simulator s(net({S1}), w1_options());
        ASSERT_TRUE(s.ok()) << s.error();
        // Connecting first puts the simulator's end of a connection among the descriptors checked,
        // not just its listening socket.
        client first(s.device_path());
        ASSERT_TRUE(s.wait_idle(3s));  // the connection taken
        // None of its descriptors reaches a program that the test starts.
        for (int fd : open_descriptors()) {
            if (before.count(fd) || fd == first.fd()) continue;
            const int flags = fcntl(fd, F_GETFD);
            // A negative result means that the number is no longer open, as with the one used for
            // the listing itself, and is no failure.
            EXPECT_TRUE(flags < 0 || (flags & FD_CLOEXEC)) << "descriptor " << fd;
        }
        path = s.device_path();
        dir = path.substr(0, path.rfind('/'));
        struct stat st {};
        ASSERT_EQ(stat(path.c_str(), &st), 0);
        EXPECT_TRUE(S_ISSOCK(st.st_mode));
        ASSERT_EQ(stat(dir.c_str(), &st), 0);
        // Only the owner may enter the directory, which keeps other users away from the socket
        // whatever the socket's own mode is.
        EXPECT_EQ(st.st_mode & 0777, 0700u);
        client c(s.device_path());
        c.send_packet(master_request(s, 1, {{RESET, {}}}));
        EXPECT_TRUE(s.wait_idle(3s));
        EXPECT_EQ(s.host_bytes(), bytes{0x00});
    }
    struct stat st {};
    // The block above ended the simulator's life. With the directory gone, the socket inside it is
    // gone as well.
    EXPECT_NE(stat(dir.c_str(), &st), 0);
}

}  // namespace
