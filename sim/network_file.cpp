/*
 * Turns the text description of a 1-Wire network into a tree of devices, and holds the helpers
 * that read, print, build and checksum ROM ids. Loading reads the whole file into memory, then the
 * text is cut into lines that go one by one to a single parser object. That object keeps a stack
 * of the couplers still open. A plain device goes to the main LAN or to the current branch of the
 * innermost coupler, and a coupler joins its parent only at its 'end'. The first error stops the
 * parse, and the caller's network is replaced only once the whole text has passed.
 */
#include <algorithm>
#include <cctype>
#include <cerrno>
#include <charconv>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <unordered_map>
#include <utility>

#include "sim/sim.h"

namespace sim {

namespace {

// Takes both cases; -1 marks a character that is no hex digit, so callers must test the sign
// before they shift or combine the result.
int hex_value(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

}  // namespace

uint8_t crc8(const uint8_t* data, std::size_t length) {
    // 1-Wire CRC8: x^8 + x^5 + x^4 + 1, least significant bit first.
    uint8_t crc = 0;
    for (std::size_t i = 0; i < length; ++i) {
        uint8_t byte = data[i];
        for (int bit = 0; bit < 8; ++bit) {
            // The bit shifted out of the register and the next data bit decide together whether
            // the polynomial is mixed in. 0x8C is x^5 + x^4 + 1 with its bits reversed, because
            // the register shifts right. The single byte 0x01 takes crc through 8C, 46, 23, 9D,
            // C2, 61, BC to 5E.
            const bool mix = ((crc ^ byte) & 1) != 0;
            crc >>= 1;
            if (mix) crc ^= 0x8C;
            byte >>= 1;
        }
    }
    return crc;
}

// Accepts exactly 16 digits, or 14 with the CRC8 computed here. With 16 digits the last byte is
// taken as written and not compared, so a caller that cares must check it, as id_of does. The
// result is built in a local, so out stays as it was on failure.
bool rom_parse(std::string_view hex, rom& out) {
    if (hex.size() != 16 && hex.size() != 14) return false;
    rom r{};
    for (std::size_t i = 0; i < hex.size() / 2; ++i) {
        const int hi = hex_value(hex[2 * i]);
        const int lo = hex_value(hex[2 * i + 1]);
        if (hi < 0 || lo < 0) return false;
        r[i] = static_cast<uint8_t>(hi << 4 | lo);
    }
    if (hex.size() == 14) r[7] = crc8(r.data(), 7);
    out = r;
    return true;
}

std::string rom_hex(const rom& r) {
    // Each call writes two digits and a terminator that the next call overwrites; the last
    // terminator lands in text[16], hence 17 characters.
    char text[17];
    for (std::size_t i = 0; i < r.size(); ++i) std::snprintf(text + 2 * i, 3, "%02X", r[i]);
    return std::string(text, 16);
}

rom rom_make(uint8_t family, uint64_t serial48) {
    rom r{};
    r[0] = family;
    // The serial goes in low byte first: 0x010203040506 gives r[1] = 06 up to r[6] = 01. Bits
    // above the low 48 are dropped.
    for (int i = 0; i < 6; ++i) r[1 + i] = static_cast<uint8_t>(serial48 >> (8 * i));
    r[7] = crc8(r.data(), 7);
    return r;
}

namespace {

constexpr uint8_t FAMILY_DS2409 = 0x1F;

// Deeper trees than any wiring holds would only cost stack in the code that
// walks them.
constexpr std::size_t COUPLER_DEPTH_MAX = 64;

// Packs the eight bytes into one integer, the family in the top byte, so that different ids always
// give different keys for the map of ids seen.
uint64_t rom_key(const rom& id) {
    uint64_t key = 0;
    for (uint8_t b : id) key = key << 8 | b;
    return key;
}

bool is_sensor_family(uint8_t family) {
    return family == 0x10 || family == 0x22 || family == 0x28 || family == 0x3B || family == 0x42;
}

// The tokens are views into the caller's line and last only as long as its text. Everything from
// the first '#' is dropped, even in the middle of a word; a blank or comment-only line gives an
// empty list.
std::vector<std::string_view> tokens_of(std::string_view line) {
    if (const auto hash = line.find('#'); hash != std::string_view::npos) line = line.substr(0, hash);
    std::vector<std::string_view> tokens;
    std::size_t i = 0;
    while (i < line.size()) {
        while (i < line.size() && std::isspace(static_cast<unsigned char>(line[i]))) ++i;
        const std::size_t start = i;
        while (i < line.size() && !std::isspace(static_cast<unsigned char>(line[i]))) ++i;
        if (i > start) tokens.push_back(line.substr(start, i - start));
    }
    return tokens;
}

bool number_of(std::string_view text, double& out) {
    const char* end = text.data() + text.size();
    const auto [ptr, ec] = std::from_chars(text.data(), end, out);
    // The whole text must be used up, so "12x" fails although from_chars reads the 12. from_chars
    // also accepts "inf" and "nan"; isfinite keeps them out, since a NaN would slip through the
    // range checks in option(), where every comparison with it is false.
    return ec == std::errc() && ptr == end && std::isfinite(out);
}

bool integer_of(std::string_view text, long& out) {
    const char* end = text.data() + text.size();
    const auto [ptr, ec] = std::from_chars(text.data(), end, out);
    return ec == std::errc() && ptr == end;
}

// A coupler whose 'end' has not come yet. The device is held here by value and gathers its
// branches before it is moved into its parent.
struct open_coupler {
    device dev;
    int line;
    enum { none, main, aux } section = none;  // the branch devices go to now
    bool seen_main = false;
    bool seen_aux = false;
};

// Holds references to the name and the network it fills, so both must outlive it. Call line() for
// each line in order until one returns false, then finish() if none did; error has its text only
// after a false return.
class parser {
public:
    parser(const std::string& name, network& out) : name_(name), out_(out) {}

