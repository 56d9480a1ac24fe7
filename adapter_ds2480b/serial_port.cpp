// The serial device behind which the DS2480B sits: raw 8N1 line, one byte
// per readability wait.
#include <fcntl.h>
#include <poll.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>

#include "adapter_ds2480b/protocol.h"

namespace {

constexpr int NOT_OPEN = -1;

struct serial_port {
    int fd = NOT_OPEN;
    // Kept after the descriptor is given up, until the next open.
    device_health health;
};
serial_port ports[WIRE_PORTS];

// One copy for the process: the program opens one port.
termios saved_attributes;
low_latency_state saved_latency;

// Per-byte wait. A byte takes about 1.04 ms at 9600 baud; the wait grows by
// 1 ms at every time-out and a read gives up once it would exceed the limit.
int read_timeout_ms = 10;
constexpr int read_timeout_limit_ms = 15;

// Behind a USB serial chip an answer waits in the chip until its latency
// timer runs out (16 ms unless the driver is in low-latency mode), and one
// that spans a tick comes in two parts. So a read gives up on its first byte
// only after this long in all, and once an answer has begun its next byte
// is waited for this long, across such a gap. A tick plus the answer's first
// bytes already come to about 20 ms, so a busy host's late wake-up must not
// be what decides: both waits leave a tick and more to spare.
constexpr int first_byte_wait_floor_ms = 40;
constexpr int answer_gap_ms = 40;

int open_fd(int port) {
    if (port < 0 || port >= WIRE_PORTS) return NOT_OPEN;
    return ports[port].fd;
}


void give_up(int port) {
    wire_low_latency_off(ports[port].fd, saved_latency);
    close(ports[port].fd);
    ports[port].fd = NOT_OPEN;
}

// DS2480B baud codes (the adapter's own values shifted left by one).
struct baud_code {
    int code;
    speed_t speed;
};
constexpr baud_code baud_codes[] = {{0, B9600}, {2, B19200}, {4, B57600}, {6, B115200}};

}  // namespace

bool serial_is_open(int port) { return open_fd(port) != NOT_OPEN; }

int serial_open(int port, const char* device) {
    if (port < 0 || port >= WIRE_PORTS) {
        error_push(ERR_ACQUIRE_RESOURCE);
        return 0;
    }
    serial_close(port);  // a second open of a port must not leak the first
    // Never the controlling terminal: a hang-up is then an error, not a SIGHUP.
    int fd = open(device, O_RDWR | O_NONBLOCK | O_NOCTTY);
    if (fd < 0) {
        error_push(ERR_ACQUIRE_RESOURCE);
        return 0;
    }
    // Before the settings too: changing them would disturb the holder's exchanges.
    if (!wire_device_lock(fd, device)) {
        close(fd);
        return SERIAL_IN_USE;
    }
    ports[port].fd = fd;
    ports[port].health.start();

    termios t;
    if (tcgetattr(fd, &t) != 0) {
        give_up(port);
        error_push(ERR_INIT_RESOURCE);
        return 0;
    }
    saved_attributes = t;

    t.c_iflag |= IGNBRK | IGNPAR;
    t.c_iflag &= ~(BRKINT | PARMRK | INPCK | ISTRIP | INLCR | IGNCR | ICRNL | IXON | IXOFF);
    t.c_oflag &= ~OPOST;
    t.c_cflag &= ~(CSIZE | PARENB | HUPCL | CRTSCTS);
    t.c_cflag |= CS8 | CREAD | CLOCAL;
    t.c_lflag &= ~(ISIG | ICANON | ECHO | ECHOE | ECHOK | ECHONL | IEXTEN);
    t.c_cc[VMIN] = 0;
    t.c_cc[VTIME] = 3;

    int applied = tcsetattr(fd, TCSAFLUSH, &t);
    tcflush(fd, TCIOFLUSH);
    if (applied != 0) {
        give_up(port);
        error_push(ERR_INIT_RESOURCE);
        return 0;
    }
    saved_latency = wire_low_latency_on(fd);
    return 1;
}

void serial_close(int port) {
    int fd = open_fd(port);
    if (fd == NOT_OPEN) return;
    tcsetattr(fd, TCSAFLUSH, &saved_attributes);
    tcflush(fd, TCIOFLUSH);
    give_up(port);
}

