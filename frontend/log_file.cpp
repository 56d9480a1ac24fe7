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
#include <string_view>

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

namespace {

// The log is read backwards in blocks of this size until a heading is found.
constexpr std::size_t HEADING_SCAN_BLOCK = 64 * 1024;
// Of a line longer than this only its start is kept: no heading this
// program writes is so long, so such a line, if it is a heading, differs
// from the run's, whatever follows.
constexpr std::size_t HEADING_LINE_KEPT = 1024 * 1024;

bool is_heading(std::string_view line) { return line.size() >= 2 && line[0] == '#' && line[1] == ' '; }

}  // namespace

// The last heading is the first `# ` line met from the end: a run costs the
// lines written since it, not the whole log.
std::string log_last_heading() {
    // Only a plain file is read back: a FIFO or a device would block or be drained.
    const unique_fd log_file(open(log_path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC));
    if (log_file.get() < 0) return {};
    struct stat st {};
    if (fstat(log_file.get(), &st) != 0 || !S_ISREG(st.st_mode)) return {};
    // tail: from the first line start known so far (a newline read) to the
    // end. Before it, the line that began in an earlier block.
    std::string tail;
    off_t end = st.st_size;
    std::string block(HEADING_SCAN_BLOCK, '\0');
    while (end > 0) {
        const off_t begin = end > static_cast<off_t>(HEADING_SCAN_BLOCK) ? end - static_cast<off_t>(HEADING_SCAN_BLOCK) : 0;
        const std::size_t want = static_cast<std::size_t>(end - begin);
        std::size_t got = 0;
        while (got < want) {
            const ssize_t n = pread(log_file.get(), block.data() + got, want - got, begin + static_cast<off_t>(got));
            if (n < 0 && errno == EINTR) continue;
            if (n <= 0) return {};
            got += static_cast<std::size_t>(n);
        }
        tail.insert(0, block.data(), want);
        // The lines that start in this block, last first (one may start
        // right after its last byte); the first byte of the file starts one too.
        for (std::size_t i = want + 1; i-- > 0;) {
            if (i >= tail.size()) continue;
            const bool starts = (i > 0 && tail[i - 1] == '\n') || (i == 0 && begin == 0);
            if (!starts || !is_heading(std::string_view(tail).substr(i))) continue;
            const std::size_t newline = tail.find('\n', i);
            return tail.substr(i, newline == std::string::npos ? std::string::npos : newline - i + 1);
        }
        // What is left to look at starts before the first newline of the
        // block, and may be long: a line without newlines costs its reading, not
        // its copying again and again.
        const std::size_t first_newline = tail.find('\n');
        if (first_newline != std::string::npos && first_newline + 1 < tail.size()) tail.resize(first_newline + 1);
        if (tail.size() > HEADING_LINE_KEPT) tail.resize(HEADING_LINE_KEPT);
        end = begin;
    }
    return {};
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
