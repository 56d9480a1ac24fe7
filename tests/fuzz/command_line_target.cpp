// Argument vectors through the option reading and the laying of the command
// line over the settings: the input's NUL bytes separate the arguments.
#include <algorithm>
#include <climits>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "frontend/command_line.h"
#include "fuzz_input.h"
#include "registry/config.h"

namespace {

constexpr std::size_t ARGUMENTS_MAX = 64;
constexpr const char* DEFAULT_FORMAT = "%b %d %H:%M:%S Sensor %s C: %.2C F: %.2F";
constexpr std::string_view FLAGS = "qiavw";
constexpr std::string_view VALUED = "rfstldno";  // -f takes a value it ignores

// What the settings must be after a vector of single options, each "-X"
// with its value in the next argument, read the way a user reads the usage
// text. Vectors of any other shape (clusters, "--", operands) are left to
// the structural checks.
struct expected_settings {
    std::string tty, log, format = DEFAULT_FORMAT;
    int read_time = 1000;
    int log_type = 1;
    unsigned flags = 0;
    bool refused = false;  // a path longer than the system takes: status 3
};

bool simple_vector(const std::vector<std::string>& args, expected_settings& e) {
    // The last of each option is held, and laid over the settings at the end.
    int32_t layout = -1, read_time = -1;
    std::string format, tty, log;
    for (std::size_t i = 1; i < args.size(); ++i) {
        const std::string& a = args[i];
        if (a.size() != 2 || a[0] != '-') return false;
        const char letter = a[1];
        if (FLAGS.find(letter) != std::string_view::npos) {
            e.flags |= letter == 'q' ? run_quiet : letter == 'i' ? run_init : letter == 'a' ? run_read_all
                     : letter == 'v' ? run_verbose : run_walk;
            continue;
        }
        if (VALUED.find(letter) == std::string_view::npos || i + 1 == args.size()) return false;
        const std::string& v = args[++i];
        const long long n = std::strtoll(v.c_str(), nullptr, 10);
        const int32_t clamped = static_cast<int32_t>(std::clamp<long long>(n, INT32_MIN, INT32_MAX));
        switch (letter) {
        case 't': e.flags |= run_read_one; break;
        case 's':
        case 'l':
        case 'c':
            // Taken whole or refused, never cut.
            if (v.size() > PATH_LENGTH_MAX) {
                e.refused = true;
                return true;
            }
            if (letter == 's') tty = v;
            if (letter == 'l') log = v;
            break;
        case 'r': read_time = clamped; break;
        case 'o':
            // A leading digit names a layout; anything else is a format,
            // taken when it fits and in any case selecting layout 0.
            if (!v.empty() && v[0] >= '0' && v[0] <= '9') {
                layout = clamped;
            } else {
                if (v.size() <= LOG_FORMAT_MAX) format = v;
                layout = 0;
            }
            break;
        }
    }
    // An empty -s or -l, and a read time of 0 or below, leave the setting be.
    if (!tty.empty()) e.tty = tty;
    if (!log.empty()) e.log = log;
    if (read_time > 0) e.read_time = read_time;
    if (layout != -1) e.log_type = layout;
    if (layout == 0) e.format = format;
    return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, std::size_t size) {
    std::vector<std::string> args{"thermlet"};
    std::string_view rest(reinterpret_cast<const char*>(data), size);
    while (!rest.empty() && args.size() < ARGUMENTS_MAX) {
        std::size_t end = rest.find('\0');
        args.emplace_back(rest.substr(0, end));
        rest = end == std::string_view::npos ? std::string_view() : rest.substr(end + 1);
    }
    // getopt permutes the vector and keeps pointers into it: give it its own.
    std::vector<std::vector<char>> storage;
    std::vector<char*> argv;
    for (const std::string& a : args) {
        storage.emplace_back(a.begin(), a.end());
        storage.back().push_back('\0');
    }
    for (auto& s : storage) argv.push_back(s.data());
    argv.push_back(nullptr);

    registry_reset_state();
    settings_defaults();
    command_line cl;
    const int status = options_read(static_cast<int>(args.size()), argv.data(), cl);
    FUZZ_CHECK(status == 0 || status == 3);
    FUZZ_CHECK(rc_path.size() <= RC_PATH_MAX);
    FUZZ_CHECK(cl.opt_tty.size() <= TTY_DEVICE_MAX);
    FUZZ_CHECK(cl.opt_log.size() <= LOG_PATH_MAX);
    FUZZ_CHECK(cl.opt_format.size() <= LOG_FORMAT_MAX);
    expected_settings e;
    const bool simple = simple_vector(args, e);
    if (simple && e.refused) FUZZ_CHECK(status == 3);
    if (status != 0) return 0;

    settings_apply(cl);
    FUZZ_CHECK(tty_device.size() <= TTY_DEVICE_MAX);
    FUZZ_CHECK(log_path.size() <= LOG_PATH_MAX);
    FUZZ_CHECK(log_format.size() <= LOG_FORMAT_MAX);
    // The -o rule: a format string selects layout 0 with the last format
    // accepted; a number selects the layout and keeps the format; no -o keeps both.
    if (cl.opt_log_type == -1) {
        FUZZ_CHECK(log_type == 1 && log_format == DEFAULT_FORMAT);
    } else if (cl.opt_log_type == 0) {
        FUZZ_CHECK(log_type == 0 && log_format == cl.opt_format);
    } else {
        FUZZ_CHECK(log_type == cl.opt_log_type && log_format == DEFAULT_FORMAT);
    }
    if (cl.opt_read_time <= 0) FUZZ_CHECK(read_time == 1000);

    if (simple) {
        FUZZ_CHECK(tty_device == e.tty);
        FUZZ_CHECK(log_path == e.log);
        FUZZ_CHECK(read_time == e.read_time);
        FUZZ_CHECK(log_type == e.log_type);
        FUZZ_CHECK(log_format == e.format);
        FUZZ_CHECK(run_flags == e.flags);
    }
    registry_reset_state();
    return 0;
}
