#include "sim/bus.h"

#include <algorithm>
#include <cmath>
#include <numbers>

namespace sim {

namespace {

using clock = std::chrono::steady_clock;

// ROM commands, answered by every device.
constexpr uint8_t SEARCH_ROM = 0xF0;
constexpr uint8_t CONDITIONAL_SEARCH = 0xEC;
constexpr uint8_t MATCH_ROM = 0x55;
constexpr uint8_t SKIP_ROM = 0xCC;
constexpr uint8_t READ_ROM = 0x33;

// Temperature sensor function commands.
constexpr uint8_t CONVERT_T = 0x44;
constexpr uint8_t READ_SCRATCHPAD = 0xBE;
constexpr uint8_t WRITE_SCRATCHPAD = 0x4E;
constexpr uint8_t READ_POWER_SUPPLY = 0xB4;
constexpr uint8_t COPY_SCRATCHPAD = 0x48;
constexpr uint8_t RECALL_E2 = 0xB8;

// DS2409 function commands.
constexpr uint8_t ALL_LINES_OFF = 0x66;
constexpr uint8_t DIRECT_ON_MAIN = 0xA5;
constexpr uint8_t SMART_ON_MAIN = 0xCC;
constexpr uint8_t SMART_ON_AUX = 0x33;

constexpr uint8_t FAMILY_DS1820 = 0x10;
constexpr uint8_t FAMILY_DS2409 = 0x1F;
constexpr uint8_t FAMILY_DS1825 = 0x3B;  // and the MAX31850

bool is_sensor(uint8_t family) {
    return family == FAMILY_DS1820 || family == 0x22 || family == 0x28 || family == FAMILY_DS1825 ||
           family == 0x42;
}

// A MAX31850's thermocouple register: 14 bits of quarter degrees.
constexpr double THERMOCOUPLE_LOWEST_C = -2048.0;
constexpr double THERMOCOUPLE_HIGHEST_C = 2047.75;
// Its conversion takes at most this long.
constexpr int THERMOCOUPLE_CONVERSION_MS = 100;

// The sensors' measuring range; the register cannot show more.
constexpr double LOWEST_C = -55.0;
constexpr double HIGHEST_C = 125.0;

// 85 degrees, the register's value at power-up.
constexpr int POWERUP_T16 = 85 * 16;

// Copy Scratchpad: the EEPROM write takes up to this long.
constexpr auto COPY_TIME = std::chrono::milliseconds(10);

int floor_div(int a, int b) {
    int q = a / b;
    if ((a % b != 0) && ((a < 0) != (b < 0))) --q;
    return q;
}

int sixteenths(double celsius) {
    return static_cast<int>(std::lround(std::clamp(celsius, LOWEST_C, HIGHEST_C) * 16.0));
}

// The register of a 0x28/0x22 sensor cut to the resolution: the undefined
// low bits of the lower resolutions read 0.
int mask_resolution(int t16, int resolution_bits) {
    const int drop = 12 - std::clamp(resolution_bits, 9, 12);
    return floor_div(t16, 1 << drop) * (1 << drop);
}

// A conversion at a lower resolution writes only the bits it defines: the
// undefined ones keep what the register held before, for example the fine
// bits of an earlier 12-bit conversion.
int convert_into(int old_t16, int t16, int resolution_bits) {
    const int low = (1 << (12 - std::clamp(resolution_bits, 9, 12))) - 1;
    return mask_resolution(t16, resolution_bits) | (old_t16 & low);
}

// Bits 6-5 the resolution; the DS1825 shows its address pins in bits 3-0
// (and a 1 in bit 4), the others read 1 there.
uint8_t config_register(int resolution_bits, uint8_t low_bits = 0x1F) {
    return static_cast<uint8_t>(((std::clamp(resolution_bits, 9, 12) - 9) << 5) | low_bits);
}

uint8_t low_config_bits(const device& d) {
    return d.id[0] == FAMILY_DS1825 ? static_cast<uint8_t>(0x10 | (d.address & 0x0F)) : 0x1F;
}

// A MAX31850: the thermocouple in bits 15-2 of bytes 0-1 with the fault
// flag in bit 0, the cold junction in bits 15-4 of bytes 2-3 with the three
// fault bits in 2-0, the address pins in byte 4, no TH, TL or EEPROM.
std::array<uint8_t, 9> encode_thermocouple(double celsius, double cold_c, thermocouple_fault fault, int address) {
    std::array<uint8_t, 9> s{};
    const long quarters = std::lround(std::clamp(celsius, THERMOCOUPLE_LOWEST_C, THERMOCOUPLE_HIGHEST_C) * 4.0);
    const long cold16 = std::lround(std::clamp(cold_c, LOWEST_C, HIGHEST_C) * 16.0);
    uint16_t hot = static_cast<uint16_t>(static_cast<uint16_t>(quarters) << 2);
    uint16_t cold = static_cast<uint16_t>(static_cast<uint16_t>(cold16) << 4);
    if (fault != thermocouple_fault::none) {
        hot |= 0x01;
        cold |= fault == thermocouple_fault::open_circuit ? 0x01 : fault == thermocouple_fault::short_to_gnd ? 0x02 : 0x04;
    }
    s[0] = static_cast<uint8_t>(hot & 0xFF);
    s[1] = static_cast<uint8_t>(hot >> 8);
    s[2] = static_cast<uint8_t>(cold & 0xFF);
    s[3] = static_cast<uint8_t>(cold >> 8);
    s[4] = static_cast<uint8_t>(0xF0 | (address & 0x0F));
    s[5] = s[6] = s[7] = 0xFF;
    s[8] = crc8(s.data(), 8);
    return s;
}

// t16: the converted value in 1/16 degree (already cut to the resolution for
// 0x28/0x22). powerup: the value the sensor holds before its first conversion.
std::array<uint8_t, 9> encode(uint8_t family, int t16, bool powerup, int resolution_bits,
                              uint8_t th, uint8_t tl, uint8_t low_bits = 0x1F) {
    std::array<uint8_t, 9> s{};
    s[2] = th;
    s[3] = tl;
    if (family == FAMILY_DS1820) {
        // A 9-bit register rounded to the nearest half degree; COUNT_REMAIN
        // carries the rest so that whole - 0.25 + (16 - remain) / 16 is t16 / 16.
        const int half_degrees = floor_div(t16 + 4, 8);
        const int whole = floor_div(half_degrees, 2);
        s[0] = static_cast<uint8_t>(half_degrees & 0xFF);
        s[1] = half_degrees < 0 ? 0xFF : 0x00;
        s[4] = 0xFF;
        s[5] = 0xFF;
        s[6] = static_cast<uint8_t>(16 - (t16 - 16 * whole + 4));
        s[7] = 0x10;
    } else {
        s[0] = static_cast<uint8_t>(t16 & 0xFF);
        s[1] = static_cast<uint8_t>((t16 >> 8) & 0xFF);
        s[4] = config_register(resolution_bits, low_bits);
        s[5] = 0xFF;
        s[6] = powerup ? 0x0C : static_cast<uint8_t>(0x10 - (t16 & 0x0F));
        s[7] = 0x10;
    }
    s[8] = crc8(s.data(), 8);
    return s;
}

enum class phase {
    idle,              // waits for a reset
    rom_command,       // receives the ROM command byte
    search,            // Search ROM or the conditional search
    match,             // receives the 64 id bits of Match ROM
    read_rom,          // sends its id
    function,          // receives a function command byte
    sending,           // sends `out`, then releases the line
    write_scratchpad,  // receives TH, TL (and the configuration)
    converting,        // read slots tell whether the conversion is done
    copying,           // read slots tell whether Copy Scratchpad is done
    power_supply,      // read slots tell how the sensor is powered
    smart_stimulus,    // DS2409: the byte after which it resets the branch
    smart_presence,    // DS2409: sends the branch's presence
    smart_confirm,     // DS2409: sends the command byte, then joins the branch
};

enum class corruption { none, once, always };

struct node {
    device cfg;  // branches moved into main_branch/aux_branch below
    bool sensor = false;
    bool coupler = false;

