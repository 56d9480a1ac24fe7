#include "frontend/output.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <string>
#include <string_view>

#include "frontend/clock.h"
#include "frontend/named_outputs.h"
#include "onewire/wire.h"
#include "registry/config.h"

namespace {

constexpr std::size_t CONVERTED_VALUE_SIZE = 80;

// Appends to a fixed buffer and cuts what does not fit; the buffer always
// holds a terminated text.
class bounded_text {
public:
    bounded_text(char* out, std::size_t size) : out_(out), limit_(size - 1) { out_[0] = 0; }
    void add(std::string_view text) {
        std::size_t n = std::min(text.size(), limit_ - length_);
        std::memcpy(out_ + length_, text.data(), n);
        length_ += n;
        out_[length_] = 0;
    }
    // Text that the time formatter must copy as it is: each percent sign
    // doubled, and never cut between the two.
    void add_literal(std::string_view text) {
        for (char ch : text) {
            std::size_t need = ch == '%' ? 2 : 1;
            if (limit_ - length_ < need) return;
            add(ch == '%' ? "%%" : std::string_view(&ch, 1));
        }
    }

private:
    char* out_;
    std::size_t limit_;
    std::size_t length_ = 0;
};

bool is_token_char(char ch) {
    return (ch >= 'A' && ch <= 'Z') || (ch >= 'a' && ch <= 'z') || (ch >= '0' && ch <= '9') ||
           ch == '.' || ch == '*' || ch == '%';
}

bool is_digit(char ch) { return ch >= '0' && ch <= '9'; }

// A digit run as a number, held at `ceiling` once it passes it.
int bounded_number(std::string_view digits, int ceiling) {
    long value = 0;
    for (char ch : digits) {
        value = value * 10 + (ch - '0');
        if (value > ceiling) return ceiling;
    }
    return static_cast<int>(value);
}

// Width and precision of a number token. Past these bounds the first 79
// characters of a value no longer change (a float's decimal expansion ends
// within 149 places), so they are held there and the formatter never works on
// a huge field.
constexpr int WIDTH_CEILING = 400;
constexpr int PRECISION_CEILING = 200;

struct number_spec {
    bool zero_pad = false;
    int width = 0;
    int precision = -1;  // negative: none given, as printf takes it
};

// The part between "%" and the letter of a C, F or s token: a field width and
// a precision, digits and at most one ".", or nothing. Anything else is not
// handed to a number formatter.
bool parse_number_spec(std::string_view body, number_spec& conversion) {
    std::size_t dot = body.find('.');
    std::string_view width = body.substr(0, dot);
    std::string_view precision = dot == std::string_view::npos ? std::string_view() : body.substr(dot + 1);
    auto all_digits = [](std::string_view s) { return std::all_of(s.begin(), s.end(), is_digit); };
    if (!all_digits(width) || !all_digits(precision)) return false;
    conversion.zero_pad = !width.empty() && width[0] == '0';
    conversion.width = bounded_number(width, WIDTH_CEILING);
    conversion.precision = dot == std::string_view::npos ? -1 : bounded_number(precision, PRECISION_CEILING);
    return true;
}

using converted_value = char[CONVERTED_VALUE_SIZE];

void format_double(converted_value& out, const number_spec& s, double value) {
    if (s.zero_pad) std::snprintf(out, sizeof out, "%0*.*f", s.width, s.precision, value);
    else std::snprintf(out, sizeof out, "%*.*f", s.width, s.precision, value);
}

void format_int(converted_value& out, const number_spec& s, int value) {
    // With a precision the "0" flag has no effect on an integer.
    if (s.zero_pad && s.precision < 0) std::snprintf(out, sizeof out, "%0*d", s.width, value);
    else std::snprintf(out, sizeof out, "%*.*d", s.width, s.precision, value);
}

// A name as %s would write it, counted in characters rather than bytes so
// that names in any script line up: at most `precision` characters, then
// padded on the left to `width`; never cut inside a character.
void format_label(converted_value& out, const number_spec& s, std::string_view label) {
    auto starts_character = [](char ch) { return (static_cast<unsigned char>(ch) & 0xC0) != 0x80; };
    std::size_t characters = 0;
    std::size_t end = 0;
    for (; end < label.size(); ++end) {
        if (!starts_character(label[end])) continue;
        if (s.precision >= 0 && characters == static_cast<std::size_t>(s.precision)) break;
        ++characters;
    }
    label = label.substr(0, end);
    const std::size_t pad = s.width > static_cast<int>(characters) ? s.width - characters : 0;
    std::size_t length = std::min(pad, sizeof out - 1);
    std::memset(out, ' ', length);
    std::size_t take = std::min(label.size(), sizeof out - 1 - length);
    while (take < label.size() && take > 0 && !starts_character(label[take])) --take;
    std::memcpy(out + length, label.data(), take);
    out[length + take] = 0;
}

// ---- The time formatter ----

// Field widths in a time format are held here: the values themselves are
// short, so beyond it the first 1022 characters of the line stay the same.
constexpr int TIME_WIDTH_CEILING = 2048;
constexpr std::size_t READING_LINE_MAX = READING_LINE_SIZE - 2;  // before the newline
// Holds one conversion at the widest: the width ceiling, or a zone name cut
// to the line's length.
constexpr std::size_t CONVERSION_SCRATCH_SIZE = 2 * TIME_WIDTH_CEILING + 2;

bool is_time_flag(char ch) {
    return ch == '_' || ch == '-' || ch == '0' || ch == '^' || ch == '#';
}

// One conversion of a time format, as the time formatter reads it: "%",
// flags, a width (held at the ceiling), an E or O modifier, the letter.
// p is past the conversion afterwards.
std::string time_conversion(const char*& p) {
    std::string token(1, *p++);
    while (*p && is_time_flag(*p)) token += *p++;
    const char* digits = p;
    while (is_digit(*p)) ++p;
    if (p > digits) {
        token += std::to_string(
            bounded_number(std::string_view(digits, static_cast<std::size_t>(p - digits)), TIME_WIDTH_CEILING));
    }
    if (*p == 'E' || *p == 'O') token += *p++;
    if (*p) token += *p++;
    return token;
}

// The format is formatted a conversion at a time into a small scratch
// buffer, and stops once the line is full: however long a conversion's text
// (a zone name can be as long as TZ), memory stays bounded and the line keeps
// its first 1022 characters. strftime answers 0 both for an empty result and
// for one that does not fit; a character put in front tells the two apart.
void time_format(char* line, const char* format, const std::tm& when) {
    std::tm local = when;
    std::string zone;
    if (local.tm_zone != nullptr && std::strlen(local.tm_zone) > READING_LINE_MAX) {
        zone.assign(local.tm_zone, READING_LINE_MAX);
        local.tm_zone = zone.c_str();
    }
    std::size_t length = 0;
    auto add = [&](const char* text, std::size_t n) {
        n = std::min(n, READING_LINE_MAX - length);
        std::memcpy(line + length, text, n);
        length += n;
    };
    char scratch[CONVERSION_SCRATCH_SIZE];
    for (const char* p = format; *p && length < READING_LINE_MAX;) {
        if (*p != '%') {
            const char* run = p;
            while (*p && *p != '%') ++p;
            add(run, static_cast<std::size_t>(p - run));
            continue;
        }
        std::string pattern(1, '|');  // built by appending: g++ 12 -O3 misreads "|" + string
        pattern += time_conversion(p);
        const std::size_t n = std::strftime(scratch, sizeof scratch, pattern.c_str(), &local);
        if (n > 0) add(scratch + 1, n - 1);
    }
    line[length] = '\n';
    line[length + 1] = 0;
}

// One append-mode write keeps a piece whole next to other writers. When the
// file takes only part of it (a full disk, a size limit), the rest is tried
// again so that the reason comes back; when that fails, the part that went
// in is cut off again: a torn piece would glue the next line onto it.
bool append_whole(int fd, const char* text, std::size_t length) {
    const std::size_t done = write_whole(fd, std::string_view(text, length));
    if (done == length) return true;
    const int reason = errno;
    const off_t end = lseek(fd, 0, SEEK_CUR);
    struct stat st {};
    // Cut the torn piece only while it is still the file's tail: a line
    // another writer appended after it must not go with it. Best effort:
    // when the cut fails too, the message still goes out.
    if (done > 0 && end >= static_cast<off_t>(done) && fstat(fd, &st) == 0 && st.st_size == end) {
        [[maybe_unused]] const int cut = ftruncate(fd, end - static_cast<off_t>(done));
    }
    errno = reason;
    return false;
}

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

}  // namespace

