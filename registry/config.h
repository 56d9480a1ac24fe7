// The sensor registry: the process-wide settings and run flags, the sensor
// and coupler lists with their numbering, the configuration file, discovery
// and the walk of the device tree.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <cstdio>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "onewire/wire.h"

// ---- Settings (defaults are set by the front end) ----
// Paths hold whatever the system takes (PATH_MAX less its NUL); a longer one
// is refused, never cut to a prefix that may name another file.
constexpr std::size_t PATH_LENGTH_MAX = 4095;
constexpr std::size_t TTY_DEVICE_MAX = PATH_LENGTH_MAX;
constexpr std::size_t LOG_PATH_MAX = PATH_LENGTH_MAX;
constexpr std::size_t RC_PATH_MAX = PATH_LENGTH_MAX;
constexpr std::size_t LOG_FORMAT_MAX = 79;

extern std::string tty_device;
extern std::string log_path;  // empty: standard output
extern std::string rc_path;
extern int read_time;  // milliseconds
extern int log_type;
extern std::string log_format;

// Copies src into dst, cut to its first `limit` characters.
void setting_copy(std::string& dst, std::string_view src, std::size_t limit);

// ---- Run flags ----
constexpr unsigned run_init = 0x01;
constexpr unsigned run_verbose = 0x02;
constexpr unsigned run_read_one = 0x04;
constexpr unsigned run_read_all = 0x08;
constexpr unsigned run_quiet = 0x10;
constexpr unsigned run_walk = 0x20;
extern unsigned run_flags;

// ---- Lists ----
struct sensor_list {
    std::vector<rom_id> ids;  // sensors on the main LAN
    int count() const { return static_cast<int>(ids.size()); }
};

struct coupler {
    rom_id rom;
    std::vector<rom_id> main_branch;
    std::vector<rom_id> aux_branch;
};

// In the order created: file order when read, search order when discovered.
extern std::vector<coupler> coupler_list;
// Sensors held on coupler branches (the reader counts CROM lines).
extern int branch_sensor_count;

// Where a sensor number leads: a main-LAN entry (coupler null) or an entry of
// one branch of a coupler.
struct sensor_location {
    const rom_id* rom;
    const coupler* via;  // null on the main LAN
    int branch;          // BRANCH_MAIN or BRANCH_AUX when via is set
};
// False when the number names no sensor; never looks outside the lists.
bool sensor_lookup(const sensor_list& sensors, int number, sensor_location& where);
// The sensors the lists hold: the valid sensor numbers are 0 to this minus 1.
int sensors_held(const sensor_list& sensors);

// ---- Configuration file ----
// The longest line the configuration and the names files may hold.
constexpr std::size_t CONFIG_LINE_MAX = 8192;
// Opens a file the run reads, without waiting for a writer. Null with errno
// set when it cannot be opened or is a directory; not_regular is set for any
// other file that is not a regular one (a FIFO, a device), also refused.
std::FILE* regular_file_open(const std::string& path, bool& not_regular);
// What the messages say of a file refused for not being a regular one.
constexpr const char* NOT_REGULAR_TEXT = "Not a regular file";
// The largest SENSORS count the reader reserves room for.
constexpr int SENSOR_COUNT_MAX = 65536;
// 1: file missing (it does not exist), 0: read, -1: error printed (also for a
// file that exists but cannot be opened or read).
int config_read(const std::string& path, sensor_list& sensors);
// Replaces the file whole, through a symbolic link to its target, keeping the
// old file's permission bits; where the directory allows no new file, writes
// the old one over in place. 0: written, -1: failed (path and reason printed).
int config_write(const std::string& path, const sensor_list& sensors);
// Removes the temporary files config_write names beside the file at path
// whose writer is no longer running (a discovery killed while writing).
void config_remove_stale_temporaries(const std::string& path);

