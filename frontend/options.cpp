#include <getopt.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "frontend/command_line.h"
#include "measure/measure.h"
#include "onewire/wire.h"

namespace {

constexpr const char* DEFAULT_RC_PATH = ".thermletrc";
// Expanded in two passes: format_expand fills %s, %.2C and %.2F, then the time formatter handles
// %b, %d and the clock fields. Sensor 0 at 21.5 degrees ends the line with "Sensor 0 C: 21.50 F:
// 70.70".
constexpr const char* DEFAULT_LOG_FORMAT = "%b %d %H:%M:%S Sensor %s C: %.2C F: %.2F";
constexpr int DEFAULT_READ_TIME = 1000;
constexpr int DEFAULT_LOG_TYPE = 1;

// The leading decimal integer, 0 when there is none; out-of-range values are
// held at the ends of the range instead of wrapping.
int32_t number(const char* text) {
    // strtol stops at the ends of long instead of wrapping, so the checks below also hold for
    // longer digit strings: 99999999999 comes back as 2147483647.
    long value = std::strtol(text, nullptr, 10);
    if (value > INT32_MAX) return INT32_MAX;
    if (value < INT32_MIN) return INT32_MIN;
    return static_cast<int32_t>(value);
}

// A number option given something other than a whole number (-d 2m, -n
// five) keeps the value described for it, the leading digits or 0, and says
// which value that is.
int32_t number_named(const char* option, const char* text) {
    const int32_t value = number(text);
    const char* digits = text + (text[0] == '-' || text[0] == '+');
    bool whole = *digits != 0;
    for (const char* p = digits; *p; ++p) whole = whole && std::isdigit(static_cast<unsigned char>(*p));
    if (!whole) {
        std::fprintf(stderr, "Warning: %s %s is not a whole number: taken as %ld\n", option, text,
                     static_cast<long>(value));
    }
    return value;
}

int32_t number_option(char letter, const char* text) {
    const char option[] = {'-', letter, '\0'};
    return number_named(option, text);
}

// Seconds to wait for a device in use, read as the other numbers are; a
// negative wait has no meaning and is refused. False after the message.
bool wait_option(const char* arg, int32_t& seconds) {
    if (number(arg) < 0) {
        std::fprintf(stderr, "Error, --wait takes 0 or more seconds: %s\n", arg);
        return false;
    }
    seconds = number_named("--wait", arg);
    return true;
}

void output_option(const char* arg, command_line& cl) {
    if (std::isdigit(static_cast<unsigned char>(arg[0]))) {
        cl.opt_log_type = number_option('o', arg);
        return;
    }
    if (std::strlen(arg) > LOG_FORMAT_MAX) {
        std::fputs("Output specifier too long!\n", stdout);
    } else {
        cl.opt_format = arg;
    }
    cl.opt_log_type = 0;
}

// A path the system cannot take is refused whole: cut, it could name
// another file. False after the message.
bool path_option(char letter, const char* arg, std::string& into) {
    if (std::strlen(arg) > PATH_LENGTH_MAX) {
        std::fprintf(stderr, "Error, the path given with -%c is longer than %zu characters: %s\n", letter,
                     PATH_LENGTH_MAX, arg);
        return false;
    }
    into = arg;
    return true;
}

// Codes above any option letter.
enum long_option_code {
    OPT_SIMULTANEOUS = 256,
    OPT_RESOLUTION,
    OPT_NAMES,
    OPT_HEADER,
    OPT_PROMETHEUS,
    OPT_HELP,
    OPT_VERSION,
    OPT_BAUD,
    OPT_BURST,
    OPT_SLOT_BY_SLOT,
    OPT_WAIT,
    OPT_EPOCH,
    OPT_MQTT,
    OPT_MQTT_CA,
    OPT_MQTT_PASSWORD_FILE,
    OPT_MQTT_CLIENT_ID,
    OPT_MQTT_TOPIC,
    OPT_MQTT_DISCOVERY,
    OPT_MQTT_EXPIRE,
    OPT_MQTT_TIMEOUT,
};

const option LONG_OPTIONS[] = {
    {"simultaneous", no_argument, nullptr, OPT_SIMULTANEOUS},
    {"resolution", required_argument, nullptr, OPT_RESOLUTION},
    {"names", required_argument, nullptr, OPT_NAMES},
    {"header", no_argument, nullptr, OPT_HEADER},
    {"prometheus", required_argument, nullptr, OPT_PROMETHEUS},
    {"help", no_argument, nullptr, OPT_HELP},
    {"version", no_argument, nullptr, OPT_VERSION},
    {"baud", required_argument, nullptr, OPT_BAUD},
    {"burst", no_argument, nullptr, OPT_BURST},
    {"slot-by-slot", no_argument, nullptr, OPT_SLOT_BY_SLOT},
    {"wait", required_argument, nullptr, OPT_WAIT},
    {"epoch", no_argument, nullptr, OPT_EPOCH},
    {"mqtt", required_argument, nullptr, OPT_MQTT},
    {"mqtt-ca", required_argument, nullptr, OPT_MQTT_CA},
    {"mqtt-password-file", required_argument, nullptr, OPT_MQTT_PASSWORD_FILE},
    {"mqtt-client-id", required_argument, nullptr, OPT_MQTT_CLIENT_ID},
    {"mqtt-topic", required_argument, nullptr, OPT_MQTT_TOPIC},
    {"mqtt-discovery", required_argument, nullptr, OPT_MQTT_DISCOVERY},
    {"mqtt-expire", required_argument, nullptr, OPT_MQTT_EXPIRE},
    {"mqtt-timeout", required_argument, nullptr, OPT_MQTT_TIMEOUT},
    {nullptr, 0, nullptr, 0},
};

// 9 to 12 and nothing after the digits; false after the message.
bool resolution_option(const char* arg, int& bits) {
    char* end = nullptr;
    const long value = std::strtol(arg, &end, 10);
    // The end pointer rejects an empty argument, "abc" and "10.5"; bits keeps its old value on
    // refusal.
    if (end == arg || *end != '\0' || value < 9 || value > 12) {
        std::fprintf(stderr, "Error, --resolution takes 9, 10, 11 or 12 bits: %s\n", arg);
        return false;
    }
    bits = static_cast<int>(value);
    return true;
}

// Whole seconds, 0 or more, and nothing after the digits; false after the
// message.
bool seconds_option(const char* name, const char* arg, int32_t& seconds) {
    char* end = nullptr;
    errno = 0;
    const long value = std::strtol(arg, &end, 10);
    if (end == arg || *end != '\0' || value < 0 || value > INT32_MAX || errno != 0) {
        std::fprintf(stderr, "Error, --%s takes a whole number of seconds, 0 or more: %s\n", name, arg);
        return false;
    }
    seconds = static_cast<int32_t>(value);
    return true;
}

// An option of one adapter stack: refused plainly by a program built with
// another. False after the message.
bool stack_option(unsigned option, const char* name, const char* program) {
    if (wire_option_offered(option)) return true;
    std::fprintf(stderr, "Error, --%s is an option of %s only\n", name, program);
    return false;
}

// The DS2480B's line speeds above its 9600 baud start.
bool baud_option(const char* arg) {
    if (!stack_option(WIRE_OPTION_BAUD, "baud", "thermlet_ds2480b")) return false;
    for (int speed : {19200, 57600, 115200}) {
        // Compared as text, so "019200" or "19200x" is refused rather than read as 19200.
        if (std::strcmp(arg, std::to_string(speed).c_str()) == 0) {
            wire_stack_options().baud = speed;
            return true;
        }
    }
    std::fprintf(stderr, "Error, --baud takes 19200, 57600 or 115200: %s\n", arg);
    return false;
}

}  // namespace