    bool line(int number, std::string_view text) {
        number_ = number;
        const auto tokens = tokens_of(text);
        // A blank or comment line is fine anywhere, also inside a coupler.
        if (tokens.empty()) return true;
        const std::string_view word = tokens[0];
        if (word == "coupler") return coupler(tokens);
        if (word == "main" || word == "aux") return section(tokens);
        if (word == "end") return end(tokens);
        return device_line(tokens);
    }

    bool finish() {
        if (open_.empty()) return true;
        // The report points at the line that opened the innermost unclosed coupler, not at the end
        // of the text.
        number_ = open_.back().line;
        return fail("coupler " + rom_hex(open_.back().dev.id) + " is not closed with 'end'");
    }

    std::string error;

private:
    // Always returns false, so that a caller can record the reason and leave in one statement.
    bool fail(const std::string& reason) {
        error = name_ + ":" + std::to_string(number_) + ": " + reason;
        return false;
    }

    bool id_of(std::string_view text, rom& id) {
        if (!rom_parse(text, id))
            return fail("bad ROM id '" + std::string(text) +
                        "': 16 hex digits, family first, or 14 with the CRC8 left out");
        // Only an id written with all 16 digits can fail here: for 14 digits rom_parse has just
        // computed this same CRC8.
        if (const uint8_t crc = crc8(id.data(), 7); crc != id[7]) {
            char reason[96];
            std::snprintf(reason, sizeof reason, "ROM id %s ends in %02X, its CRC8 is %02X",
                          rom_hex(id).c_str(), id[7], crc);
            return fail(reason);
        }
        // emplace leaves an existing entry alone, so on a duplicate seen->second is still the line
        // where the id came first. Couplers and devices share the map, which makes an id unique in
        // the whole network, across all branches.
        const auto [seen, fresh] = lines_.emplace(rom_key(id), number_);
        if (!fresh) return fail("ROM id " + rom_hex(id) + " already given on line " + std::to_string(seen->second));
        return true;
    }

    bool place(device d) {
        if (open_.empty()) {
            out_.main_lan.push_back(std::move(d));
            return true;
        }
        open_coupler& c = open_.back();
        if (c.section == open_coupler::none)
            return fail("device " + rom_hex(d.id) + " in coupler " + rom_hex(c.dev.id) +
                        " before 'main' or 'aux'");
        (c.section == open_coupler::main ? c.dev.main_branch : c.dev.aux_branch).push_back(std::move(d));
        return true;
    }

    bool coupler(const std::vector<std::string_view>& tokens) {
        if (tokens.size() != 2) return fail("'coupler' takes one ROM id and nothing else");
        rom id;
        if (!id_of(tokens[1], id)) return false;
        if (id[0] != FAMILY_DS2409) {
            char reason[96];
            std::snprintf(reason, sizeof reason, "coupler %s has family code %02X, not 1F",
                          rom_hex(id).c_str(), id[0]);
            return fail(reason);
        }
        // place() would refuse this coupler too, but only at its 'end'. Checking on opening
        // reports the right line. Since section never goes back to none, the parent still has a
        // branch when the 'end' comes.
        if (!open_.empty() && open_.back().section == open_coupler::none)
            return fail("coupler " + rom_hex(id) + " in coupler " + rom_hex(open_.back().dev.id) +
                        " before 'main' or 'aux'");
        // With 64 couplers open the next one is refused. The message spells the number out, so it
        // must change along with COUPLER_DEPTH_MAX.
        if (open_.size() == COUPLER_DEPTH_MAX) return fail("couplers nested deeper than 64");
        open_coupler c;
        c.dev.id = id;
        c.line = number_;
        open_.push_back(std::move(c));
        return true;
    }

