// The passive adapter joins the serial port's transmit and receive lines to
// the 1-Wire bus: every character sent is a time slot, and its echo is what
// the bus read during that character's frame.
#include <fcntl.h>
#include <poll.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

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
    // The last reset failed without an echo of its own (or was not sent, the
    // line having stopped answering), rather than with a code of its own.
    bool reset_unanswered = false;
    // In bursts: the write slot of a search step, to go out with the next
    // step's read slots; -1: none.
    int queued_write = -1;
    // The slot characters sent since the last reset and bit 0 of their
    // echoes: what a burst that lost some of its echoes sends again, slot by
    // slot, after a reset of its own.
    std::vector<uint8_t> since_reset;
    std::vector<uint8_t> since_reset_echoes;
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

// Once the first echo of a burst is in, the others follow back to back, or
// a latency tick or two later behind a USB converter: a gap this long means
// they are lost.
constexpr int BURST_GAP_MS = 100;

// Said once per run, however often the line stays silent.
bool silence_reported = false;
// Said once per run, however often bursts lose echoes.
bool burst_retry_reported = false;

// --burst is the default now, still accepted so that command lines that
// give it keep working.
[[maybe_unused]] const bool options_offered = wire_option_offer(WIRE_OPTION_BURST | WIRE_OPTION_SLOT_BY_SLOT);

// The port transmits characters back to back with a stop bit between them,
// longer than the recovery a slot needs, and the echoes come back in order:
// the slots of a byte or block can go out in one write.
bool in_bursts() { return !wire_stack_options().slot_by_slot; }

uint8_t slot_char(int bit) { return (bit & 1) ? SLOT_ONE : SLOT_ZERO; }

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

// The reset character at the reset speed, its echo, and the slot speed
// again. False when a line setting failed (said, and the port given up);
// else echoed tells whether an echo came, and timed_out whether its wait ran out.
bool reset_pulse(serial_port& sp, uint8_t& echo, bool& echoed, bool& timed_out) {
    tcflush(sp.fd, TCIOFLUSH);
    sp.line_attributes.c_cflag = (sp.line_attributes.c_cflag & ~CSIZE) | CS8;
    if (!set_line_speed(sp, RESET_SPEED, 1)) return false;
    (void)!write(sp.fd, &RESET_CHAR, 1);
    sp.echo_lost = false;  // a reset tries the line again
    sp.since_reset.clear();
    sp.since_reset_echoes.clear();
    timed_out = false;
    echoed = read_echo(sp, echo, &timed_out);
    return set_line_speed(sp, SLOT_SPEED, 2);
}

}  // namespace

bool slot_reset_unanswered(int port) {
    return port >= 0 && port < WIRE_PORTS && ports[port].reset_unanswered;
}

bool slot_port_open(int port) { return open_port(port) != nullptr; }

void slot_operation_begin(int port) {
    if (serial_port* sp = open_port(port)) sp->echo_lost = false;
}

int wire_check_device(const char* device) { return serial_device_check(device); }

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
    sp.queued_write = -1;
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
    sp.since_reset.clear();
    sp.since_reset_echoes.clear();
    // A line that was silent when it was let go must answer a reset before
    // it counts as taken again, as a DS2480B must answer its detection: a
    // sample on a dead adapter is then over in one short wait, and says
    // nothing more than the loss did.
    if (sp.line_silent) {
        uint8_t echo = 0;
        bool echoed = false, timed_out = false;
        if (!reset_pulse(sp, echo, echoed, timed_out)) return 0;
        if (!echoed) {
            error_push(ERR_READ_COM);
            close_port(sp);
            return 0;
        }
    }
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
    if (port >= 0 && port < WIRE_PORTS) ports[port].reset_unanswered = false;
    serial_port* sp = open_port(port);
    if (!sp) {
        error_push(ERROR_PORT_NOT_OPEN);
        return 0;
    }
    // A line that stopped answering is not waited for again until it is
    // acquired afresh: it fails as a reset without echo does, at once. One
    // that hung up is set up for the reset all the same, which fails and
    // says so.
    if ((sp->health.lost() && !sp->health.hung) || sp->health.unanswered()) {
        sp->reset_unanswered = true;
        return 0;
    }
    uint8_t echo = 0;
    bool echoed = false, timed_out = false;
    if (!reset_pulse(*sp, echo, echoed, timed_out)) return 0;  // its own code says why
    if (echoed) {
        if (echo != RESET_CHAR) return 1;
        error_push(ERR_NO_DEVICES);
        return 0;
    }
    sp->reset_unanswered = true;
    if (timed_out && !silence_reported) {
        silence_reported = true;
        std::fprintf(stderr, "The adapter on %s does not answer\n", sp->device.c_str());
    }
    return 0;
}