// ---- Files written whole ----
// Writes all of text to fd, again after a signal or a partial write; on a
// descriptor opened without blocking (a log that is a pipe) it waits for
// room unless a stop is asked for. How many bytes went out: fewer than all
// with errno set.
std::size_t write_whole(int fd, std::string_view text);
// The directory part of path ("." or "/" when it has none) and the name in it.
std::string directory_of(const std::string& path);
std::string base_of(const std::string& path);
// Follows symbolic links from path to the file they lead to, which may not
// exist yet: a file replaced whole is replaced there, and the links stay.
// False with errno set (a loop, a link that cannot be read).
bool resolve_links(const std::string& path, std::string& target);
// A temporary file beside the file it is to replace, named after this
// process and reached through its directory's descriptor, so that a target
// of any path length the system takes has one. One that never took the
// target's place is removed when the object goes.
class temporary_file {
public:
    temporary_file() = default;
    ~temporary_file();
    temporary_file(const temporary_file&) = delete;
    temporary_file& operator=(const temporary_file&) = delete;
    // Creates it, exclusively and mode 0666 less the umask, beside target.
    // The descriptor, or -1 with errno set.
    int create(const std::string& target);
    // Gives it mode (when one is set), writes text whole, brings it to disk,
    // renames it over the target and flushes the directory, so that the
    // rename lasts too: a crash or a full disk leaves the old file or the new
    // one whole. False with errno set; the target is then as it was.
    bool replace_target_with(std::string_view text, std::optional<mode_t> mode);

private:
    int dir_ = -1;
    int fd_ = -1;
    std::string name_;  // in the directory
    std::string base_;  // the target's name in it
    bool placed_ = false;
};
// Removes the temporary files beside target whose writer no longer runs.
void temporary_remove_stale(const std::string& target);
// Switches every known coupler off (All Lines Off on port 0), so that the
// next user of the bus finds the main LAN alone.
void couplers_switch_off();
// Switches every coupler off and empties the list.
void coupler_list_free();
// When set (--simultaneous), coupler_list_free switches them all off with
// one Skip ROM + All Lines Off instead of one command per coupler.
extern bool couplers_off_at_once;

// ---- Discovery and walk ----
// Family codes (byte 0 of a rom_id) of the devices the program knows.
constexpr int FAMILY_DS1820 = 0x10;
constexpr int FAMILY_DS1822 = 0x22;
constexpr int FAMILY_DS18B20 = 0x28;
constexpr int FAMILY_DS2409 = 0x1F;
constexpr int FAMILY_DS1825 = 0x3B;  // also the MAX31850/MAX31851
constexpr int FAMILY_DS28EA00 = 0x42;

int discover_network(sensor_list& sensors);
int walk_network();
void rom_print(const rom_id& rom, int newline);
// The 16 hex digits of the id, as the programs print it.
std::string rom_hex(const rom_id& rom);
const char* family_name(int family);
// True for the families discovery keeps as temperature sensors.
bool family_is_sensor(int family);

// ---- Names ----
// Names that the user gives to ROM ids (--names FILE), and the printed form
// of an id with its name. Names belong to ids, not to sensor numbers, so they
// survive a new discovery.

// Reads the names file; a later call replaces the table. 0: read, -1: a
// message naming the file (and the line) was printed on standard error.
int names_read(const std::string& path);
// True once a names file was read.
bool names_loaded();
// The id's name, or null when it has none.
const std::string* sensor_name(const rom_id& rom);
// The id's name, or the id as 16 hex digits when it has none.
std::string sensor_label(const rom_id& rom);
// The id as rom_print prints it; then " (NAME)" when it has a name; then a
// newline when the flag is set.
void rom_print_named(const rom_id& rom, int newline);
// The heading of a verbose scratchpad dump: the sensor's id and name, only
// while a names file is in force.
void names_dump_heading(const rom_id& rom);
// Empties the table. For tests.
void names_reset();

// Empties the lists and settles the settings back to their zero state. For tests.
void registry_reset_state();
