// The format's own tokens (%s %C %F %R %N %L), filled in before the time
// formatter sees the format.
#include <algorithm>
#include <cstdio>
#include <cstring>
#include <string_view>

#include "frontend/log_lines.h"
#include "registry/config.h"

bool is_digit(char ch) { return ch >= '0' && ch <= '9'; }

int bounded_number(std::string_view digits, int ceiling) {
    long value = 0;
    for (char ch : digits) {
        value = value * 10 + (ch - '0');
        if (value > ceiling) return ceiling;
    }
    return static_cast<int>(value);
}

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
