// The configuration file: its reader and its writer.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <memory>
#include <new>
#include <optional>
#include <string>
#include <string_view>

#include "registry/config.h"

namespace {

// ---- Reading ----

// Lines are read whole, up to CONFIG_LINE_MAX, so that every line the
// writer produces (a LOG path may take 4095 characters) reads back as
// written; anything far longer is no configuration line.

struct file_closer {
    void operator()(FILE* f) const { std::fclose(f); }
};
using file_ptr = std::unique_ptr<FILE, file_closer>;

enum class line_status { line, end, too_long };

// Reads one line, its newline included. Byte by byte, so that a NUL byte in
// the file is seen as what it is instead of cutting a piece short.
line_status read_line(FILE* f, std::string& line) {
    line.clear();
    for (int c; (c = std::getc(f)) != EOF;) {
        if (c == '\n') {
            line += '\n';
            break;
        }
        // The limit counts the line's text, as the names file's does; the
        // caller stops at an over-long line, so the rest is not read.
        if (line.size() == CONFIG_LINE_MAX) return line_status::too_long;
        line += static_cast<char>(c);
    }
    // A file saved with CR-LF line ends: the CR belongs to no value.
    if (line.size() >= 2 && line.compare(line.size() - 2, 2, "\r\n") == 0) line.erase(line.size() - 2, 1);
    return line.empty() ? line_status::end : line_status::line;
}

constexpr std::string_view SEPARATORS = " \t\n";

class tokens {
public:
    explicit tokens(std::string_view text) : text_(text) {}
    bool next(std::string_view& token) {
        std::size_t start = text_.find_first_not_of(SEPARATORS, pos_);
        if (start == std::string_view::npos) {
            pos_ = text_.size();
            return false;
        }
        std::size_t end = text_.find_first_of(SEPARATORS, start);
        if (end == std::string_view::npos) end = text_.size();
        token = text_.substr(start, end - start);
        pos_ = end;
        return true;
    }
    std::size_t position() const { return pos_; }

private:
    std::string_view text_;
    std::size_t pos_ = 0;
};

// Leading sign and digits, like atoi, but clamped instead of overflowing.
int decimal_value(std::string_view token) {
    std::string text(token);
    long value = std::strtol(text.c_str(), nullptr, 10);
    if (value > INT_MAX) return INT_MAX;
    if (value < INT_MIN) return INT_MIN;
    return static_cast<int>(value);
}

// 0x: hex, leading 0: octal, else decimal; the low 8 bits are kept.
uint8_t byte_value(std::string_view token) {
    std::string text(token);
    return static_cast<uint8_t>(static_cast<unsigned long>(std::strtol(text.c_str(), nullptr, 0)) & 0xFF);
}

bool read_rom(tokens& line, rom_id& rom) {
    for (uint8_t& b : rom) {
        std::string_view token;
        if (!line.next(token)) return false;
        b = byte_value(token);
    }
    return true;
}

// What to tell about a line whose first word is no key. A comment's "#" counts
// only in the first column, which a line indented by mistake no longer has.
std::string unknown_key_hint(std::string_view line, std::string_view token) {
    if ((line[0] == ' ' || line[0] == '\t') && token[0] == '#') return "a line may not begin with a blank";
    // Enough of the word to recognise it by; a line can be 8192 characters.
    constexpr std::size_t SHOWN = 40;
    std::string hint = "unknown key ";
    hint.append(token.substr(0, SHOWN));
    if (token.size() > SHOWN) hint += "...";
    return hint;
}

struct reader {
    const std::string& path;
    sensor_list& sensors;
    FILE* file;
    int line_number = 0;

    int fail() {
        std::fprintf(stderr, "Error reading %s file\n", path.c_str());
        sensors.ids.clear();
        sensors.ids.shrink_to_fit();
        return -1;
    }

    // The described message first, then where and why on a line of its own.
    int fail_line(const std::string& what) {
        fail();
        std::fprintf(stderr, "%s:%d: %s\n", path.c_str(), line_number, what.c_str());
        return -1;
    }
    int fail_too_long(const char* key, std::size_t limit) {
        return fail_line("the " + std::string(key) + " path is longer than " + std::to_string(limit) + " characters");
    }

    [[noreturn]] void fatal(const char* what, std::size_t bytes) {
        std::fprintf(stderr, what, static_cast<int>(bytes));
        std::fclose(file);
        coupler_list_free();
        sensors.ids.clear();
        wire_release(0);
        std::exit(1);
    }