    bool section(const std::vector<std::string_view>& tokens) {
        const std::string word(tokens[0]);
        if (tokens.size() != 1) return fail("'" + word + "' takes nothing after it");
        if (open_.empty()) return fail("'" + word + "' outside a coupler");
        open_coupler& c = open_.back();
        // 'main' and 'aux' may come in either order, and either may be left out, but a branch
        // cannot be taken up again once it was named.
        bool& seen = word == "main" ? c.seen_main : c.seen_aux;
        if (seen) return fail("'" + word + "' given twice for coupler " + rom_hex(c.dev.id));
        seen = true;
        c.section = word == "main" ? open_coupler::main : open_coupler::aux;
        return true;
    }

    bool end(const std::vector<std::string_view>& tokens) {
        if (tokens.size() != 1) return fail("'end' takes nothing after it");
        if (open_.empty()) return fail("'end' without an open coupler");
        // The device must be moved out before pop_back destroys its entry, and the entry must be
        // gone before place() runs: place() looks at the top of the stack, which has to be the
        // parent by then.
        device d = std::move(open_.back().dev);
        open_.pop_back();
        return place(std::move(d));
    }

    bool device_line(const std::vector<std::string_view>& tokens) {
        device d;
        if (!id_of(tokens[0], d.id)) return false;
        std::vector<std::string_view> given;
        for (std::size_t i = 1; i < tokens.size(); ++i) {
            const std::string_view token = tokens[i];
            const auto eq = token.find('=');
            // Without '=' eq is npos and substr gives the whole token as the key; "parasite" and
            // "temp=" thus differ in the has_value flag passed on, not in the value alone.
            const std::string_view key = token.substr(0, eq);
            const std::string_view value = eq == std::string_view::npos ? std::string_view{} : token.substr(eq + 1);
            const std::string k(key);
            if (std::find(given.begin(), given.end(), key) != given.end())
                return fail("option '" + k + "' given twice");
            given.push_back(key);
            if (!option(d, k, eq != std::string_view::npos, value)) return false;
        }
        // Options may come in any order, so rules that join two of them wait until the whole line
        // is read. 'period' itself refuses 0.
        if (d.temperature.amplitude_c != 0.0 && d.temperature.period_s == 0.0)
            return fail("option 'amplitude' needs a 'period'");
        if (!thermocouple_options_fit(d, given)) return false;
        return place(std::move(d));
    }

    // A MAX31850 has a wider range and no resolution, TH or TL; its own
    // options are for it alone.
    bool thermocouple_options_fit(const device& d, const std::vector<std::string_view>& given) {
        auto has = [&](std::string_view key) { return std::find(given.begin(), given.end(), key) != given.end(); };
        if (!d.thermocouple) {
            for (const char* key : {"cold-junction", "fault"})
                if (has(key)) return fail(std::string("option '") + key + "' is for a max31850");
            // option() lets any family 3B id go from -270 to 1800, as 'max31850' may still follow.
            // A 3B line with temp=300 and no 'max31850' passes there and is refused here.
            if (has("temp") && (d.temperature.base_c < -55.0 || d.temperature.base_c > 125.0))
                return fail("bad value for option 'temp': degrees, -55 to 125");
            return true;
        }
        for (const char* key : {"resolution", "th", "tl"})
            if (has(key)) return fail(std::string("option '") + key + "' is not for a max31850, which has none");
        return true;
    }