    // The slot state machine.
    phase ph = phase::idle;
    int bits = 0;
    uint8_t acc = 0;
    int search_sub = 0;  // 0: sends the bit, 1: its complement, 2: reads the direction
    int search_leave = 0;
    std::vector<uint8_t> out;
    int write_count = 0;

    // Sensor.
    uint8_t th = 0, tl = 0;
    int resolution_bits = 12;
    bool converted = false;
    int register_t16 = POWERUP_T16;
    bool temperature_fixed = false;
    double fixed_c = 0.0;
    bool conv_active = false;
    clock::time_point conv_end{};
    double conv_c = 0.0;
    double thermocouple_c = 0.0;  // a MAX31850's last conversion (0 until one)
    thermocouple_fault fault_now = thermocouple_fault::none;  // what that conversion found
    bool awaiting_pullup = false;
    bool pullup_ok = false;
    // The EEPROM copy of TH, TL and the configuration, loaded at power-up.
    uint8_t eeprom_th = 0, eeprom_tl = 0;
    int eeprom_resolution_bits = 12;
    bool copy_active = false;
    clock::time_point copy_end{};
    bool copy_awaiting_pullup = false;
    bool copy_pullup_ok = false;
    sensor_state st;

    // Faults.
    int leave_bit = 0;
    corruption corrupt = corruption::none;
    corruption line_low = corruption::none;  // holds the line low from Read Scratchpad on
    bool holding_low = false;
    bool stuck = false;
    int held_conversions = 0;  // conversions still to leave the scratchpad as it is
    bool lose_readback = false;
    thermocouple_fault fault_next = thermocouple_fault::none;
    bool confirms = true;

