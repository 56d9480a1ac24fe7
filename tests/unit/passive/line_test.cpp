// The passive stack's serial device handling, on paths and bare
// pseudo-terminals with nobody behind them: no bus needed.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <cstdio>
#include <string>
#include <thread>

#include "adapter_passive/slots.h"
#include "passive_support.h"

namespace {

class passive_line : public ::testing::Test {
protected:
    void SetUp() override { onewire_reset_state(); }
};

// The lowest free descriptor number: equal before and after an operation when
// the operation left nothing open.
int lowest_free_fd() {
    int fd = open("/dev/null", O_RDONLY);
    close(fd);
    return fd;
}

TEST_F(passive_line, acquire_fails_on_a_missing_path_and_on_a_file_that_is_no_terminal) {
    char file_path[] = "/tmp/passive_not_a_tty_XXXXXX";
    int file_fd = mkstemp(file_path);
    ASSERT_GE(file_fd, 0);
    close(file_fd);

    struct {
        std::string path;
        int code;
    } cases[] = {{"/nonexistent/ttyS0", 23}, {file_path, 24}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.path);
        const int free_before = lowest_free_fd();
        EXPECT_EQ(wire_acquire(0, c.path.c_str()), 0);
        EXPECT_EQ(take_codes(), std::vector<int>{c.code});
        EXPECT_FALSE(slot_port_open(0));
        EXPECT_EQ(lowest_free_fd(), free_before) << "descriptor left open";
        wire_release(0);
        EXPECT_TRUE(take_codes().empty());
    }
    unlink(file_path);
}

TEST_F(passive_line, acquire_makes_the_line_raw_at_115200_and_release_puts_it_back) {
    bare_pty pty;
    ASSERT_TRUE(pty.ok());
    // Settings the stack must keep (stop bits, parity sense, flow control) or
    // undo (echo, canonical input, speed). A pseudo-terminal forces 8 data bits
    // without parity, so the character size cannot be seen changing here.
    termios before;
    {
        int fd = open(pty.path().c_str(), O_RDWR | O_NOCTTY);
        ASSERT_GE(fd, 0);
        ASSERT_EQ(tcgetattr(fd, &before), 0);
        before.c_cflag = (before.c_cflag & ~(CLOCAL | HUPCL)) | CSTOPB | PARODD | CRTSCTS;
        before.c_lflag |= ECHO | ICANON;
        before.c_cc[VMIN] = 4;
        before.c_cc[VTIME] = 3;
        cfsetispeed(&before, B2400);
        cfsetospeed(&before, B2400);
        ASSERT_EQ(tcsetattr(fd, TCSANOW, &before), 0);
        ASSERT_EQ(tcgetattr(fd, &before), 0);
        close(fd);
    }

    ASSERT_NE(wire_acquire(1, pty.path().c_str()), 0);
    EXPECT_TRUE(slot_port_open(1));
    termios line;
    ASSERT_TRUE(attributes_of(pty.path(), line));
    EXPECT_EQ(line.c_iflag, 0u);
    EXPECT_EQ(line.c_oflag, 0u);
    EXPECT_EQ(line.c_lflag, 0u);
    EXPECT_EQ(line.c_cflag & (CLOCAL | HUPCL | CREAD), tcflag_t(CLOCAL | HUPCL | CREAD));
    EXPECT_EQ(line.c_cflag & (CSTOPB | PARODD | CRTSCTS), tcflag_t(CSTOPB | PARODD | CRTSCTS));
    EXPECT_EQ(line.c_cc[VMIN], 1);
    EXPECT_EQ(line.c_cc[VTIME], 0);
    EXPECT_EQ(cfgetispeed(&line), speed_t(B115200));
    EXPECT_EQ(cfgetospeed(&line), speed_t(B115200));
    EXPECT_EQ(pty.pending_output(), "") << "acquire sends nothing";

    wire_release(1);
    EXPECT_FALSE(slot_port_open(1));
    termios after;
    ASSERT_TRUE(attributes_of(pty.path(), after));
    EXPECT_TRUE(same_attributes(after, before));
    EXPECT_TRUE(take_codes().empty());
}

