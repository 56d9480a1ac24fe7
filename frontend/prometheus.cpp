// The metrics textfile: after each sample the file is replaced whole, so a
// scraper reads either the last sample or the one before, never a mix.
#include <sys/stat.h>

#include <cerrno>
#include <charconv>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <map>
#include <optional>
#include <string_view>

#include "frontend/clock.h"
#include "frontend/named_outputs.h"
#include "frontend/output.h"
#include "registry/config.h"

namespace {

struct result {
    rom_id rom{};
    std::optional<float> celsius;
};

struct sink_state {
    std::string path;
    std::map<int, rom_id> sampled;  // number to id
    // Whatever the umask: the file is for another user's scraper.
    mode_t mode = 0644;
    bool reported = false;
    // The sample's start: its wall-clock second for the timestamp, the
    // steady clock for its duration.
    std::time_t began = 0;
    std::chrono::steady_clock::time_point began_steady{};
};
sink_state sink;

std::string escaped(std::string_view value) {
    std::string out;
    for (char ch : value) {
        if (ch == '\\') out += "\\\\";
        else if (ch == '"') out += "\\\"";
        else if (ch == '\n') out += "\\n";
        else out += ch;
    }
    return out;
}

std::string labels(int number, const rom_id& rom, const char* more = "") {
    return "{sensor=\"" + std::to_string(number) + "\",rom=\"" + rom_hex(rom) + "\",name=\"" +
           escaped(sensor_label(rom)) + "\"" + more + "}";
}

// The shortest text that reads back as the same float.
std::string number_text(float value) {
    char text[32];
    auto end = std::to_chars(text, text + sizeof text, value).ptr;
    return std::string(text, end);
}

void family_head(std::string& out, const char* metric, const char* help) {
    out += "# HELP ";
    out += metric;
    out += ' ';
    out += help;
    out += "\n# TYPE ";
    out += metric;
    out += " gauge\n";
}

// A temporary file in the same directory (rename does not cross file
// systems) whose name the textfile collector passes over (not *.prom), named
// as the configuration's are so that one a killed run left is removed.
// Through a symbolic link the file it leads to is replaced, in that file's
// directory, and the link stays: a collector that reads either sees the
// new sample. The link is followed at every sample, as it stands then.
bool replace_file(const std::string& path, const std::string& text) {
    std::string target;
    if (!resolve_links(path, target)) return false;
    temporary_file temp;
    if (temp.create(target) < 0) return false;
    return temp.replace_target_with(text, sink.mode);
}

}  // namespace

void prometheus_start(const std::string& path, std::vector<sampled_sensor> sampled) {
    sink = sink_state{};
    sink.path = path;
    for (const sampled_sensor& s : sampled) sink.sampled[s.number] = s.rom;
    std::string target;
    if (!path.empty() && resolve_links(path, target)) temporary_remove_stale(target);
}

void prometheus_sample_begin() {
    if (sink.path.empty()) return;
    sink.began = clock_now();
    sink.began_steady = std::chrono::steady_clock::now();
}

std::string prometheus_text(const sample_readings& readings, bool adapter_up, std::time_t began, double duration) {
    std::map<int, result> all;
    for (const auto& [number, reading] : readings) {
        if (reading) {
            all[number] = result{reading->rom, reading->celsius};
            continue;
        }
        auto known = sink.sampled.find(number);
        // A number that names no sensor has no id to label a series with.
        if (known != sink.sampled.end()) all[number] = result{known->second, std::nullopt};
    }
    for (const auto& [number, rom] : sink.sampled) all.try_emplace(number, result{rom, std::nullopt});

    std::string out;
    family_head(out, "thermlet_temperature_celsius", "Temperature read from the sensor in the last sample.");
    for (const auto& [number, r] : all) {
        if (r.celsius) out += "thermlet_temperature_celsius" + labels(number, r.rom) + ' ' + number_text(*r.celsius) + '\n';
    }
    family_head(out, "thermlet_reading_ok", "1 when the sensor gave a reading in the last sample, 0 when not.");
    for (const auto& [number, r] : all) {
        out += "thermlet_reading_ok" + labels(number, r.rom) + (r.celsius ? " 1\n" : " 0\n");
    }
    // Only thermocouple interfaces have these: a network without one keeps its text.
    const auto& thermocouples = sample_thermocouples();
    if (!thermocouples.empty()) {
        family_head(out, "thermlet_cold_junction_celsius",
                    "Cold-junction temperature of the thermocouple interface in the last sample.");
        for (const auto& [number, t] : thermocouples) {
            auto r = all.find(number);
            if (r != all.end())
                out += "thermlet_cold_junction_celsius" + labels(number, r->second.rom) + ' ' + number_text(t.cold_junction) + '\n';
        }
        family_head(out, "thermlet_sensor_fault",
                    "1 when the thermocouple interface reported the fault in the last sample, 0 when not.");
        for (const auto& [number, t] : thermocouples) {
            auto r = all.find(number);
            if (r == all.end()) continue;
            const std::pair<const char*, bool> faults[] = {{",fault=\"open_circuit\"", t.open_circuit},
                                                           {",fault=\"short_to_gnd\"", t.short_to_gnd},
                                                           {",fault=\"short_to_vdd\"", t.short_to_vdd}};
            for (const auto& [label, set] : faults)
                out += "thermlet_sensor_fault" + labels(number, r->second.rom, label) + (set ? " 1\n" : " 0\n");
        }
    }
    family_head(out, "thermlet_adapter_up", "1 when the adapter answered in the last sample, 0 when not.");
    out += adapter_up ? "thermlet_adapter_up 1\n" : "thermlet_adapter_up 0\n";
    char value[64];
    family_head(out, "thermlet_sample_timestamp_seconds", "Time the last sample began, in seconds since the Epoch.");
    std::snprintf(value, sizeof value, "thermlet_sample_timestamp_seconds %lld\n", static_cast<long long>(began));
    out += value;
    family_head(out, "thermlet_sample_duration_seconds", "Time the last sample took, in seconds.");
    std::snprintf(value, sizeof value, "thermlet_sample_duration_seconds %.3f\n", duration);
    out += value;
    return out;
}

void prometheus_sample_end(const sample_readings& readings, bool adapter_up) {
    if (sink.path.empty()) return;
    const double duration = std::chrono::duration<double>(std::chrono::steady_clock::now() - sink.began_steady).count();
    const std::string text = prometheus_text(readings, adapter_up, sink.began, duration);
    if (!replace_file(sink.path, text) && !sink.reported) {
        std::fprintf(stderr, "Error writing %s: %s\n", sink.path.c_str(), std::strerror(errno));
        sink.reported = true;
    }
}

void prometheus_reset() { sink = sink_state{}; }

bool prometheus_target_usable(const std::string& path) {
    struct stat st {};
    // Renamed over, a device or a FIFO would be replaced by a regular file.
    if (stat(path.c_str(), &st) != 0 || S_ISREG(st.st_mode)) return true;
    std::fprintf(stderr, "Error, the --prometheus file %s exists and is not a regular file\n", path.c_str());
    return false;
}
