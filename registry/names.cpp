// The names file: one "ROMID NAME" per line.
#include "registry/config.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <memory>
#include <string_view>

namespace {

// Parses a names file into a map from ROM id to name and answers lookups from it. names_read takes
// lines from read_line, checks them with parse_line and collects them in a local table. That table
// replaces the shared one only when the whole file was good, so a failed read leaves the earlier
// names in force. The lookups and print functions use the shared map without a lock.
std::map<rom_id, std::string> names;
// Not the same as a map with entries: a file of nothing but comments also sets it, and headings
// then show bare ids.
bool loaded = false;

struct file_closer {
    void operator()(std::FILE* f) const { std::fclose(f); }
};

bool is_blank(char ch) { return ch == ' ' || ch == '\t'; }

int hex_value(char ch) {
    if (ch >= '0' && ch <= '9') return ch - '0';
    if (ch >= 'A' && ch <= 'F') return ch - 'A' + 10;
    if (ch >= 'a' && ch <= 'f') return ch - 'a' + 10;
    return -1;
}

// Well-formed UTF-8: the textfile's label values must be, or the scraper
// drops the whole file.
bool is_utf8(std::string_view text) {
    for (std::size_t i = 0; i < text.size();) {
        const auto lead = static_cast<unsigned char>(text[i]);
        std::size_t extra = 0;
        unsigned long code = 0;
        // The smallest code point that needs this many bytes. It exposes overlong forms: C0 80
        // decodes to 0, below 0x80, and is refused.
        unsigned long least = 0;
        if (lead < 0x80) {
            ++i;
            continue;
        }
        if ((lead & 0xE0) == 0xC0) extra = 1, code = lead & 0x1F, least = 0x80;
        else if ((lead & 0xF0) == 0xE0) extra = 2, code = lead & 0x0F, least = 0x800;
        else if ((lead & 0xF8) == 0xF0) extra = 3, code = lead & 0x07, least = 0x10000;
        else return false;
        // A sequence cut off by the end of the text is refused before its missing bytes are read.
        if (i + extra >= text.size()) return false;
        for (std::size_t k = 1; k <= extra; ++k) {
            const auto next = static_cast<unsigned char>(text[i + k]);
            if ((next & 0xC0) != 0x80) return false;
            // Each continuation byte adds six bits: C3 A9 gives 3, then 3 * 64 + 0x29 = 0xE9.
            code = (code << 6) | (next & 0x3F);
        }
        if (code < least || code > 0x10FFFF || (code >= 0xD800 && code <= 0xDFFF)) return false;
        i += extra + 1;
    }
    return true;
}

// Why the line is not "ROMID NAME", or null when it is (or holds nothing).
const char* parse_line(std::string_view line, bool& empty, rom_id& rom, std::string& name) {
    while (!line.empty() && (is_blank(line.back()) || line.back() == '\r')) line.remove_suffix(1);
    while (!line.empty() && is_blank(line.front())) line.remove_prefix(1);
    // A # starts a comment only as the first non-blank character; later in the line it belongs to
    // the name.
    empty = line.empty() || line.front() == '#';
    if (empty) return nullptr;
    // Keeps the digit loop, which indexes up to 15, inside the line.
    if (line.size() < 16) return "expected a ROM id of 16 hex digits and a name";
    for (std::size_t i = 0; i < 8; ++i) {
        const int high = hex_value(line[2 * i]);
        const int low = hex_value(line[2 * i + 1]);
        if (high < 0 || low < 0) return "expected a ROM id of 16 hex digits and a name";
        rom[i] = static_cast<uint8_t>(high * 16 + low);
    }
    line.remove_prefix(16);
    if (line.empty()) return "expected a name after the ROM id";
    // Without this a 17th digit would be taken as the start of the name.
    if (!is_blank(line.front())) return "expected a ROM id of 16 hex digits and a name";
    while (!line.empty() && is_blank(line.front())) line.remove_prefix(1);
    for (char ch : line) {
        // Unsigned, because where char is signed the bytes of a UTF-8 sequence would be negative
        // and count as below 0x20. A tab inside the name is refused here too.
        const auto byte = static_cast<unsigned char>(ch);
        if (byte < 0x20 || byte == 0x7F) return "the name holds a control character";
    }
    if (!is_utf8(line)) return "the name is not UTF-8 text";
    // The C1 controls, U+0080 to U+009F: C2 80 to C2 9F in UTF-8. And the
    // bidirectional embeddings, overrides and isolates, U+202A to U+202E
    // (E2 80 AA to AE) and U+2066 to U+2069 (E2 81 A6 to A9), which make a
    // printed name read in another order than it is written.
    for (std::size_t i = 0; i + 1 < line.size(); ++i) {
        // In text that passed is_utf8, C2 and E2 occur only as lead bytes, so stepping byte by
        // byte cannot match in the middle of a character.
        const auto lead = static_cast<unsigned char>(line[i]);
        const auto next = static_cast<unsigned char>(line[i + 1]);
        if (lead == 0xC2 && next >= 0x80 && next <= 0x9F) return "the name holds a control character";
        if (lead != 0xE2 || i + 2 >= line.size()) continue;
        const auto last = static_cast<unsigned char>(line[i + 2]);
        if ((next == 0x80 && last >= 0xAA && last <= 0xAE) || (next == 0x81 && last >= 0xA6 && last <= 0xA9)) {
            return "the name holds a control character";
        }
    }
    // The name is set only on success, while rom may already be filled when a line is refused.
    name.assign(line);
    return nullptr;
}

// One line without its newline; false at the end of the file. A line longer
// than the configuration file's limit stops the reading: too_long is set and
// the rest is not read.
bool read_line(std::FILE* f, std::string& line, bool& too_long) {
    line.clear();
    too_long = false;
    int c = EOF;
    while ((c = std::getc(f)) != EOF && c != '\n') {
        // Tested before the byte is added, so a line of exactly CONFIG_LINE_MAX bytes still
        // passes.
        if (line.size() == CONFIG_LINE_MAX) {
            too_long = true;
            return true;
        }
        line += static_cast<char>(c);
    }
    // A last line without a newline still counts; the nothing after a final newline does not.
    return c == '\n' || !line.empty();
}

}  // namespace

