// What both adapter stacks do to the serial device they hold beyond its line
// settings: one program per device, and the driver's low-latency mode.
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <linux/serial.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>

#include "onewire/wire.h"

namespace {

struct flock whole_file(short type) {
    struct flock l{};
    l.l_type = type;
    l.l_whence = SEEK_SET;
    l.l_start = 0;
    l.l_len = 0;
    return l;
}

int lock_wait_seconds = 0;
long refused_by = 0;

// Another program's run holds the device for a fraction of a second: look
// again this often, so that the device is taken soon after it is let go.
constexpr long LOCK_RETRY_NS = 20 * 1000000L;

timespec monotonic_now() {
    timespec t{};
    clock_gettime(CLOCK_MONOTONIC, &t);
    return t;
}

bool before(const timespec& a, const timespec& b) {
    return a.tv_sec < b.tv_sec || (a.tv_sec == b.tv_sec && a.tv_nsec < b.tv_nsec);
}

timespec later_by(timespec t, long ns) {
    t.tv_nsec += ns;
    t.tv_sec += t.tv_nsec / 1000000000L;
    t.tv_nsec %= 1000000000L;
    return t;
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

void wire_device_lock_wait(int seconds) { lock_wait_seconds = seconds > 0 ? seconds : 0; }

long wire_device_lock_holder() {
    const long pid = refused_by;
    refused_by = 0;
    return pid;
}

namespace {

// The wait for a lock another process holds, shared by the serial device's
// fcntl lock and the bus master's flock. try_lock: 1 taken (or nothing to
// guard), 0 held by another, with its pid in holder when known (0: not).
template <class TryLock>
int lock_waiting(const char* device, TryLock try_lock) {
    refused_by = 0;
    timespec deadline = monotonic_now();
    deadline.tv_sec += lock_wait_seconds;
    for (;;) {
        long holder = 0;
        if (try_lock(holder)) return 1;
        const timespec now = monotonic_now();
        if (!before(now, deadline)) {
            if (holder > 0)
                std::fprintf(stderr, "Error: %s is in use by process %ld\n", device, holder);
            else
                std::fprintf(stderr, "Error: %s is in use\n", device);
            refused_by = holder;
            return 0;
        }
        timespec next = later_by(now, LOCK_RETRY_NS);
        if (before(deadline, next)) next = deadline;
        if (!wire_sleep_until(next) && wire_stop_requested()) return 0;
    }
}

// The process that holds a flock on the file fd is open on, as /proc/locks
// lists it (device as major:minor in hex, then the inode); 0 when not found.
long flock_holder(int fd) {
    struct stat st;
    if (fstat(fd, &st) != 0) return 0;
    char key[64];
    std::snprintf(key, sizeof key, "%02x:%02x:%lu", major(st.st_dev), minor(st.st_dev),
                  static_cast<unsigned long>(st.st_ino));
    FILE* locks = std::fopen("/proc/locks", "re");
    if (!locks) return 0;
    long holder = 0;
    char line[256];
    while (holder == 0 && std::fgets(line, sizeof line, locks)) {
        // "N: FLOCK  ADVISORY  WRITE PID MAJ:MIN:INODE 0 EOF"; waiters have "->".
        char kind[16], pid[16], file[64];
        if (std::strstr(line, "->") || std::sscanf(line, "%*s %15s %*s %*s %15s %63s", kind, pid, file) != 3)
            continue;
        if (std::strcmp(kind, "FLOCK") == 0 && std::strcmp(file, key) == 0) holder = std::atol(pid);
    }
    std::fclose(locks);
    return holder;
}

}  // namespace

int wire_device_lock(int fd, const char* device) {
    int freed = 0;
    return lock_waiting(device, [&](long& holder) {
        for (;;) {
            struct flock mine = whole_file(F_WRLCK);
            if (fcntl(fd, F_SETLK, &mine) == 0) return true;
            if (errno != EACCES && errno != EAGAIN) return true;  // no locks on this device: nothing to guard
            struct flock other = whole_file(F_WRLCK);
            if (fcntl(fd, F_GETLK, &other) != 0) return true;
            // The holder can let go between the two calls: then try again.
            if (other.l_type == F_UNLCK) {
                if (++freed >= 3) return true;
                continue;
            }
            holder = static_cast<long>(other.l_pid);
            return false;
        }
    });
}

int wire_file_lock(int fd, const char* name) {
    return lock_waiting(name, [&](long& holder) {
        if (flock(fd, LOCK_EX | LOCK_NB) == 0) return true;
        if (errno != EWOULDBLOCK) return true;  // a file system without locks: nothing to guard
        holder = flock_holder(fd);
        return false;
    });
}

void device_health::start() {
    reason.clear();
    answered = missed = hung = false;
}

void device_health::failed(const char* what, int error) {
    // The driver of a line that hung up (a USB converter pulled out) fails
    // every call with EIO.
    if (error == EIO) hung_up();
    if (lost()) return;
    reason = std::string(what) + " failed: " + std::strerror(error);
}

void device_health::hung_up() {
    if (lost()) return;
    reason = "the line hung up";
    hung = true;
}

const char* device_health::check() {
    if (!lost() && unanswered()) reason = "the adapter does not answer";
    answered = missed = false;
    return lost() ? reason.c_str() : nullptr;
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
