// Helpers of the passive stack's tests: the error stack as a list, and a bare
// pseudo-terminal with nobody behind it.
#pragma once

#include <fcntl.h>
#include <poll.h>
#include <stdlib.h>
#include <sys/ioctl.h>
#include <termios.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "onewire/wire.h"

// The codes on the error stack, newest first; empties it.
inline std::vector<int> take_codes() {
    std::vector<int> codes;
    while (error_pending()) codes.push_back(error_pop());
    return codes;
}

class bare_pty {
public:
    bare_pty() {
        master_ = posix_openpt(O_RDWR | O_NOCTTY);
        if (master_ < 0 || grantpt(master_) != 0 || unlockpt(master_) != 0) return;
        const char* name = ptsname(master_);
        if (name) path_ = name;
    }
    ~bare_pty() { close_master(); }
    bare_pty(const bare_pty&) = delete;
    bare_pty& operator=(const bare_pty&) = delete;

    bool ok() const { return master_ >= 0 && !path_.empty(); }
    const std::string& path() const { return path_; }
    void close_master() {
        if (master_ >= 0) close(master_);
        master_ = -1;
    }
    // Waits at most ms for the stack to send something.
    bool wait_output(int ms) const {
        pollfd pfd{master_, POLLIN, 0};
        return poll(&pfd, 1, ms) == 1 && (pfd.revents & POLLIN);
    }
    // The adapter's side of the line, for a test that answers by hand.
    int master() const { return master_; }
    // What reached the master side so far, without waiting.
    std::string pending_output() const {
        std::string got;
        char buf[256];
        pollfd pfd{master_, POLLIN, 0};
        while (poll(&pfd, 1, 0) == 1 && (pfd.revents & POLLIN)) {
            ssize_t n = read(master_, buf, sizeof buf);
            if (n <= 0) break;
            got.append(buf, static_cast<size_t>(n));
        }
        return got;
    }

private:
    int master_ = -1;
    std::string path_;
};

// Waits at most ms until the terminal at path holds at least n characters of
// input that nobody has read yet.
inline bool wait_input_queued(const std::string& path, int n, int ms) {
    int fd = open(path.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK);
    if (fd < 0) return false;
    int queued = 0;
    for (int waited = 0; ioctl(fd, TIOCINQ, &queued) == 0 && queued < n && waited < ms; ++waited) {
        pollfd none{-1, 0, 0};
        poll(&none, 1, 1);  // the line discipline moves the bytes on its own time
    }
    close(fd);
    return queued >= n;
}

// The attributes of a terminal device as another opener sees them.
inline bool attributes_of(const std::string& path, termios& out) {
    int fd = open(path.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK);
    if (fd < 0) return false;
    bool ok = tcgetattr(fd, &out) == 0;
    close(fd);
    return ok;
}

inline bool same_attributes(const termios& a, const termios& b) {
    return a.c_iflag == b.c_iflag && a.c_oflag == b.c_oflag && a.c_cflag == b.c_cflag &&
           a.c_lflag == b.c_lflag && cfgetispeed(&a) == cfgetispeed(&b) &&
           cfgetospeed(&a) == cfgetospeed(&b) && a.c_cc[VMIN] == b.c_cc[VMIN] &&
           a.c_cc[VTIME] == b.c_cc[VTIME];
}
