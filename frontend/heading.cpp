// What a run sets up before its first sample for the outputs that name the
// sensors: the column heading and the textfile.
#include <cstdio>

#include "frontend/named_outputs.h"
#include "frontend/output.h"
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

// A log that cron appends to run after run gets a heading where its columns
// change, and at the top of every new file.
void write_heading(const std::string& text) {
    if (log_path.empty()) {
        std::fputs(text.c_str(), stdout);
        return;
    }
    log_write_heading(text);
}

// Every sensor of the configuration, which the discovery messages announce.
std::vector<sampled_sensor> known_sensors(const sensor_list& sensors) {
    std::vector<sampled_sensor> known;
    for (int number = 0; number < sensors.count() + branch_sensor_count; ++number) {
        sensor_location where{};
        if (sensor_lookup(sensors, number, where)) known.push_back({number, *where.rom});
    }
    return known;
}

}  // namespace

std::string heading_text(const std::vector<sampled_sensor>& sampled, bool epoch) {
    std::string text = epoch ? "# epoch" : "# seconds";
    for (const sampled_sensor& s : sampled) {
        text += '\t';
        text += sensor_label(s.rom);
    }
    text += '\n';
    return text;
}

void named_outputs_start(const sensor_list& sensors, const command_line& cl) {
    if (!cl.mqtt_url.empty() && cl.sample_count != 0) mqtt_start(sampled_sensors(sensors, cl), known_sensors(sensors));
    if (!cl.header && cl.prometheus_path.empty()) return;
    const std::vector<sampled_sensor> sampled = sampled_sensors(sensors, cl);
    if (cl.header && (log_type == 2 || log_type == 3)) write_heading(heading_text(sampled, cl.epoch));
    if (!cl.prometheus_path.empty()) prometheus_start(cl.prometheus_path, sampled);
}

void named_outputs_without_sample(const sensor_list& sensors, const command_line& cl, bool adapter_up) {
    if (cl.prometheus_path.empty()) return;
    prometheus_start(cl.prometheus_path, sampled_sensors(sensors, cl));
    prometheus_sample_begin();
    prometheus_sample_end(sample_readings{}, adapter_up);
}
