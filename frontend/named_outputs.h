// Outputs that name the sensors: the column heading of layouts 2 and 3
// (--header) and the metrics textfile (--prometheus).
#pragma once

#include <ctime>
#include <string>
#include <vector>

#include "frontend/command_line.h"
#include "frontend/output.h"

// A sensor a sample reads: its number and its id.
struct sampled_sensor {
    int number;
    rom_id rom;
};

// Before the first sample: writes the heading when asked for and starts the
// textfile.
void named_outputs_start(const sensor_list& sensors, const command_line& cl);

// A run that takes no sample (the device cannot be used, no sensor is known)
// still replaces the textfile: every sensor it would read without a reading.
void named_outputs_without_sample(const sensor_list& sensors, const command_line& cl, bool adapter_up);

// "# seconds" ("# epoch" with --epoch), then a tab and the name (or id) of
// each sensor, and a newline.
std::string heading_text(const std::vector<sampled_sensor>& sampled, bool epoch = false);

// ---- The textfile: replaced whole after each sample ----
// sampled: the sensors each sample reads, so that one that gave no reading
// still has its ok series.
void prometheus_start(const std::string& path, std::vector<sampled_sensor> sampled);
// False, after a message, when path names a file that is not a regular one.
bool prometheus_target_usable(const std::string& path);
// Around each sample: its start, then its end, which replaces the file with
// the finished sample's readings and whether the adapter answered in it.
void prometheus_sample_begin();
void prometheus_sample_end(const sample_readings& readings, bool adapter_up);
// The text of a sample. For tests.
std::string prometheus_text(const sample_readings& readings, bool adapter_up, std::time_t began, double duration);
// Back to no textfile. For tests.
void prometheus_reset();

// ---- MQTT: each finished sample to a broker, with Home Assistant discovery ----
// Before any bus traffic: the URL, the CA file and the password are checked
// (and a build without MQTT says so). False after the message; program and
// version name the device in the discovery messages.
bool mqtt_configure(const command_line& cl, const char* program, const char* version);
// Before the first sample: connects in the background. sampled as for the
// textfile; known: every sensor of the configuration, for discovery.
void mqtt_start(const std::vector<sampled_sensor>& sampled, const std::vector<sampled_sensor>& known);
// After each sample: the readings go out if the broker is there, else only
// the latest of each sensor is kept for its return. Never waits on the broker.
void mqtt_sample_end(const sample_readings& readings);
// The run's end: a loop says offline, a single run waits for its
// acknowledgements. False when a single run's messages were not all
// acknowledged or the broker refused it.
bool mqtt_finish();
