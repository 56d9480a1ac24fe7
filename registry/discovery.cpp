// Discovery of the sensors on the main LAN and behind couplers, and the walk
// of the whole device tree.
#include <cstdio>
#include <new>

#include "registry/config.h"
#include "registry/names.h"

namespace {

bool quiet() { return (run_flags & run_quiet) != 0; }

bool is_sensor(const rom_id& rom) {
    return rom[0] == FAMILY_DS1820 || rom[0] == FAMILY_DS1822 || rom[0] == FAMILY_DS18B20;
}

void print_device(const rom_id& rom) {
    rom_print_named(rom, 0);
    std::printf(" : %s\n", family_name(rom[0]));
}

// A coupler left on would join its branch to the main LAN and mix its devices
// into the search, so every coupler goes off before anything is listed.
bool switch_off_pass() {
    if (!quiet()) std::printf("Turning off all DS2409 Couplers\n");
    for (int found = wire_first(0, 1, 0); found; found = wire_next(0, 1, 0)) {
        rom_id rom;
        wire_rom(0, rom, 1);
        if (!quiet()) std::printf(".");
        std::fflush(stdout);
        if (rom[0] == FAMILY_DS2409) {
            uint8_t reply[1];
            if (!coupler_command(0, rom, COUPLER_ALL_LINES_OFF, 0, reply)) {
                std::fputs("Setting Coupler to OFF state failed\n", stderr);
                return false;
            }
        }
    }
    if (!quiet()) std::printf("\n");
    return true;
}

int discovery_failed(sensor_list& sensors, const char* list, std::size_t bytes) {
    std::fprintf(stderr, "Failed to allocate %d bytes for %s\n", static_cast<int>(bytes), list);
    coupler_list_free();
    sensors.ids.clear();
    sensors.ids.shrink_to_fit();
    return -1;
}

// Keeps the sensors of one branch; -1 after an allocation failure.
int search_branch(sensor_list& sensors, std::size_t index, int branch, bool& sensor_found) {
    const rom_id coupler_rom = coupler_list[index].rom;
    for (int found = branch_first(0, coupler_rom, branch); found;
         found = branch_next(0, coupler_rom, branch)) {
        rom_id rom;
        wire_rom(0, rom, 1);
        if (!is_sensor(rom)) continue;
        print_device(rom);
        std::vector<rom_id>& ids =
            branch == BRANCH_MAIN ? coupler_list[index].main_branch : coupler_list[index].aux_branch;
        try {
            ids.push_back(rom);
        } catch (const std::bad_alloc&) {
            return discovery_failed(sensors, branch == BRANCH_MAIN ? "main branch" : "aux branch",
                                    (ids.size() + 1) * sizeof(rom_id));
        }
        sensor_found = true;
    }
    return 0;
}

void print_summary(const sensor_list& sensors) {
    for (int i = 0; i < sensors.count(); ++i) {
        std::printf("ROM #%d : ", i);
        rom_print_named(sensors.ids[static_cast<std::size_t>(i)], 1);
    }
    branch_sensor_count = 0;
    for (const coupler& c : coupler_list) {
        for (const std::vector<rom_id>* branch : {&c.main_branch, &c.aux_branch}) {
            for (const rom_id& rom : *branch) {
                std::printf("ROM #%d : ", sensors.count() + branch_sensor_count);
                ++branch_sensor_count;
                rom_print_named(rom, 1);
            }
        }
    }
}

void list_branch(const rom_id& coupler_rom, int branch) {
    if (!quiet()) {
        std::fputs(branch == BRANCH_MAIN ? "\nDevices on Main Branch of Coupler : "
                                         : "\nDevices on Aux Branch of Coupler : ",
                   stdout);
        rom_print_named(coupler_rom, 1);
    }
    for (int found = branch_first(0, coupler_rom, branch); found;
         found = branch_next(0, coupler_rom, branch)) {
        rom_id rom;
        wire_rom(0, rom, 1);
        print_device(rom);
    }
}

}  // namespace

int discover_network(sensor_list& sensors) {
    sensors.ids.clear();
    sensors.ids.shrink_to_fit();
    branch_sensor_count = 0;
    coupler_list_free();

    if (!switch_off_pass()) return -1;

    if (!quiet()) std::printf("Searching the 1-Wire LAN\n");
    bool sensor_found = false;
    for (int found = wire_first(0, 1, 0); found; found = wire_next(0, 1, 0)) {
        rom_id rom;
        wire_rom(0, rom, 1);
        if (rom[0] == FAMILY_DS2409) {
            print_device(rom);
            try {
                coupler_list.push_back(coupler{rom, {}, {}});
            } catch (const std::bad_alloc&) {
                return discovery_failed(sensors, "coupler linked list", sizeof(coupler));
            }
        } else if (is_sensor(rom)) {
            print_device(rom);
            try {
                sensors.ids.push_back(rom);
            } catch (const std::bad_alloc&) {
                return discovery_failed(sensors, "sensor_list", (sensors.ids.size() + 1) * sizeof(rom_id));
            }
            sensor_found = true;
        }
    }

    for (std::size_t i = 0; i < coupler_list.size(); ++i) {
        if (search_branch(sensors, i, BRANCH_MAIN, sensor_found) != 0) return -1;
        if (search_branch(sensors, i, BRANCH_AUX, sensor_found) != 0) return -1;
    }

    if (!sensor_found) return 0;
    print_summary(sensors);
    std::fflush(stdout);
    // A discovery whose result cannot be kept has failed.
    if (config_write(rc_path, sensors) != 0) return -1;
    return 0;
}

int walk_network() {
    if (!switch_off_pass()) return -1;

    if (!quiet()) std::printf("Devices on the Main LAN\n");
    std::vector<rom_id> couplers;
    for (int found = wire_first(0, 1, 0); found; found = wire_next(0, 1, 0)) {
        rom_id rom;
        wire_rom(0, rom, 1);
        print_device(rom);
        if (rom[0] != FAMILY_DS2409) continue;
        try {
            couplers.push_back(rom);
        } catch (const std::bad_alloc&) {
            std::fprintf(stderr, "Failed to allocate %d bytes for coupler_list\n",
                         static_cast<int>((couplers.size() + 1) * sizeof(rom_id)));
            return -1;
        }
        uint8_t reply[1];
        if (!coupler_command(0, rom, COUPLER_ALL_LINES_OFF, 0, reply)) {
            std::fputs("Setting Switch to OFF state failed\n", stderr);
            return -1;
        }
    }
    if (!quiet()) std::printf("\n");

    for (const rom_id& c : couplers) {
        list_branch(c, BRANCH_MAIN);
        list_branch(c, BRANCH_AUX);
    }
    return 0;
}