    // DS2409.
    bool main_on = false;
    bool aux_on = false;
    uint8_t command = 0;
    std::vector<node> main_branch;
    std::vector<node> aux_branch;

    int id_bit(int i) const { return (cfg.id[i / 8] >> (i % 8)) & 1; }
};

node make_node(device d) {
    node n;
    n.sensor = is_sensor(d.id[0]);
    n.coupler = d.id[0] == FAMILY_DS2409;
    if (n.coupler) {
        for (auto& child : d.main_branch) n.main_branch.push_back(make_node(std::move(child)));
        for (auto& child : d.aux_branch) n.aux_branch.push_back(make_node(std::move(child)));
    }
    d.main_branch.clear();
    d.aux_branch.clear();
    n.th = d.th;
    n.tl = d.tl;
    n.resolution_bits = d.id[0] == FAMILY_DS1820 || d.thermocouple ? 9 : std::clamp(d.resolution_bits, 9, 12);
    n.eeprom_th = n.th;
    n.eeprom_tl = n.tl;
    n.eeprom_resolution_bits = n.resolution_bits;
    n.fault_next = d.fault;
    n.cfg = std::move(d);
    return n;
}

template <typename F>
void for_subtree(std::vector<node>& nodes, F&& f) {
    for (auto& n : nodes) {
        f(n);
        for_subtree(n.main_branch, f);
        for_subtree(n.aux_branch, f);
    }
}

// The devices that see the line: a branch's devices only while their
// coupler, itself seen, has that branch on.
void collect_connected(std::vector<node>& nodes, std::vector<node*>& out) {
    for (auto& n : nodes) {
        out.push_back(&n);
        if (n.main_on) collect_connected(n.main_branch, out);
        if (n.aux_on) collect_connected(n.aux_branch, out);
    }
}

node* find_in(std::vector<node>& nodes, const rom& id) {
    for (auto& n : nodes) {
        if (n.cfg.id == id) return &n;
        if (node* found = find_in(n.main_branch, id)) return found;
        if (node* found = find_in(n.aux_branch, id)) return found;
    }
    return nullptr;
}

}  // namespace

struct bus::impl {
    std::vector<node> main_lan;
    int conversion_ms = -1;
    clock::time_point created = clock::now();
    bool pullup = false;
    bool shorted = false;
    bool no_presence = false;
    bool alarming = false;

