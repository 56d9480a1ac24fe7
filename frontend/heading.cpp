// What a run sets up before its first sample for the outputs that name the
// sensors: the column heading and the textfile.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>

#include "frontend/named_outputs.h"
#include "registry/config.h"

namespace {

// The sensors each sample reads, in the order their columns come.
std::vector<sampled_sensor> sampled_sensors(const sensor_list& sensors, const command_line& cl) {
    std::vector<sampled_sensor> sampled;
    auto add = [&](int number) {
        sensor_location where{};
        if (sensor_lookup(sensors, number, where)) sampled.push_back({number, *where.rom});
    };
    if (run_flags & run_read_one) add(cl.sensor_number);
    if (run_flags & run_read_all) {
        for (int number = 0; number < sensors.count() + branch_sensor_count; ++number) add(number);
    }
    return sampled;
}

// A log that cron appends to run after run gets its heading once: only a
// new or empty file takes it.
void write_heading(const std::string& text) {
    if (log_path.empty()) {
        std::fputs(text.c_str(), stdout);
        return;
    }
    const int fd = open(log_path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0644);
    // A log that cannot be opened is reported by the sample's own writes.
    if (fd < 0) return;
    struct stat st {};
    if (fstat(fd, &st) == 0 && st.st_size == 0) {
        if (write(fd, text.data(), text.size()) != static_cast<ssize_t>(text.size())) {
            std::perror("Error loging to logfile");
        }
    }
    close(fd);
}

}  // namespace

std::string heading_text(const std::vector<sampled_sensor>& sampled) {
    std::string text = "# seconds";
    for (const sampled_sensor& s : sampled) {
        text += '\t';
        text += sensor_label(s.rom);
    }
    text += '\n';
    return text;
}

void named_outputs_start(const sensor_list& sensors, const command_line& cl) {
    if (!cl.header && cl.prometheus_path.empty()) return;
    const std::vector<sampled_sensor> sampled = sampled_sensors(sensors, cl);
    if (cl.header && (log_type == 2 || log_type == 3)) write_heading(heading_text(sampled));
    if (!cl.prometheus_path.empty()) prometheus_start(cl.prometheus_path, sampled);
}
