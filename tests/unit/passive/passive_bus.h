// A passive adapter on the simulator, acquired on port 0.
#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <vector>

#include "passive_support.h"
#include "sim/sim.h"

// The 8 slot characters a byte goes out as, least significant bit first.
inline std::vector<uint8_t> slot_chars(uint8_t byte) {
    std::vector<uint8_t> chars;
    for (int i = 0; i < 8; ++i) chars.push_back((byte >> i) & 1 ? 0xFF : 0x00);
    return chars;
}

inline rom_id to_rom_id(const sim::rom& r) {
    rom_id id;
    for (size_t i = 0; i < id.size(); ++i) id[i] = r[i];
    return id;
}

inline sim::device plain_device(const sim::rom& id) {
    sim::device d;
    d.id = id;
    return d;
}

class passive_bus : public ::testing::Test {
protected:
    void SetUp() override { onewire_reset_state(); }
    void TearDown() override {
        wire_release(0);
        take_codes();
    }

    // Starts the simulator on the network and acquires port 0 on it.
    void start(std::vector<sim::device> devices, int conversion_ms = -1) {
        sim::network net;
        net.main_lan = std::move(devices);
        sim::options opt;
        opt.adapter = sim::adapter_kind::passive;
        opt.conversion_ms = conversion_ms;
        sim_ = std::make_unique<sim::simulator>(std::move(net), opt);
        ASSERT_TRUE(sim_->ok()) << sim_->error();
        ASSERT_NE(wire_acquire(0, sim_->device_path().c_str()), 0);
        take_codes();
        sim_->clear_trace();
    }

    sim::simulator& sim() { return *sim_; }

    std::vector<uint8_t> host_bytes_since(size_t start) const {
        std::vector<uint8_t> all = sim_->host_bytes();
        return {all.begin() + static_cast<long>(std::min(start, all.size())), all.end()};
    }

private:
    std::unique_ptr<sim::simulator> sim_;
};
