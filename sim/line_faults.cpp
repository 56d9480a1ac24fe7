// Faults of the line that the adapter models drive, whatever the adapter.
#include "sim/models.h"

namespace sim {

namespace {

constexpr uint8_t kSearchRom = 0xF0;
constexpr uint8_t kGhostFamily = 0x28;
constexpr int kSerialFirstBit = 8;
constexpr int kCrcFirstBit = 56;

// splitmix64: small, and the same sequence on every machine.
uint64_t next_random(uint64_t& state) {
    uint64_t z = (state += 0x9E3779B97F4A7C15ULL);
    z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ULL;
    z = (z ^ (z >> 27)) * 0x94D049BB133111EBULL;
    return z ^ (z >> 31);
}

}  // namespace

void corrupt_answer(adapter_faults& faults, uint8_t& byte) {
    if (faults.corrupt_fraction <= 0) return;
    const uint64_t r = next_random(faults.corrupt_state);
    if (static_cast<double>(r >> 11) * 0x1.0p-53 >= faults.corrupt_fraction) return;
    uint8_t mask = static_cast<uint8_t>(next_random(faults.corrupt_state));
    if (mask == 0) mask = 0x01;
    byte ^= mask;
}

presence line_faults::reset() {
    state_ = faults_.endless_search ? ghost::command : ghost::idle;
    bits_ = 0;
    sub_ = 0;
    command_ = 0;
    id_ = {};
    id_[0] = kGhostFamily;
    return bus_.reset();
}

int line_faults::slot(int bit) {
    int level = bus_.slot(bit);
    switch (state_) {
        case ghost::idle: return level;
        case ghost::command:
            if (bit) command_ |= static_cast<uint8_t>(1u << bits_);
            if (++bits_ == 8) {
                state_ = command_ == kSearchRom ? ghost::search : ghost::idle;
                bits_ = 0;
            }
            return level;
        case ghost::search: break;
    }
    const int own = (id_[bits_ / 8] >> (bits_ % 8)) & 1;
    const bool conflict = bits_ >= kSerialFirstBit && bits_ < kCrcFirstBit;
    if (sub_ < 2) {
        // Pulls the line low for the bit it sends: for both at a conflict.
        const int sends = sub_ == 0 ? own : !own;
        ++sub_;
        return conflict || !sends ? 0 : level;
    }
    sub_ = 0;
    // It follows wherever the search goes: where another device made the
    // search take the other way, that bit becomes its own.
    if (bit != own) id_[bits_ / 8] ^= static_cast<uint8_t>(1u << (bits_ % 8));
    if (++bits_ == kCrcFirstBit) id_[7] = crc8(id_.data(), 7);
    if (bits_ == 64) state_ = ghost::idle;
    return level;
}

}  // namespace sim
