// Discovery of the sensors on the main LAN and behind couplers, and the walk
// of the whole device tree.
#include <cstdio>
#include <new>
#include <set>

#include "registry/config.h"

namespace {

bool quiet() { return (run_flags & run_quiet) != 0; }

// A bus that keeps answering with new ids (a faulty device) would make a
// search endless: no segment of a real network holds this many devices.
constexpr std::size_t SEGMENT_DEVICES_MAX = 1000;

enum class search_end { complete, stopped, failed };

// The device as the messages name it.
std::string device_name() { return wire_device_name(tty_device.c_str()); }

// One search, first pass to last, watched for the signs of a failing line:
// the codes pushed while it ran (1 and 2 only say that a segment is empty),
// a pass that failed after others had found devices, an id found twice, or
// more devices than a segment holds. The codes pushed stay on the stack,
// beneath them those of before, as they were.
class search_watch {
public:
    explicit search_watch(bool branch) : branch_(branch) {
        while (error_pending()) before_.push_back(error_pop());
    }
    search_watch(const search_watch&) = delete;
    search_watch& operator=(const search_watch&) = delete;

    // For every id a pass returned; false when the search must stop.
    bool take(const rom_id& rom) {
        last_done_ = wire_search(0).search_done != 0;
        if (ids_.size() == SEGMENT_DEVICES_MAX || !ids_.insert(rom).second) {
            stopped_ = true;
            return false;
        }
        return true;
    }