    std::vector<node*> connected() {
        std::vector<node*> list;
        collect_connected(main_lan, list);
        return list;
    }

    double temperature_at(const node& n, clock::time_point now) const {
        if (n.temperature_fixed) return n.fixed_c;
        const temperature_curve& c = n.cfg.temperature;
        if (c.period_s <= 0.0 || c.amplitude_c == 0.0) return c.base_c;
        const double t = std::chrono::duration<double>(now - created).count();
        return c.base_c + c.amplitude_c * std::sin(2.0 * std::numbers::pi * t / c.period_s);
    }

    clock::duration conversion_time(const node& n) const {
        int ms = conversion_ms >= 0 ? conversion_ms : n.cfg.conversion_ms;
        if (ms >= 0) return std::chrono::milliseconds(ms);
        if (n.cfg.thermocouple) return std::chrono::milliseconds(THERMOCOUPLE_CONVERSION_MS);
        // 750 ms at 12 bits, halved for each bit less; the DS1820 always takes 750 ms.
        const int drop = n.cfg.id[0] == FAMILY_DS1820 ? 0 : 12 - n.resolution_bits;
        return std::chrono::microseconds(750000 >> drop);
    }

    // Completes a conversion or an EEPROM copy whose time is up.
    void settle(node& n, clock::time_point now) {
        if (n.copy_active && now >= n.copy_end) {
            n.copy_active = false;
            if (!n.cfg.parasite || n.copy_pullup_ok) {
                n.eeprom_th = n.th;
                n.eeprom_tl = n.tl;
                n.eeprom_resolution_bits = n.resolution_bits;
                n.st.eeprom_writes++;
            }
        }
        if (!n.conv_active || now < n.conv_end) return;
        n.conv_active = false;
        if (n.cfg.parasite && !n.pullup_ok) {
            n.st.last_pullup_held = false;
            return;
        }
        if (n.cfg.thermocouple) {
            n.thermocouple_c = n.conv_c;
            n.fault_now = n.fault_next;
        }
        const int t16 = sixteenths(n.conv_c);
        n.register_t16 = n.cfg.id[0] == FAMILY_DS1820 ? t16 : convert_into(n.register_t16, t16, n.resolution_bits);
        n.converted = true;
        n.st.conversions++;
        n.st.last_pullup_held = n.pullup_ok;
    }

    // The strong pull-up ended, never came, or the line was pulled low: a
    // parasite-powered sensor loses its supply, and the conversion or EEPROM
    // copy in progress with it.
    void power_interrupted(node& n, clock::time_point now) {
        settle(n, now);
        if (n.copy_active) {
            n.copy_pullup_ok = false;
            n.copy_awaiting_pullup = false;
            if (n.cfg.parasite) n.copy_active = false;
        }
        if (!n.conv_active) return;
        n.pullup_ok = false;
        n.awaiting_pullup = false;
        if (n.cfg.parasite) {
            n.conv_active = false;
            n.st.last_pullup_held = false;
        }
    }

    void start_copy(node& n, clock::time_point now) {
        settle(n, now);
        n.ph = phase::copying;
        n.copy_active = true;
        n.copy_end = now + COPY_TIME;
        n.copy_pullup_ok = pullup;
        n.copy_awaiting_pullup = !pullup;
    }

