// A conversion that ran without the strong pull-up: a parasite-powered
// sensor draws its supply from the bus and cannot have converted, so its
// scratchpad holds its power-up value (85 degrees), a believable number.
#include <cstdio>
#include <map>
#include <set>

#include "measure/measure.h"

namespace {

constexpr uint8_t READ_POWER_SUPPLY = 0xB4;

// What Read Power Supply told of each sensor asked; one that did not answer
// is asked again next time.
std::map<rom_id, bool> parasite_powered;
// Said once per sensor and run.
std::set<rom_id> reported;

}  // namespace

bool conversion_unpowered(int number, const rom_id& rom) {
    auto known = parasite_powered.find(rom);
    if (known == parasite_powered.end()) {
        // In the read slot after the command a parasite-powered sensor pulls
        // the bus low.
        uint8_t power[] = {READ_POWER_SUPPLY, 0xFF};
        if (!wire_select(0) || !wire_block(0, 0, power, sizeof power)) return false;
        known = parasite_powered.emplace(rom, (power[1] & 0x01) == 0).first;
    }
    if (!known->second) return false;
    if (reported.insert(rom).second) {
        std::fprintf(stderr, "Sensor %d is parasite-powered: this adapter cannot feed its conversion, no reading\n",
                     number);
    }
    return true;
}

void power_supply_reset_state() {
    parasite_powered.clear();
    reported.clear();
}