    search_end end() {
        std::vector<int> during;
        while (error_pending()) during.push_back(error_pop());
        for (auto code = before_.rbegin(); code != before_.rend(); ++code) error_push(*code);
        for (auto code = during.rbegin(); code != during.rend(); ++code) error_push(*code);
        if (stopped_) return search_end::stopped;
        for (int code : during) {
            if ((code != ERR_NO_DEVICES && code != ERR_RESET_FAILED) || !ids_.empty()) return search_end::failed;
        }
        // A pass that fails after one that found a device is no end of the
        // search; nor is a first pass of the main LAN that fails without a
        // code (an empty bus pushes one; a branch's first pass ends so when
        // nobody answers on the branch).
        if (!ids_.empty() && !last_done_) return search_end::failed;
        if (ids_.empty() && during.empty() && !branch_) return search_end::failed;
        return search_end::complete;
    }

private:
    bool branch_;
    std::vector<int> before_;
    std::set<rom_id> ids_;
    bool last_done_ = false;
    bool stopped_ = false;
};

// What went wrong in the searches of one action, for its report.
struct search_report {
    bool stopped = false;
    bool failed = false;
    bool any() const { return stopped || failed; }
    void add(search_end end) {
        if (end == search_end::stopped) stopped = true;
        if (end == search_end::failed) failed = true;
    }
};

void print_stopped() {
    std::fprintf(stderr, "Search of %s stopped: the bus keeps answering with new ids (is a device faulty?)\n",
                 device_name().c_str());
}

// The codes the failed searches pushed, newest first, as the front end
// prints them when the adapter cannot be acquired.
void print_error_stack() {
    std::fflush(stdout);
    while (error_pending()) error_print(stdout);
    std::fflush(stdout);
}

bool is_sensor(const rom_id& rom) {
    return family_is_sensor(rom[0]);
}

void print_device(const rom_id& rom) {
    rom_print_named(rom, 0);
    std::printf(" : %s\n", family_name(rom[0]));
}

// A coupler left on would join its branch to the main LAN and mix its devices
// into the search, so every coupler goes off before anything is listed.
bool switch_off_pass(search_report& report) {
    if (!quiet()) std::printf("Turning off all DS2409 Couplers\n");
    search_watch watch(false);
    for (int found = wire_first(0, 1, 0); found; found = wire_next(0, 1, 0)) {
        rom_id rom;
        wire_rom(0, rom, 1);
        if (!watch.take(rom)) break;
        if (!quiet()) std::printf(".");
        std::fflush(stdout);
        if (rom[0] == FAMILY_DS2409) {
            uint8_t reply[1];
            if (!coupler_command(0, rom, COUPLER_ALL_LINES_OFF, 0, reply)) {
                watch.end();
                std::fputs("Setting Coupler to OFF state failed\n", stderr);
                return false;
            }
        }
    }
    report.add(watch.end());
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
int search_branch(sensor_list& sensors, std::size_t index, int branch, bool& sensor_found,
                  search_report& report) {
    const rom_id coupler_rom = coupler_list[index].rom;
    search_watch watch(true);
    for (int found = branch_first(0, coupler_rom, branch); found;
         found = branch_next(0, coupler_rom, branch)) {
        rom_id rom;
        wire_rom(0, rom, 1);
        if (!watch.take(rom)) break;
        if (!is_sensor(rom)) continue;
        print_device(rom);
        std::vector<rom_id>& ids =
            branch == BRANCH_MAIN ? coupler_list[index].main_branch : coupler_list[index].aux_branch;
        try {
            ids.push_back(rom);
        } catch (const std::bad_alloc&) {
            watch.end();
            return discovery_failed(sensors, branch == BRANCH_MAIN ? "main branch" : "aux branch",
                                    (ids.size() + 1) * sizeof(rom_id));
        }
        sensor_found = true;
    }
    report.add(watch.end());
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

void list_branch(const rom_id& coupler_rom, int branch, search_report& report) {
    if (!quiet()) {
        std::fputs(branch == BRANCH_MAIN ? "\nDevices on Main Branch of Coupler : "
                                         : "\nDevices on Aux Branch of Coupler : ",
                   stdout);
        rom_print_named(coupler_rom, 1);
    }
    search_watch watch(true);
    for (int found = branch_first(0, coupler_rom, branch); found;
         found = branch_next(0, coupler_rom, branch)) {
        rom_id rom;
        wire_rom(0, rom, 1);
        if (!watch.take(rom)) break;
        print_device(rom);
    }
    report.add(watch.end());
}

// A discovery whose searches did not end as searches end has a broken
// result: it is reported, and the file it would replace is kept.
int discovery_broken(const search_report& report) {
    if (report.stopped) print_stopped();
    print_error_stack();
    if (!report.stopped) {
        std::fprintf(stderr, "Search of %s failed: %s was not written\n", device_name().c_str(),
                     rc_path.c_str());
    }
    return -1;
}

int walk_body(search_report& report);

}  // namespace

int discover_network(sensor_list& sensors) {
    // What a discovery killed while writing left beside the file.
    config_remove_stale_temporaries(rc_path);
    sensors.ids.clear();
    sensors.ids.shrink_to_fit();
    branch_sensor_count = 0;
    coupler_list_free();

    search_report report;
    if (!switch_off_pass(report)) {
        print_error_stack();
        return -1;
    }
    if (report.any()) return discovery_broken(report);

    if (!quiet()) std::printf("Searching the 1-Wire LAN\n");
    bool sensor_found = false;
    search_watch watch(false);
    for (int found = wire_first(0, 1, 0); found; found = wire_next(0, 1, 0)) {
        rom_id rom;
        wire_rom(0, rom, 1);
        if (!watch.take(rom)) break;
        if (rom[0] == FAMILY_DS2409) {
            print_device(rom);
            try {
                coupler_list.push_back(coupler{rom, {}, {}});
            } catch (const std::bad_alloc&) {
                watch.end();
                return discovery_failed(sensors, "coupler linked list", sizeof(coupler));
            }
        } else if (is_sensor(rom)) {
            print_device(rom);
            try {
                sensors.ids.push_back(rom);
            } catch (const std::bad_alloc&) {
                watch.end();
                return discovery_failed(sensors, "sensor_list", (sensors.ids.size() + 1) * sizeof(rom_id));
            }
            sensor_found = true;
        }
    }
    report.add(watch.end());
    if (report.any()) return discovery_broken(report);

    for (std::size_t i = 0; i < coupler_list.size(); ++i) {
        for (int branch : {BRANCH_MAIN, BRANCH_AUX}) {
            if (search_branch(sensors, i, branch, sensor_found, report) != 0) return -1;
            if (report.any()) return discovery_broken(report);
        }
    }

    if (!sensor_found) {
        std::fprintf(stderr, "No sensors found: %s was not written\n", rc_path.c_str());
        return 0;
    }
    print_summary(sensors);
    std::fflush(stdout);
    // A discovery whose result cannot be kept has failed.
    if (config_write(rc_path, sensors) != 0) return -1;
    return 0;
}

// The walk lists what it can; the searches that went wrong are reported
// after its output.
int walk_network() {
    search_report report;
    int result = walk_body(report);
    if (report.stopped) print_stopped();
    if (result != 0 || report.any()) print_error_stack();
    if (report.failed)
        std::fprintf(stderr, "Search of %s failed: the devices listed may not be all\n", device_name().c_str());
    return result;
}

namespace {

int walk_body(search_report& report) {
    if (!switch_off_pass(report)) return -1;

    if (!quiet()) std::printf("Devices on the Main LAN\n");
    std::vector<rom_id> couplers;
    search_watch watch(false);
    for (int found = wire_first(0, 1, 0); found; found = wire_next(0, 1, 0)) {
        rom_id rom;
        wire_rom(0, rom, 1);
        if (!watch.take(rom)) break;
        print_device(rom);
        if (rom[0] != FAMILY_DS2409) continue;
        try {
            couplers.push_back(rom);
        } catch (const std::bad_alloc&) {
            watch.end();
            std::fprintf(stderr, "Failed to allocate %d bytes for coupler_list\n",
                         static_cast<int>((couplers.size() + 1) * sizeof(rom_id)));
            return -1;
        }
        uint8_t reply[1];
        if (!coupler_command(0, rom, COUPLER_ALL_LINES_OFF, 0, reply)) {
            watch.end();
            std::fputs("Setting Switch to OFF state failed\n", stderr);
            return -1;
        }
    }
    report.add(watch.end());
    if (!quiet()) std::printf("\n");

    for (const rom_id& c : couplers) {
        list_branch(c, BRANCH_MAIN, report);
        list_branch(c, BRANCH_AUX, report);
    }
    return 0;
}

}  // namespace