    void recall_eeprom(node& n) {
        n.th = n.eeprom_th;
        n.tl = n.eeprom_tl;
        n.resolution_bits = n.eeprom_resolution_bits;
        n.ph = phase::idle;
    }

    void start_conversion(node& n, clock::time_point now) {
        settle(n, now);
        n.st.conversions_started++;
        n.ph = phase::converting;
        if (n.stuck) return;
        if (n.held_conversions > 0) {
            --n.held_conversions;
            return;
        }
        n.conv_active = true;
        n.conv_end = now + conversion_time(n);
        n.conv_c = temperature_at(n, now);
        // The pull-up must follow the command byte before any other bus activity.
        n.pullup_ok = pullup;
        n.awaiting_pullup = !pullup;
    }

    std::array<uint8_t, 9> scratchpad(node& n, clock::time_point now) {
        settle(n, now);
        const bool powerup = !n.converted;
        const int t16 = powerup ? POWERUP_T16 : n.register_t16;
        // Until its first conversion a MAX31850 reads 0 degrees at both junctions.
        auto s = n.cfg.thermocouple
                     ? encode_thermocouple(n.thermocouple_c, powerup ? 0.0 : n.cfg.cold_junction_c, n.fault_now, n.cfg.address)
                     : encode(n.cfg.id[0], t16, powerup, n.resolution_bits, n.th, n.tl, low_config_bits(n.cfg));
        if (n.corrupt != corruption::none) {
            s[0] ^= 0xFF;  // the CRC byte stays that of the true bytes
            if (n.corrupt == corruption::once) n.corrupt = corruption::none;
        }
        return s;
    }

    bool alarmed(const node& n) const {
        if (!n.sensor || !n.converted || n.cfg.thermocouple) return false;
        const double c = n.register_t16 / 16.0;
        return c > static_cast<int8_t>(n.th) || c < static_cast<int8_t>(n.tl);
    }

    void go_idle(std::vector<node>& branch) {
        const auto now = clock::now();
        for_subtree(branch, [&](node& n) {
            n.ph = phase::idle;
            power_interrupted(n, now);
        });
    }

    void switch_branches(node& c, bool main_on, bool aux_on) {
        if (c.main_on && !main_on) go_idle(c.main_branch);
        if (c.aux_on && !aux_on) go_idle(c.aux_branch);
        c.main_on = main_on;
        c.aux_on = aux_on;
    }

    static void reset_node(node& n) {
        n.ph = phase::rom_command;
        n.bits = 0;
        n.acc = 0;
    }

    // A reset of one branch alone, kept apart from the main LAN; true when a
    // device answered it.
    bool reset_branch(std::vector<node>& branch) {
        const auto now = clock::now();
        std::vector<node*> list;
        collect_connected(branch, list);
        for (node* n : list) {
            power_interrupted(*n, now);
            if (no_presence)
                n->ph = phase::idle;
            else
                reset_node(*n);
        }
        return !list.empty() && !no_presence;
    }

    int drive(node& n, clock::time_point now) {
        switch (n.ph) {
            case phase::search:
                if (n.search_sub == 0) return n.id_bit(n.bits);
                if (n.search_sub == 1) return !n.id_bit(n.bits);
                return 1;
            case phase::read_rom:
                return n.id_bit(n.bits);
            case phase::sending:
                if (n.holding_low) return 0;
                [[fallthrough]];
            case phase::smart_presence:
            case phase::smart_confirm: {
                const std::size_t i = static_cast<std::size_t>(n.bits);
                if (i >= n.out.size() * 8) return 1;
                return (n.out[i / 8] >> (i % 8)) & 1;
            }
            case phase::converting:
                // An externally powered sensor holds its read slots low
                // while it converts.
                settle(n, now);
                return n.conv_active && !n.cfg.parasite ? 0 : 1;
            case phase::copying:
                settle(n, now);
                return n.copy_active && !n.cfg.parasite ? 0 : 1;
            case phase::power_supply:
                return n.cfg.parasite ? 0 : 1;
            default:
                return 1;
        }
    }

