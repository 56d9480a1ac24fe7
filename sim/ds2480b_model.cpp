// The DS2480B serial 1-Wire line driver: command and data mode, configuration
// parameters, single bits, resets, strong pull-up pulses and the search
// accelerator, answered the way the chip answers.
#include <array>

#include "sim/models.h"

namespace sim {

namespace {

using namespace std::chrono_literals;

constexpr uint8_t kDataMode = 0xE1;     // command mode: following bytes are bus data
constexpr uint8_t kCommandMode = 0xE3;  // data mode: following bytes are commands; doubled: data 0xE3
constexpr uint8_t kTimingByte = 0xC1;   // first byte after a restart, not answered
constexpr unsigned kPowerOnBaud = 9600;

// Communication command fields (bit 7 set).
constexpr uint8_t kFunctionMask = 0x60;
constexpr uint8_t kSingleBit = 0x00;
constexpr uint8_t kSearchAccelerator = 0x20;
constexpr uint8_t kReset = 0x40;
constexpr uint8_t kPulse = 0x60;
constexpr uint8_t kBitValue = 0x10;      // single bit: value; accelerator: on; pulse: programming
constexpr uint8_t kPullupAfter = 0x02;   // single bit: strong pull-up after the bit
constexpr uint8_t kDetectBitCommand = 0x91;

// Configuration parameter codes (bits 6-4).
constexpr int kParamRead = 0;
constexpr int kParamPullupDuration = 3;
constexpr int kParamBaud = 7;
constexpr int kPullupUntilEnded = 7;

constexpr auto kResetTime = ds2480b_reset_time;  // reset low, presence wait and recovery
constexpr auto kSlotTime = ds2480b_slot_time;

// Strong pull-up durations by parameter value; 6 and 7 hold until ended.
constexpr std::array<std::chrono::microseconds, 6> kPullupDurations = {
    16400us, 65500us, 131000us, 262000us, 524000us, 1048000us};

constexpr unsigned baud_of(int value) {
    switch (value) {
        case 0: return 9600;
        case 1: return 19200;
        case 2: return 57600;
        case 3: return 115200;
        default: return 0;
    }
}

class ds2480b_model final : public adapter_model {
public:
    ds2480b_model(bus& b, const adapter_faults& faults) : bus_(b), faults_(faults), line_(b, faults) {
        params_[kParamPullupDuration] = 4;  // 524 ms at power-on
        params_[2] = 4;                     // programming pulse 512 us at power-on
    }

    void line_changed(unsigned) override {
        end_pullup_silently();
        data_mode_ = false;
        escape_pending_ = false;
        accelerator_ = false;
        timing_byte_possible_ = true;
    }

    model_step receive(uint8_t byte, unsigned baud) override {
        model_step step;
        bool timing_byte = timing_byte_possible_;
        timing_byte_possible_ = false;
        if (timing_byte && byte == kTimingByte && baud == kPowerOnBaud) {
            // The break a host sends before it is no byte on a pseudo-terminal:
            // the timing byte stands for it, and the chip starts at 9600 again.
            params_[kParamBaud] = 0;
            step.mode = 'T';
            return step;
        }
        if (baud != baud_of(params_[kParamBaud])) {
            // Framed at another speed than the chip's: nothing it understands.
            step.mode = '?';
            return step;
        }
        if (!data_mode_) {
            step.mode = 'C';
            if (end_pullup(byte, step)) return step;
            command(byte, step);
            return step;
        }
        if (end_pullup(byte, step)) return step;
        if (escape_pending_) {
            escape_pending_ = false;
            if (byte == kCommandMode) {
                step.mode = 'D';
                data(byte, step);
            } else {
                data_mode_ = false;
                step.mode = 'C';
                command(byte, step);
            }
            return step;
        }
        step.mode = 'D';
        if (byte == kCommandMode) {
            escape_pending_ = true;  // decided by the next byte
            return step;
        }
        data(byte, step);
        return step;
    }

    std::optional<sim_clock::time_point> deadline() const override {
        if (pullup_ != pullup::none && pullup_end_) return pullup_end_;
        return std::nullopt;
    }

    unsigned adapter_baud() const override { return baud_of(params_[kParamBaud]); }

    model_step tick(sim_clock::time_point now) override {
        model_step step;
        step.mode = 'C';
        if (pullup_ != pullup::none && pullup_end_ && now >= *pullup_end_) {
            bool answer = pullup_ == pullup::pulse;
            bus_.strong_pullup(false);
            pullup_ = pullup::none;
            pullup_end_.reset();
            if (answer) step.answer.push_back(pulse_answer_);
        }
        return step;
    }

private:
    enum class pullup { none, pulse, after_bit };

    void command(uint8_t cmd, model_step& step) {
        if (cmd == kDataMode) {
            data_mode_ = true;
            return;
        }
        if (cmd == kCommandMode) return;  // already in command mode
        if (!(cmd & 0x80)) {
            configuration(cmd, step);
            return;
        }
        if (!(cmd & 0x01)) return;  // not a command this chip knows
        switch (cmd & kFunctionMask) {
            case kSingleBit: single_bit(cmd, step); break;
            case kSearchAccelerator:
                accelerator_ = (cmd & kBitValue) != 0;
                break;
            case kReset: reset(step); break;
            case kPulse: pulse(cmd, step); break;
        }
    }

