// The serial side of the stack on bare pseudo-terminals: opening and its
// failures, the line settings, the per-byte read with its growing wait, and
// ports that are not open.
#include <dlfcn.h>
#include <poll.h>
#include <termios.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <cstdio>
#include <thread>

#include "adapter_ds2480b/protocol.h"
#include "fixture.h"

// What the stack asks of the terminal while a case records it, in this test
// program's own definitions of the calls, which then go on to the C
// library's: the order of writes and drains, and the waits handed to poll.
// The waits are what the stack decides; how long they took on a loaded
// machine is not.
namespace record {
bool calls = false;
std::vector<std::pair<char, int>> order;  // 'w' a write, 'd' a drain, with the descriptor
bool waits = false;
std::array<int, 16> wait_ms{};
int wait_count = 0;
}  // namespace record

template <class F>
F next_definition(const char* name) {
    return reinterpret_cast<F>(dlsym(RTLD_NEXT, name));
}

extern "C" ssize_t write(int fd, const void* buffer, size_t n) {
    static const auto real = next_definition<ssize_t (*)(int, const void*, size_t)>("write");
    if (record::calls) record::order.emplace_back('w', fd);
    return real(fd, buffer, n);
}

extern "C" int tcdrain(int fd) {
    static const auto real = next_definition<int (*)(int)>("tcdrain");
    if (record::calls) record::order.emplace_back('d', fd);
    return real(fd);
}

extern "C" int poll(pollfd* fds, nfds_t n, int timeout) {
    static const auto real = next_definition<int (*)(pollfd*, nfds_t, int)>("poll");
    if (record::waits && record::wait_count < static_cast<int>(record::wait_ms.size())) {
        record::wait_ms[static_cast<std::size_t>(record::wait_count++)] = timeout;
    }
    return real(fds, n, timeout);
}