int names_read(const std::string& path) {
    bool not_regular = false;
    std::unique_ptr<std::FILE, file_closer> file(regular_file_open(path, not_regular));
    if (!file) {
        std::fprintf(stderr, "Error opening names file %s: %s\n", path.c_str(),
                     not_regular ? NOT_REGULAR_TEXT : std::strerror(errno));
        return -1;
    }
    std::map<rom_id, std::string> table;
    std::string buffer;
    int line_number = 0;
    int status = 0;
    for (bool too_long = false; read_line(file.get(), buffer, too_long);) {
        ++line_number;
        const std::string_view line(buffer);
        bool empty = false;
        rom_id rom{};
        std::string name;
        const char* fault = too_long ? "line too long" : parse_line(line, empty, rom, name);
        // A repeated id is refused even when both names are equal.
        if (!fault && !empty && table.count(rom)) fault = "a second name for the same ROM id";
        if (fault) {
            std::fprintf(stderr, "%s:%d: %s\n", path.c_str(), line_number, fault);
            status = -1;
            break;
        }
        if (!empty) table.emplace(rom, std::move(name));
    }
    // read_line ends the same way on a read error as at the end of the file; ferror tells them
    // apart. A line already reported gets no second message.
    const bool read_failed = status == 0 && std::ferror(file.get());
    const int reason = errno;
    if (read_failed) {
        std::fprintf(stderr, "Error reading names file %s: %s\n", path.c_str(), std::strerror(reason));
        return -1;
    }
    if (status != 0) return -1;
    names = std::move(table);
    loaded = true;
    return 0;
}

bool names_loaded() { return loaded; }

// The pointer leads into the map: a later successful names_read or a names_reset makes it invalid.
const std::string* sensor_name(const rom_id& rom) {
    auto found = names.find(rom);
    return found == names.end() ? nullptr : &found->second;
}

std::string sensor_label(const rom_id& rom) {
    if (const std::string* name = sensor_name(rom)) return *name;
    return rom_hex(rom);
}

void rom_print_named(const rom_id& rom, int newline) {
    // The newline is held back so that the name lands on the same line as the id.
    rom_print(rom, 0);
    if (const std::string* name = sensor_name(rom)) {
        std::fputs(" (", stdout);
        std::fputs(name->c_str(), stdout);
        std::fputs(")", stdout);
    }
    if (newline) std::putchar('\n');
}

void names_dump_heading(const rom_id& rom) {
    if (!loaded) return;
    std::fputs("ROM : ", stdout);
    rom_print_named(rom, 1);
}

void names_reset() {
    names.clear();
    // Cleared with the map, so names_dump_heading prints nothing until the next successful read.
    loaded = false;
}