// Operations on a port this stack holds no descriptor for, with standard input
// on a terminal that must see neither a byte nor a settings change.
TEST_F(passive_line, ports_not_open_touch_no_descriptor) {
    bare_pty pty;
    ASSERT_TRUE(pty.ok());
    const int saved_stdin = dup(0);
    ASSERT_GE(saved_stdin, 0);
    int slave = open(pty.path().c_str(), O_RDWR | O_NOCTTY);
    ASSERT_GE(slave, 0);
    ASSERT_EQ(dup2(slave, 0), 0);
    close(slave);
    termios stdin_before;
    ASSERT_EQ(tcgetattr(0, &stdin_before), 0);

    for (int port : {9, -1, WIRE_PORTS}) {
        SCOPED_TRACE(port);
        uint8_t block[161] = {0x55, 1, 2, 3};
        wire_release(port);
        EXPECT_TRUE(take_codes().empty());
        EXPECT_EQ(wire_reset(port), 0);
        EXPECT_EQ(take_codes(), std::vector<int>{24});
        EXPECT_EQ(slot_bit(port, 0), 0xFF);
        EXPECT_EQ(slot_byte(port, 0x00), 0xFF);
        EXPECT_TRUE(take_codes().empty());
        EXPECT_EQ(wire_block(port, 0, block, 9), 0);
        EXPECT_EQ(take_codes(), std::vector<int>{24});
        EXPECT_EQ(wire_block(port, 1, block, 9), 0);
        EXPECT_EQ(take_codes(), (std::vector<int>{1, 24}));
        EXPECT_EQ(wire_block(port, 1, block, 161), 0);
        EXPECT_EQ(take_codes(), std::vector<int>{11});
        EXPECT_EQ(block[0], 0x55);
        wire_write_byte_power(port, 0x44);
        EXPECT_EQ(take_codes(), std::vector<int>{24});
        EXPECT_EQ(wire_set_level(port, LEVEL_STRONG_PULLUP), LEVEL_NORMAL);
        EXPECT_EQ(wire_next(port, 1, 0), 0);
        EXPECT_EQ(take_codes(), (std::vector<int>{1, 24}));
        EXPECT_EQ(wire_next(port, 0, 0), 0);
        EXPECT_EQ(take_codes(), std::vector<int>{24});
    }

    termios stdin_after;
    EXPECT_EQ(tcgetattr(0, &stdin_after), 0);
    EXPECT_TRUE(same_attributes(stdin_after, stdin_before));
    EXPECT_EQ(pty.pending_output(), "");
    dup2(saved_stdin, 0);
    close(saved_stdin);
}

// An echo that came after its slot's wait ran out is waiting in the line when
// the next slot begins: it is that slot's echo no more than line noise is,
// so it is discarded before the slot goes out, and the slot reads its own.
TEST_F(passive_line, a_late_echo_waiting_before_a_slot_is_not_its_echo) {
    bare_pty pty;
    ASSERT_TRUE(pty.ok());
    ASSERT_EQ(wire_acquire(0, pty.path().c_str()), 1);
    const uint8_t late = 0x00;  // a write-0 slot's echo
    ASSERT_EQ(write(pty.master(), &late, 1), 1);
    ASSERT_TRUE(wait_input_queued(pty.path(), 1, 3000));
    // The adapter echoes the one slot it is sent: the bus read a 1.
    std::thread adapter([&pty] {
        uint8_t slot = 0;
        if (!pty.wait_output(3000) || read(pty.master(), &slot, 1) != 1) return;
        const uint8_t echo = 0xFF;
        (void)!write(pty.master(), &echo, 1);
    });
    slot_operation_begin(0);
    EXPECT_EQ(slot_bit(0, 1), 1);
    adapter.join();
    wire_release(0);
    EXPECT_TRUE(take_codes().empty());
}

// A reset whose speed change fails gives the descriptor up; the number may
// then belong to a file opened later, which the stack must leave alone.
TEST_F(passive_line, reset_that_cannot_change_speed_closes_the_line_for_good) {
    bare_pty pty;
    ASSERT_TRUE(pty.ok());
    ASSERT_NE(wire_acquire(2, pty.path().c_str()), 0);
    pty.close_master();  // a hung-up line refuses new settings

    testing::internal::CaptureStdout();
    EXPECT_EQ(wire_reset(2), 0);
    fflush(stdout);
    EXPECT_EQ(testing::internal::GetCapturedStdout(),
              "Reset: Error with tcsetattr 1: Input/output error\n");
    EXPECT_EQ(take_codes(), std::vector<int>{24});
    EXPECT_FALSE(slot_port_open(2));

    char file_path[] = "/tmp/passive_reused_fd_XXXXXX";
    int file_fd = mkstemp(file_path);
    ASSERT_GE(file_fd, 0);
    uint8_t block[4] = {0x55, 0xAA, 0x00, 0xFF};
    EXPECT_EQ(wire_reset(2), 0);
    EXPECT_EQ(slot_byte(2, 0x00), 0xFF);
    EXPECT_EQ(wire_block(2, 0, block, 4), 0);
    wire_release(2);
    EXPECT_EQ(take_codes(), (std::vector<int>{24, 24}));
    EXPECT_NE(fcntl(file_fd, F_GETFD), -1) << "a descriptor the stack did not open was closed";
    EXPECT_EQ(lseek(file_fd, 0, SEEK_END), 0) << "bytes written to a file the stack did not open";
    close(file_fd);
    unlink(file_path);
}

// The line hangs up while the reset waits for its echo: the pulse went out at
// 9600 baud, and the way back to 115200 is refused.
TEST_F(passive_line, reset_that_cannot_restore_the_slot_speed_closes_the_line) {
    bare_pty pty;
    ASSERT_TRUE(pty.ok());
    ASSERT_NE(wire_acquire(3, pty.path().c_str()), 0);
    std::string pulse;
    std::thread line([&] {
        if (pty.wait_output(4000)) pulse = pty.pending_output();
        pty.close_master();
    });

    testing::internal::CaptureStdout();
    EXPECT_EQ(wire_reset(3), 0);
    fflush(stdout);
    const std::string printed = testing::internal::GetCapturedStdout();
    line.join();
    EXPECT_EQ(pulse, "\xF0");
    EXPECT_EQ(printed, "Reset: Error with tcsetattr 2: Input/output error\n");
    EXPECT_EQ(take_codes(), std::vector<int>{24});
    EXPECT_FALSE(slot_port_open(3));
}

}  // namespace