    // Gathers a byte, least significant bit first; true when it is complete.
    static bool receive_bit(node& n, int level) {
        n.acc = static_cast<uint8_t>(n.acc | (level << n.bits));
        if (++n.bits < 8) return false;
        n.bits = 0;
        return true;
    }

    void start_sending(node& n, phase p, std::vector<uint8_t> bytes) {
        n.ph = p;
        n.holding_low = false;
        n.bits = 0;
        n.out = std::move(bytes);
    }

    void rom_command(node& n, uint8_t command) {
        n.bits = 0;
        switch (command) {
            case SEARCH_ROM:
            case CONDITIONAL_SEARCH:
                n.search_leave = n.leave_bit;
                n.leave_bit = 0;
                if (command == CONDITIONAL_SEARCH && !alarmed(n)) {
                    n.ph = phase::idle;
                    return;
                }
                n.ph = n.search_leave == 1 ? phase::idle : phase::search;
                n.search_sub = 0;
                return;
            case MATCH_ROM:
                n.ph = phase::match;
                return;
            case SKIP_ROM:
                n.ph = phase::function;
                n.acc = 0;
                return;
            case READ_ROM:
                n.ph = phase::read_rom;
                return;
            default:
                n.ph = phase::idle;
        }
    }

    void sensor_function(node& n, uint8_t command, clock::time_point now) {
        // A MAX31850 has no TH, TL or EEPROM, so none of their commands.
        const bool settings = command == WRITE_SCRATCHPAD || command == COPY_SCRATCHPAD || command == RECALL_E2;
        if (n.cfg.thermocouple && settings) {
            n.ph = phase::idle;
            return;
        }
        switch (command) {
            case CONVERT_T:
                start_conversion(n, now);
                return;
            case READ_SCRATCHPAD: {
                n.st.scratchpad_reads++;
                const auto s = scratchpad(n, now);
                start_sending(n, phase::sending, {s.begin(), s.end()});
                if (n.line_low != corruption::none) {
                    n.holding_low = true;
                    if (n.line_low == corruption::once) n.line_low = corruption::none;
                }
                return;
            }
            case WRITE_SCRATCHPAD:
                n.ph = phase::write_scratchpad;
                n.write_count = 0;
                n.acc = 0;
                return;
            case READ_POWER_SUPPLY:
                n.ph = phase::power_supply;
                return;
            case COPY_SCRATCHPAD:
                start_copy(n, now);
                return;
            case RECALL_E2:
                n.st.recalls++;
                recall_eeprom(n);
                return;
            default:
                n.ph = phase::idle;
        }
    }

    void coupler_function(node& c, uint8_t command) {
        const bool known = command == ALL_LINES_OFF || command == DIRECT_ON_MAIN ||
                           command == SMART_ON_MAIN || command == SMART_ON_AUX;
        // A coupler that does not confirm ignores the command altogether: it
        // switches nothing and leaves the line released.
        if (!known || !c.confirms) {
            c.ph = phase::idle;
            return;
        }
        c.command = command;
        switch (command) {
            case ALL_LINES_OFF:
                switch_branches(c, false, false);
                start_sending(c, phase::sending, {command});
                return;
            case DIRECT_ON_MAIN:
                // Joined at once and not reset: its devices wait for the next reset.
                switch_branches(c, true, false);
                start_sending(c, phase::sending, {command});
                return;
            default:
                // Both branches apart until the branch reset and the confirmation.
                switch_branches(c, false, false);
                c.ph = phase::smart_stimulus;
                c.acc = 0;
                return;
        }
    }

