// DS2409 MicroLAN coupler: function commands, the branch switched on for
// reading, and searches of one branch.
#include <algorithm>

#include "onewire/wire.h"

active_coupler_state active_coupler{};

namespace {

constexpr uint8_t MATCH_ROM = 0x55;
constexpr uint8_t SKIP_ROM = 0xCC;

struct coupler_command_byte {
    int code;
    uint8_t byte;
};

// The DS2409's function commands by the codes callers choose them with.
constexpr coupler_command_byte coupler_commands[] = {
    {COUPLER_ALL_LINES_OFF, 0x66},
    {COUPLER_DIRECT_ON_MAIN, 0xA5},
    {COUPLER_SMART_ON_AUX, 0x33},
    {COUPLER_SMART_ON_MAIN, 0xCC},
};

constexpr int SMART_ON_EXTRA = 2;
// Reply byte read in the second slot after Smart-on: the branch's presence.
constexpr int BRANCH_PRESENCE_REPLY = 2;
constexpr uint8_t NO_PRESENCE = 0xFF;

// Match ROM, 8 id bytes, the command, at most 3 read slots.
constexpr int MAX_BLOCK = 1 + 8 + 1 + SMART_ON_EXTRA + 1;

int smart_on(int port, const rom_id& coupler, int branch, uint8_t* reply) {
    int command = branch == BRANCH_AUX ? COUPLER_SMART_ON_AUX : COUPLER_SMART_ON_MAIN;
    return coupler_command(port, coupler, command, SMART_ON_EXTRA, reply);
}

const coupler_command_byte* command_byte(int command) {
    const coupler_command_byte* found =
        std::find_if(std::begin(coupler_commands), std::end(coupler_commands),
                     [command](const coupler_command_byte& c) { return c.code == command; });
    return found == std::end(coupler_commands) ? nullptr : found;
}

}  // namespace

int coupler_command(int port, const rom_id& coupler, int command, int extra, uint8_t* reply) {
    const coupler_command_byte* found = command_byte(command);
    if (!found || extra < 0 || extra > SMART_ON_EXTRA) return 0;

    if (!wire_select(port)) return 0;

    uint8_t block[MAX_BLOCK];
    int length = 0;
    block[length++] = MATCH_ROM;
    for (uint8_t b : coupler) block[length++] = b;
    const int command_at = length;
    block[length++] = found->byte;
    for (int i = 0; i <= extra; ++i) block[length++] = 0xFF;

    if (!wire_block(port, 1, block, length)) return 0;
    std::copy(block + command_at, block + command_at + extra + 1, reply);
    return block[length - 1] == found->byte;
}

bool coupler_is_active(const rom_id& coupler, int branch) {
    return coupler == active_coupler.coupler && branch == active_coupler.branch;
}

bool coupler_switch_to(int port, const rom_id& coupler, int branch) {
    if (coupler_is_active(coupler, branch)) return true;
    uint8_t reply[SMART_ON_EXTRA + 1];
    const bool on_main = branch == BRANCH_MAIN;
    if (!coupler_command(port, coupler, on_main ? COUPLER_DIRECT_ON_MAIN : COUPLER_SMART_ON_AUX,
                         on_main ? 0 : SMART_ON_EXTRA, reply))
        return false;
    active_coupler.coupler = coupler;
    active_coupler.branch = static_cast<uint8_t>(branch);
    return true;
}

void coupler_forget_active() { active_coupler = {}; }

int couplers_all_off(int port) {
    uint8_t block[] = {SKIP_ROM, command_byte(COUPLER_ALL_LINES_OFF)->byte, 0xFF};
    return wire_block(port, 1, block, sizeof block);
}

// A coupler just found that does not take Smart-on, and a branch whose
// devices answered its reset but not the search, are a line that fails, not
// the end of the branch: say so on the error stack, which the searches read.
int branch_first(int port, const rom_id& coupler, int branch) {
    uint8_t reply[SMART_ON_EXTRA + 1];
    if (!smart_on(port, coupler, branch, reply)) {
        error_push(ERR_WRITE_VERIFY);
        return 0;
    }
    if (reply[BRANCH_PRESENCE_REPLY] == NO_PRESENCE) return 0;
    if (!wire_first(port, 0, 0)) {
        error_push(ERR_SEARCH);
        return 0;
    }
    return 1;
}

int branch_next(int port, const rom_id& coupler, int branch) {
    uint8_t reply[SMART_ON_EXTRA + 1];
    if (!smart_on(port, coupler, branch, reply)) {
        error_push(ERR_WRITE_VERIFY);
        return 0;
    }
    return wire_next(port, 0, 0);
}
