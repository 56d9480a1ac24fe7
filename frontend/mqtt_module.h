// The MQTT sink lives in a module of its own (thermlet_mqtt.so), loaded only
// by a run that asks for --mqtt, so that every other run is spared
// libmosquitto and the TLS libraries it brings. The module carries its own
// copy of the C++ runtime, so only plain C crosses: no exception, no C++
// object, and every pointer stays owned by the side that passed it and is
// valid only for the call.
#pragma once

#include <stddef.h>
#include <stdint.h>

#define THERMLET_MQTT_MODULE_VERSION 1
#define THERMLET_MQTT_MODULE_ENTRY "thermlet_mqtt_module"

extern "C" {

struct thermlet_mqtt_options {
    const char* url;
    const char* ca;             // "": the system's CA store
    const char* password_file;  // "": none
    const char* client_id;      // "": one of this process's own
    const char* topic;          // "": thermlet/HOSTNAME
    const char* discovery;      // "": none
    int32_t expire;             // -1: not given
    int32_t timeout;
    int32_t sample_count;  // the samples the run takes, 0: for ever
    int32_t sample_delay;  // seconds between them
    const char* program;
    const char* version;
};

struct thermlet_mqtt_sensor {
    int32_t number;
    uint8_t rom[8];
    const char* name;  // the configuration's name, or null
};

struct thermlet_mqtt_reading {
    int32_t number;
    int32_t has_reading;  // 0: the sensor gave none this sample
    uint8_t rom[8];
    float celsius;
};

struct thermlet_mqtt_table {
    int32_t version;  // THERMLET_MQTT_MODULE_VERSION
    int (*configure)(const thermlet_mqtt_options* options);  // 1: good
    void (*start)(const thermlet_mqtt_sensor* sampled, size_t sampled_count, const thermlet_mqtt_sensor* known,
                  size_t known_count);
    void (*sample_end)(const thermlet_mqtt_reading* readings, size_t count);
    int (*finish)(void);  // 1: all acknowledged
};

typedef const thermlet_mqtt_table* (*thermlet_mqtt_entry)(void);
}
