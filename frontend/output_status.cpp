// What the output knows of itself: the readings that went out (the run's
// status) and the failures that stop it or were already told.
#include <cerrno>
#include <cstdio>
#include <cstring>

#include "frontend/log_lines.h"
#include "onewire/wire.h"

namespace {

// Readings that reached the log or standard output in this run.
long written_readings = 0;
bool stdout_failure_reported = false;
// A pipe whose reader has gone takes no more output.
bool reader_gone = false;

}  // namespace

void readings_went_out(long count) { written_readings += count; }

// Nobody reads what the run would write: it stops, as for a stop signal,
// so that the couplers go off and the line is put back.
void note_write_failure(int reason) {
    if (reason != EPIPE) return;
    reader_gone = true;
    wire_request_stop();
}

void report_stdout_failure(int reason) {
    note_write_failure(reason);
    if (stdout_failure_reported) return;
    std::fprintf(stderr, "Error writing to standard output: %s\n", std::strerror(reason));
    stdout_failure_reported = true;
}

long log_readings_written() { return written_readings; }

bool output_reader_gone() { return reader_gone; }

bool output_stdout_failed() {
    errno = 0;
    if (std::fflush(stdout) == 0 && !std::ferror(stdout)) return false;
    report_stdout_failure(errno != 0 ? errno : EIO);
    return true;
}

void output_reset_state() {
    log_file_reset();
    sample_line_reset();
    sample_record_reset();
    written_readings = 0;
    stdout_failure_reported = reader_gone = false;
}