// Drops late answers only. What was written has been drained and is the
// adapter's; on a pseudo-terminal an output flush would still discard the
// bytes the other side has not taken in yet (an unanswered timing byte, a
// few ms later, on a busy machine).
void serial_flush(int port) {
    int fd = open_fd(port);
    if (fd != NOT_OPEN) tcflush(fd, TCIFLUSH);
}

int serial_write(int port, int count, const uint8_t* bytes) {
    int fd = open_fd(port);
    if (fd == NOT_OPEN) return 0;
    ssize_t written = write(fd, bytes, static_cast<size_t>(count));
    if (written < 0 && errno != EAGAIN && errno != EINTR) ports[port].health.failed("writing", errno);
    tcdrain(fd);  // also after a short write: nothing may still be on its way
    return written == count;
}

int serial_read(int port, int count, uint8_t* buffer) {
    int fd = open_fd(port);
    if (fd == NOT_OPEN) return 0;
    device_health& health = ports[port].health;
    using clock = std::chrono::steady_clock;
    const auto start = clock::now();
    int i = 0;
    while (i < count) {
        int wait = i > 0 ? answer_gap_ms : read_timeout_ms;
        if (i == 0 && read_timeout_ms > read_timeout_limit_ms) {
            // Past the limit the first byte gets one wait, but never less than the floor in all.
            const long long waited =
                std::chrono::duration_cast<std::chrono::milliseconds>(clock::now() - start).count();
            if (waited >= first_byte_wait_floor_ms) {
                health.silence();
                return 0;
            }
            const long long rest = first_byte_wait_floor_ms - waited;
            wait = static_cast<int>(std::max<long long>(waited == 0 ? read_timeout_ms : 1, rest));
        }
        pollfd readable{fd, POLLIN, 0};
        int ready = poll(&readable, 1, wait);
        if (ready < 0) {
            // A signal fails the operation at once; anything else, the device.
            if (errno != EINTR) health.failed("reading", errno);
            return i;
        }
        if (ready == 0) {
            if (i > 0) return i;  // the answer stopped
            ++read_timeout_ms;
            continue;
        }
        const ssize_t n = read(fd, buffer + i, 1);
        if (n != 1) {
            // Readable without a byte: the other end is gone.
            if (n == 0 || (readable.revents & POLLHUP) || errno == EIO) health.hung_up();
            else if (errno != EAGAIN && errno != EINTR) health.failed("reading", errno);
            return i;
        }
        health.answer();
        ++i;
    }
    return count;
}

void serial_break(int port) {
    int fd = open_fd(port);
    if (fd != NOT_OPEN) tcsendbreak(fd, 0);
}

void serial_set_baud(int port, int code) {
    int fd = open_fd(port);
    if (fd == NOT_OPEN) return;
    speed_t speed = B9600;
    for (const baud_code& b : baud_codes)
        if (b.code == code) speed = b.speed;
    termios t;
    if (tcgetattr(fd, &t) != 0 || cfsetispeed(&t, speed) != 0 || cfsetospeed(&t, speed) != 0 ||
        tcsetattr(fd, TCSAFLUSH, &t) != 0) {
        // Given up without a code: the next write fails and reports it.
        ports[port].health.failed("setting the line", errno);
        give_up(port);
    }
}

void serial_discard_answer(int port, int ms) {
    int fd = open_fd(port);
    if (fd == NOT_OPEN) return;
    pollfd readable{fd, POLLIN, 0};
    if (poll(&readable, 1, ms) > 0) {
        uint8_t junk[16];
        while (read(fd, junk, sizeof junk) > 0) {
        }
    }
    tcflush(fd, TCIFLUSH);
}

std::string wire_device_name(const char* device) { return device ? device : ""; }

bool wire_gone(int port) { return port >= 0 && port < WIRE_PORTS && ports[port].health.lost(); }

bool wire_reconversion_watched(int) { return false; }

// A serial stack says nothing of its own about a lost line at release.
void wire_lost_told(int) {}

const char* wire_lost(int port) {
    if (port < 0 || port >= WIRE_PORTS) return nullptr;
    return ports[port].health.check();
}

int ds2480b_read_timeout_ms() { return read_timeout_ms; }
