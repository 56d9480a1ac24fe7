// A configuration written by config_write reads back to the same lists and
// settings, for every configuration whose lines fit the reader's 79
// characters and whose log format is not empty.
#include <dirent.h>
#include <stdlib.h>
#include <unistd.h>

#include <cstdint>
#include <string>
#include <vector>

#include "fuzz_input.h"
#include "registry/config.h"

namespace {

// Longest values whose written line still fits: "LOG_FORMAT \"" + 66 + "\"",
// "LOG " + 75.
constexpr std::size_t FORMAT_FITS = 66;
constexpr std::size_t LOG_FITS = 75;
constexpr unsigned SENSORS_MAX = 40;
constexpr unsigned COUPLERS_MAX = 6;
constexpr unsigned BRANCH_MAX = 12;

// A token: printable characters, no blank.
std::string token(fuzz_input& in, std::size_t min, std::size_t max) {
    // The range is inclusive, so a min of 0 can give an empty token; callers that need a value on
    // the line pass 1.
    std::size_t n = in.range(static_cast<unsigned>(min), static_cast<unsigned>(max));
    std::string s;
    // The remainder folds a byte onto the 94 characters from '!' to '~': 0 gives '!', 93 gives '~'
    // and 94 gives '!' again.
    for (std::size_t i = 0; i < n; ++i) s += static_cast<char>('!' + in.byte() % ('~' - '!' + 1));
    return s;
}

// A format: printable characters, blanks and tabs, no double quote.
std::string format_text(fuzz_input& in) {
    std::size_t n = in.range(1, FORMAT_FITS);
    std::string s;
    for (std::size_t i = 0; i < n; ++i) {
        uint8_t b = in.byte();
        // Multiples of 17 become tabs, and other bytes fold onto the 95 characters from blank to
        // '~'. Byte 2 gives a double quote, which the next line turns into '%', because the
        // written line itself encloses the format in double quotes.
        char ch = b % 17 == 0 ? '\t' : static_cast<char>(' ' + b % ('~' - ' ' + 1));
        s += ch == '"' ? '%' : ch;
    }
    return s;
}

rom_id rom(fuzz_input& in) {
    rom_id r;
    for (uint8_t& b : r) b = in.byte();
    return r;
}

const std::string& directory() {
    // Made on the first call and shared by all later inputs of the process, so each input writes
    // over the same rc file. mkdtemp fills in the X's in place, hence the modifiable string.
    static const std::string dir = [] {
        std::string base = access("/dev/shm", W_OK) == 0 ? "/dev/shm" : "/tmp";
        std::string pattern = base + "/thermlet-roundtrip-XXXXXX";
        FUZZ_CHECK(mkdtemp(pattern.data()) != nullptr);
        return pattern;
    }();
    return dir;
}

std::size_t entries(const std::string& dir) {
    std::size_t n = 0;
    DIR* d = opendir(dir.c_str());
    FUZZ_CHECK(d != nullptr);
    while (dirent* e = readdir(d)) {
        if (std::string(e->d_name) != "." && std::string(e->d_name) != "..") ++n;
    }
    closedir(d);
    return n;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, std::size_t size) {
    fuzz_input in(data, size);
    // The settings and coupler_list are globals that outlive one input; the couplers below are
    // appended, so the list has to start empty.
    registry_reset_state();
    run_flags = run_quiet;
    tty_device = token(in, 1, TTY_DEVICE_MAX);
    log_path = token(in, 0, LOG_FITS);
    read_time = in.value<int32_t>();
    log_type = in.value<int32_t>();
    log_format = format_text(in);

    sensor_list written;
    // The count is drawn once, before the ids. Nothing keeps the ids distinct, so repeated ones
    // must survive the round trip too, in their order.
    for (unsigned i = in.range(0, SENSORS_MAX); i > 0; --i) written.ids.push_back(rom(in));
    for (unsigned k = in.range(0, COUPLERS_MAX); k > 0; --k) {
        coupler c{rom(in), {}, {}};
        for (unsigned i = in.range(0, BRANCH_MAX); i > 0; --i) c.main_branch.push_back(rom(in));
        for (unsigned i = in.range(0, BRANCH_MAX); i > 0; --i) c.aux_branch.push_back(rom(in));
        coupler_list.push_back(c);
    }
    // Copies, because the reset before the reading clears the globals they are compared with.
    const std::string tty = tty_device, log = log_path, format = log_format;
    const int rt = read_time, lt = log_type;
    const std::vector<coupler> couplers = coupler_list;
    int branch_entries = 0;
    for (const coupler& c : couplers) branch_entries += static_cast<int>(c.main_branch.size() + c.aux_branch.size());

    const std::string path = directory() + "/rc";
    FUZZ_CHECK(config_write(path, written) == 0);
    // The target never sets this count itself: config_write has to leave it at the number of main
    // and aux entries together.
    FUZZ_CHECK(branch_sensor_count == branch_entries);
    FUZZ_CHECK(entries(directory()) == 1);  // no temporary file left beside it

    // Without this reset, values left from the writing could pass for values read from the file.
    registry_reset_state();
    sensor_list read;
    FUZZ_CHECK(config_read(path, read) == 0);
    FUZZ_CHECK(tty_device == tty);
    FUZZ_CHECK(log_path == log);
    FUZZ_CHECK(read_time == rt);
    FUZZ_CHECK(log_type == lt);
    FUZZ_CHECK(log_format == format);
    FUZZ_CHECK(read.ids == written.ids);
    FUZZ_CHECK(branch_sensor_count == branch_entries);
    // The sizes are compared first, since the loop indexes coupler_list by the saved list's
    // length.
    FUZZ_CHECK(coupler_list.size() == couplers.size());
    for (std::size_t k = 0; k < couplers.size(); ++k) {
        FUZZ_CHECK(coupler_list[k].rom == couplers[k].rom);
        FUZZ_CHECK(coupler_list[k].main_branch == couplers[k].main_branch);
        FUZZ_CHECK(coupler_list[k].aux_branch == couplers[k].aux_branch);
    }
    registry_reset_state();
    return 0;
}