    void configuration(uint8_t cmd, model_step& step) {
        if (!(cmd & 0x01)) return;
        int code = (cmd >> 4) & 0x07;
        int value = (cmd >> 1) & 0x07;
        if (code == kParamRead) {
            if (value == kParamBaud && faults_.detect_baud_answer >= 0) {
                step.answer.push_back(static_cast<uint8_t>(faults_.detect_baud_answer));
                return;
            }
            step.answer.push_back(static_cast<uint8_t>(value == 0 ? 0 : params_[value] << 1));
            return;
        }
        step.answer.push_back(static_cast<uint8_t>(cmd & 0xFE));
        if (code == kParamBaud) {
            if (faults_.refuses_baud) return;
            // Answered at the new rate already.
            step.answer_baud = baud_of(value);
        }
        params_[code] = value;
    }

    void single_bit(uint8_t cmd, model_step& step) {
        int r = line_.slot((cmd & kBitValue) ? 1 : 0);
        step.bus_time += kSlotTime;
        uint8_t answer = static_cast<uint8_t>((cmd & 0xFC) | (r ? 0x03 : 0x00));
        if (cmd == kDetectBitCommand && faults_.detect_bit_answer >= 0) {
            answer = static_cast<uint8_t>(faults_.detect_bit_answer);
        }
        step.answer.push_back(answer);
        if (cmd & kPullupAfter) start_pullup(pullup::after_bit);
    }

    void reset(model_step& step) {
        step.reset = true;
        presence p = line_.reset();
        step.bus_time += kResetTime;
        uint8_t result = 0;
        switch (p) {
            case presence::shorted: result = 0; break;
            case presence::present: result = 1; break;
            case presence::alarming: result = 2; break;
            case presence::none: result = 3; break;
        }
        // Bits 4-2: chip revision 011.
        step.answer.push_back(static_cast<uint8_t>(0xCC | result));
    }

    void pulse(uint8_t cmd, model_step& step) {
        if (cmd & kBitValue) {
            // A programming pulse: this adapter has no 12 V supply to give.
            step.answer.push_back(static_cast<uint8_t>(cmd & 0xFC));
            return;
        }
        pulse_answer_ = static_cast<uint8_t>(cmd & 0xFC);
        start_pullup(pullup::pulse);
    }

    void start_pullup(pullup kind) {
        bus_.strong_pullup(true);
        pullup_ = kind;
        int d = params_[kParamPullupDuration];
        if (d < static_cast<int>(kPullupDurations.size()) && d != kPullupUntilEnded) {
            pullup_end_ = sim_clock::now() + kPullupDurations[static_cast<std::size_t>(d)];
        } else {
            pullup_end_.reset();
        }
    }

    // Any byte ends a running strong pull-up, and a pulse answers as it ends.
    // A pulse command sent for that is used up by it; true then.
    bool end_pullup(uint8_t byte, model_step& step) {
        if (pullup_ == pullup::none) return false;
        bool was_pulse = pullup_ == pullup::pulse;
        end_pullup_silently();
        if (was_pulse) step.answer.push_back(pulse_answer_);
        bool terminator = !data_mode_ && byte != kDataMode && byte != kCommandMode &&
                          (byte & 0x81) == 0x81 && (byte & kFunctionMask) == kPulse;
        if (!terminator) return false;
        if (!was_pulse) step.answer.push_back(static_cast<uint8_t>(byte & 0xFC));
        return true;
    }

    void end_pullup_silently() {
        if (pullup_ == pullup::none) return;
        bus_.strong_pullup(false);
        pullup_ = pullup::none;
        pullup_end_.reset();
    }

    void data(uint8_t byte, model_step& step) {
        if (accelerator_) {
            search_byte(byte, step);
            return;
        }
        uint8_t read = 0;
        for (int i = 0; i < 8; ++i) {
            if (line_.slot((byte >> i) & 1)) read |= static_cast<uint8_t>(1u << i);
        }
        step.bus_time += 8 * kSlotTime;
        step.answer.push_back(read);
    }

    // Four id bits per byte: the odd bits carry the direction to take at a
    // conflict; the answer's even bits flag conflicts and its odd bits give
    // the bit taken.
    void search_byte(uint8_t request, model_step& step) {
        uint8_t answer = 0;
        for (int k = 0; k < 4; ++k) {
            int direction = (request >> (2 * k + 1)) & 1;
            int first = line_.slot(1);
            int second = line_.slot(1);
            int taken;
            bool conflict;
            if (first != second) {
                taken = first;
                conflict = false;
            } else if (first == 0) {
                taken = direction;
                conflict = true;
            } else {
                // No device takes part: flagged, and the 1 the line reads.
                taken = 1;
                conflict = true;
            }
            line_.slot(taken);
            if (conflict) answer |= static_cast<uint8_t>(1u << (2 * k));
            if (taken) answer |= static_cast<uint8_t>(1u << (2 * k + 1));
        }
        step.bus_time += 12 * kSlotTime;
        step.answer.push_back(answer);
    }

    bus& bus_;
    const adapter_faults& faults_;
    line_faults line_;
    std::array<int, 8> params_{};
    bool data_mode_ = false;
    bool escape_pending_ = false;
    bool accelerator_ = false;
    bool timing_byte_possible_ = true;
    pullup pullup_ = pullup::none;
    std::optional<sim_clock::time_point> pullup_end_;
    uint8_t pulse_answer_ = 0xEC;
};

}  // namespace

std::unique_ptr<adapter_model> make_ds2480b_model(bus& b, const adapter_faults& faults) {
    return std::make_unique<ds2480b_model>(b, faults);
}

}  // namespace sim