void settings_defaults() {
    tty_device.clear();
    log_path.clear();
    rc_path = DEFAULT_RC_PATH;
    read_time = DEFAULT_READ_TIME;
    log_type = DEFAULT_LOG_TYPE;
    log_format = DEFAULT_LOG_FORMAT;
    run_flags = 0;
}

int options_read(int argc, char** argv, command_line& cl) {
    // 0 starts getopt's scan afresh, also when it ran before in this process.
    optind = 0;
    opterr = 1;
    int option;
    while ((option = getopt_long(argc, argv, "?hqiavwr:f:s:l:t:d:n:o:c:", LONG_OPTIONS, nullptr)) != -1) {
        switch (option) {
        case 'i': run_flags |= run_init; break;
        case 'w': run_flags |= run_walk; break;
        case 'a': run_flags |= run_read_all; break;
        case 'v': run_flags |= run_verbose; break;
        case 'q': run_flags |= run_quiet; break;
        case 't':
            run_flags |= run_read_one;
            cl.sensor_number = number_option('t', optarg);
            break;
        case 's':
            if (!path_option('s', optarg, cl.opt_tty)) return 3;
            break;
        case 'l':
            if (!path_option('l', optarg, cl.opt_log)) return 3;
            break;
        case 'c':
            if (!path_option('c', optarg, rc_path)) return 3;
            break;
        case 'r': cl.opt_read_time = number_option('r', optarg); break;
        case 'd': cl.sample_delay = number_option('d', optarg); break;
        case 'n': cl.sample_count = number_option('n', optarg); break;
        case 'o': output_option(optarg, cl); break;
        case 'f': break;
        case OPT_SIMULTANEOUS: cl.simultaneous = true; break;
        case OPT_RESOLUTION:
            if (!resolution_option(optarg, cl.resolution_bits)) return 3;
            break;
        case OPT_NAMES: cl.names_path = optarg; break;
        case OPT_HEADER: cl.header = true; break;
        case OPT_PROMETHEUS: cl.prometheus_path = optarg; break;
        case OPT_HELP: cl.help = true; break;
        case OPT_VERSION: cl.version = true; break;
        case OPT_BAUD:
            if (!baud_option(optarg)) return 3;
            break;
        case OPT_BURST:
            // Bursts are the default: accepted so that existing command lines run.
            if (!stack_option(WIRE_OPTION_BURST, "burst", "thermlet_passive")) return 3;
            break;
        case OPT_SLOT_BY_SLOT:
            if (!stack_option(WIRE_OPTION_SLOT_BY_SLOT, "slot-by-slot", "thermlet_passive")) return 3;
            wire_stack_options().slot_by_slot = true;
            break;
        case OPT_WAIT:
            if (!wait_option(optarg, cl.wait_seconds)) return 3;
            break;
        case OPT_EPOCH: cl.epoch = true; break;
        case OPT_MQTT: cl.mqtt_url = optarg; break;
        case OPT_MQTT_CA: cl.mqtt_ca = optarg; break;
        case OPT_MQTT_PASSWORD_FILE: cl.mqtt_password_file = optarg; break;
        case OPT_MQTT_CLIENT_ID: cl.mqtt_client_id = optarg; break;
        case OPT_MQTT_TOPIC: cl.mqtt_topic = optarg; break;
        case OPT_MQTT_DISCOVERY: cl.mqtt_discovery = optarg; break;
        case OPT_MQTT_EXPIRE:
            if (!seconds_option("mqtt-expire", optarg, cl.mqtt_expire)) return 3;
            break;
        case OPT_MQTT_TIMEOUT:
            if (!seconds_option("mqtt-timeout", optarg, cl.mqtt_timeout)) return 3;
            break;
        default:  // -h, -?, an unknown letter or a missing argument
            print_usage();
            return 3;
        }
    }
    return 0;
}

void settings_apply(const command_line& cl) {
    // Zero, negative or non-numeric -r values leave the read time already set.
    if (cl.opt_read_time > 0) read_time = cl.opt_read_time;
    if (!cl.opt_tty.empty()) setting_copy(tty_device, cl.opt_tty, TTY_DEVICE_MAX);
    if (!cl.opt_log.empty()) setting_copy(log_path, cl.opt_log, LOG_PATH_MAX);
    // -1 means no -o was given; output_option cannot produce it, since a number there starts with
    // a digit.
    if (cl.opt_log_type != -1) {
        log_type = cl.opt_log_type;
        if (cl.opt_log_type == 0) setting_copy(log_format, cl.opt_format, LOG_FORMAT_MAX);
    }
    couplers_off_at_once = cl.simultaneous;
    resolution_request(cl.resolution_bits, cl.opt_read_time > 0);
}
