// The passive adapter joins the serial port's transmit and receive lines to
// the 1-Wire bus: every character sent is a time slot, and its echo is what
// the bus read during that character's frame.
#include <fcntl.h>
#include <poll.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>

#include "adapter_passive/slots.h"
#include "onewire/wire.h"

namespace {

constexpr int NOT_OPEN = -1;

struct serial_port {
    int fd = NOT_OPEN;
    termios saved_attributes;
    termios line_attributes;
    low_latency_state saved_latency;
    // A slot of the operation under way got no echo: its other slots are
    // not waited for. Each operation starts with the line tried again.
    bool echo_lost = false;
    // The last echo waited for did not come: the line is tried again, but
    // not for the full wait, until an echo comes back.
    bool line_silent = false;
    std::string device;
    // Kept after the descriptor is given up, until the next acquire.
    device_health health;
};

serial_port ports[WIRE_PORTS];

constexpr speed_t SLOT_SPEED = B115200;  // one bit time 8.68 us
constexpr speed_t RESET_SPEED = B9600;   // one bit time 104.2 us

// At 9600 baud the start bit and the four low data bits hold the bus low for
// 521 us: a reset pulse. Devices answering with presence pull some of the high
// bits low, so an unchanged echo means nobody is there.
constexpr uint8_t RESET_CHAR = 0xF0;
// At 115200 baud 0xFF is low for the start bit only (write 1, or read);
// 0x00 is low for the whole frame (write 0).
constexpr uint8_t SLOT_ONE = 0xFF;
constexpr uint8_t SLOT_ZERO = 0x00;

constexpr int ECHO_WAIT_MS = 5000;
// Once the line has fallen silent, a later operation tries it this long: an
// echo takes a character time, or one latency tick behind a USB converter,
// so a line that came back answers well within it, and a dead one no longer
// costs every operation of a walk the full wait.
constexpr int RETRY_WAIT_MS = 500;

// Said once per run, however often the line stays silent.
bool silence_reported = false;

serial_port* open_port(int port) {
    if (port < 0 || port >= WIRE_PORTS || ports[port].fd == NOT_OPEN) return nullptr;
    return &ports[port];
}



void close_port(serial_port& sp) {
    wire_low_latency_off(sp.fd, sp.saved_latency);
    close(sp.fd);
    sp.fd = NOT_OPEN;
}

// Waits for one echoed character. False when none came in time, and when the
// line has nothing to give (a hung-up line is readable at once but reads no
// byte): that is no echo either, not a bus held low. A missing echo marks
// the operation, whose other slots then go without waiting.
bool read_echo(serial_port& sp, uint8_t& byte, bool* timed_out = nullptr) {
    pollfd pfd{sp.fd, POLLIN, 0};
    byte = 0;
    const int ready = poll(&pfd, 1, sp.line_silent ? RETRY_WAIT_MS : ECHO_WAIT_MS);
    const ssize_t n = ready > 0 ? read(sp.fd, &byte, 1) : -1;
    if (n == 1) {
        sp.line_silent = false;
        sp.health.answer();
        return true;
    }
    if (ready > 0) sp.health.hung_up();
    else if (ready == 0) sp.health.silence();
    if (timed_out) *timed_out = ready == 0;
    sp.echo_lost = true;
    sp.line_silent = true;
    return false;
}

// Applies the working attributes with both speeds set; on failure reports it
// the way the reset does and gives the descriptor up.
bool set_line_speed(serial_port& sp, speed_t speed, int which) {
    cfsetispeed(&sp.line_attributes, speed);
    cfsetospeed(&sp.line_attributes, speed);
    if (tcsetattr(sp.fd, TCSANOW, &sp.line_attributes) == 0) return true;
    int cause = errno;
    error_push(ERR_INIT_RESOURCE);
    printf("Reset: Error with tcsetattr %d: %s\n", which, strerror(cause));
    sp.health.failed("setting the line", cause);
    close_port(sp);
    return false;
}

}  // namespace

bool slot_port_open(int port) { return open_port(port) != nullptr; }

void slot_operation_begin(int port) {
    if (serial_port* sp = open_port(port)) sp->echo_lost = false;
}

