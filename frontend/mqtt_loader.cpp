// The programs' side of the MQTT sink: a run that asks for --mqtt loads the
// module; any other run never touches it, nor libmosquitto and TLS behind it.
#include <dlfcn.h>
#include <unistd.h>

#include <cstdio>
#include <string>
#include <vector>

#include "frontend/mqtt_module.h"
#include "frontend/named_outputs.h"
#include "registry/config.h"

namespace {

// Forwards the program's MQTT calls through a table of C function pointers obtained from a shared
// library. mqtt_configure must come first: it loads the library, checks the table's version and
// hands over the options, and only when that succeeds does sink stay set. The later calls flatten
// C++ containers into plain records for the table, and do nothing while sink is null.
const thermlet_mqtt_table* sink = nullptr;

// The program's own directory, from the kernel, never from the environment
// or the current directory: a run must load no code a user can plant.
std::string own_directory() {
    char buf[4096];
    const ssize_t n = readlink("/proc/self/exe", buf, sizeof buf - 1);
    if (n <= 0) return "";
    // readlink writes no terminating zero, so the string is built from the returned length.
    std::string path(buf, static_cast<std::size_t>(n));
    const std::size_t slash = path.rfind('/');
    return slash == std::string::npos ? "" : path.substr(0, slash);
}

// Installed: PREFIX/lib/thermlet beside PREFIX/bin; else the build directory,
// where the module is built beside the programs.
bool load() {
    const std::string dir = own_directory();
    if (dir.empty()) {
        std::fputs("Error, --mqtt: cannot find this program's own path in /proc/self/exe\n", stderr);
        return false;
    }
    // A program in /usr/bin looks for /usr/bin/../lib/thermlet/thermlet_mqtt.so first.
    const std::string installed = dir + "/../lib/thermlet/thermlet_mqtt.so";
    const std::string built = dir + "/thermlet_mqtt.so";
    const std::string& path = access(installed.c_str(), F_OK) == 0 ? installed : built;
    // RTLD_NOW makes an unresolved function fail here, not in mid-run; RTLD_LOCAL keeps the
    // module's symbols, some named like this program's, out of later lookups. The handle stays
    // open on success because sink points into the module.
    void* handle = dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (!handle) {
        const char* why = dlerror();
        std::fprintf(stderr, "Error, --mqtt: cannot load the MQTT module %s: %s\n", path.c_str(), why ? why : "");
        return false;
    }
    auto entry = reinterpret_cast<thermlet_mqtt_entry>(dlsym(handle, THERMLET_MQTT_MODULE_ENTRY));
    const thermlet_mqtt_table* table = entry ? entry() : nullptr;
    // The version is compared before any function pointer is used, since another version may lay
    // the table out differently.
    if (!table || table->version != THERMLET_MQTT_MODULE_VERSION) {
        std::fprintf(stderr, "Error, --mqtt: the MQTT module %s is not of this version of the program\n", path.c_str());
        dlclose(handle);
        return false;
    }
    sink = table;
    return true;
}

std::vector<thermlet_mqtt_sensor> plain(const std::vector<sampled_sensor>& list) {
    std::vector<thermlet_mqtt_sensor> out;
    for (const sampled_sensor& s : list) {
        thermlet_mqtt_sensor p{};
        p.number = s.number;
        for (std::size_t i = 0; i < s.rom.size(); ++i) p.rom[i] = s.rom[i];
        const std::string* name = sensor_name(s.rom);
        // Borrowed, not copied: the record is good only while the string behind sensor_name lives.
        p.name = name ? name->c_str() : nullptr;
        out.push_back(p);
    }
    return out;
}

}  // namespace

bool mqtt_configure(const command_line& cl, const char* program, const char* version) {
    if (cl.mqtt_url.empty()) return true;
    if (!load()) return false;
    // Filled by position, so the order must match the struct: two swapped strings would still
    // compile. The pointers borrow from cl.
    const thermlet_mqtt_options o{cl.mqtt_url.c_str(),       cl.mqtt_ca.c_str(),    cl.mqtt_password_file.c_str(),
                                  cl.mqtt_client_id.c_str(), cl.mqtt_topic.c_str(), cl.mqtt_discovery.c_str(),
                                  cl.mqtt_expire,            cl.mqtt_timeout,       cl.sample_count,
                                  cl.sample_delay,           program,
                                  version};
    if (sink->configure(&o)) return true;
    // After a refusal the other calls become no-ops and mqtt_finish returns true.
    sink = nullptr;
    return false;
}

void mqtt_start(const std::vector<sampled_sensor>& sampled, const std::vector<sampled_sensor>& known) {
    if (!sink) return;
    const std::vector<thermlet_mqtt_sensor> s = plain(sampled), k = plain(known);
    sink->start(s.data(), s.size(), k.data(), k.size());
}

void mqtt_sample_end(const sample_readings& readings) {
    if (!sink) return;
    std::vector<thermlet_mqtt_reading> out;
    for (const auto& [number, reading] : readings) {
        // Zeroed first, so a sensor without a reading crosses with rom and celsius at 0;
        // has_reading tells that from a real 0 degrees.
        thermlet_mqtt_reading p{};
        p.number = number;
        p.has_reading = reading.has_value() ? 1 : 0;
        if (reading) {
            for (std::size_t i = 0; i < reading->rom.size(); ++i) p.rom[i] = reading->rom[i];
            p.celsius = reading->celsius;
        }
        out.push_back(p);
    }
    sink->sample_end(out.data(), out.size());
}

bool mqtt_finish() { return sink ? sink->finish() != 0 : true; }
