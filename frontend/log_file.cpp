// Where the output goes: the log, opened for each piece so that a rotation
// is followed at once, or standard output without one; and the log's heading.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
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
// A record of the heading's place holds the hash of at most these last
// bytes before where it was taken: a log cut and grown again differs there.
constexpr off_t HEADING_RECORD_WINDOW = 4096;

bool is_heading(std::string_view line) { return line.size() >= 2 && line[0] == '#' && line[1] == ' '; }

// All of [at, at + length), or false.
bool read_at(int fd, char* into, std::size_t length, off_t at) {
    std::size_t got = 0;
    while (got < length) {
        const ssize_t n = pread(fd, into + got, length - got, at + static_cast<off_t>(got));
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        got += static_cast<std::size_t>(n);
    }
    return true;
}

// The log's last heading, with its newline, and where it starts (-1: none).
struct heading_place {
    std::string text;
    off_t offset = -1;
};

// The last `# ` line that starts in [floor, end), where floor starts a line.
// False when the log cannot be read.
bool scan_back(int fd, off_t floor, off_t end, heading_place& found) {
    found = {};
    // tail: from the first line start known so far (a newline read) to the
    // end. Before it, the line that began in an earlier block.
    std::string tail;
    std::string block(HEADING_SCAN_BLOCK, '\0');
    while (end > floor) {
        const off_t begin = end - floor > static_cast<off_t>(HEADING_SCAN_BLOCK) ? end - static_cast<off_t>(HEADING_SCAN_BLOCK) : floor;
        const std::size_t want = static_cast<std::size_t>(end - begin);
        if (!read_at(fd, block.data(), want, begin)) return false;
        tail.insert(0, block.data(), want);
        // The lines that start in this block, last first (one may start
        // right after its last byte); the floor starts one too.
        for (std::size_t i = want + 1; i-- > 0;) {
            if (i >= tail.size()) continue;
            const bool starts = (i > 0 && tail[i - 1] == '\n') || (i == 0 && begin == floor);
            if (!starts || !is_heading(std::string_view(tail).substr(i))) continue;
            const std::size_t newline = tail.find('\n', i);
            found.text = tail.substr(i, newline == std::string::npos ? std::string::npos : newline - i + 1);
            found.offset = begin + static_cast<off_t>(i);
            return true;
        }
        // What is left to look at starts before the first newline of the
        // block, and may be long: a line without newlines costs its reading, not
        // its copying again and again.
        const std::size_t first_newline = tail.find('\n');
        if (first_newline != std::string::npos && first_newline + 1 < tail.size()) tail.resize(first_newline + 1);
        if (tail.size() > HEADING_LINE_KEPT) tail.resize(HEADING_LINE_KEPT);
        end = begin;
    }
    return true;
}

// The whole line at offset, when it starts a line, is a heading and ends
// with its newline before end.
bool heading_at(int fd, off_t offset, off_t end, std::string& text) {
    char before = '\n';
    if (offset > 0 && (!read_at(fd, &before, 1, offset - 1) || before != '\n')) return false;
    std::string line;
    char piece[4096];
    for (off_t at = offset; at < end && line.size() < HEADING_LINE_KEPT;) {
        const std::size_t want = static_cast<std::size_t>(std::min<off_t>(end - at, sizeof piece));
        if (!read_at(fd, piece, want, at)) return false;
        const std::string_view got(piece, want);
        const std::size_t newline = got.find('\n');
        line.append(got.substr(0, newline == std::string_view::npos ? want : newline + 1));
        if (newline != std::string_view::npos) {
            if (!is_heading(line)) return false;
            text = line;
            return true;
        }
        at += static_cast<off_t>(want);
    }
    return false;
}

// The place a record gives, when the log still bears it out: no shorter
// than where the record was taken, the same bytes before that point, no
// heading in what was appended since, and a heading where it points.
// Anything else is left to the whole backward read.
bool recorded_heading(int fd, off_t size, heading_place& found) {
    heading_record record;
    if (!heading_record_get(fd, record) || record.end > size || record.end - record.window > HEADING_RECORD_WINDOW)
        return false;
    std::string window(static_cast<std::size_t>(record.end - record.window), '\0');
    if (!read_at(fd, window.data(), window.size(), record.window) || heading_window_hash(window) != record.hash)
        return false;
    // Bytes appended since start lines of their own only after a newline.
    if (window.back() != '\n') return false;
    if (!scan_back(fd, record.end, size, found)) return false;
    if (found.offset >= 0) return true;
    if (!heading_at(fd, record.offset, record.end, found.text)) return false;
    found.offset = record.offset;
    return true;
}

heading_place last_heading(int fd, off_t size) {
    heading_place found;
    if (recorded_heading(fd, size, found)) return found;
    if (!scan_back(fd, 0, size, found)) return {};
    return found;
}

// A heading found the run's own in a log of `size` bytes: the next run
// looks only at what comes after them. A heading a run appends is not
// recorded: the next run's read back to it costs the same as the record's.
void record_found_heading(int fd, off_t offset, off_t size) {
    heading_record record;
    record.offset = offset;
    record.end = size;
    record.window = std::max(offset, size - HEADING_RECORD_WINDOW);
    std::string window(static_cast<std::size_t>(size - record.window), '\0');
    if (window.empty() || !read_at(fd, window.data(), window.size(), record.window)) return;
    record.hash = heading_window_hash(window);
    heading_record_set(fd, record);
}

// Only a plain file is read back: a FIFO or a device would block or be drained.
int open_log_to_read(struct stat& st) {
    const int fd = open(log_path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) return -1;
    if (fstat(fd, &st) == 0 && S_ISREG(st.st_mode)) return fd;
    close(fd);
    return -1;
}

}  // namespace

// The last heading is the first `# ` line met from the end: a run costs the
// lines written since it, not the whole log; with a record of where it is,
// only the lines written since that record.
std::string log_last_heading() {
    struct stat st {};
    const unique_fd log_file(open_log_to_read(st));
    if (log_file.get() < 0) return {};
    return last_heading(log_file.get(), st.st_size).text;
}

void log_write_heading(const std::string& text) {
    log_heading = text;
    {
        struct stat st {};
        const unique_fd reader(open_log_to_read(st));
        // A log whose last heading names these columns goes on under it.
        if (reader.get() >= 0) {
            const heading_place last = last_heading(reader.get(), st.st_size);
            if (last.text == text) {
                record_found_heading(reader.get(), last.offset, st.st_size);
                return;
            }
        }
    }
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
