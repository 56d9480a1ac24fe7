// The 1-Wire services every layer above the adapter uses: the adapter
// operations (carried out by the one adapter stack linked into the program),
// the operations both stacks share, the CRC8, the error stack and the DS2409
// coupler commands.
#pragma once

#include <array>
#include <cstdint>
#include <cstdio>
#include <ctime>
#include <string>

// The registration number as it comes off the bus: family code first, CRC8 last.
using rom_id = std::array<uint8_t, 8>;

// Ports 0 to 15 exist in every stack's tables; the program uses port 0.
constexpr int WIRE_PORTS = 16;

// Power levels.
constexpr int LEVEL_NORMAL = 0;
constexpr int LEVEL_STRONG_PULLUP = 2;

// ---- Adapter operations: each stack provides these ----
// Before wire_acquire: whether the device setting names something this stack
// can use (a serial device that may be read and written, a bus master's
// name). When not, the reason is on standard error and the result is 0.
int wire_check_device(const char* device);
// How messages name the device the setting names: a serial device by its
// path as given, a bus master by its own name whatever form named it.
std::string wire_device_name(const char* device);
int wire_acquire(int port, const char* device);
void wire_release(int port);
int wire_reset(int port);
int wire_block(int port, int reset_first, uint8_t* buffer, int length);
int wire_write_byte_power(int port, int byte);
int wire_set_level(int port, int level);
int wire_next(int port, int with_reset, int alarm_only);
// wire_select, then wire_block(port, 0, buffer, length): the device of
// current_rom addressed and the block exchanged with it. A stack whose
// adapter takes requests ahead of their answers sends them at once;
// wire_select_then_block below is the plain order.
int wire_select_block(int port, uint8_t* buffer, int length);

// ---- Shared operations, built on the stack's wire_reset, wire_block, wire_next ----
int wire_first(int port, int with_reset, int alarm_only);
void wire_rom(int port, rom_id& buffer, int get);
int wire_select(int port);
int wire_select_then_block(int port, uint8_t* buffer, int length);
// A wait of more than a few milliseconds ends at once when a stop is
// requested; the adapters' own short pauses always run whole.
void delay_ms(int ms);

// ---- Stop requests ----
// The front end's signal handler asks the run to stop (async-signal-safe);
// the waits of this layer and the front end's sleep then end at once.
void wire_request_stop();
int wire_stop_requested();
// For tests, through onewire_reset_state.
void wire_stop_clear();
// Sleeps until the monotonic-clock deadline. False when a stop request or a
// signal ended it early.
bool wire_sleep_until(const struct timespec& deadline);
// Waits until fd is ready for the poll events. False when a stop request or
// a signal ended the wait.
bool wire_wait_ready(int fd, short events);

// Per-port search state. current_rom is the device wire_select addresses and
// the path the next search pass follows. search_fork is the 1-based bit of the
// highest conflict the last pass resolved with 0 (0: the next pass starts a new
// search); a stack may keep its own marker values in it. search_done is set when
// the last pass found the last device.
struct wire_search_state {
    rom_id current_rom;
    int search_fork;
    int search_done;
};
wire_search_state& wire_search(int port);
// Clears search_fork and search_done: the next pass starts a new search.
void wire_search_clear(wire_search_state& s);

// ---- A device that stops working ----
// Null while the device works; else why it stopped: a read, write or line
// setting failed, the line hung up, or the adapter answered nothing at all
// in the stretch since the last call (or the acquire) while it was asked.
// Every call begins a new stretch. A lost device stays lost until it is
// acquired again, and the stack's operations on it fail at once, sending
// nothing. Each stack provides this.
const char* wire_lost(int port);
// Whether the device is lost now, without beginning a new stretch: its
// operations fail at once until it is acquired again, so a wait for the bus
// (a conversion, a recovery) would serve nothing. Each stack provides this.
bool wire_gone(int port);
// The caller has said why the device was lost (a loop's message), so the
// stack need not say it when the device is let go. Each stack provides this.
void wire_lost_told(int port);
// Whether a sensor that a simultaneous read found still at its power-up
// value converts again watched as its segment was (Match ROM, Convert T,
// the poll or the datasheet time, the scratchpad), costing one conversion.
// When not, it is read the ordinary way, converting for the whole read time
// (under the strong pull-up where the adapter has one): the serial stacks
// keep that way, and the bytes on their wire with it. Each stack provides this.
bool wire_reconversion_watched(int port);

// What a stack keeps to answer wire_lost.
struct device_health {
    std::string reason;     // empty while the device works
    bool answered = false;  // in the current stretch
    bool missed = false;    // an answer did not come, in the current stretch
    bool hung = false;      // lost because the line hung up
    bool lost() const { return !reason.empty(); }
    // Nothing has answered in this stretch, and something was asked.
    bool unanswered() const { return missed && !answered; }
    void start();           // at the acquire
    void answer() { answered = true; }
    void silence() { missed = true; }
    // A call on the device failed; what: "writing", "reading", ...
    void failed(const char* what, int error);
    void hung_up();
    // wire_lost's answer; begins a new stretch.
    const char* check();
};