int slot_bit(int port, int bit) {
    serial_port* sp = open_port(port);
    if (!sp || sp->echo_lost || sp->health.lost() || sp->health.unanswered()) return 0xFF;
    tcflush(sp->fd, TCIOFLUSH);
    const uint8_t out = (bit & 1) ? SLOT_ONE : SLOT_ZERO;
    (void)!write(sp->fd, &out, 1);
    uint8_t echo = 0;
    if (!read_echo(*sp, echo)) return 0xFF;
    sp->since_reset.push_back(out);
    sp->since_reset_echoes.push_back(echo & 1);
    return echo & 1;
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

namespace {

// Sends the slots one at a time and waits for each echo, bit 0 of each into
// bits (when given); false at the first that does not come or, with
// expected, that differs from it.
bool slots_one_by_one(serial_port& sp, const uint8_t* out, std::size_t count, int* bits,
                      const uint8_t* expected = nullptr) {
    for (std::size_t i = 0; i < count; ++i) {
        (void)!write(sp.fd, out + i, 1);
        uint8_t echo = 0;
        if (!read_echo(sp, echo)) return false;
        if (expected && (echo & 1) != expected[i]) return false;
        if (bits) bits[i] = echo & 1;
    }
    return true;
}

// A burst came back with some of its echoes and not the others: the adapter
// or its converter drops characters that come back to back. The devices saw
// every slot, so the bus is reset and the operation's slots since the last
// reset are sent again one at a time, checked against the echoes they had,
// and then this burst's. False when that fails too.
bool burst_again_slot_by_slot(serial_port& sp, const uint8_t* out, std::size_t count, int* bits) {
    if (!burst_retry_reported) {
        burst_retry_reported = true;
        std::fprintf(stderr, "The adapter on %s lost echoes of a burst: trying again slot by slot\n",
                     sp.device.c_str());
    }
    const std::vector<uint8_t> before = sp.since_reset, before_echoes = sp.since_reset_echoes;
    sp.echo_lost = false;
    // An adapter that fell silent within the burst is not waited for long.
    sp.line_silent = true;
    uint8_t echo = 0;
    bool echoed = false, timed_out = false;
    if (!reset_pulse(sp, echo, echoed, timed_out) || !echoed || echo == RESET_CHAR) return false;
    if (!slots_one_by_one(sp, before.data(), before.size(), nullptr, before_echoes.data())) return false;
    if (!slots_one_by_one(sp, out, count, bits)) return false;
    sp.since_reset = before;
    sp.since_reset_echoes = before_echoes;
    for (std::size_t i = 0; i < count; ++i) {
        sp.since_reset.push_back(out[i]);
        sp.since_reset_echoes.push_back(static_cast<uint8_t>(bits[i]));
    }
    return true;
}

// A stop ended the wait for a burst's echoes while its characters were still
// going out. They are let finish before anything else is done to the port:
// a release would put the saved speed under the rest of them, which then
// reach the bus as other pulses (a reset among them), and echoes that come
// after the port is let go wait there for the next program, whose first
// reset takes one of them for its own echo. They come back at the line's
// pace, so the wait is short, and a line that stopped answering ends it.
void let_burst_finish(serial_port& sp, std::size_t outstanding) {
    uint8_t echoes[64];
    while (outstanding > 0) {
        pollfd pfd{sp.fd, POLLIN, 0};
        const int ready = poll(&pfd, 1, BURST_GAP_MS);
        if (ready < 0 && errno == EINTR) continue;
        if (ready <= 0) return;
        const ssize_t n = read(sp.fd, echoes, std::min(outstanding, sizeof echoes));
        if (n <= 0) return;
        outstanding -= static_cast<std::size_t>(n);
    }
}

// The slots in one write, their echoes read together: bits[i] is bit 0 of
// the echo of slot i, or 0xFF. The rules of a missing echo are those of
// single slots: its slot and those after it read 0xFF, and once one is lost
// the operation's later slots are not sent.
void slot_burst(int port, const uint8_t* out, std::size_t count, int* bits) {
    std::fill(bits, bits + count, 0xFF);
    serial_port* sp = open_port(port);
    if (!sp || sp->echo_lost || sp->health.lost() || sp->health.unanswered() || count == 0) return;
    tcflush(sp->fd, TCIOFLUSH);
    if (write(sp->fd, out, count) < 0 && errno != EAGAIN && errno != EINTR) sp->health.failed("writing", errno);
    std::vector<uint8_t> echoes(count);
    std::size_t got = 0;
    bool hung_up = false;
    bool cut_short = false;  // by a stop, or a failing wait
    while (got < count) {
        pollfd pfd{sp->fd, POLLIN, 0};
        const int wait = got > 0 ? BURST_GAP_MS : sp->line_silent ? RETRY_WAIT_MS : ECHO_WAIT_MS;
        const int ready = poll(&pfd, 1, wait);
        if (ready < 0 && errno == EINTR && !wire_stop_requested()) continue;
        const ssize_t n = ready > 0 ? read(sp->fd, echoes.data() + got, count - got) : 0;
        if (n <= 0) {
            hung_up = ready > 0;
            cut_short = ready < 0;
            break;
        }
        sp->line_silent = false;
        sp->health.answer();
        got += static_cast<std::size_t>(n);
    }
    if (got == count) {
        for (std::size_t i = 0; i < count; ++i) {
            bits[i] = echoes[i] & 1;
            sp->since_reset.push_back(out[i]);
            sp->since_reset_echoes.push_back(echoes[i] & 1);
        }
        return;
    }
    if (got > 0 && !hung_up && !cut_short) {
        // Part of the burst came back: tried again slot by slot; when that
        // fails as well, the operation does.
        if (burst_again_slot_by_slot(*sp, out, count, bits)) return;
        std::fill(bits, bits + count, 0xFF);
        sp->echo_lost = true;
        return;
    }
    // None of it came back, the line hung up, or a stop cut the wait short:
    // the same account as a single slot's echo gives, with no second try.
    if (cut_short && !sp->line_silent) let_burst_finish(*sp, count - got);
    if (hung_up) sp->health.hung_up();
    else if (!cut_short) sp->health.silence();
    sp->echo_lost = true;
    sp->line_silent = true;
    for (std::size_t i = 0; i < got; ++i) bits[i] = echoes[i] & 1;
}

// Bit 0 of each slot's result, least significant first; a missing echo reads 1.
uint8_t byte_of(const int* bits) {
    int result = 0;
    for (int i = 0; i < 8; ++i)
        if (bits[i] & 1) result |= 1 << i;
    return static_cast<uint8_t>(result);
}

}  // namespace

int slot_byte(int port, int byte) {
    int bits[8];
    if (in_bursts()) {
        uint8_t out[8];
        for (int i = 0; i < 8; ++i) out[i] = slot_char(byte >> i);
        slot_burst(port, out, 8, bits);
    } else {
        for (int i = 0; i < 8; ++i) bits[i] = slot_bit(port, (byte >> i) & 1);
    }
    return byte_of(bits);
}

void slot_block(int port, uint8_t* buffer, int length) {
    if (length <= 0) return;
    if (!in_bursts()) {
        for (int i = 0; i < length; ++i) buffer[i] = static_cast<uint8_t>(slot_byte(port, buffer[i]));
        return;
    }
    const std::size_t slots = 8 * static_cast<std::size_t>(length);
    std::vector<uint8_t> out(slots);
    std::vector<int> bits(slots);
    for (std::size_t k = 0; k < slots; ++k) out[k] = slot_char(buffer[k / 8] >> (k % 8));
    slot_burst(port, out.data(), slots, bits.data());
    for (int i = 0; i < length; ++i) buffer[i] = byte_of(bits.data() + 8 * i);
}

void slot_search_reads(int port, int& first, int& second) {
    serial_port* sp = open_port(port);
    if (!in_bursts() || !sp) {
        first = slot_bit(port, 1);
        second = slot_bit(port, 1);
        return;
    }
    // The step before chose its write slot from its own reads: it leads.
    uint8_t out[3];
    std::size_t n = 0;
    if (sp->queued_write >= 0) out[n++] = slot_char(sp->queued_write);
    sp->queued_write = -1;
    out[n++] = SLOT_ONE;
    out[n++] = SLOT_ONE;
    int bits[3];
    slot_burst(port, out, n, bits);
    first = bits[n - 2];
    second = bits[n - 1];
}

void slot_search_write(int port, int bit) {
    serial_port* sp = open_port(port);
    if (in_bursts() && sp)
        sp->queued_write = bit & 1;
    else
        slot_bit(port, bit);
}

void slot_search_end(int port) {
    serial_port* sp = open_port(port);
    if (!sp || sp->queued_write < 0) return;
    const uint8_t out = slot_char(sp->queued_write);
    sp->queued_write = -1;
    int bit;
    slot_burst(port, &out, 1, &bit);
}