    void write_scratchpad_byte(node& n, uint8_t value) {
        const bool ds1820 = n.cfg.id[0] == FAMILY_DS1820;
        if (n.write_count == 0) n.th = value;
        if (n.write_count == 1) n.tl = value;
        if (n.write_count == 2 && !ds1820) n.resolution_bits = ((value >> 5) & 3) + 9;
        n.write_count++;
        if (n.write_count == (ds1820 ? 2 : 3)) {
            n.ph = phase::idle;
            n.st.scratchpad_writes++;
            if (n.lose_readback) {
                n.lose_readback = false;
                n.corrupt = corruption::once;
            }
        }
        n.acc = 0;
    }

    void clock_in(node& n, int level, clock::time_point now) {
        switch (n.ph) {
            case phase::idle:
            case phase::converting:
            case phase::copying:
            case phase::power_supply:
                return;
            case phase::rom_command:
                if (receive_bit(n, level)) rom_command(n, n.acc);
                return;
            case phase::search:
                if (n.search_sub < 2) {
                    n.search_sub++;
                    return;
                }
                n.search_sub = 0;
                if (level != n.id_bit(n.bits) || ++n.bits == 64 || n.bits + 1 == n.search_leave)
                    n.ph = phase::idle;
                return;
            case phase::match:
                if (level != n.id_bit(n.bits)) {
                    n.ph = phase::idle;
                } else if (++n.bits == 64) {
                    n.ph = phase::function;
                    n.bits = 0;
                    n.acc = 0;
                }
                return;
            case phase::read_rom:
                if (++n.bits == 64) {
                    n.ph = phase::function;
                    n.bits = 0;
                    n.acc = 0;
                }
                return;
            case phase::function:
                if (!receive_bit(n, level)) return;
                if (n.sensor)
                    sensor_function(n, n.acc, now);
                else if (n.coupler)
                    coupler_function(n, n.acc);
                else
                    n.ph = phase::idle;
                return;
            case phase::write_scratchpad:
                if (receive_bit(n, level)) write_scratchpad_byte(n, n.acc);
                return;
            case phase::sending:
                n.bits++;
                return;
            case phase::smart_stimulus:
                if (++n.bits < 8) return;
                {
                    auto& branch = n.command == SMART_ON_MAIN ? n.main_branch : n.aux_branch;
                    const bool present = reset_branch(branch);
                    start_sending(n, phase::smart_presence,
                                  {static_cast<uint8_t>(present ? 0x00 : 0xFF)});
                }
                return;
            case phase::smart_presence:
                if (++n.bits == 8) start_sending(n, phase::smart_confirm, {n.command});
                return;
            case phase::smart_confirm:
                if (++n.bits < 8) return;
                // The branch's devices were reset apart and now wait for a
                // ROM command; the main LAN's devices do not.
                n.main_on = n.command == SMART_ON_MAIN;
                n.aux_on = n.command == SMART_ON_AUX;
                n.ph = phase::idle;
                return;
        }
    }
};

bus::bus(network net, int conversion_ms) : impl_(std::make_unique<impl>()) {
    impl_->conversion_ms = conversion_ms;
    for (auto& d : net.main_lan) impl_->main_lan.push_back(make_node(std::move(d)));
}

bus::~bus() = default;

presence bus::reset() {
    const auto now = clock::now();
    impl_->pullup = false;
    const auto list = impl_->connected();
    for (node* n : list) impl_->power_interrupted(*n, now);
    if (impl_->shorted || impl_->no_presence) {
        for (node* n : list) n->ph = phase::idle;
        return impl_->shorted ? presence::shorted : presence::none;
    }
    for (node* n : list) impl::reset_node(*n);
    if (list.empty()) return presence::none;
    return impl_->alarming ? presence::alarming : presence::present;
}

int bus::slot(int bit) {
    const auto now = clock::now();
    const auto list = impl_->connected();
    for (node* n : list) impl_->power_interrupted(*n, now);
    if (impl_->shorted) return 0;
    int level = bit ? 1 : 0;
    if (level)
        for (node* n : list) level &= impl_->drive(*n, now);
    // Every connected device saw this slot. A coupler's switching touches only
    // the devices below it, so those take the slot first.
    for (auto it = list.rbegin(); it != list.rend(); ++it) impl_->clock_in(**it, level, now);
    return level;
}

void bus::strong_pullup(bool on) {
    if (on == impl_->pullup) return;
    const auto now = clock::now();
    impl_->pullup = on;
    for (node* n : impl_->connected()) {
        if (!on) {
            impl_->power_interrupted(*n, now);
        } else {
            if (n->conv_active && n->awaiting_pullup) {
                n->awaiting_pullup = false;
                n->pullup_ok = true;
            }
            if (n->copy_active && n->copy_awaiting_pullup) {
                n->copy_awaiting_pullup = false;
                n->copy_pullup_ok = true;
            }
        }
    }
}

bool bus::strong_pullup() const { return impl_->pullup; }

coupler_state bus::coupler(const rom& id) const {
    const node* n = find_in(impl_->main_lan, id);
    if (!n) return {};
    return {n->main_on, n->aux_on};
}

sensor_state bus::sensor(const rom& id) const {
    node* n = find_in(impl_->main_lan, id);
    if (!n) return {};
    impl_->settle(*n, clock::now());
    sensor_state st = n->st;
    st.resolution_bits = n->resolution_bits;
    st.eeprom_resolution_bits = n->eeprom_resolution_bits;
    return st;
}

void bus::set_temperature(const rom& id, double celsius) {
    if (node* n = find_in(impl_->main_lan, id)) {
        n->temperature_fixed = true;
        n->fixed_c = celsius;
    }
}

void bus::set_shorted(bool on) { impl_->shorted = on; }
void bus::set_no_presence(bool on) { impl_->no_presence = on; }
void bus::set_alarming_presence(bool on) { impl_->alarming = on; }

void bus::leave_in_search(const rom& id, int bit) {
    if (node* n = find_in(impl_->main_lan, id)) n->leave_bit = bit >= 1 && bit <= 64 ? bit : 0;
}

void bus::corrupt_scratchpad(const rom& id, bool always) {
    if (node* n = find_in(impl_->main_lan, id)) n->corrupt = always ? corruption::always : corruption::once;
}

void bus::clear_corruption(const rom& id) {
    if (node* n = find_in(impl_->main_lan, id)) n->corrupt = n->line_low = corruption::none;
}

void bus::hold_line_low(const rom& id, bool always) {
    if (node* n = find_in(impl_->main_lan, id)) n->line_low = always ? corruption::always : corruption::once;
}

void bus::set_coupler_confirms(const rom& id, bool confirms) {
    if (node* n = find_in(impl_->main_lan, id)) n->confirms = confirms;
}

void bus::set_stuck_at_powerup(const rom& id, bool on) {
    node* n = find_in(impl_->main_lan, id);
    if (!n) return;
    n->stuck = on;
    if (on) {
        n->conv_active = false;
        n->converted = false;
    }
}

void bus::hold_at_powerup(const rom& id, int conversions) {
    node* n = find_in(impl_->main_lan, id);
    if (!n) return;
    n->held_conversions = conversions;
    n->conv_active = false;
    n->converted = false;
}

void bus::set_thermocouple_fault(const rom& id, thermocouple_fault fault) {
    if (node* n = find_in(impl_->main_lan, id)) n->fault_next = fault;
}

void bus::lose_readback(const rom& id) {
    if (node* n = find_in(impl_->main_lan, id)) n->lose_readback = true;
}

std::array<uint8_t, 9> scratchpad_for(uint8_t family, double celsius, int resolution_bits,
                                      uint8_t th, uint8_t tl) {
    int t16 = sixteenths(celsius);
    if (family != FAMILY_DS1820) t16 = mask_resolution(t16, resolution_bits);
    return encode(family, t16, false, resolution_bits, th, tl);
}

}  // namespace sim