namespace {

// The waits recorded since the last call, into a case's result.
template <std::size_t N>
int take_waits(int (&into)[N]) {
    int n = std::min<int>(record::wait_count, static_cast<int>(N));
    std::copy(record::wait_ms.begin(), record::wait_ms.begin() + n, into);
    record::wait_count = 0;
    return n;
}

std::vector<int> waits_of(const int* waits, int n) { return std::vector<int>(waits, waits + n); }

using std::chrono::milliseconds;
using std::chrono::steady_clock;

long ms_since(steady_clock::time_point start) {
    return std::chrono::duration_cast<milliseconds>(steady_clock::now() - start).count();
}

class Ds2480bSerial : public ::testing::Test {
protected:
    void SetUp() override { onewire_reset_state(); }
    void TearDown() override {
        for (int port = 0; port < WIRE_PORTS; ++port) wire_release(port);
    }
};

TEST_F(Ds2480bSerial, AcquireOfAMissingPathLeavesNothingOpen) {
    int before = open_descriptor_count();
    EXPECT_EQ(wire_acquire(0, "/nonexistent/thermlet-tty"), 0);
    EXPECT_EQ(drain_error_stack(), (std::vector<int>{8, 23}));
    EXPECT_EQ(open_descriptor_count(), before);
    EXPECT_FALSE(serial_is_open(0));
}

TEST_F(Ds2480bSerial, AcquireOfARegularFileClosesIt) {
    char path[] = "/tmp/thermlet-not-a-tty-XXXXXX";
    int fd = mkstemp(path);
    ASSERT_GE(fd, 0);
    close(fd);
    int before = open_descriptor_count();
    EXPECT_EQ(wire_acquire(0, path), 0);
    EXPECT_EQ(drain_error_stack(), (std::vector<int>{8, 24}));
    EXPECT_EQ(open_descriptor_count(), before);
    EXPECT_FALSE(serial_is_open(0));
    unlink(path);
}

TEST_F(Ds2480bSerial, OpenChangesExactlyTheLineSettingsItNamesAndCloseRestoresThem) {
    pty_pair pty;
    ASSERT_FALSE(pty.slave_path.empty());
    int mine = open(pty.slave_path.c_str(), O_RDWR | O_NOCTTY);
    ASSERT_GE(mine, 0);

    // A cooked line with settings the stack must leave as found.
    termios before{};
    ASSERT_EQ(tcgetattr(mine, &before), 0);
    before.c_iflag |= BRKINT | ICRNL | IXON | IXOFF | INLCR | IGNCR | ISTRIP | INPCK | PARMRK |
                      IXANY | IMAXBEL;
    before.c_iflag &= ~(IGNBRK | IGNPAR);
    before.c_oflag |= OPOST | ONLCR;
    before.c_cflag = (before.c_cflag & ~CSIZE) | CS7 | PARENB | PARODD | CSTOPB | HUPCL | CRTSCTS;
    before.c_cflag &= ~CLOCAL;
    before.c_lflag |= ISIG | ICANON | ECHO | ECHOE | ECHOK | ECHONL | IEXTEN | ECHOCTL | NOFLSH;
    before.c_cc[VMIN] = 1;
    before.c_cc[VTIME] = 0;
    cfsetispeed(&before, B4800);
    cfsetospeed(&before, B4800);
    ASSERT_EQ(tcsetattr(mine, TCSANOW, &before), 0);
    ASSERT_EQ(tcgetattr(mine, &before), 0);

    termios expected = before;
    expected.c_iflag |= IGNBRK | IGNPAR;
    expected.c_iflag &= ~(BRKINT | PARMRK | INPCK | ISTRIP | INLCR | IGNCR | ICRNL | IXON | IXOFF);
    expected.c_oflag &= ~OPOST;
    expected.c_cflag &= ~(CSIZE | PARENB | HUPCL | CRTSCTS);
    expected.c_cflag |= CS8 | CREAD | CLOCAL;
    expected.c_lflag &= ~(ISIG | ICANON | ECHO | ECHOE | ECHOK | ECHONL | IEXTEN);
    expected.c_cc[VMIN] = 0;
    expected.c_cc[VTIME] = 3;

    ASSERT_EQ(serial_open(0, pty.slave_path.c_str()), 1);
    termios during{};
    ASSERT_EQ(tcgetattr(mine, &during), 0);
    EXPECT_TRUE(same_attributes(during, expected));
    EXPECT_EQ(during.c_iflag, expected.c_iflag);
    EXPECT_EQ(during.c_oflag, expected.c_oflag);
    EXPECT_EQ(during.c_cflag, expected.c_cflag);
    EXPECT_EQ(during.c_lflag, expected.c_lflag);
    EXPECT_EQ(cfgetospeed(&during), B4800);

    serial_close(0);
    termios after{};
    ASSERT_EQ(tcgetattr(mine, &after), 0);
    EXPECT_TRUE(same_attributes(after, before));
    EXPECT_FALSE(serial_is_open(0));
    close(mine);
}

TEST_F(Ds2480bSerial, WriteIsOneRequestAndReadTakesTheAnswer) {
    pty_pair pty;
    ASSERT_EQ(serial_open(0, pty.slave_path.c_str()), 1);
    const uint8_t request[] = {0x17, 0x45, 0x5B, 0x0F, 0x91};
    record::order.clear();
    record::calls = true;
    int written = serial_write(0, sizeof request, request);
    record::calls = false;
    EXPECT_EQ(written, 1);
    EXPECT_EQ(pty.pending_from_host(), std::vector<uint8_t>(request, request + sizeof request));
    // One write, then the wait until it is on the line: the answer is timed
    // from there.
    ASSERT_EQ(record::order.size(), 2u);
    EXPECT_EQ(record::order[0].first, 'w');
    EXPECT_EQ(record::order[1], std::make_pair('d', record::order[0].second));

    const uint8_t reply[] = {0x16, 0x44, 0x5A, 0x00, 0x93};
    ASSERT_EQ(write(pty.master, reply, sizeof reply), static_cast<ssize_t>(sizeof reply));
    uint8_t got[5] = {};
    EXPECT_EQ(serial_read(0, 5, got), 5);
    EXPECT_EQ(std::vector<uint8_t>(got, got + 5), std::vector<uint8_t>(reply, reply + 5));
    EXPECT_EQ(ds2480b_read_timeout_ms(), 10);  // no wait ran out
}

// The flush before each request drops a late answer, never a request
// written before it that the other side has not read yet (the timing byte
// has no answer to wait for).
TEST_F(Ds2480bSerial, TheFlushBeforeARequestDropsLateAnswersAndKeepsWhatWasWritten) {
    pty_pair pty;
    ASSERT_EQ(serial_open(0, pty.slave_path.c_str()), 1);
    const uint8_t late = 0xCD;
    ASSERT_EQ(write(pty.master, &late, 1), 1);
    const int watch = open(pty.slave_path.c_str(), O_RDWR | O_NOCTTY);
    ASSERT_GE(watch, 0);
    pollfd in{watch, POLLIN, 0};
    ASSERT_EQ(poll(&in, 1, 5000), 1);  // the late answer is on the host's side
    close(watch);
    const uint8_t timing = 0xC1, check = 0x17;
    for (int i = 0; i < 20; ++i) {
        ASSERT_EQ(serial_write(0, 1, &timing), 1);
        serial_flush(0);
        ASSERT_EQ(serial_write(0, 1, &check), 1);
        ASSERT_EQ(pty.pending_from_host(), (std::vector<uint8_t>{timing, check})) << "round " << i;
    }
    uint8_t got = 0;
    EXPECT_EQ(serial_read(0, 1, &got), 0);
}

TEST_F(Ds2480bSerial, AWriteThatFallsShortFails) {
    pty_pair pty;
    ASSERT_EQ(serial_open(0, pty.slave_path.c_str()), 1);
    // Nobody reads the master side: the terminal's queue fills part way.
    std::vector<uint8_t> request(1 << 20, 0x55);
    record::order.clear();
    record::calls = true;
    int written = serial_write(0, static_cast<int>(request.size()), request.data());
    record::calls = false;
    EXPECT_EQ(written, 0);
    ASSERT_GE(record::order.size(), 2u);
    EXPECT_EQ(record::order.back().first, 'd') << "drained also after a short write";
    EXPECT_FALSE(pty.pending_from_host().empty()) << "part of it went out";
    EXPECT_TRUE(serial_is_open(0));
}

// A line whose speed cannot be set is given up without a code; the detection
// learns of it at its first write.
TEST_F(Ds2480bSerial, ALineThatRefusesItsSpeedIsGivenUp) {
    pty_pair pty;
    int before = open_descriptor_count();
    ASSERT_EQ(serial_open(0, pty.slave_path.c_str()), 1);
    close(pty.master);  // a hung-up line refuses new settings
    pty.master = -1;
    EXPECT_EQ(adapter_detect(0), 0);
    EXPECT_EQ(drain_error_stack(), (std::vector<int>{9}));
    EXPECT_FALSE(serial_is_open(0));
    EXPECT_EQ(open_descriptor_count(), before - 1) << "the device's descriptor was closed";
}

// What wire_lost tells, stretch by stretch: an answer that did not come after
// others did is no loss; a stretch in which nothing answered is; so is a
// line that hangs up. Each stays until the device is opened again. In a
// child: the reads' growing wait is the process's.
struct lost_result {
    bool ran;
    char after_answer[32], silent[32], silent_again[32], reopened[32], hung_up[32];
};

TEST_F(Ds2480bSerial, TheDeviceIsLostOnlyWhenNothingAnswersOrTheLineHangsUp) {
    const lost_result r = in_child([] {
        lost_result out{};
        auto keep = [](char* into, const char* reason) { std::snprintf(into, 32, "%s", reason ? reason : "-"); };
        pty_pair pty;
        if (serial_open(0, pty.slave_path.c_str()) != 1) return out;
        out.ran = true;
        const uint8_t answer = 0xCD;
        uint8_t got[2];
        if (write(pty.master, &answer, 1) != 1 || serial_read(0, 1, got) != 1) out.ran = false;
        serial_read(0, 1, got);  // then one that does not come
        keep(out.after_answer, wire_lost(0));
        serial_read(0, 2, got);  // a stretch of silence
        keep(out.silent, wire_lost(0));
        keep(out.silent_again, wire_lost(0));
        serial_open(0, pty.slave_path.c_str());
        keep(out.reopened, wire_lost(0));
        close(pty.master);
        pty.master = -1;
        const uint8_t request = 0xC5;
        serial_write(0, 1, &request);
        keep(out.hung_up, wire_lost(0));
        return out;
    });
    ASSERT_TRUE(r.ran);
    EXPECT_STREQ(r.after_answer, "-");
    EXPECT_STREQ(r.silent, "the adapter does not answer");
    EXPECT_STREQ(r.silent_again, "the adapter does not answer");
    EXPECT_STREQ(r.reopened, "-");
    EXPECT_STREQ(r.hung_up, "the line hung up");
}

// Port 0 never acquired, with standard input a terminal: nothing may touch it.
TEST_F(Ds2480bSerial, PortsThatAreNotOpenTouchNoDescriptor) {
    pty_pair pty;
    int slave = open(pty.slave_path.c_str(), O_RDWR | O_NOCTTY);
    ASSERT_GE(slave, 0);
    int saved_stdin = dup(0);
    ASSERT_EQ(dup2(slave, 0), 0);
    termios before{};
    ASSERT_EQ(tcgetattr(0, &before), 0);

    uint8_t block[2] = {0x55, 0xE3};
    wire_release(0);
    EXPECT_EQ(wire_reset(0), 0);
    EXPECT_EQ(drain_error_stack(), (std::vector<int>{9}));
    EXPECT_EQ(wire_block(0, 0, block, 2), 0);
    EXPECT_EQ(drain_error_stack(), (std::vector<int>{9}));
    EXPECT_EQ(wire_block(0, 1, block, 2), 0);
    EXPECT_EQ(drain_error_stack(), (std::vector<int>{1, 9}));
    EXPECT_EQ(wire_write_byte_power(0, 0x44), 0);
    EXPECT_EQ(drain_error_stack(), (std::vector<int>{9}));
    EXPECT_EQ(wire_set_level(0, LEVEL_STRONG_PULLUP), LEVEL_NORMAL);
    EXPECT_EQ(drain_error_stack(), (std::vector<int>{9}));
    EXPECT_EQ(wire_first(0, 0, 0), 0);
    EXPECT_EQ(drain_error_stack(), (std::vector<int>{9}));
    EXPECT_EQ(wire_first(0, 1, 0), 0);
    EXPECT_EQ(drain_error_stack(), (std::vector<int>{1, 9}));
    EXPECT_EQ(wire_select(0), 0);
    EXPECT_EQ(drain_error_stack(), (std::vector<int>{1, 9}));
    uint8_t reply[3];
    EXPECT_EQ(coupler_command(0, rom_id{0x1F, 1, 2, 3, 4, 5, 6, 7}, COUPLER_ALL_LINES_OFF, 0, reply),
              0);
    wire_release(0);
    // Ports outside the tables fail the same way.
    EXPECT_EQ(wire_reset(-1), 0);
    EXPECT_EQ(wire_reset(WIRE_PORTS), 0);
    EXPECT_EQ(wire_set_level(WIRE_PORTS, LEVEL_STRONG_PULLUP), LEVEL_NORMAL);
    wire_release(WIRE_PORTS);
    drain_error_stack();

    termios after{};
    EXPECT_EQ(tcgetattr(0, &after), 0) << "standard input was closed";
    EXPECT_TRUE(same_attributes(after, before));
    EXPECT_TRUE(pty.pending_from_host().empty());
    dup2(saved_stdin, 0);
    close(saved_stdin);
    close(slave);
}

struct halfway_result {
    bool ran;
    int stored;
    uint8_t buffer[4];
    int timeout_after;
    int cut_stored;
    long cut_ms;
    int cut_waits[4];
    int cut_wait_count;
};

// Behind a USB serial chip an answer can come in two parts a latency tick
// apart: the read waits across the gap and keeps the first part. An answer
// that stops for good fails once the gap has lasted too long.
TEST_F(Ds2480bSerial, AReplyThatPausesHalfwayIsReadWholeAcrossThePause) {
    halfway_result r = in_child([] {
        halfway_result out{};
        out.ran = true;
        pty_pair pty;
        if (!serial_open(0, pty.slave_path.c_str())) return out;
        std::thread adapter([&] {
            const uint8_t first[] = {0xAA, 0xBB};
            const uint8_t second[] = {0x01, 0x02};
            ssize_t ignored = write(pty.master, first, sizeof first);
            std::this_thread::sleep_for(milliseconds(20));  // a 16 ms tick and then some
            ignored = write(pty.master, second, sizeof second);
            (void)ignored;
        });
        out.stored = serial_read(0, 4, out.buffer);
        adapter.join();
        out.timeout_after = ds2480b_read_timeout_ms();

        const uint8_t part[] = {0xCC};
        ssize_t ignored = write(pty.master, part, sizeof part);
        (void)ignored;
        uint8_t cut[3];
        auto start = steady_clock::now();
        record::wait_count = 0;
        record::waits = true;
        out.cut_stored = serial_read(0, 3, cut);
        record::waits = false;
        out.cut_ms = ms_since(start);
        out.cut_wait_count = take_waits(out.cut_waits);
        return out;
    });
    ASSERT_TRUE(r.ran);
    EXPECT_EQ(r.stored, 4);
    EXPECT_EQ(std::vector<uint8_t>(r.buffer, r.buffer + 4), (std::vector<uint8_t>{0xAA, 0xBB, 1, 2}));
    EXPECT_EQ(r.timeout_after, 10);  // a gap inside an answer is no time-out of the adapter
    EXPECT_EQ(r.cut_stored, 1);
    // The first byte's wait, then one gap of 40 ms; what the waits took on a
    // loaded machine only bounds them from below.
    EXPECT_EQ(waits_of(r.cut_waits, r.cut_wait_count), (std::vector<int>{10, 40}));
    EXPECT_GE(r.cut_ms, 40);
}

struct silent_result {
    bool ran;
    int timeout_at_start;
    int first_result, timeout_after_first;
    long first_ms;
    int second_result, timeout_after_second;
    long second_ms;
    int first_waits[8], first_wait_count;
    int second_waits[4], second_wait_count;
};

TEST_F(Ds2480bSerial, ASilentAdapterIsWaitedForTenToFifteenMsPerByteThenOnce) {
    silent_result r = in_child([] {
        silent_result out{};
        out.ran = true;
        pty_pair pty;
        if (!serial_open(0, pty.slave_path.c_str())) return out;
        out.timeout_at_start = ds2480b_read_timeout_ms();
        uint8_t buf[3];
        record::wait_count = 0;
        record::waits = true;
        auto start = steady_clock::now();
        out.first_result = serial_read(0, 3, buf);
        out.first_ms = ms_since(start);
        out.first_wait_count = take_waits(out.first_waits);
        out.timeout_after_first = ds2480b_read_timeout_ms();
        start = steady_clock::now();
        out.second_result = serial_read(0, 1, buf);
        out.second_ms = ms_since(start);
        record::waits = false;
        out.second_wait_count = take_waits(out.second_waits);
        out.timeout_after_second = ds2480b_read_timeout_ms();
        return out;
    });
    ASSERT_TRUE(r.ran);
    EXPECT_EQ(r.timeout_at_start, 10);
    // Waits of 10, 11, 12, 13, 14 and 15 ms. The waits asked for are exact;
    // what they took on a loaded machine only bounds them from below.
    EXPECT_EQ(r.first_result, 0);
    EXPECT_EQ(waits_of(r.first_waits, r.first_wait_count), (std::vector<int>{10, 11, 12, 13, 14, 15}));
    EXPECT_GE(r.first_ms, 75);
    EXPECT_EQ(r.timeout_after_first, 16);
    // Past the limit a read waits once, but never less than one USB latency
    // tick (16 ms) and the first answer bytes' time, with a tick to spare:
    // 40 ms in all (a wait that came back a little early is made up).
    EXPECT_EQ(r.second_result, 0);
    const std::vector<int> second = waits_of(r.second_waits, r.second_wait_count);
    ASSERT_FALSE(second.empty());
    EXPECT_EQ(second.front(), 40);
    EXPECT_LE(second.size(), 2u);
    EXPECT_GE(r.second_ms, 40);
    EXPECT_EQ(r.timeout_after_second, 17);
    RecordProperty("first_silent_read_ms", static_cast<int>(r.first_ms));
    RecordProperty("second_silent_read_ms", static_cast<int>(r.second_ms));
}

struct no_adapter_result {
    bool ran;
    int acquired;
    int codes[4];
    int descriptors_before, descriptors_after;
    bool attributes_restored;
    bool still_open;
    bool detection_sent;
    long ms;
};

TEST_F(Ds2480bSerial, ATerminalWithoutAnAdapterFailsDetectionAndIsPutBack) {
    no_adapter_result r = in_child([] {
        no_adapter_result out{};
        out.ran = true;
        pty_pair pty;
        int mine = open(pty.slave_path.c_str(), O_RDWR | O_NOCTTY);
        termios before{};
        tcgetattr(mine, &before);
        out.descriptors_before = open_descriptor_count();
        auto start = steady_clock::now();
        out.acquired = wire_acquire(0, pty.slave_path.c_str());
        out.ms = ms_since(start);
        out.descriptors_after = open_descriptor_count();
        std::vector<int> codes = drain_error_stack();
        for (size_t i = 0; i < codes.size() && i < 4; ++i) out.codes[i] = codes[i];
        termios after{};
        tcgetattr(mine, &after);
        out.attributes_restored = same_attributes(before, after);
        out.still_open = serial_is_open(0);
        std::vector<uint8_t> sent = pty.pending_from_host();
        const std::vector<uint8_t> check = {0x17, 0x45, 0x5B, 0x0F, 0x91};
        out.detection_sent =
            sent.size() >= check.size() && std::equal(check.begin(), check.end(), sent.end() - 5);
        close(mine);
        return out;
    });
    ASSERT_TRUE(r.ran);
    EXPECT_EQ(r.acquired, 0);
    EXPECT_EQ(std::vector<int>(r.codes, r.codes + 4), (std::vector<int>{5, 10, 0, 0}));
    EXPECT_EQ(r.descriptors_after, r.descriptors_before);
    EXPECT_TRUE(r.attributes_restored);
    EXPECT_FALSE(r.still_open);
    EXPECT_TRUE(r.detection_sent);
    RecordProperty("acquire_without_adapter_ms", static_cast<int>(r.ms));
}

}  // namespace