    // Checks run from general to particular: the name, the family, whether a value belongs there,
    // then its range. The error therefore names the broadest thing wrong, and d is changed only by
    // an option that passed them all.
    bool option(device& d, const std::string& key, bool has_value, std::string_view value) {
        const std::string v(value);
        const bool known = key == "parasite" || key == "temp" || key == "amplitude" || key == "period" ||
                           key == "resolution" || key == "th" || key == "tl" || key == "conversion-ms" ||
                           key == "address" || key == "max31850" || key == "cold-junction" || key == "fault";
        if (!known)
            return fail("unknown option '" + key +
                        "' (temp, amplitude, period, resolution, th, tl, parasite, conversion-ms, address, "
                        "max31850, cold-junction, fault)");
        if (!is_sensor_family(d.id[0])) {
            char reason[128];
            std::snprintf(reason, sizeof reason,
                          "option '%s' is for temperature sensors (families 10, 22, 28, 3B, 42), not family %02X",
                          key.c_str(), d.id[0]);
            return fail(reason);
        }
        if (key == "resolution" && d.id[0] == 0x10)
            return fail("option 'resolution' is for families 22, 28, 3B and 42; family 10 has 9 bits");
        const bool own_3b = key == "address" || key == "max31850" || key == "cold-junction" || key == "fault";
        if (own_3b && d.id[0] != 0x3B) {
            char reason[128];
            std::snprintf(reason, sizeof reason, "option '%s' is for family 3B, not family %02X", key.c_str(), d.id[0]);
            return fail(reason);
        }
        if (key == "parasite" || key == "max31850") {
            if (has_value) return fail("option '" + key + "' takes no value");
            (key == "parasite" ? d.parasite : d.thermocouple) = true;
            return true;
        }
        if (!has_value || value.empty()) return fail("option '" + key + "' needs a value: " + key + "=...");
        auto bad = [&](const char* range) {
            return fail("bad value '" + v + "' for option '" + key + "': " + range);
        };
        double x = 0;
        long n = 0;
        if (key == "temp") {
            // The DS1825's own range is checked once the line is read: a
            // MAX31850's thermocouple reaches further.
            const bool wide = d.id[0] == 0x3B;
            if (!number_of(value, x) || x < (wide ? -270.0 : -55.0) || x > (wide ? 1800.0 : 125.0))
                return bad(wide ? "degrees, -55 to 125 (a max31850 -270 to 1800)" : "degrees, -55 to 125");
            d.temperature.base_c = x;
        } else if (key == "cold-junction") {
            if (!number_of(value, x) || x < -55.0 || x > 125.0) return bad("degrees, -55 to 125");
            d.cold_junction_c = x;
        } else if (key == "address") {
            if (!integer_of(value, n) || n < 0 || n > 15) return bad("the address pins AD3-AD0, 0 to 15");
            d.address = static_cast<int>(n);
        } else if (key == "fault") {
            if (v == "open") d.fault = thermocouple_fault::open_circuit;
            else if (v == "gnd") d.fault = thermocouple_fault::short_to_gnd;
            else if (v == "vdd") d.fault = thermocouple_fault::short_to_vdd;
            else return bad("open, gnd or vdd");
        } else if (key == "amplitude") {
            if (!number_of(value, x) || x < 0.0 || x > 180.0) return bad("degrees, 0 to 180");
            d.temperature.amplitude_c = x;
        } else if (key == "period") {
            if (!number_of(value, x) || x <= 0.0) return bad("seconds, more than 0");
            d.temperature.period_s = x;
        } else if (key == "resolution") {
            if (!integer_of(value, n) || n < 9 || n > 12) return bad("bits, 9 to 12");
            d.resolution_bits = static_cast<int>(n);
        } else if (key == "th" || key == "tl") {
            // Negative degrees are kept as their two's complement byte: -10 becomes 0xF6.
            if (!integer_of(value, n) || n < -128 || n > 127) return bad("whole degrees, -128 to 127");
            (key == "th" ? d.th : d.tl) = static_cast<uint8_t>(n);
        } else {
            // Only 'conversion-ms' is left here. A key added to the known list without a branch of
            // its own would be read as milliseconds.
            if (!integer_of(value, n) || n < 0 || n > 60000) return bad("milliseconds, 0 to 60000");
            d.conversion_ms = static_cast<int>(n);
        }
        return true;
    }

    const std::string& name_;
    network& out_;
    int number_ = 0;
    std::vector<open_coupler> open_;
    std::unordered_map<uint64_t, int> lines_;  // the line each id was given on
};

}  // namespace

bool network_parse(std::string_view text, const std::string& name, network& out, std::string& error) {
    // Filled in place of out, so a failed parse leaves the caller's network untouched.
    network net;
    parser p(name, net);
    int number = 0;
    bool ok = true;
    while (ok && !text.empty()) {
        const auto newline = text.find('\n');
        std::string_view line = text.substr(0, newline);
        // Takes the '\r' off lines that end in CR LF.
        if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
        // Past the last newline the rest becomes empty and ends the loop, so a final line counts
        // with or without its newline.
        text = newline == std::string_view::npos ? std::string_view{} : text.substr(newline + 1);
        ok = p.line(++number, line);
    }
    if (ok) ok = p.finish();
    if (!ok) {
        error = p.error;
        return false;
    }
    out = std::move(net);
    return true;
}

bool network_load(const std::string& path, network& out, std::string& error) {
    std::FILE* f = std::fopen(path.c_str(), "rb");
    if (!f) {
        error = path + ": " + std::strerror(errno);
        return false;
    }
    std::string text;
    char buffer[4096];
    std::size_t n;
    while ((n = std::fread(buffer, 1, sizeof buffer, f)) > 0) text.append(buffer, n);
    // fread returns 0 both at the end of the file and on an error; ferror tells them apart and has
    // to be asked before fclose.
    const bool failed = std::ferror(f) != 0;
    std::fclose(f);
    if (failed) {
        error = path + ": read error";
        return false;
    }
    // The path doubles as the name that starts each error message, as in "path:12: reason".
    return network_parse(text, path, out, error);
}

}  // namespace sim
