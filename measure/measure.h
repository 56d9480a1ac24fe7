// Reading one temperature sensor: coupler switching, conversion under strong
// pull-up, scratchpad check and the temperature formulas per family.
#pragma once

#include <cstdint>

#include "onewire/wire.h"
#include "registry/config.h"

// 1 when a reading was handed to the output, 0 when not.
int read_sensor(const sensor_list& sensors, int number);

// Every known sensor in number order, with one Convert T after Skip ROM for
// each segment (the main LAN with every coupler off, each coupler branch
// that holds sensors): every externally powered segment is started, one wait
// follows, then all are read; a parasite-powered segment is converted under
// the pull-up when its turn to be read comes. A sensor whose reading fails
// there is read again by read_sensor.
int read_all_simultaneous(const sensor_list& sensors);

// 9 * c / 5 + 32, each step in extended precision.
long double celsius_to_fahrenheit(float celsius);

// What a checked scratchpad (bytes 0 to 8) gives for a family.
enum class scratchpad_verdict {
    reading,         // celsius holds the temperature
    powerup,         // a DS1820 that never converted: read it again
    no_count,        // a DS1820 with COUNT_PER_C 0
    no_temperature,  // a family without a temperature
    fault,           // a thermocouple interface that flags a fault: no reading
};
// powerup_seen is the one-shot flag of one read_sensor call: the power-up
// scratchpad is rejected only once.
scratchpad_verdict scratchpad_temperature(int family, const uint8_t* scratchpad, bool& powerup_seen,
                                          float& celsius);

// ---- The rules of each kind of temperature sensor ----
// What a MAX31850/MAX31851 reports beside the thermocouple temperature.
struct thermocouple_status {
    float cold_junction = 0;    // degrees Celsius
    bool fault = false;         // the thermocouple reading's fault flag
    bool open_circuit = false;
    bool short_to_gnd = false;
    bool short_to_vdd = false;
};
thermocouple_status thermocouple_of(const uint8_t* scratchpad);
// The fault in words ("thermocouple open circuit"), or null when none.
const char* thermocouple_fault_text(const thermocouple_status& status);

struct scratchpad_field {
    const char* label;
    int position;  // in the exchange buffer
};
struct sensor_kind {
    const char* name;  // as messages name it
    scratchpad_verdict (*decode)(const uint8_t* scratchpad, bool& powerup_seen, float& celsius);
    // A reading that may be the power-up value of a sensor that has not
    // converted yet (null: the decode itself rejects it).
    bool (*at_powerup)(const uint8_t* scratchpad);
    // Resolution bits 6-5 of the configuration register (byte 4), backed by
    // an EEPROM: --resolution sets it.
    bool resolution_settable;
    // The longest conversion when it does not follow the register; 0 when it does.
    int fixed_conversion_ms;
    // With --resolution the wait is this conversion time rather than the read time.
    bool datasheet_wait;
    const scratchpad_field* fields;  // the verbose dump's named fields
    int field_count;
    bool thermocouple;  // cold junction and fault bits in bytes 2-3
};
// The kind of a sensor of this family whose scratchpad (bytes 0 to 8) is
// this; null for a family without a temperature. With a null scratchpad:
// null also where only the scratchpad tells the kind (family 0x3B).
const sensor_kind* sensor_kind_of(int family, const uint8_t* scratchpad);
// The kind by the id, from the last scratchpad of it this run has seen
// where the family alone does not tell; null while that is unknown.
const sensor_kind* sensor_kind_known(const rom_id& rom);
// Remembers what the scratchpad (bytes 0 to 8, CRC checked) tells of the sensor.
void sensor_kind_note(const rom_id& rom, const uint8_t* scratchpad);
void sensor_kind_reset_state();

// ---- Shared by the reading strategies ----
// The exchange buffer: the Read Scratchpad command, then scratchpad bytes 0 to 8.
constexpr int SCRATCHPAD_EXCHANGE_SIZE = 10;

// What one scratchpad read (the exchange buffer) gives; the per-attempt
// messages and the verbose dump of a failed attempt are printed here.
enum class scratchpad_outcome {
    reading,        // celsius holds the temperature
    convert_again,  // a DS1820 that never converted: convert and read again at once
    recover,        // a failed attempt (CRC, all zeros, no count): reset, wait, again
    give_up,        // no reading, and another attempt would not give one
};
scratchpad_outcome scratchpad_check(int number, const rom_id& rom, const uint8_t* buffer, bool& powerup_seen,
                                    float& celsius);
