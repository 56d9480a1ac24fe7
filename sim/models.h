// The adapter models behind the simulator's pseudo-terminal. Private to sim/.
//
// The serving thread hands every byte the host wrote to the model, under the
// simulator's lock, together with the line speed the host had set when the
// byte was read. The model drives the bus and says what goes back and how
// long it took; the simulator applies the answer faults (silent, cut short),
// writes the trace and, in timing mode, paces the answers.
#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <vector>

#include "sim/bus.h"

namespace sim {

using sim_clock = std::chrono::steady_clock;

// Faults of the adapter itself, owned by the simulator and read by the models.
struct adapter_faults {
    bool silent = false;
    int detect_baud_answer = -1;  // answer to the baud-rate parameter read
    int detect_bit_answer = -1;   // answer to the 0x91 single-bit command
    int answers_left = -1;        // -1: no cut; else bytes still answered
    bool shorted = false;         // mirrors the bus fault: the line is held low
    double corrupt_fraction = 0;  // share of answer bytes changed on their way
    uint64_t corrupt_state = 0;   // the generator that picks them, seeded
    bool endless_search = false;  // a device that shows a new id in every pass
    bool refuses_baud = false;    // a baud-rate write is answered, the speed kept
    int stray_after_reset = -1;   // >= 0: one byte more after the next reset's answer
    // The kernel's bus master (w1):
    int w1_commands_left = -1;    // -1: all; else command messages still answered
    int w1_search_cut = 0;        // bytes missing from the end of a search's ids
    bool w1_stale_copy = false;   // the last reply of the request before goes first
    bool w1_unrelated = false;    // another connector's message goes first
    // -1: off. Else of the characters that come in together, only the
    // answers of the first so many go back (a receive buffer that overruns).
    int together_answered = -1;
};

// Changes the answer byte when the generator picks it (corrupt_fraction).
void corrupt_answer(adapter_faults& faults, uint8_t& byte);

// The bus as an adapter model drives it, with the faults that act on the
// line itself. With endless_search on, a faulty device answers every Search
// ROM that follows a reset: family 0x28 (or whatever the search takes), then
// a conflict at every serial bit, so that each pass takes the next id, and
// the CRC8 of the bits taken, so that every id it shows is a valid one the
// search has not seen.
class line_faults {
public:
    line_faults(bus& b, const adapter_faults& faults) : bus_(b), faults_(faults) {}
    presence reset();
    int slot(int bit);

private:
    enum class ghost { idle, command, search };
    bus& bus_;
    const adapter_faults& faults_;
    ghost state_ = ghost::idle;
    int bits_ = 0;     // command bits, then id bits walked
    int sub_ = 0;      // 0: id bit read, 1: its complement, 2: the direction
    uint8_t command_ = 0;
    std::array<uint8_t, 8> id_{};
};

// What a model did with one byte (or at a deadline).
struct model_step {
    char mode = '?';                  // trace mode of the byte received
    std::vector<uint8_t> answer;      // bytes back to the host, in order
    std::chrono::nanoseconds bus_time{0};  // 1-Wire time spent before the answer
    // The answer is the echo of the same character frame (passive adapter):
    // it is complete when the character is, not one character later.
    bool echo = false;
    // The speed the answer goes out at when it is not the received byte's
    // own (a DS2480B answers a new baud rate at that rate); 0: the same.
    unsigned answer_baud = 0;
    // The byte received was a reset pulse.
    bool reset = false;
};

class adapter_model {
public:
    virtual ~adapter_model() = default;
    // The host changed the line settings of the slave side (speed in baud).
    virtual void line_changed(unsigned baud) = 0;
    // One byte from the host at the line speed in force.
    virtual model_step receive(uint8_t byte, unsigned baud) = 0;
    // When the model next wants tick() without any input (a timed pulse).
    virtual std::optional<sim_clock::time_point> deadline() const = 0;
    virtual model_step tick(sim_clock::time_point now) = 0;
    // The speed the adapter's own serial port is set to; 0: it takes every speed.
    virtual unsigned adapter_baud() const { return 0; }
};

std::unique_ptr<adapter_model> make_ds2480b_model(bus& b, const adapter_faults& faults);
std::unique_ptr<adapter_model> make_passive_model(bus& b, const adapter_faults& faults);

// Time of one 8N1 character on the line.
inline std::chrono::nanoseconds character_time(unsigned baud) {
    if (baud == 0) return std::chrono::nanoseconds(0);
    return std::chrono::nanoseconds(10'000'000'000ULL / baud);
}

}  // namespace sim
