// The passive serial adapter: transmit and receive joined to the bus, so each
// character the host sends is one 1-Wire time slot and comes back as the bus
// level seen during each bit of its frame.
//
// Line 8N1, least significant bit first after a low start bit.
//  - 9600 baud (104 us a bit): a character whose low part from the start bit
//    lasts at least 480 us (bits 0-3 all 0, as in 0xF0) is a reset pulse.
//    The presence pulse pulls bits 4 and 5 low (0xF0 echoes 0xC0); an
//    alarming presence comes earlier and shorter, bit 5 only (0xE0).
//    Other characters at 9600 are no 1-Wire timing: echoed as sent.
//  - 115200 baud (8.7 us a bit): bit 0 set releases the line within 15 us:
//    a write-1 slot, which is the read slot; a device sending 0 holds the
//    line low past the sampling of bit 0 (0xFF echoes 0xFE). Bit 0 clear
//    holds it low past 15 us: a write-0 slot, echoed as sent.
//  - Any other speed: echoed as sent, nothing on the bus.
// A shorted bus echoes 0x00 for everything.
#include "sim/models.h"

namespace sim {

namespace {

constexpr unsigned kResetBaud = 9600;
constexpr unsigned kSlotBaud = 115200;

class passive_model final : public adapter_model {
public:
    passive_model(bus& b, const adapter_faults& faults) : bus_(b), faults_(faults), line_(b, faults) {}

    void line_changed(unsigned) override {}

    model_step receive(uint8_t byte, unsigned baud) override {
        model_step step;
        step.echo = true;
        if (baud == kResetBaud) {
            step.mode = 'R';
            if ((byte & 0x0F) != 0) {
                step.answer.push_back(faults_.shorted ? 0x00 : byte);
                return step;
            }
            step.reset = true;
            presence p = line_.reset();
            uint8_t echo = byte;
            switch (p) {
                case presence::none: break;
                case presence::present: echo &= 0xCF; break;
                case presence::alarming: echo &= 0xDF; break;
                case presence::shorted: echo = 0x00; break;
            }
            if (faults_.shorted) echo = 0x00;
            step.answer.push_back(echo);
            return step;
        }
        if (baud == kSlotBaud) {
            step.mode = 'S';
            int bit = byte & 1;
            int r = line_.slot(bit);
            uint8_t echo = byte;
            if (bit && !r) echo &= 0xFE;
            if (faults_.shorted) echo = 0x00;
            step.answer.push_back(echo);
            return step;
        }
        step.mode = '?';
        step.answer.push_back(faults_.shorted ? 0x00 : byte);
        return step;
    }

    std::optional<sim_clock::time_point> deadline() const override { return std::nullopt; }
    model_step tick(sim_clock::time_point) override { return {}; }

private:
    bus& bus_;
    const adapter_faults& faults_;
    line_faults line_;
};

}  // namespace

std::unique_ptr<adapter_model> make_passive_model(bus& b, const adapter_faults& faults) {
    return std::make_unique<passive_model>(b, faults);
}

}  // namespace sim