// The CRC8 over scratchpad bytes 0 to 8 of the exchange buffer (0 when it
// holds), and whether all nine are zero, which the CRC8 passes.
unsigned scratchpad_crc(const uint8_t* buffer, bool& all_zero);
// Match ROM on rom, which wire_rom was last given, Read Scratchpad into buffer
// (SCRATCHPAD_EXCHANGE_SIZE bytes), then its check. A select or block that
// fails is a failed attempt: recover.
scratchpad_outcome read_scratchpad(int number, const rom_id& rom, uint8_t* buffer, bool& powerup_seen,
                                   float& celsius);
// log_reading, then the verbose dump.
void reading_hand_off(int number, float celsius, const rom_id& rom, const uint8_t* buffer);

// coupler_switch_to on the coupler's branch; prints the failure and returns
// false when the coupler refuses.
bool reach_branch(const coupler& c, int branch);

// buffer: the 10-byte exchange buffer (0xBE echo, then scratchpad bytes 0 to 8).
void scratchpad_dump(const uint8_t* buffer, const rom_id& rom);

// What a sensor reads before its first conversion since power-up, and what
// a parasite-powered one keeps when nothing fed its conversion.
constexpr float POWERUP_CELSIUS = 85.0f;
// For a reading of POWERUP_CELSIUS after a conversion that the strong
// pull-up did not hold: true, after its message (once per sensor), when rom,
// wire_rom's current id, is a parasite-powered sensor, which therefore did
// not convert. Asks the sensor once per run.
bool conversion_unpowered(int number, const rom_id& rom);
void power_supply_reset_state();

// Forgets the active coupler, so that every branch is switched on again
// before its next reading: for a device taken again after it was let go
// (another program may have switched the couplers meanwhile). The run's
// resolution and what is known of the sensors' power stay.
void measure_device_taken_again();
// Forgets the active coupler, clears the resolution request and what is known of the
// sensors' power. For tests.
void measure_reset_state();

// ---- The sensors' resolution (--resolution) ----
// From now on every DS18B20 and DS1822 read converts at bits (9 to 12; 0:
// as the sensor is set). read_time_given: the conversion wait stays
// read_time; otherwise it is the datasheet's time for those bits.
void resolution_request(int bits, bool read_time_given);
// Whether the sensor's register is still to be looked at in this run.
bool resolution_pending(const rom_id& rom);
// The sensor wire_rom was last given, its branch reached: the first time in
// a run its register is read and, when it differs, written, read back and
// copied to EEPROM. A DS1820 is named once on standard error.
void resolution_ensure(int number, const rom_id& rom);
// The same with the scratchpad (bytes 0 to 8, CRC checked) just read from it.
// recalled: Recall E2 reached the sensor after anything that wrote its
// scratchpad, so the scratchpad shows the EEPROM and is compared as it is.
void resolution_check(int number, const rom_id& rom, const uint8_t* scratchpad, bool recalled = false);
// Whether the sensor's register is still to be looked at in this run and it
// may have one: a Recall E2 for it spares it a read of its own.
bool resolution_wants_recall(const rom_id& rom);
// The conversion wait for the sensor, in milliseconds: the read time, or the
// datasheet's time for the bits once its register is known to hold them.
int conversion_wait_ms(const rom_id& rom);
// Where the end of a conversion cannot be watched: the datasheet's time for
// the resolution in force (the one set, else the one its last scratchpad
// showed, else 12 bits), never more than the read time.
int conversion_datasheet_ms(const rom_id& rom);
// The configuration register of a sensor's scratchpad just read, CRC checked.
void resolution_seen(const rom_id& rom, uint8_t config);
// The datasheet's longest conversion, rounded up to whole milliseconds: a
// DS1820 750, a MAX31850 100; the others by the resolution in bits 6-5 of
// config, their configuration register: 93.75 ms at 9 bits, doubled for
// each bit more.
int datasheet_conversion_ms(int family, uint8_t config);
// Clears the temperature bits the scratchpad's resolution leaves undefined
// (scratchpad bytes 0 to 8); only while a resolution is requested.
void resolution_mask(int family, uint8_t* scratchpad);
void resolution_reset_state();

// ---- Where readings go ----
// The front end's output layer provides these; read_sensor hands every
// reading to log_reading, whatever the layout, and tells log_no_reading of
// every sensor it gave up on (a test may link its own).
int log_write(const char* text);
int log_reading(int sensor, float celsius, float fahrenheit, const rom_id& rom);
void log_no_reading(int sensor);
// What a thermocouple interface's checked scratchpad told, reading or not.
void log_thermocouple(int sensor, const rom_id& rom, const thermocouple_status& status);
