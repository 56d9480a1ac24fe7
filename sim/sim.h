// A simulated 1-Wire network behind a simulated serial adapter, served on a
// pseudo-terminal: the programs open its slave side as they would /dev/ttyS0.
// Or behind a Linux kernel bus master, served over w1 netlink on a local
// socket (adapter_kind::w1).
//
// It shares nothing with the program but the shape of a ROM id, so that a
// fault in the program cannot hide behind the same fault here.
#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace sim {

using rom = std::array<uint8_t, 8>;

// 16 hex digits, family first; or 14 digits with the CRC8 appended.
// Returns false on anything else.
bool rom_parse(std::string_view hex, rom& out);
std::string rom_hex(const rom& r);
uint8_t crc8(const uint8_t* data, std::size_t length);
rom rom_make(uint8_t family, uint64_t serial48);  // CRC8 filled in

// How a sensor's temperature moves: base + amplitude * sin(2 pi t / period).
struct temperature_curve {
    double base_c = 20.0;
    double amplitude_c = 0.0;
    double period_s = 0.0;  // 0: constant
};

enum class thermocouple_fault { none, open_circuit, short_to_gnd, short_to_vdd };

struct device {
    rom id{};
    // Temperature sensors (families 0x10, 0x22, 0x28, 0x3B, 0x42).
    temperature_curve temperature;
    int resolution_bits = 12;  // configuration register, 9 to 12 (not 0x10 nor a MAX31850)
    // Family 0x3B: the levels of the address pins AD3-AD0 (0 to 15), and
    // whether it is a MAX31850 thermocouple interface rather than a DS1825.
    int address = 0;
    bool thermocouple = false;
    double cold_junction_c = 25.0;  // MAX31850: the board's own temperature
    thermocouple_fault fault = thermocouple_fault::none;
    uint8_t th = 0x4B;
    uint8_t tl = 0x46;
    bool parasite = false;
    int conversion_ms = -1;  // -1: the datasheet's time for the resolution
    // DS2409 couplers (family 0x1F).
    std::vector<device> main_branch;
    std::vector<device> aux_branch;
};

struct network {
    std::vector<device> main_lan;
};

// Parses the network file format; on failure error holds "name:line: reason".
bool network_parse(std::string_view text, const std::string& name, network& out,
                   std::string& error);
bool network_load(const std::string& path, network& out, std::string& error);

enum class adapter_kind { ds2480b, passive, w1 };

// The simulated DS2480B's 1-Wire time in timing mode: one time slot, and a
// reset with its presence wait. A data byte takes eight slots, a search
// accelerator byte twelve, whatever the line speed.
inline constexpr std::chrono::microseconds ds2480b_slot_time{70};
inline constexpr std::chrono::microseconds ds2480b_reset_time{1000};

struct options {
    adapter_kind adapter = adapter_kind::ds2480b;
    bool timing = false;     // answer at the pace of the real line
    int conversion_ms = -1;  // >= 0: every sensor's conversion time
    std::string trace_path;  // when set, the trace is also written there
    // > 0: the answers reach the program only at ticks this many ms apart,
    // as from a USB serial chip's latency timer (62 bytes or more go at once).
    int latency_ms = 0;

    // ---- The kernel's bus master (adapter_kind::w1) ----
    // The master's number N (w1_bus_masterN). 0: one unique to this
    // simulator on this machine, so that simulators running at once never
    // share a master's name.
    int w1_master = 0;
    // > 0: the kernel's own search, every this many ms, between messages.
    int w1_search_ms = 0;
    // The connector is there but no w1 core behind it: connections are
    // accepted and nothing is ever answered.
    bool w1_silent = false;
    // > 0: a search reply carries at most this many ids per message, the
    // rest follow in further messages. 0: all in one.
    int w1_reply_ids = 0;
};

enum class direction : uint8_t { to_adapter, to_host };

struct trace_event {
    direction dir;
    uint8_t byte;
    // DS2480B: 'C' command mode, 'D' data mode, 'T' the timing byte.
    // Passive: 'R' a character at 9600 baud, 'S' a slot at 115200 baud, '?' other.
    // Either: '!' a stray byte to the host (send_stray).
    // w1, the traffic on the bus:
    //  'X' a reset: {to_adapter, 0x00} then {to_host, 0x00 presence,
    //      0x01 no presence or 0x02 shorted};
    //  'W' a byte the master writes (a write, the written byte of a touch,
    //      Match ROM and the id before a slave command) {to_adapter, byte},
    //      a byte the bus gives back to a read or touch {to_host, byte};
    //  'S' a search asked for: {to_adapter, 0xF0 or 0xEC}, then the 8 bytes
    //      of each id found {to_host};
    //  'K' the same for the kernel's own periodic search, which does not
    //      count as bytes the host wrote (wait_host_bytes).
    char mode;
};

struct coupler_state {
    bool main_on = false;
    bool aux_on = false;
};

struct sensor_state {
    int conversions = 0;         // conversions completed
    int conversions_started = 0; // Convert T commands received
    bool last_pullup_held = false;
    int resolution_bits = 12;    // the configuration register in force (DS1820: 9)
    int scratchpad_writes = 0;   // Write Scratchpad commands taken in full
    int eeprom_writes = 0;       // Copy Scratchpad commands that reached the EEPROM
    int eeprom_resolution_bits = 12;
    int scratchpad_reads = 0;    // Read Scratchpad commands received
    int recalls = 0;             // Recall E2 commands received
};

