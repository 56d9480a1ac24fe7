// The DS2480B byte protocol: command and data modes, detection and
// configuration, reset, strong pull-up and data blocks.
#include <algorithm>
#include <cstdio>

#include "adapter_ds2480b/protocol.h"

namespace {

// Mode bytes: in command mode 0xE1 turns to data; in data mode 0xE3 turns to
// command, and 0xE3 twice is one data byte 0xE3.
constexpr uint8_t MODE_DATA = 0xE1;
constexpr uint8_t MODE_COMMAND = 0xE3;

// Speed field ORed into reset, single-bit and search accelerator commands:
// flexible speed.
constexpr uint8_t BUS_SPEED_FLEXIBLE = 0x04;

// Command-mode bytes. A communication command has bit 7 set, the function in
// bits 6-5, its value in bit 4, the speed in bits 3-2 and bit 0 set; a
// configuration command has bit 7 clear, the parameter in bits 6-4 and the
// value in bits 3-1.
constexpr uint8_t TIMING_BYTE = 0xC1;                // reset, regular speed: first after a break
constexpr uint8_t CONFIG_SLEW_RATE = 0x17;           // pull-down slew rate 1.37 V/us
constexpr uint8_t CONFIG_WRITE1_LOW = 0x45;          // write-1 low time 10 us
constexpr uint8_t CONFIG_SAMPLE_OFFSET = 0x5B;       // sample offset, write-0 recovery 8 us
constexpr uint8_t READ_BAUD_RATE = 0x0F;             // read parameter 111
constexpr uint8_t CONFIG_BAUD_RATE = 0x71;           // baud rate := the code in bits 3-1
constexpr uint8_t DETECT_BIT = 0x91;                 // single bit, value 1, regular speed
constexpr uint8_t RESET = 0xC1;                      // ORed with the bus speed
constexpr uint8_t CONFIG_PULLUP_UNTIL_ENDED = 0x3F;  // strong pull-up duration 7
constexpr uint8_t PULSE_STRONG_PULLUP = 0xED;        // starts at once, answers when it ends
constexpr uint8_t END_PULSE = 0xF1;
constexpr uint8_t BIT_ZERO = 0x81;                   // single bit; ORed with the bus speed
constexpr uint8_t BIT_VALUE_ONE = 0x10;
constexpr uint8_t BIT_THEN_PULLUP = 0x02;

// Answers and their tests.
constexpr uint8_t BAUD_9600_ANSWER = 0x00;
constexpr uint8_t DETECT_BIT_MASK = 0xFC;
constexpr uint8_t DETECT_BIT_ANSWER = 0x90;
constexpr uint8_t RESET_RESULT_MASK = 0x03;
constexpr uint8_t RESET_PRESENCE = 0x01;
constexpr uint8_t RESET_ALARMING_PRESENCE = 0x02;
constexpr uint8_t CONFIG_ANSWER_MASK = 0x81;  // a configuration answer has these clear
constexpr uint8_t END_PULSE_MASK = 0xE0;

constexpr int BAUD_CODE_9600 = 0;
// The adapter's baud codes, which the parameter read gives back as they are.
struct line_speed {
    int baud;
    int code;
};
constexpr line_speed line_speeds[] = {{19200, 2}, {57600, 4}, {115200, 6}};

// The adapter answers a new baud rate at that rate, which this side cannot
// read: it is waited for and discarded, long enough for a USB serial chip's
// latency tick to pass, so that it cannot come in as the answer to the check.
constexpr int SWITCH_ANSWER_MS = 40;
// And the adapter's port settles before the check.
constexpr int AFTER_SWITCH_MS = 2;

// After the break the adapter needs a moment before the timing byte, and
// time to take the timing byte before it reads commands.
constexpr int AFTER_BREAK_MS = 2;
constexpr int AFTER_TIMING_BYTE_MS = 4;
// The end-of-pulse answer comes once the pull-up has been let go.
constexpr int END_PULSE_MS = 4;

enum class link_mode_t : uint8_t { command, data };

struct link_state {
    link_mode_t mode = link_mode_t::command;
    uint8_t bus_speed = BUS_SPEED_FLEXIBLE;
    int power_level = LEVEL_NORMAL;
    int baud_code = BAUD_CODE_9600;  // the line speed in force, both ends
    bool speed_refused = false;      // the asked speed failed once: 9600 for the run
};
link_state links[WIRE_PORTS];

[[maybe_unused]] const bool baud_offered = wire_option_offer(WIRE_OPTION_BAUD);

int wanted_baud_code() {
    for (const line_speed& s : line_speeds)
        if (s.baud == wire_stack_options().baud) return s.code;
    return BAUD_CODE_9600;
}

// Sets the adapter's baud rate, then this side's, and checks with the
// parameter read that both now speak at it.
bool switch_line_speed(int port, int code) {
    link_request request(port);
    request.commands();
    request.add(static_cast<uint8_t>(CONFIG_BAUD_RATE | code));
    if (!link_send(port, request)) return false;
    serial_discard_answer(port, SWITCH_ANSWER_MS);
    serial_set_baud(port, code);
    links[port].baud_code = code;
    delay_ms(AFTER_SWITCH_MS);
    link_request check(port);
    check.add(READ_BAUD_RATE);
    uint8_t answer = 0;
    return link_send(port, check) && link_receive(port, 1, &answer) && answer == code;
}

// The detection at 9600 baud every restart of the adapter begins with.
int detect_at_9600(int port);

// After a detection: the line speed asked for, if any. A speed the adapter
// does not take is said once; the run goes on at 9600, which the break of a
// second detection brings the adapter back to.
int speed_up(int port) {
    link_state& link = links[port];
    const int code = wanted_baud_code();
    if (code == BAUD_CODE_9600 || link.speed_refused || switch_line_speed(port, code)) return 1;
    link.speed_refused = true;
    std::fprintf(stderr, "The adapter did not take %d baud: going on at 9600\n", wire_stack_options().baud);
    return detect_at_9600(port);
}

// Before the port is closed: the next program expects the adapter at 9600.
void speed_down(int port) {
    if (!serial_is_open(port) || links[port].baud_code == BAUD_CODE_9600) return;
    if (!switch_line_speed(port, BAUD_CODE_9600)) serial_break(port);
    links[port].baud_code = BAUD_CODE_9600;
}

bool valid_port(int port) { return port >= 0 && port < WIRE_PORTS; }

// Operations on a port that is not open send nothing and report the write
// that cannot be made; there is no adapter to bring back.
bool port_ready(int port) {
    if (serial_is_open(port)) return true;
    error_push(ERR_WRITE_COM);
    return false;
}

}  // namespace