// ---- The serial device, for both serial stacks ----
// Their wire_check_device: the device is set, exists and may be read and written.
int serial_device_check(const char* device);
// An exclusive fcntl write lock on the whole device, taken before the first
// byte goes out; it goes with the descriptor. While another process holds
// it, waits up to the time set below for it to let go; then 0, with
// "Error: DEVICE is in use by process PID" on standard error (nothing when a
// stop request ended the wait).
int wire_device_lock(int fd, const char* device);
// The same wait and message for an exclusive flock on a lock file of a
// device's own (which needs no write access to the file); the holder is
// the process /proc/locks names, and the message names none when it cannot
// tell.
int wire_file_lock(int fd, const char* name);
// How long wire_device_lock waits for a device in use; 0 refuses at once.
void wire_device_lock_wait(int seconds);
// The process that held the device when wire_device_lock last refused it, 0
// when it took the lock since; the call forgets it.
long wire_device_lock_holder();
// USB serial drivers drop their latency timer to 1 ms in low-latency mode.
// Where the driver has no such setting nothing changes.
struct low_latency_state {
    bool changed = false;
    int old_flags = 0;
};
low_latency_state wire_low_latency_on(int fd);
// Puts the flag back as found; before the descriptor is closed.
void wire_low_latency_off(int fd, low_latency_state& state);

// ---- Options of one stack ----
// A long option that only one adapter stack has. That stack offers it from
// a static initialiser; the front end refuses the option in a program whose
// stack did not, and otherwise sets its value here before wire_acquire.
constexpr unsigned WIRE_OPTION_BAUD = 1;   // --baud, DS2480B line speed
constexpr unsigned WIRE_OPTION_BURST = 2;         // --burst, passive slots in bursts (the default)
constexpr unsigned WIRE_OPTION_SLOT_BY_SLOT = 4;  // --slot-by-slot, passive slots one at a time
bool wire_option_offer(unsigned option);   // always true
bool wire_option_offered(unsigned option);
struct wire_stack_settings {
    int baud = 0;               // --baud: the line speed after detection; 0: 9600 throughout
    bool slot_by_slot = false;  // --slot-by-slot: each slot waits for its echo
};
wire_stack_settings& wire_stack_options();
// Forgets the offers and the values. For tests.
void wire_stack_options_clear();

// ---- CRC8 (polynomial x^8 + x^5 + x^4 + 1, reflected), one accumulator per port ----
void crc8_reset(int port, int seed);
unsigned crc8_add(int port, unsigned byte);

// ---- Error stack: a ring of the last ten codes ----
constexpr int ERROR_MESSAGE_COUNT = 103;
extern const char* const error_messages[ERROR_MESSAGE_COUNT];
// The codes of the table the stacks and the shared operations push.
constexpr int ERR_NO_DEVICES = 1;
constexpr int ERR_RESET_FAILED = 2;
constexpr int ERR_SEARCH = 3;
constexpr int ERR_NOT_DETECTED = 5;
constexpr int ERR_BAD_RESPONSE = 7;
constexpr int ERR_OPEN_COM = 8;
constexpr int ERR_WRITE_COM = 9;
constexpr int ERR_READ_COM = 10;
constexpr int ERR_BLOCK_TOO_LARGE = 11;
constexpr int ERR_BLOCK_TRANSFER = 12;
constexpr int ERR_WRITE_VERIFY = 17;
constexpr int ERR_ACQUIRE_RESOURCE = 23;
constexpr int ERR_INIT_RESOURCE = 24;
void error_push(int code);
int error_pop();
int error_pending();
void error_print(FILE* stream);
// Empties the ring. For tests, through onewire_reset_state.
void error_reset();

// ---- DS2409 coupler ----
constexpr int COUPLER_ALL_LINES_OFF = 0;
constexpr int COUPLER_DIRECT_ON_MAIN = 1;
constexpr int COUPLER_SMART_ON_AUX = 2;
constexpr int COUPLER_SMART_ON_MAIN = 4;

constexpr int BRANCH_MAIN = 0;
constexpr int BRANCH_AUX = 1;

// reply must hold extra + 1 bytes.
int coupler_command(int port, const rom_id& coupler, int command, int extra, uint8_t* reply);
// All Lines Off to every coupler on the main LAN at once, through Skip ROM
// (the sensors ignore a command byte they do not know). 0 when the block failed.
int couplers_all_off(int port);
int branch_first(int port, const rom_id& coupler, int branch);
int branch_next(int port, const rom_id& coupler, int branch);

// The branch switched on last by coupler_switch_to, so that the sensors
// behind it are read without a command each.
struct active_coupler_state {
    rom_id coupler;
    uint8_t branch;  // BRANCH_MAIN or BRANCH_AUX
};
extern active_coupler_state active_coupler;
bool coupler_is_active(const rom_id& coupler, int branch);
// Switches the branch on (Direct-on main, Smart-on aux), unless it is the one
// switched on last; false when the coupler does not confirm the command.
bool coupler_switch_to(int port, const rom_id& coupler, int branch);
// After the couplers were switched off (or may have been, by another
// program): the next coupler_switch_to sends its command.
void coupler_forget_active();

// Puts the process-wide state of this layer (error ring, CRC accumulators,
// search state, the active coupler, the stack options' values) back to its
// start values. For tests.
void onewire_reset_state();
