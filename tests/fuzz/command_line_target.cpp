// Argument vectors through the option reading and the laying of the command
// line over the settings: the input's NUL bytes separate the arguments.
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "frontend/command_line.h"
#include "fuzz_input.h"
#include "registry/config.h"

namespace {

constexpr std::size_t ARGUMENTS_MAX = 64;
constexpr const char* DEFAULT_FORMAT = "%b %d %H:%M:%S Sensor %s C: %.2C F: %.2F";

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
    registry_reset_state();
    return 0;
}