link_request::link_request(int port) : port_(port) {}

void link_request::commands() {
    if (links[port_].mode == link_mode_t::data) add(MODE_COMMAND);
    links[port_].mode = link_mode_t::command;
}

void link_request::data() {
    if (links[port_].mode == link_mode_t::command) add(MODE_DATA);
    links[port_].mode = link_mode_t::data;
}

void link_request::add_data(uint8_t byte) {
    add(byte);
    if (byte == MODE_COMMAND) add(byte);
}

bool link_send(int port, const link_request& request) {
    serial_flush(port);
    if (serial_write(port, request.length(), request.bytes())) return true;
    error_push(ERR_WRITE_COM);
    return false;
}

bool link_receive(int port, int count, uint8_t* answer) {
    if (serial_read(port, count, answer) == count) return true;
    error_push(ERR_READ_COM);
    return false;
}

uint8_t link_bus_speed(int port) { return links[port].bus_speed; }
int ds2480b_power_level(int port) { return links[port].power_level; }

int adapter_detect(int port) {
    if (!detect_at_9600(port)) return 0;
    return speed_up(port);
}

namespace {

int detect_at_9600(int port) {
    link_state& link = links[port];
    link.mode = link_mode_t::command;
    link.bus_speed = BUS_SPEED_FLEXIBLE;
    link.baud_code = BAUD_CODE_9600;

    serial_set_baud(port, BAUD_CODE_9600);
    serial_break(port);  // the adapter starts over in its power-on state
    delay_ms(AFTER_BREAK_MS);
    link_request timing(port);
    timing.add(TIMING_BYTE);
    if (!link_send(port, timing)) return 0;
    delay_ms(AFTER_TIMING_BYTE_MS);

    constexpr uint8_t check_bytes[] = {CONFIG_SLEW_RATE, CONFIG_WRITE1_LOW, CONFIG_SAMPLE_OFFSET,
                                       READ_BAUD_RATE, DETECT_BIT};
    link_request check(port);
    for (uint8_t b : check_bytes) check.add(b);
    if (!link_send(port, check)) return 0;
    uint8_t answer[sizeof check_bytes];
    if (!link_receive(port, sizeof answer, answer)) return 0;
    if (answer[3] == BAUD_9600_ANSWER && (answer[4] & DETECT_BIT_MASK) == DETECT_BIT_ANSWER)
        return 1;
    error_push(ERR_BAD_RESPONSE);
    return 0;
}

}  // namespace

