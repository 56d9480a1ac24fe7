// What the DS2480B stack's tests share: the error stack as a list, open
// descriptors, a bare pseudo-terminal pair, and a forked child for tests that
// change process-wide state for good.
#pragma once

#include <fcntl.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <filesystem>
#include <string>
#include <type_traits>
#include <vector>

#include "onewire/wire.h"

// Newest first; leaves the stack empty.
inline std::vector<int> drain_error_stack() {
    std::vector<int> codes;
    while (error_pending()) codes.push_back(error_pop());
    return codes;
}

inline int open_descriptor_count() {
    int n = 0;
    for (const auto& entry : std::filesystem::directory_iterator("/proc/self/fd")) {
        (void)entry;
        ++n;
    }
    return n;
}

// A pseudo-terminal nobody answers on, unless the test writes to master.
struct pty_pair {
    int master = -1;
    std::string slave_path;

    pty_pair() {
        master = posix_openpt(O_RDWR | O_NOCTTY | O_NONBLOCK);
        if (master >= 0 && grantpt(master) == 0 && unlockpt(master) == 0)
            slave_path = ptsname(master);
    }
    ~pty_pair() {
        if (master >= 0) close(master);
    }
    pty_pair(const pty_pair&) = delete;
    pty_pair& operator=(const pty_pair&) = delete;

    std::vector<uint8_t> pending_from_host() const {
        std::vector<uint8_t> bytes;
        uint8_t buf[256];
        ssize_t n;
        while ((n = read(master, buf, sizeof buf)) > 0) bytes.insert(bytes.end(), buf, buf + n);
        return bytes;
    }
};

inline bool same_attributes(const termios& a, const termios& b) {
    return a.c_iflag == b.c_iflag && a.c_oflag == b.c_oflag && a.c_cflag == b.c_cflag &&
           a.c_lflag == b.c_lflag && cfgetispeed(&a) == cfgetispeed(&b) &&
           cfgetospeed(&a) == cfgetospeed(&b) && a.c_cc[VMIN] == b.c_cc[VMIN] &&
           a.c_cc[VTIME] == b.c_cc[VTIME];
}

// Runs f in a forked child and hands back what it returned; the parent's
// process-wide state (the serial read's per-byte wait) stays as it was.
template <class F>
auto in_child(F f) -> decltype(f()) {
    using result = decltype(f());
    static_assert(std::is_trivially_copyable_v<result>);
    result r{};
    int fds[2];
    if (pipe(fds) != 0) return r;
    pid_t pid = fork();
    if (pid == 0) {
        close(fds[0]);
        result mine = f();
        ssize_t ignored = write(fds[1], &mine, sizeof mine);
        (void)ignored;
        _exit(0);
    }
    close(fds[1]);
    ssize_t got = pid > 0 ? read(fds[0], &r, sizeof r) : -1;
    close(fds[0]);
    if (pid > 0) waitpid(pid, nullptr, 0);
    if (got != static_cast<ssize_t>(sizeof r)) r = result{};
    return r;
}
