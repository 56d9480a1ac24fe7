// The command line, the settings it lays over the configuration file, the
// usage text and the sampling loop: what main is made of.
#pragma once

#include <cstdint>
#include <string>

#include "registry/config.h"

// Values held apart while the options are read, and main's own values.
struct command_line {
    std::string opt_tty;     // -s, empty: not given
    std::string opt_log;     // -l, empty: not given
    int opt_read_time = -1;  // -r, applied only above 0
    int opt_log_type = -1;   // -o, -1: not given, 0: a format string
    std::string opt_format;  // -o with a format string
    int32_t sample_count = 1;
    int32_t sample_delay = 0;  // seconds
    int32_t sensor_number = 0;

    // Long options, each off unless given.
    bool simultaneous = false;    // --simultaneous
    int resolution_bits = 0;      // --resolution BITS, 9 to 12; 0: not given
    std::string names_path;       // --names FILE
    bool header = false;          // --header
    std::string prometheus_path;  // --prometheus FILE
    int32_t wait_seconds = 10;    // --wait SECONDS for a device in use
    bool epoch = false;           // --epoch: Unix time in the first column
    // MQTT: off unless --mqtt URL is given.
    std::string mqtt_url;            // --mqtt URL
    std::string mqtt_ca;             // --mqtt-ca FILE, empty: the system's CA store
    std::string mqtt_password_file;  // --mqtt-password-file FILE
    std::string mqtt_client_id;      // --mqtt-client-id ID, empty: one of this process's own
    std::string mqtt_topic;          // --mqtt-topic PREFIX, empty: thermlet/HOSTNAME
    std::string mqtt_discovery = "homeassistant";  // --mqtt-discovery DPREFIX, empty: none
    int32_t mqtt_expire = -1;        // --mqtt-expire SECONDS, -1: not given
    int32_t mqtt_timeout = 5;        // --mqtt-timeout SECONDS for a single run's acknowledgements
    bool help = false;            // --help: usage on standard output, status 0
    bool version = false;         // --version
};

// The built-in defaults of the settings and the run flags.
void settings_defaults();

// Reads the options into cl, run_flags and rc_path. Returns 0 when the
// program goes on, or the exit status after printing the usage text.
int options_read(int argc, char** argv, command_line& cl);

// Lays the command-line values over what the configuration file gave.
void settings_apply(const command_line& cl);

// Whether the serial device may be read and written; false after a message
// naming why not (none set, it does not exist, no permission).
bool device_check(const std::string& device);

void print_banner();
void print_usage();
// The long options, printed after the usage text.
void print_long_options();

// Reads every known sensor once; the count is looked at again before each.
// simultaneous: one conversion per segment instead of one per sensor.
int read_all_sensors(const sensor_list& sensors, bool simultaneous = false);

// Takes cl.sample_count samples, cl.sample_delay seconds apart.
void sampling_loop(const sensor_list& sensors, const command_line& cl);

// Opens closed standard descriptors (0, 1, 2) so that no file the run opens
// takes their numbers; a write to one that was closed still fails.
void standard_descriptors_open();
// ---- The device across the samples ----
// After main's acquire: the device is held.
void device_use_start();
// Before each sample: true when the device is held, taken again if it was
// let go (waiting for it while another program holds it). The first failure
// after a loss says "DEVICE lost: REASON; trying again before each sample".
bool device_take();
// After each sample that another follows: a device that stopped working is
// let go, with that message once; one that works again after a loss says
// "DEVICE is back after N s".
void device_sample_done(bool another_follows);
// Before a long sleep between samples.
void device_let_go();
bool device_held();
// The adapter answered in the last sample.
bool device_answered();

// ---- Stopping by a signal ----
// Handlers for SIGINT, SIGTERM and SIGHUP; SIGXFSZ and SIGPIPE ignored.
void signals_install();
// The first stop signal received, or 0.
int stop_signal();
// Ends the process by the signal that stopped it.
[[noreturn]] void end_by_stop_signal();

// 5: a read action wrote no reading at all.
constexpr int STATUS_NOTHING_READ = 5;
// 6: a single run's MQTT messages were not all acknowledged, or the broker
// refused the connection.
constexpr int STATUS_MQTT_UNACKNOWLEDGED = 6;
