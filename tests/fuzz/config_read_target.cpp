// The configuration reader on a whole file's text: any bytes, any line
// length, NUL bytes, no final newline.
#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <string>

#include "fuzz_input.h"
#include "registry/config.h"

namespace {

// One in-memory file for the whole run, refilled for every input.
int memory_file() {
    static int fd = memfd_create("thermletrc", MFD_CLOEXEC);
    FUZZ_CHECK(fd >= 0);
    return fd;
}

void fill(int fd, const uint8_t* data, std::size_t size) {
    FUZZ_CHECK(ftruncate(fd, 0) == 0);
    std::size_t done = 0;
    while (done < size) {
        ssize_t n = pwrite(fd, data + done, size - done, static_cast<off_t>(done));
        FUZZ_CHECK(n > 0);
        done += static_cast<std::size_t>(n);
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, std::size_t size) {
    const int fd = memory_file();
    fill(fd, data, size);
    const std::string path = "/proc/self/fd/" + std::to_string(fd);

    registry_reset_state();
    log_format = "%b %d %H:%M:%S Sensor %s C: %.2C F: %.2F";
    sensor_list sensors;
    const int result = config_read(path, sensors);

    FUZZ_CHECK(result == 0 || result == -1);  // the file is there: never "missing"
    FUZZ_CHECK(tty_device.size() <= TTY_DEVICE_MAX);
    FUZZ_CHECK(log_path.size() <= LOG_PATH_MAX);
    FUZZ_CHECK(log_format.size() <= LOG_FORMAT_MAX);
    FUZZ_CHECK(sensors.count() <= SENSOR_COUNT_MAX);

    // Every branch entry came from a CROM line, and each CROM line counts once.
    std::size_t branch_entries = 0;
    for (const coupler& c : coupler_list) branch_entries += c.main_branch.size() + c.aux_branch.size();
    FUZZ_CHECK(branch_sensor_count >= 0);
    FUZZ_CHECK(static_cast<std::size_t>(branch_sensor_count) <= size);
    FUZZ_CHECK(branch_entries <= static_cast<std::size_t>(branch_sensor_count));

    // The numbering reaches every entry and nothing past the lists, also for
    // the numbers the read-all loop derives from the CROM count.
    const int held = sensors_held(sensors);
    const int read_all_end = sensors.count() + branch_sensor_count;
    auto check_number = [&](int n) {
        sensor_location where{};
        const bool found = sensor_lookup(sensors, n, where);
        FUZZ_CHECK(found == (n >= 0 && n < held));
        if (found) {
            volatile uint8_t touch = (*where.rom)[0];
            (void)touch;
        }
    };
    for (int n = -2; n <= std::min(held, 512) + 1; ++n) check_number(n);
    for (int n : {held - 1, held, read_all_end - 1, read_all_end, read_all_end + 1}) check_number(n);

    registry_reset_state();
    return 0;
}