    void append(coupler& c, int branch, const rom_id& rom) {
        std::vector<rom_id>& ids = branch == BRANCH_MAIN ? c.main_branch : c.aux_branch;
        try {
            ids.push_back(rom);
        } catch (const std::bad_alloc&) {
            fatal(branch == BRANCH_MAIN ? "Failed to allocate %d bytes for main branch\n"
                                        : "Failed to allocate %d bytes for aux branch\n",
                  (ids.size() + 1) * sizeof(rom_id));
        }
    }

    // Each key's reader takes the words after the key; the whole line is at
    // hand for LOG_FORMAT, whose value may hold blanks. 0: line taken, -1:
    // error printed.
    // One word, at most limit characters: a device or a file name.
    int read_path(tokens& line, const char* key, std::string& setting, std::size_t limit, const char* missing) {
        std::string_view value;
        if (!line.next(value)) return fail_line(missing);
        if (value.size() > limit) return fail_too_long(key, limit);
        setting_copy(setting, value, limit);
        return 0;
    }

    int read_number(tokens& line, int& setting, const char* missing) {
        std::string_view value;
        if (!line.next(value)) return fail_line(missing);
        setting = decimal_value(value);
        return 0;
    }

    int read_tty(tokens& line, std::string_view) {
        return read_path(line, "TTY", tty_device, TTY_DEVICE_MAX, "TTY needs a device: write TTY /dev/ttyUSB0");
    }

    int read_log(tokens& line, std::string_view) {
        return read_path(line, "LOG", log_path, LOG_PATH_MAX,
                         "LOG needs a file name: write LOG /var/log/thermlet/temperature.log");
    }

    int read_log_type(tokens& line, std::string_view) {
        return read_number(line, log_type, "LOG_TYPE needs a number: write LOG_TYPE 1");
    }

    int read_read_time(tokens& line, std::string_view) {
        return read_number(line, read_time, "READ_TIME needs a number of milliseconds: write READ_TIME 1000");
    }

    int read_log_format(tokens& line, std::string_view text) {
        // The value starts right after the character that ends the key.
        std::size_t start = line.position() + 1;
        std::string_view rest = start < text.size() ? text.substr(start) : std::string_view{};
        if (rest.empty() || rest == "\n") return fail_line("LOG_FORMAT needs a format: write LOG_FORMAT \"%b %d %H:%M:%S Sensor %s C: %.2C F: %.2F\"");
        std::size_t first = rest.find_first_not_of("\"\n");
        if (first == std::string_view::npos) first = rest.size();
        rest.remove_prefix(first);
        setting_copy(log_format, rest.substr(0, rest.find_first_of("\"\n")), LOG_FORMAT_MAX);
        return 0;
    }

    int read_fail_time(tokens&, std::string_view) { return 0; }

    int read_sensors(tokens& line, std::string_view) {
        std::string_view value;
        if (!line.next(value)) return fail_line("SENSORS needs a number: write SENSORS 2");
        int n = decimal_value(value);
        if (n <= 0) return 0;
        bool reserved = false;
        if (n <= SENSOR_COUNT_MAX) {
            try {
                std::vector<rom_id> fresh(static_cast<std::size_t>(n), rom_id{});
                sensors.ids.swap(fresh);
                reserved = true;
            } catch (const std::bad_alloc&) {
            }
        }
        if (!reserved) {
            std::fprintf(stderr, "Error reserving memory for %d sensors\n", n);
            sensors.ids.clear();
            sensors.ids.shrink_to_fit();
            return -1;
        }
        return 0;
    }

    int read_rom_line(tokens& line, std::string_view) {
        std::string_view value;
        if (!line.next(value)) return fail_line("ROM needs an index and 8 bytes");
        int index = decimal_value(value);
        rom_id rom;
        if (!read_rom(line, rom)) return fail_line("ROM needs 8 bytes after its index");
        if (index < 0 || index >= sensors.count()) {
            char what[128];
            std::snprintf(what, sizeof what, "ROM %d has no place among %d sensors: a SENSORS line before it counts them",
                          index, sensors.count());
            return fail_line(what);
        }
        sensors.ids[static_cast<std::size_t>(index)] = rom;
        return 0;
    }

    int read_coupler(tokens& line, std::string_view) {
        std::string_view value;
        rom_id rom;
        if (!line.next(value) || !read_rom(line, rom)) return fail_line("COUPLER needs a number and 8 bytes");
        try {
            coupler_list.push_back(coupler{rom, {}, {}});
        } catch (const std::bad_alloc&) {
            fatal("Failed to allocate %d bytes for coupler linked list\n", sizeof(coupler));
        }
        return 0;
    }

