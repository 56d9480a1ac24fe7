// Where the output goes: the log, opened for each piece so that a rotation
// is followed at once, or standard output without one; and the log's heading.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "frontend/log_lines.h"
#include "registry/config.h"

namespace {

// The reason an open failed is told once for as long as the log stays unopenable.
bool open_failure_reported = false;

// Goes before the first line of a log that is new or empty (--header).
std::string log_heading;

class unique_fd {
public:
    explicit unique_fd(int fd) : fd_(fd) {}
    ~unique_fd() {
        if (fd_ >= 0) close(fd_);
    }
    unique_fd(const unique_fd&) = delete;
    unique_fd& operator=(const unique_fd&) = delete;
    int get() const { return fd_; }

private:
    int fd_;
};

// The stdio buffer goes out first, so that the order of the output stays;
// then the piece itself, in one write.
bool put_stdout(const char* text) {
    std::fflush(stdout);
    std::clearerr(stdout);
    if (append_whole(STDOUT_FILENO, text, std::strlen(text))) return true;
    report_stdout_failure(errno);
    return false;
}

// Without blocking: a FIFO with no reader fails at once (ENXIO) instead of
// holding the run, and the device, until one comes.
int open_log() {
    return open(log_path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC | O_NONBLOCK, 0644);
}

}  // namespace

bool put_text(const char* text) {
    if (log_path.empty()) return put_stdout(text);
    const unique_fd log_file(open_log());
    if (log_file.get() < 0) {
        const int reason = errno;
        // Every piece that is lost says so; why, once while the log stays shut.
        std::printf("Error opening logfile: %s\n", log_path.c_str());
        if (!open_failure_reported) {
            std::fflush(stdout);
            std::fprintf(stderr, "%s: %s\n", log_path.c_str(), std::strerror(reason));
            open_failure_reported = true;
        }
        return false;
    }
    open_failure_reported = false;
    struct stat st {};
    if (!log_heading.empty() && fstat(log_file.get(), &st) == 0 && st.st_size == 0) {
        // A new file, after a rotation too: the heading and the line in one
        // write, so the file never holds lines without their names.
        const std::string headed = log_heading + text;
        if (append_whole(log_file.get(), headed.c_str(), headed.size())) return true;
        const int reason = errno;
        std::perror("Error loging to logfile");
        note_write_failure(reason);
        return false;
    }
    if (append_whole(log_file.get(), text, std::strlen(text))) return true;
    const int reason = errno;
    // A stop that ended the wait for room in a pipe is no failure to report.
    if (reason == EINTR && wire_stop_requested()) return false;
    std::perror("Error loging to logfile");
    note_write_failure(reason);
    return false;
}

bool log_open_failed() { return open_failure_reported; }

void log_file_reset() {
    open_failure_reported = false;
    log_heading.clear();
}

std::string log_last_heading() {
    std::string last;
    // Only a plain file is read back: a FIFO or a device would block or be drained.
    const int fd = open(log_path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) return last;
    struct stat st {};
    FILE* log = fstat(fd, &st) == 0 && S_ISREG(st.st_mode) ? fdopen(fd, "r") : nullptr;
    if (log == nullptr) {
        close(fd);
        return last;
    }
    char* line = nullptr;
    std::size_t size = 0;
    ssize_t n;
    while ((n = getline(&line, &size, log)) > 0) {
        if (n >= 2 && line[0] == '#' && line[1] == ' ') last.assign(line, static_cast<std::size_t>(n));
    }
    std::free(line);
    std::fclose(log);
    return last;
}

void log_write_heading(const std::string& text) {
    log_heading = text;
    // A log whose last heading names these columns goes on under it.
    if (log_last_heading() == text) return;
    const unique_fd log_file(open_log());
    // A log that cannot be opened is reported by the sample's own writes.
    if (log_file.get() < 0) return;
    if (!append_whole(log_file.get(), text.c_str(), text.size())) std::perror("Error loging to logfile");
}

// -1 only when the log file could not be opened, as callers have always known it.
int log_write(const char* text) {
    if (put_text(text) || log_path.empty()) return 0;
    return log_open_failed() ? -1 : 0;
}
