// The module's side of the MQTT sink: turns the plain records the program
// passes back into the sink's own, and lets no exception out.
#include <cstdio>
#include <exception>
#include <map>
#include <string>

#include "frontend/mqtt_module.h"
#include "frontend/named_outputs.h"
#include "registry/config.h"

namespace {

// The names of the configuration's sensors, as the program passed them: the
// module has no configuration of its own.
std::map<rom_id, std::string> names;

rom_id to_rom(const uint8_t* bytes) {
    rom_id rom{};
    for (std::size_t i = 0; i < rom.size(); ++i) rom[i] = bytes[i];
    return rom;
}

void failed(const char* what) { std::fprintf(stderr, "Error, --mqtt: %s\n", what); }

std::string text(const char* s) { return s ? s : ""; }

int configure(const thermlet_mqtt_options* o) {
    try {
        command_line cl;
        cl.mqtt_url = text(o->url);
        cl.mqtt_ca = text(o->ca);
        cl.mqtt_password_file = text(o->password_file);
        cl.mqtt_client_id = text(o->client_id);
        cl.mqtt_topic = text(o->topic);
        cl.mqtt_discovery = text(o->discovery);
        cl.mqtt_expire = o->expire;
        cl.mqtt_timeout = o->timeout;
        cl.sample_count = o->sample_count;
        cl.sample_delay = o->sample_delay;
        return mqtt_configure(cl, o->program, o->version) ? 1 : 0;
    } catch (const std::exception& e) {
        failed(e.what());
        return 0;
    }
}

std::vector<sampled_sensor> sensors(const thermlet_mqtt_sensor* list, std::size_t count) {
    std::vector<sampled_sensor> out;
    for (std::size_t i = 0; i < count; ++i) {
        const rom_id rom = to_rom(list[i].rom);
        out.push_back({list[i].number, rom});
        if (list[i].name) names[rom] = list[i].name;
    }
    return out;
}

void start(const thermlet_mqtt_sensor* sampled, std::size_t sampled_count, const thermlet_mqtt_sensor* known,
           std::size_t known_count) {
    try {
        names.clear();
        const std::vector<sampled_sensor> k = sensors(known, known_count);
        mqtt_start(sensors(sampled, sampled_count), k);
    } catch (const std::exception& e) {
        failed(e.what());
    }
}

void sample_end(const thermlet_mqtt_reading* list, std::size_t count) {
    try {
        sample_readings readings;
        for (std::size_t i = 0; i < count; ++i) {
            if (list[i].has_reading)
                readings[list[i].number] = sample_reading{to_rom(list[i].rom), list[i].celsius};
            else
                readings[list[i].number] = std::nullopt;
        }
        mqtt_sample_end(readings);
    } catch (const std::exception& e) {
        failed(e.what());
    }
}

int finish() {
    try {
        return mqtt_finish() ? 1 : 0;
    } catch (const std::exception& e) {
        failed(e.what());
        return 0;
    }
}

const thermlet_mqtt_table table = {THERMLET_MQTT_MODULE_VERSION, configure, start, sample_end, finish};

}  // namespace

// The sink asks the configuration for a sensor's name; here that is what the
// program passed.
const std::string* sensor_name(const rom_id& rom) {
    auto it = names.find(rom);
    return it == names.end() ? nullptr : &it->second;
}

extern "C" __attribute__((visibility("default"))) const thermlet_mqtt_table* thermlet_mqtt_module(void) {
    return &table;
}