int wire_acquire(int port, const char* device) {
    if (port < 0 || port >= WIRE_PORTS) {
        error_push(ERR_ACQUIRE_RESOURCE);
        return 0;
    }
    serial_port& sp = ports[port];
    // A second acquire must not lose the first descriptor and its saved settings.
    if (sp.fd != NOT_OPEN) wire_release(port);

    // Never the controlling terminal: a hang-up is then an error, not a SIGHUP.
    sp.fd = open(device, O_RDWR | O_NOCTTY);
    if (sp.fd == NOT_OPEN) {
        error_push(ERR_ACQUIRE_RESOURCE);
        return 0;
    }
    // Before the settings too: changing them would disturb the holder's slots.
    if (!wire_device_lock(sp.fd, device)) {
        close(sp.fd);
        sp.fd = NOT_OPEN;
        return 0;  // its own message names the holder
    }
    sp.device = device;
    sp.echo_lost = false;
    // line_silent stays: a line that was silent when it was let go is tried
    // for the shorter wait again.
    sp.health.start();
    if (tcgetattr(sp.fd, &sp.line_attributes) != 0) {
        error_push(ERR_INIT_RESOURCE);
        close_port(sp);
        return 0;
    }
    sp.saved_attributes = sp.line_attributes;

    termios& t = sp.line_attributes;
    t.c_iflag = 0;
    t.c_oflag = 0;
    t.c_lflag = 0;
    // Parity, stop bits and flow control stay as the device had them; the
    // character size is set by the first reset.
    t.c_cflag |= CLOCAL | HUPCL | CREAD;
    t.c_cc[VMIN] = 1;
    t.c_cc[VTIME] = 0;
    cfsetispeed(&t, SLOT_SPEED);
    cfsetospeed(&t, SLOT_SPEED);
    if (tcsetattr(sp.fd, TCSANOW, &t) != 0) {
        error_push(ERR_INIT_RESOURCE);
        close_port(sp);
        return 0;
    }
    tcflush(sp.fd, TCIOFLUSH);
    sp.saved_latency = wire_low_latency_on(sp.fd);
    return 1;
}

void wire_release(int port) {
    serial_port* sp = open_port(port);
    if (!sp) return;
    wire_low_latency_off(sp->fd, sp->saved_latency);
    if (tcsetattr(sp->fd, TCSANOW, &sp->saved_attributes) != 0) error_push(ERR_INIT_RESOURCE);
    if (close(sp->fd) != 0) error_push(ERR_INIT_RESOURCE);
    sp->fd = NOT_OPEN;
}

int wire_reset(int port) {
    serial_port* sp = open_port(port);
    if (!sp) {
        error_push(ERROR_PORT_NOT_OPEN);
        return 0;
    }
    // A line that stopped answering is not waited for again until it is
    // acquired afresh: it fails as a reset without echo does, at once.
    if (sp->health.lost() || sp->health.unanswered()) return 0;
    tcflush(sp->fd, TCIOFLUSH);
    sp->line_attributes.c_cflag = (sp->line_attributes.c_cflag & ~CSIZE) | CS8;
    if (!set_line_speed(*sp, RESET_SPEED, 1)) return 0;

    (void)!write(sp->fd, &RESET_CHAR, 1);
    uint8_t echo = 0;
    int presence = 0;
    sp->echo_lost = false;  // a reset tries the line again
    bool timed_out = false;
    if (read_echo(*sp, echo, &timed_out)) {
        if (echo == RESET_CHAR)
            error_push(ERR_NO_DEVICES);
        else
            presence = 1;
    } else if (timed_out && !silence_reported) {
        silence_reported = true;
        std::fprintf(stderr, "The adapter on %s does not answer\n", sp->device.c_str());
    }

    if (!set_line_speed(*sp, SLOT_SPEED, 2)) return 0;
    return presence;
}

int slot_bit(int port, int bit) {
    serial_port* sp = open_port(port);
    if (!sp || sp->echo_lost || sp->health.lost() || sp->health.unanswered()) return 0xFF;
    tcflush(sp->fd, TCIOFLUSH);
    const uint8_t out = (bit & 1) ? SLOT_ONE : SLOT_ZERO;
    (void)!write(sp->fd, &out, 1);
    uint8_t echo = 0;
    if (!read_echo(*sp, echo)) return 0xFF;
    return echo & 1;
}

const char* wire_lost(int port) {
    if (port < 0 || port >= WIRE_PORTS) return nullptr;
    return ports[port].health.check();
}

int slot_byte(int port, int byte) {
    int result = 0;
    for (int i = 0; i < 8; ++i) {
        if (slot_bit(port, (byte >> i) & 1) & 1) result |= 1 << i;
    }
    return result;
}
