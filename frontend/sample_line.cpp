// The line of one sample in layouts 2 and 3: its time, then a column per
// sensor, written whole at the sample's end.
#include <cstdio>
#include <string>

#include "frontend/log_lines.h"
#include "registry/config.h"

namespace {

std::string sample_line;
bool sample_open = false;
int line_readings = 0;

}  // namespace

bool per_sample_layout() { return log_type == 2 || log_type == 3; }

void put_column(const char* column, bool reading) {
    if (sample_open) {
        sample_line += column;
        if (reading) ++line_readings;
        return;
    }
    if (put_text(column) && reading) readings_went_out(1);
}

void log_sample_begin(long elapsed) {
    char text[32];
    std::snprintf(text, sizeof text, "%ld", elapsed);
    sample_line = text;
    sample_open = true;
    line_readings = 0;
}

void log_sample_end() {
    if (!sample_open) return;
    sample_open = false;
    sample_line += '\n';
    if (put_text(sample_line.c_str())) readings_went_out(line_readings);
}

void log_sample_drop() { sample_open = false; }

void sample_line_reset() {
    sample_line.clear();
    sample_open = false;
    line_readings = 0;
}