    int read_crom(tokens& line, std::string_view) {
        ++branch_sensor_count;
        std::string_view value, index, letter;
        rom_id rom;
        if (!line.next(value) || !line.next(index) || !line.next(letter)) {
            return fail_line("CROM needs a number, a coupler index, a branch letter and 8 bytes");
        }
        if (!read_rom(line, rom)) return fail_line("CROM needs 8 bytes after its branch letter");
        int k = decimal_value(index);
        if (k < 0) k = 0;
        // A CROM line naming a coupler not (yet) read is ignored; its number stays counted.
        if (static_cast<std::size_t>(k) >= coupler_list.size()) return 0;
        append(coupler_list[static_cast<std::size_t>(k)], letter[0] == 'M' ? BRANCH_MAIN : BRANCH_AUX, rom);
        return 0;
    }

    int apply(std::string_view text);
};

struct key_entry {
    std::string_view text;
    int (reader::*read)(tokens& line, std::string_view text);
};

// LOG_TYPE and LOG_FORMAT come before LOG: the first key a token begins with wins.
constexpr key_entry KEYS[] = {
    {"TTY", &reader::read_tty},
    {"LOG_TYPE", &reader::read_log_type},
    {"LOG_FORMAT", &reader::read_log_format},
    {"LOG", &reader::read_log},
    {"FAIL_TIME", &reader::read_fail_time},
    {"READ_TIME", &reader::read_read_time},
    {"SENSORS", &reader::read_sensors},
    {"ROM", &reader::read_rom_line},
    {"COUPLER", &reader::read_coupler},
    {"CROM", &reader::read_crom},
};

const key_entry* key_of(std::string_view token) {
    for (const key_entry& k : KEYS) {
        if (token.size() >= k.text.size() &&
            strncasecmp(token.data(), k.text.data(), k.text.size()) == 0) {
            return &k;
        }
    }
    return nullptr;
}

int reader::apply(std::string_view text) {
    tokens line(text);
    std::string_view token;
    if (!line.next(token)) return 0;  // blanks and tabs only
    const key_entry* k = key_of(token);
    if (!k) return fail_line(unknown_key_hint(text, token));
    return (this->*(k->read))(line, text);
}

// ---- Writing ----

void append_format(std::string& out, const char* format, int value) {
    char piece[32];
    std::snprintf(piece, sizeof piece, format, value);
    out += piece;
}

void append_rom(std::string& out, const rom_id& rom) {
    for (uint8_t b : rom) append_format(out, "0x%02X ", b);
    out += '\n';
}

// A newline in a setting (a format given with -o can hold one) would start a
// line of its own that the reader rejects, so a value ends at its first one.
std::string_view first_line(const std::string& value) {
    return std::string_view(value).substr(0, value.find('\n'));
}

std::string config_text(const sensor_list& sensors) {
    std::string out;
    // "TTY" or "LOG" without a value is a line the reader rejects.
    if (!first_line(tty_device).empty()) out.append("TTY ").append(first_line(tty_device)).append("\n");
    if (!first_line(log_path).empty()) out.append("LOG ").append(first_line(log_path)).append("\n");
    append_format(out, "READ_TIME %d\n", read_time);
    append_format(out, "LOG_TYPE %d\n", log_type);
    out.append("LOG_FORMAT \"").append(first_line(log_format)).append("\"\n");
    append_format(out, "SENSORS %d\n", sensors.count());
    for (int i = 0; i < sensors.count(); ++i) {
        append_format(out, "ROM %d ", i);
        append_rom(out, sensors.ids[static_cast<std::size_t>(i)]);
    }
    int k = 0;
    for (const coupler& c : coupler_list) {
        append_format(out, "COUPLER %d ", k++);
        append_rom(out, c.rom);
    }
    branch_sensor_count = 0;
    k = 0;
    for (const coupler& c : coupler_list) {
        for (const char* letter : {"M", "A"}) {
            const std::vector<rom_id>& branch = *letter == 'M' ? c.main_branch : c.aux_branch;
            for (const rom_id& rom : branch) {
                char head[64];
                std::snprintf(head, sizeof head, "CROM %d %d %s ", sensors.count() + branch_sensor_count, k,
                              letter);
                out += head;
                ++branch_sensor_count;
                append_rom(out, rom);
            }
        }
        ++k;
    }
    return out;
}

// The file format is shared with other hosts and stays as it is, but a TTY or
// LOG value is read back as one token and a LOG_FORMAT up to the next double
// quote: say so rather than let the next run use another value unnoticed.
void warn_unreadable_settings(const std::string& path) {
    auto warn = [&](const char* what, const std::string& value, const char* holds) {
        std::fprintf(stderr, "Warning: the %s \"%s\" holds %s and will not read back whole from %s\n", what,
                     value.c_str(), holds, path.c_str());
    };
    auto separator = [](const std::string& value) -> const char* {
        if (value.find('\n') != std::string::npos) return "a newline";
        if (value.find(' ') != std::string::npos) return "a blank";
        if (value.find('\t') != std::string::npos) return "a tab";
        return nullptr;
    };
    if (const char* holds = separator(tty_device)) warn("TTY device", tty_device, holds);
    if (const char* holds = separator(log_path)) warn("LOG path", log_path, holds);
    if (log_format.find('\n') != std::string::npos) {
        warn("LOG_FORMAT", log_format, "a newline");
    } else if (log_format.find('"') != std::string::npos) {
        warn("LOG_FORMAT", log_format, "a double quote");
    }
}

// Over the old file itself, for a directory where no new file may be made:
// written from its start, then cut to the new length, then flushed to disk.
bool write_in_place(const std::string& target, const std::string& text) {
    int fd = open(target.c_str(), O_WRONLY | O_CLOEXEC);
    if (fd < 0) return false;
    bool ok = write_whole(fd, text) == text.size() && ftruncate(fd, static_cast<off_t>(text.size())) == 0 && fsync(fd) == 0;
    int saved = errno;
    if (close(fd) != 0 && ok) {
        ok = false;
        saved = errno;
    }
    errno = saved;
    return ok;
}

// The new text goes to a file of its own, reaches the disk, and only then
// takes the old one's place: a crash or a full disk leaves one of them whole.
bool replace_file(const std::string& path, const std::string& text) {
    std::string target;
    if (!resolve_links(path, target)) return false;
    struct stat old;
    bool exists = stat(target.c_str(), &old) == 0;
    if (exists && !S_ISREG(old.st_mode)) {
        // A device or a pipe holds no configuration to lose.
        int fd = open(target.c_str(), O_WRONLY | O_TRUNC | O_CLOEXEC);
        if (fd < 0) return false;
        bool ok = write_whole(fd, text) == text.size();
        int saved = errno;
        close(fd);
        errno = saved;
        return ok;
    }
    // A file its owner made read-only is not replaced behind their back.
    if (exists && access(target.c_str(), W_OK) != 0) return false;
    temporary_file temp;
    int fd = temp.create(target);
    // The owner of a file in a directory they may not write (a file of the
    // logging account in /etc) still has the file: the format allows
    // writing it over.
    if (fd < 0 && exists && (errno == EACCES || errno == EPERM)) return write_in_place(target, text);
    if (fd < 0) return false;
    std::optional<mode_t> mode;
    if (exists) {
        if (old.st_uid != geteuid() || old.st_gid != getegid()) {
            [[maybe_unused]] int ignored = fchown(fd, old.st_uid, old.st_gid);
        }
        mode = old.st_mode & 07777;
    }
    return temp.replace_target_with(text, mode);
}

}  // namespace

