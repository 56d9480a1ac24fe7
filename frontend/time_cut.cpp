// The time formatter over the expanded format, with the line cut at its
// length however long a conversion's text would be.
#include <algorithm>
#include <cstring>
#include <string>
#include <string_view>

#include "frontend/log_lines.h"

namespace {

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

}  // namespace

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
