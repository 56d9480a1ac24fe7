// The output layer's pieces, each in a file of its own: the format's
// tokens, the time cut, whole appends, the log's destination, the sample
// line and the counts of what went out.
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <ctime>
#include <string_view>

#include "frontend/output.h"

// ---- Digits in a format (format_tokens.cpp) ----
bool is_digit(char ch);
// A digit run as a number, held at `ceiling` once it passes it.
int bounded_number(std::string_view digits, int ceiling);

// ---- The time cut (time_cut.cpp) ----
// The format (already expanded) at `when` into line, which holds
// READING_LINE_SIZE bytes: its first 1022 characters, then a newline.
void time_format(char* line, const char* format, const std::tm& when);

// ---- Whole appends (whole_append.cpp) ----
// False with errno set when the piece did not go out whole; what did is cut
// off again while it is still the file's tail.
bool append_whole(int fd, const char* text, std::size_t length);

// ---- The log, or standard output without one (log_file.cpp) ----
// True when the whole text went out; every failure is reported here.
bool put_text(const char* text);
// True while the log cannot be opened (and its reason was told).
bool log_open_failed();
void log_file_reset();

// ---- Where the log's last heading is (heading_record.cpp) ----
// The heading line starts at offset; the hash covers the bytes from window
// to end, which is where the lines looked at by the recording run ended.
struct heading_record {
    off_t offset = 0;
    off_t window = 0;
    off_t end = 0;
    std::uint64_t hash = 0;
};
std::uint64_t heading_window_hash(std::string_view bytes);
// False when the log has no record, or not one in this form.
bool heading_record_get(int fd, heading_record& record);
// Best effort: a file system without user attributes keeps none.
void heading_record_set(int fd, const heading_record& record);

// ---- The line of one sample in layouts 2 and 3 (sample_line.cpp) ----
bool per_sample_layout();
// A column: into the sample's line, or out at once when no sample is taken.
void put_column(const char* column, bool reading);
void sample_line_reset();

// ---- The sample's record (sample_readings.cpp) ----
void sample_record_reset();

// ---- What went out (output_status.cpp) ----
void readings_went_out(long count);
// A failed write: a reader gone from a pipe stops the run.
void note_write_failure(int reason);
// The same for standard output, told once.
void report_stdout_failure(int reason);