int format_expand(char* out, const char* format, int sensor, float celsius, float fahrenheit,
                  const rom_id& rom) {
    bounded_text expanded(out, EXPANDED_FORMAT_SIZE);
    const char* p = format;
    while (*p) {
        if (*p != '%') {
            const char* run = p;
            while (*p && *p != '%') ++p;
            expanded.add(std::string_view(run, static_cast<std::size_t>(p - run)));
            continue;
        }
        const char* begin = p++;
        while (*p && is_token_char(*p)) ++p;
        const std::string_view token(begin, static_cast<std::size_t>(p - begin));
        const char last = token.back();
        converted_value value;
        number_spec conversion;
        switch (last) {
        case 'C':
        case 'F':
        case 's':
            if (token.size() < 2 || !parse_number_spec(token.substr(1, token.size() - 2), conversion)) {
                expanded.add_literal(token);
                break;
            }
            if (last == 's') format_int(value, conversion, sensor);
            else format_double(value, conversion, static_cast<double>(last == 'C' ? celsius : fahrenheit));
            expanded.add(value);
            break;
        case 'R':
            expanded.add(rom_hex(rom));
            break;
        case 'L':
            // A token only with names to give: otherwise the time formatter's.
            if (!names_loaded()) {
                expanded.add(token);
                break;
            }
            if (!parse_number_spec(token.substr(1, token.size() - 2), conversion)) {
                expanded.add_literal(token);
                break;
            }
            format_label(value, conversion, sensor_label(rom));
            // A name may hold "%": the time formatter must copy it as it is.
            expanded.add_literal(value);
            break;
        case 'N':
            expanded.add(token.substr(0, token.size() - 1));
            expanded.add("s");
            break;
        default:
            expanded.add(token);
            break;
        }
    }
    return 1;
}