int wire_check_device(const char* device) { return serial_device_check(device); }

int wire_acquire(int port, const char* device) {
    const int opened = serial_open(port, device);
    if (opened == SERIAL_IN_USE) return 0;  // its own message names the holder
    if (!opened) {
        error_push(ERR_OPEN_COM);
        return 0;
    }
    if (adapter_detect(port)) return 1;
    serial_close(port);
    error_push(ERR_NOT_DETECTED);
    return 0;
}

void wire_release(int port) {
    if (valid_port(port)) speed_down(port);
    serial_close(port);
}

int wire_reset(int port) {
    if (!port_ready(port)) return 0;
    wire_set_level(port, LEVEL_NORMAL);

    link_request request(port);
    request.commands();
    request.add(RESET | links[port].bus_speed);
    uint8_t answer;
    if (!link_send(port, request) || !link_receive(port, 1, &answer)) {
        adapter_detect(port);
        return 0;
    }
    uint8_t result = answer & RESET_RESULT_MASK;
    if (result == RESET_PRESENCE || result == RESET_ALARMING_PRESENCE) return 1;
    error_push(ERR_RESET_FAILED);
    adapter_detect(port);
    return 0;
}

int wire_set_level(int port, int level) {
    if (!valid_port(port)) return LEVEL_NORMAL;
    link_state& link = links[port];
    if (level == link.power_level || (level != LEVEL_NORMAL && level != LEVEL_STRONG_PULLUP) ||
        !port_ready(port))
        return link.power_level;

    const bool pullup = level == LEVEL_STRONG_PULLUP;
    link_request request(port);
    request.commands();
    if (pullup) {
        request.add(CONFIG_PULLUP_UNTIL_ENDED);
        request.add(PULSE_STRONG_PULLUP);
    } else {
        request.add(END_PULSE);
    }
    bool confirmed = false;
    if (link_send(port, request)) {
        if (!pullup) delay_ms(END_PULSE_MS);
        uint8_t answer;
        confirmed = link_receive(port, 1, &answer) &&
                    (pullup ? (answer & CONFIG_ANSWER_MASK) == 0 : (answer & END_PULSE_MASK) == END_PULSE_MASK);
    }
    if (confirmed)
        link.power_level = level;
    else
        adapter_detect(port);
    return link.power_level;
}

