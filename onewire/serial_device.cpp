// What both adapter stacks do to the serial device they hold beyond its line
// settings: one program per device, and the driver's low-latency mode.
#include <fcntl.h>
#include <linux/serial.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>

#include "onewire/wire.h"

namespace {

flock whole_file(short type) {
    flock l{};
    l.l_type = type;
    l.l_whence = SEEK_SET;
    l.l_start = 0;
    l.l_len = 0;
    return l;
}

}  // namespace

int serial_device_check(const char* device) {
    if (!device || !*device) {
        std::fputs("Error, no serial device is set: give one with -s, or with TTY in the configuration file\n",
                   stderr);
        return 0;
    }
    if (access(device, R_OK | W_OK) == 0) return 1;
    if (errno == ENOENT) {
        std::fprintf(stderr, "Error, %s does not exist\n", device);
    } else {
        std::fprintf(stderr, "Error, you don't have +rw permission to access %s\n", device);
    }
    return 0;
}

int wire_device_lock(int fd, const char* device) {
    // The holder can let go between the two calls: then try again.
    for (int attempt = 0; attempt < 3; ++attempt) {
        flock mine = whole_file(F_WRLCK);
        if (fcntl(fd, F_SETLK, &mine) == 0) return 1;
        if (errno != EACCES && errno != EAGAIN) return 1;  // no locks on this device: nothing to guard
        flock other = whole_file(F_WRLCK);
        if (fcntl(fd, F_GETLK, &other) != 0) return 1;
        if (other.l_type != F_UNLCK) {
            std::fprintf(stderr, "Error: %s is in use by process %ld\n", device,
                         static_cast<long>(other.l_pid));
            return 0;
        }
    }
    return 1;
}

low_latency_state wire_low_latency_on(int fd) {
    low_latency_state state;
    serial_struct s{};
    if (ioctl(fd, TIOCGSERIAL, &s) != 0) return state;
    state.old_flags = s.flags;
    if (s.flags & ASYNC_LOW_LATENCY) return state;
    s.flags |= ASYNC_LOW_LATENCY;
    if (ioctl(fd, TIOCSSERIAL, &s) == 0) state.changed = true;
    return state;
}

void wire_low_latency_off(int fd, low_latency_state& state) {
    if (!state.changed) return;
    state.changed = false;
    serial_struct s{};
    if (ioctl(fd, TIOCGSERIAL, &s) != 0) return;
    s.flags = (s.flags & ~ASYNC_LOW_LATENCY) | (state.old_flags & ASYNC_LOW_LATENCY);
    ioctl(fd, TIOCSSERIAL, &s);
}
