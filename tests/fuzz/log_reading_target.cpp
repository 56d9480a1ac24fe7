// One reading's line, from a format of up to 79 characters, any values and
// any clock reading, through the time formatter into the 1024-byte line.
#include <sys/mman.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <ctime>
#include <string>

#include "frontend/clock.h"
#include "frontend/output.h"
#include "fuzz_input.h"
#include "measure/measure.h"
#include "registry/config.h"

namespace {

std::time_t fuzz_now = 0;
std::time_t fuzz_clock() { return fuzz_now; }

// One memory file serves the whole process: the static initialiser runs on the first call only and
// fixes the time zone before anything is formatted, so an input gives the same line whatever the
// machine's own zone.
int memory_log() {
    static int fd = [] {
        setenv("TZ", "UTC", 1);
        tzset();
        return memfd_create("thermlet.log", MFD_CLOEXEC);
    }();
    FUZZ_CHECK(fd >= 0);
    return fd;
}

// pread takes its own offset, so reading neither uses nor moves the descriptor's position; a
// result of 0 marks the end.
std::string contents(int fd) {
    std::string text;
    char piece[4096];
    off_t at = 0;
    for (;;) {
        ssize_t n = pread(fd, piece, sizeof piece, at);
        FUZZ_CHECK(n >= 0);
        if (n == 0) return text;
        text.append(piece, static_cast<std::size_t>(n));
        at += n;
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, std::size_t size) {
    const int fd = memory_log();
    // Drops the previous input's line, so the checks below see this one alone.
    FUZZ_CHECK(ftruncate(fd, 0) == 0);

    fuzz_input in(data, size);
    // The order of these draws is the layout of a saved input; changing it gives the corpus
    // another meaning.
    fuzz_now = static_cast<std::time_t>(in.value<int64_t>());
    const int sensor = in.value<int32_t>();
    const float celsius = in.value<float>();
    const float fahrenheit = in.value<float>();
    rom_id rom{};
    for (uint8_t& b : rom) b = in.byte();
    std::string format(in.rest());
    // Without a NUL, find returns npos and LOG_FORMAT_MAX alone sets the length; a leading NUL
    // gives an empty format.
    format = format.substr(0, std::min(format.find('\0'), LOG_FORMAT_MAX));

    registry_reset_state();
    log_format = format;
    log_path = "/proc/self/fd/" + std::to_string(fd);
    clock_set_hooks(fuzz_clock, nullptr);
    FUZZ_CHECK(log_reading(sensor, celsius, fahrenheit, rom) == 0);
    clock_set_hooks(nullptr, nullptr);

    // One piece of output: a line of at most 1022 characters and its newline.
    const std::string line = contents(fd);
    FUZZ_CHECK(!line.empty() && line.size() <= READING_LINE_SIZE - 1);
    FUZZ_CHECK(line.back() == '\n');
    // An empty input draws zeros, so it too must end in this line.
    if (fuzz_now == 0) FUZZ_CHECK(line == "Time Error\n");

    registry_reset_state();
    return 0;
}