namespace {

// Readings that reached the log or standard output in this run.
long written_readings = 0;
// The reason an open failed is told once for as long as the log stays unopenable.
bool open_failure_reported = false;
bool stdout_failure_reported = false;
// A pipe whose reader has gone takes no more output.
bool reader_gone = false;

// Goes before the first line of a log that is new or empty (--header).
std::string log_heading;

// The line of one sample in layouts 2 and 3, written whole at its end.
std::string sample_line;
bool sample_open = false;
int sample_readings = 0;

bool per_sample_layout() { return log_type == 2 || log_type == 3; }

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

// True when the whole text went out.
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

// A column of layouts 2 and 3: into the sample's line, or out at once when
// no sample is being taken.
void put_column(const char* column, bool reading) {
    if (sample_open) {
        sample_line += column;
        if (reading) ++sample_readings;
        return;
    }
    if (put_text(column) && reading) ++written_readings;
}

}  // namespace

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
    return open_failure_reported ? -1 : 0;
}

int log_reading(int sensor, float celsius, float fahrenheit, const rom_id& rom) {
    // A conversion cut short by a stop reads a stale or half-made value.
    if (wire_stop_requested()) return 0;
    prometheus_reading(sensor, celsius, rom);
    if (per_sample_layout()) {
        // Fahrenheit again from Celsius in extended precision: the float the
        // caller holds may round the second decimal the other way.
        const double value =
            log_type == 2 ? static_cast<double>(celsius) : static_cast<double>(celsius_to_fahrenheit(celsius));
        char column[64];
        std::snprintf(column, sizeof column, "\t%3.2f", value);
        put_column(column, true);
        return 0;
    }
    const std::time_t now = clock_now();
    std::tm local{};
    if (now == 0 || localtime_r(&now, &local) == nullptr) {
        put_text("Time Error\n");
        return 0;
    }
    char expanded[EXPANDED_FORMAT_SIZE];
    format_expand(expanded, log_format.c_str(), sensor, celsius, fahrenheit, rom);
    char line[READING_LINE_SIZE];
    time_format(line, expanded, local);
    if (put_text(line)) ++written_readings;
    return 0;
}

// The column stays, so that the sensors after it keep theirs; layout 1 has
// no line to keep.
void log_no_reading(int sensor) {
    prometheus_no_reading(sensor);
    if (per_sample_layout()) put_column("\tNaN", false);
}

void log_sample_begin(long elapsed) {
    char text[32];
    std::snprintf(text, sizeof text, "%ld", elapsed);
    sample_line = text;
    sample_open = true;
    sample_readings = 0;
}

void log_sample_end() {
    if (!sample_open) return;
    sample_open = false;
    sample_line += '\n';
    if (put_text(sample_line.c_str())) written_readings += sample_readings;
}

void log_sample_drop() { sample_open = false; }

long log_readings_written() { return written_readings; }

bool output_reader_gone() { return reader_gone; }

bool output_stdout_failed() {
    errno = 0;
    if (std::fflush(stdout) == 0 && !std::ferror(stdout)) return false;
    report_stdout_failure(errno != 0 ? errno : EIO);
    return true;
}

void output_reset_state() {
    log_heading.clear();
    written_readings = 0;
    open_failure_reported = stdout_failure_reported = reader_gone = false;
    sample_line.clear();
    sample_open = false;
    sample_readings = 0;
}
