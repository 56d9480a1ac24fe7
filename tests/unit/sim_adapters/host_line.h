// The host side of the simulator's line, driven with raw bytes: the slave
// device opened and set up with termios, as a host program would.
#pragma once

#include <fcntl.h>
#include <poll.h>
#include <termios.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <string>
#include <vector>

#include <gtest/gtest.h>

class host_line {
public:
    explicit host_line(const std::string& path, speed_t speed = B9600) {
        fd_ = open(path.c_str(), O_RDWR | O_NOCTTY | O_CLOEXEC);
        EXPECT_GE(fd_, 0) << path;
        set_speed(speed);
    }
    ~host_line() {
        if (fd_ >= 0) close(fd_);
    }
    host_line(const host_line&) = delete;
    host_line& operator=(const host_line&) = delete;

    // A change of the line settings: what the simulator sees of a host
    // restarting the adapter.
    void set_speed(speed_t speed) {
        termios t{};
        ASSERT_EQ(tcgetattr(fd_, &t), 0);
        cfmakeraw(&t);
        cfsetispeed(&t, speed);
        cfsetospeed(&t, speed);
        ASSERT_EQ(tcsetattr(fd_, TCSANOW, &t), 0);
    }

    void write_bytes(const std::vector<uint8_t>& bytes) {
        ASSERT_EQ(write(fd_, bytes.data(), bytes.size()), static_cast<ssize_t>(bytes.size()));
    }

    // Up to n bytes, waiting at most the deadline for each.
    std::vector<uint8_t> read_bytes(std::size_t n,
                                    std::chrono::milliseconds deadline = std::chrono::seconds(3)) {
        std::vector<uint8_t> out;
        while (out.size() < n) {
            pollfd p{fd_, POLLIN, 0};
            if (poll(&p, 1, static_cast<int>(deadline.count())) <= 0) break;
            uint8_t buf[256];
            std::size_t want = std::min(sizeof buf, n - out.size());
            ssize_t got = read(fd_, buf, want);
            if (got <= 0) break;
            out.insert(out.end(), buf, buf + got);
        }
        return out;
    }

    std::vector<uint8_t> exchange(const std::vector<uint8_t>& request, std::size_t answers) {
        write_bytes(request);
        return read_bytes(answers);
    }

    // Whether anything arrives within a short while; for answers that must not come.
    bool quiet_for(std::chrono::milliseconds wait) { return read_bytes(1, wait).empty(); }

    int fd() const { return fd_; }

private:
    int fd_ = -1;
};

using bytes = std::vector<uint8_t>;
