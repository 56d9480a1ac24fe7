// A fixture with the stack acquired on port 0 against the simulator's DS2480B
// model, and the byte sequences the stack sends.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <memory>
#include <vector>

#include "adapter_ds2480b/protocol.h"
#include "fixture.h"
#include "sim/sim.h"

using bytes = std::vector<uint8_t>;

inline bytes operator+(bytes a, const bytes& b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

inline rom_id to_rom_id(const sim::rom& r) {
    rom_id id;
    std::copy(r.begin(), r.end(), id.begin());
    return id;
}

inline sim::device device_with(const sim::rom& id) {
    sim::device d;
    d.id = id;
    return d;
}

// What a detection after a break sends: the timing byte, then the check.
inline const bytes detection = {0xC1, 0x17, 0x45, 0x5B, 0x0F, 0x91};
inline const bytes reset_request = {0xC5};

// Data bytes as the link sends them: 0xE3 doubled.
inline bytes as_data(const bytes& data) {
    bytes out;
    for (uint8_t b : data) {
        out.push_back(b);
        if (b == 0xE3) out.push_back(b);
    }
    return out;
}

// The request of wire_select after its reset.
inline bytes match_rom(const rom_id& id) {
    return bytes{0xE1} + as_data(bytes{0x55} + bytes(id.begin(), id.end()));
}

class OnSimulator : public ::testing::Test {
protected:
    void SetUp() override { onewire_reset_state(); }

    void TearDown() override {
        if (s_) wire_set_level(0, LEVEL_NORMAL);  // the power level outlives the port
        wire_release(0);
    }

    // Starts the simulator and acquires port 0; the trace then starts empty.
    void start(const sim::network& net) {
        s_ = std::make_unique<sim::simulator>(net, sim::options{});
        ASSERT_TRUE(s_->ok()) << s_->error();
        ASSERT_EQ(wire_acquire(0, s_->device_path().c_str()), 1);
        ASSERT_TRUE(drain_error_stack().empty());
        s_->clear_trace();
    }

    sim::simulator& sim() { return *s_; }

    // What the host sent since the last look, once at least n bytes are in.
    bytes sent(std::size_t n = 0) {
        s_->wait_host_bytes(n, std::chrono::seconds(2));
        bytes b = s_->host_bytes();
        s_->clear_trace();
        return b;
    }

    std::unique_ptr<sim::simulator> s_;
};