void config_remove_stale_temporaries(const std::string& path) {
    std::string target;
    if (resolve_links(path, target)) temporary_remove_stale(target);
}

int config_read(const std::string& path, sensor_list& sensors) {
    branch_sensor_count = 0;
    bool not_regular = false;
    file_ptr file(regular_file_open(path, not_regular));
    if (!file) {
        // Only a file that does not exist is an empty configuration.
        if (errno == ENOENT) return 1;
        const int reason = errno;
        std::fprintf(stderr, "Error reading %s file\n", path.c_str());
        std::fprintf(stderr, "%s: %s\n", path.c_str(), not_regular ? NOT_REGULAR_TEXT : std::strerror(reason));
        return -1;
    }
    reader r{path, sensors, file.get()};
    std::string line;
    for (;;) {
        line_status status = read_line(file.get(), line);
        if (status == line_status::end) break;
        ++r.line_number;
        if (status == line_status::too_long) return r.fail_line("line too long");
        if (line[0] == '\n' || line[0] == '#') continue;
        if (line.find('\0') != std::string::npos) return r.fail_line("NUL byte in the line");
        if (r.apply(line) != 0) return -1;
    }
    // A file that breaks off (or a directory) is no configuration read to its end.
    if (std::ferror(file.get())) {
        const int reason = errno;
        r.fail();
        std::fprintf(stderr, "%s: %s\n", path.c_str(), std::strerror(reason));
        return -1;
    }
    return 0;
}

int config_write(const std::string& path, const sensor_list& sensors) {
    std::string text = config_text(sensors);
    if (!replace_file(path, text)) {
        std::fprintf(stderr, "Error writing %s: %s\n", path.c_str(), std::strerror(errno));
        return -1;
    }
    warn_unreadable_settings(path);
    if (!(run_flags & run_quiet)) std::fprintf(stderr, "Wrote %s\n", path.c_str());
    return 0;
}
