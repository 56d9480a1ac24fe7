// The simulated 1-Wire network at the level of time slots, behind either
// adapter model. Every device is a state machine driven by resets and slots.
// Not thread-safe: the simulator calls it under its own lock.
#pragma once

#include <memory>

#include "sim/sim.h"

namespace sim {

enum class presence { none, present, alarming, shorted };

class bus {
public:
    // conversion_ms >= 0 overrides every sensor's conversion time.
    explicit bus(network net, int conversion_ms = -1);
    ~bus();
    bus(const bus&) = delete;
    bus& operator=(const bus&) = delete;

    // A reset pulse: every connected device answers with its presence pulse
    // and waits for a ROM command. Ends a strong pull-up.
    presence reset();

    // One time slot. bit 1: a write-1 slot, which is also the read slot; the
    // result is the wired-AND of what the connected devices drive (1 when no
    // device pulls the line low). bit 0: a write-0 slot; the result is 0.
    int slot(int bit);

    // The strong pull-up, held from on until off or the next reset. A
    // parasite-powered sensor completes a conversion only when it is held
    // for the whole conversion time.
    void strong_pullup(bool on);
    bool strong_pullup() const;

    // ---- State ----
    coupler_state coupler(const rom& id) const;
    sensor_state sensor(const rom& id) const;
    void set_temperature(const rom& id, double celsius);

    // ---- Faults ----
    void set_shorted(bool on);
    void set_no_presence(bool on);
    void set_alarming_presence(bool on);
    void leave_in_search(const rom& id, int bit);
    void corrupt_scratchpad(const rom& id, bool always);
    void clear_corruption(const rom& id);  // also ends hold_line_low
    // From its next Read Scratchpad (once, or every one) until the next
    // reset, the sensor holds the data line low: every read slot reads 0.
    void hold_line_low(const rom& id, bool always);
    void set_coupler_confirms(const rom& id, bool confirms);
    void set_stuck_at_powerup(const rom& id, bool on);
    // Back at its power-up value, which its next conversions leave as it is.
    void hold_at_powerup(const rom& id, int conversions);
    void lose_readback(const rom& id);  // the read after the next full Write Scratchpad
    void set_thermocouple_fault(const rom& id, thermocouple_fault fault);

    struct impl;

private:
    std::unique_ptr<impl> impl_;
};

// The scratchpad a sensor of this family gives for a temperature (9 bytes,
// CRC8 last). Exposed for tests of the encodings.
std::array<uint8_t, 9> scratchpad_for(uint8_t family, double celsius, int resolution_bits,
                                      uint8_t th, uint8_t tl);

}  // namespace sim
