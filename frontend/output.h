// Output and log layouts: where every reading and sample line goes.
#pragma once

#include <cstddef>
#include <map>
#include <optional>
#include <string>

#include "measure/measure.h"

constexpr std::size_t EXPANDED_FORMAT_SIZE = 160;
constexpr std::size_t READING_LINE_SIZE = 1024;

// Fills the format's special tokens (%s %C %F %R %N %L) into out, which holds
// EXPANDED_FORMAT_SIZE bytes. Returns 1.
int format_expand(char* out, const char* format, int sensor, float celsius, float fahrenheit,
                  const rom_id& rom);

// ---- A sample's readings, as the sampling loop hands them to its sinks ----
struct sample_reading {
    rom_id rom;
    float celsius;
};
// By sensor number: the reading, or none for a sensor that gave none.
using sample_readings = std::map<int, std::optional<sample_reading>>;
// A new sample: log_reading and log_no_reading add to its record.
void sample_record_begin();
// What the sample under way, or the last one, gathered.
const sample_readings& sample_record();
// By sensor number: what the sample's thermocouple interfaces told beside
// their temperature (log_thermocouple), fault or not.
const std::map<int, thermocouple_status>& sample_thermocouples();

// ---- The line of one sample in layouts 2 and 3 ----
// Between begin and end the readings' columns (and NaN for a sensor without
// one) gather in memory; end writes the line whole, with one write, so that
// a stop at any moment or another program appending to the log never leaves
// part of a line. Outside a sample a column goes out at once.
void log_sample_begin(long elapsed);
void log_sample_end();
// Forgets the unfinished line: a stopped sample writes nothing.
void log_sample_drop();

// The column heading of a run (--header): appended to the log unless the
// last heading in it is the same, and kept to go before the first line of a
// log that is new or empty (after a rotation).
void log_write_heading(const std::string& text);
// The last heading line in the log, with its newline; empty when none.
std::string log_last_heading();

// Readings that reached the log or standard output so far.
long log_readings_written();

// True once a write found a pipe whose reader had gone; the run was then
// asked to stop.
bool output_reader_gone();
// Flushes standard output; true (after its message, once) when writing to it
// failed at any time.
bool output_stdout_failed();

// Back to the start of a run. For tests.
void output_reset_state();