class simulator {
public:
    simulator(network net, options opt);
    ~simulator();
    simulator(const simulator&) = delete;
    simulator& operator=(const simulator&) = delete;

    // False (with error()) when the pseudo-terminal could not be set up.
    bool ok() const;
    const std::string& error() const;
    // The pseudo-terminal's slave; for w1 the path of the socket that stands
    // for the netlink connector.
    const std::string& device_path() const;

    // ---- Trace ----
    std::vector<trace_event> trace() const;
    std::vector<uint8_t> host_bytes() const;     // what the host wrote
    std::vector<uint8_t> adapter_bytes() const;  // what the adapter answered
    void clear_trace();
    // The most characters that came in together since the start or the last
    // clear_trace: 1 for a host that waits for each answer.
    std::size_t largest_host_write() const;
    // How many characters came in together each time, in order, since the
    // start or the last clear_trace (the host's writes, unless it wrote
    // faster than they were taken in).
    std::vector<std::size_t> host_writes() const;
    // Off: events go only to the trace file, so a long-running simulator
    // does not grow; wait_host_bytes still counts. On by default.
    void keep_trace_in_memory(bool on);
    // Waits until the host has written at least n bytes since the last clear.
    bool wait_host_bytes(std::size_t n, std::chrono::milliseconds deadline) const;
    // Waits until every byte the host has written so far has been handled
    // (for a trace taken after a program ended).
    bool wait_idle(std::chrono::milliseconds deadline) const;

    // ---- State ----
    coupler_state coupler(const rom& id) const;
    sensor_state sensor(const rom& id) const;
    void set_temperature(const rom& id, double celsius);
    // The speed the DS2480B's serial port is set to (9600 at power-on);
    // 0 for the passive adapter, which takes every speed.
    unsigned adapter_baud() const;

    // ---- The line ----
    // The converter is pulled: the master side closes, the slave side hangs
    // up (its holder's reads see the end, writes fail) and the simulator
    // serves no more. Returns once that is done.
    // For w1, the bus master goes (as a USB adapter pulled) and stays away.
    void hang_up();

    // ---- The kernel's bus master (adapter_kind::w1) ----
    int w1_master() const;  // its number, also while it is removed
    // Removed (the module unloaded, the adapter unplugged): list masters
    // answers with no number, commands for it with ENODEV, and the kernel's
    // list of slaves is gone; connections stay open. Back with the same number.
    void set_w1_master_present(bool present);
    // The master lists itself but answers only so many more command
    // messages, then none (-1: every one).
    void set_w1_commands_answered(int messages);
    // A search's ids come short by this many bytes (0: whole).
    void set_w1_search_reply_cut(int bytes);
    // Before the replies of every request: a copy of the last reply to the
    // request before it (its old sequence number), and a message of another
    // connector user.
    void set_w1_extra_replies(bool stale_copy, bool unrelated);

    // ---- Faults, each on until switched off ----
    void set_silent(bool on);                  // the adapter answers nothing
    // For w1, the faults that make sense there: silent (no message answered),
    // cut_answers_after (in reply messages), corrupt_answers (bytes a read or
    // touch gives back), the endless search, shorted, no and alarming
    // presence, and the device faults.
    void set_detect_baud_answer(int answer);   // -1: normal (0x00)
    void set_detect_bit_answer(int answer);    // -1: normal (0x90/0x93)
    // The DS2480B answers a write of its baud-rate parameter but keeps 9600.
    void set_refuses_baud(bool on);
    // Line noise: one byte to the host that answers nothing it sent (a
    // glitch, a late answer to an earlier host), recorded with mode '!'. At
    // once, or right after the answer to the next reset.
    void send_stray(uint8_t byte);
    void stray_after_next_reset(uint8_t byte);
    void cut_answers_after(int bytes);         // -1: off; else answer only so many more bytes
    // Of the characters that come in together (a write of several), the
    // answers of the first `count` only; the bus still sees them all, as
    // behind a converter whose receive buffer overruns. -1: off.
    void answer_only_first_of_together(int count);
    // Changes about this share (0 to 1) of the answer bytes, each by a random
    // nonzero mask, picked by a generator started from seed: the same run
    // meets the same corruption. 0: off.
    void corrupt_answers(double fraction, uint64_t seed);
    // A faulty device on the main LAN that answers every search pass with
    // an id not seen before, so that a search never settles.
    void set_endless_search(bool on);
    void set_shorted(bool on);
    void set_no_presence(bool on);
    void set_alarming_presence(bool on);  // devices answer a reset with an alarming presence
    void leave_in_search(const rom& id, int bit);  // leaves the bus at that bit of the next search
    void corrupt_scratchpad(const rom& id, bool always);  // once, or until cleared
    void clear_corruption(const rom& id);
    void hold_line_low(const rom& id, bool always);  // from Read Scratchpad to the next reset
    void set_coupler_confirms(const rom& id, bool confirms);
    void set_stuck_at_powerup(const rom& id, bool on);
    void hold_at_powerup(const rom& id, int conversions);  // its next conversions leave the power-up value
    // The Read Scratchpad after the next Write Scratchpad taken in full
    // comes back corrupted (once): the write landed, its read-back is lost.
    void lose_readback(const rom& id);
    // A MAX31850's thermocouple breaks (or is mended: none) from its next conversion.
    void set_thermocouple_fault(const rom& id, thermocouple_fault fault);

    struct impl;

private:
    std::unique_ptr<impl> impl_;
};

}  // namespace sim