int wire_write_byte_power(int port, int byte) {
    if (!port_ready(port)) return 0;
    link_state& link = links[port];
    const uint8_t bit_command = BIT_ZERO | link.bus_speed;

    link_request request(port);
    request.commands();
    request.add(CONFIG_PULLUP_UNTIL_ENDED);
    for (int bit = 0; bit < 8; ++bit) {
        uint8_t command = bit_command;
        if (byte & (1 << bit)) command |= BIT_VALUE_ONE;
        if (bit == 7) command |= BIT_THEN_PULLUP;  // pull-up right after the last slot
        request.add(command);
    }
    uint8_t answer[9];
    if (!link_send(port, request) || !link_receive(port, sizeof answer, answer) ||
        (answer[0] & CONFIG_ANSWER_MASK) != 0) {
        adapter_detect(port);
        return 0;
    }
    link.power_level = LEVEL_STRONG_PULLUP;
    int read_back = 0;
    for (int bit = 0; bit < 8; ++bit) read_back |= (answer[1 + bit] & 1) << bit;
    if (read_back == (byte & 0xFF)) return 1;
    adapter_detect(port);
    return 0;
}

int wire_block(int port, int reset_first, uint8_t* buffer, int length) {
    if (length < 0 || length > LINK_MAX_BLOCK) {
        error_push(ERR_BLOCK_TOO_LARGE);
        return 0;
    }
    if (reset_first && !wire_reset(port)) {
        error_push(ERR_NO_DEVICES);
        return 0;
    }
    if (!port_ready(port)) return 0;

    link_request request(port);
    request.data();
    for (int i = 0; i < length; ++i) request.add_data(buffer[i]);
    if (!link_send(port, request) || !link_receive(port, length, buffer)) {
        adapter_detect(port);
        return 0;
    }
    return 1;
}

namespace {

constexpr uint8_t MATCH_ROM = 0x55;
// The reset, Match ROM with the id and the block in one request: at most
// this long a block, so that the request fits, every data byte doubled.
constexpr int SELECT_BLOCK_MAX = 32;

}  // namespace

// At 9600 baud the adapter works each byte's slots (a reset, eight data
// slots) before the next character is in, and answers in order: the reset,
// the Match ROM and the block go out in one write and their answers are read
// together, one round trip instead of three. The bytes are those of
// wire_select and wire_block. Faster lines outrun the adapter: there, and
// for longer blocks, each request waits for its answers.
int wire_select_block(int port, uint8_t* buffer, int length) {
    if (!valid_port(port) || links[port].baud_code != BAUD_CODE_9600 || length < 0 || length > SELECT_BLOCK_MAX)
        return wire_select_then_block(port, buffer, length);
    if (!port_ready(port)) {
        error_push(ERR_NO_DEVICES);
        return 0;
    }
    wire_set_level(port, LEVEL_NORMAL);
    rom_id rom;
    wire_rom(port, rom, 1);

    link_request request(port);
    request.commands();
    request.add(RESET | links[port].bus_speed);
    request.data();
    request.add_data(MATCH_ROM);
    for (uint8_t b : rom) request.add_data(b);
    for (int i = 0; i < length; ++i) request.add_data(buffer[i]);
    constexpr int SELECT_ANSWERS = 1 + 1 + std::tuple_size_v<rom_id>;
    uint8_t answer[SELECT_ANSWERS + SELECT_BLOCK_MAX];
    if (!link_send(port, request) || !link_receive(port, SELECT_ANSWERS + length, answer)) {
        adapter_detect(port);
        error_push(ERR_NO_DEVICES);
        return 0;
    }
    const uint8_t result = answer[0] & RESET_RESULT_MASK;
    if (result != RESET_PRESENCE && result != RESET_ALARMING_PRESENCE) {
        error_push(ERR_RESET_FAILED);
        adapter_detect(port);
        error_push(ERR_NO_DEVICES);
        return 0;
    }
    if (!std::equal(rom.begin(), rom.end(), answer + 2)) return 0;
    if (answer[1] != MATCH_ROM) {
        error_push(ERR_WRITE_VERIFY);
        return 0;
    }
    std::copy(answer + SELECT_ANSWERS, answer + SELECT_ANSWERS + length, buffer);
    return 1;
}
