// The network operations over the kernel's bus master. Every exchange is one
// w1 message, which the kernel runs while it holds the bus; between messages
// it may reset and search the bus on its own. So a reset and the bytes after
// it always travel together, an exchange that goes on from an earlier one
// repeats that one's reset and ROM command first, and the kernel's search
// runs whole at the first pass, its ids handed out one pass at a time.
#include <algorithm>
#include <cerrno>

#include "adapter_w1/protocol.h"

namespace {

constexpr uint8_t MATCH_ROM = 0x55;
constexpr uint8_t SKIP_ROM = 0xCC;
constexpr uint8_t CONVERT_T = 0x44;
// A DS2409's All Lines Off; every other device ignores it.
constexpr uint8_t ALL_LINES_OFF = 0x66;
constexpr int LARGEST_BLOCK = 64;
// How long a reply may take. A reset and a block of at most 64 bytes take a
// few milliseconds of bus time; the kernel may first finish its own search
// or another program's message. A search of a full bus (64 devices) on a
// slow master, the USB one, takes a good part of a second.
constexpr int REPLY_MS = 500;
constexpr int SEARCH_REPLY_MS = 3000;

// Code pushed by operations on a port that is not open.
constexpr int ERROR_PORT_NOT_OPEN = ERR_INIT_RESOURCE;

w1_port* port_or_push(int port) {
    w1_port* p = w1_open_port(port);
    if (!p) error_push(ERROR_PORT_NOT_OPEN);
    return p;
}

int reply_deadline_ms(const std::vector<w1_command>& commands) {
    int ms = REPLY_MS;
    for (const w1_command& c : commands)
        if (c.cmd == W1_CMD_SEARCH || c.cmd == W1_CMD_ALARM_SEARCH) ms += SEARCH_REPLY_MS;
    return ms;
}

// One message; false (with a code pushed) when it got no whole answer.
bool exchange(w1_port& p, const std::vector<w1_command>& commands, std::vector<w1_command_result>& results) {
    p.bus = w1_bus_state::unknown;
    // A master that went away is not asked again until it is acquired afresh.
    if (!p.health.lost()) {
        switch (w1_master_request(p.link, p.master, commands, results, reply_deadline_ms(commands))) {
        case w1_outcome::answered:
            p.health.answer();
            w1_master_answered();
            return true;
        case w1_outcome::no_master:
            // The module was unloaded or the USB master unplugged.
            p.health.failed("the bus master", ENODEV);
            break;
        case w1_outcome::unanswered:
            // Lost at once: every later message would wait as long again.
            w1_master_silent(p);
            break;
        case w1_outcome::malformed:
            // An answer all the same; the exchange failed as a garbled one does.
            p.health.answer();
            error_push(ERR_BLOCK_TRANSFER);
            return false;
        case w1_outcome::failed:
            if (w1_link_send_errno() != 0) p.health.failed("writing", w1_link_send_errno());
            break;
        }
    }
    error_push(ERR_READ_COM);
    return false;
}

w1_command reset_command() { return {W1_CMD_RESET, {}}; }

bool all_read_slots(const uint8_t* buffer, int length) {
    return std::all_of(buffer, buffer + length, [](uint8_t b) { return b == 0xFF; });
}

// Read slots after Convert T: an externally powered sensor answers 0 while
// it converts, 1 once done. A message of read commands alone goes on from
// the last, but a reset in between (every kernel search begins with one)
// ends the sensors' answers, and the slots would read 1 long before the
// scratchpads hold the new value. So the slots are read only where the
// kernel's own search is off; elsewhere the exchange fails, as one that
// cannot be had, and the caller waits instead.
int conversion_slots(w1_port& p, uint8_t* buffer, int length) {
    if (!p.search_off) {
        error_push(ERR_BLOCK_TRANSFER);
        return 0;
    }
    std::vector<w1_command_result> results;
    const std::size_t n = static_cast<std::size_t>(length);
    if (!exchange(p, {{W1_CMD_READ, std::vector<uint8_t>(n, 0xFF)}}, results)) return 0;
    if (results[0].status != 0 || results[0].data.size() != n) {
        error_push(ERR_BLOCK_TRANSFER);
        return 0;
    }
    std::copy(results[0].data.begin(), results[0].data.end(), buffer);
    p.bus = w1_bus_state::converting;
    p.since_reset_known = false;
    return 1;
}

// Only ROM commands after the reset: a later message can repeat them and
// find the same devices listening for a function command.
bool is_selection(const std::vector<uint8_t>& bytes) {
    if (bytes.empty()) return true;
    if (bytes.size() == 1) return bytes[0] == SKIP_ROM;
    return bytes.size() == 1 + std::tuple_size_v<rom_id> && bytes[0] == MATCH_ROM;
}

// Devices ascend by their id bits in bus order, 0 before 1: the order of a
// bit-by-bit search, whatever order the kernel reports them in.
bool search_order(const rom_id& a, const rom_id& b) {
    for (std::size_t i = 0; i < a.size(); ++i) {
        const unsigned differ = a[i] ^ b[i];
        if (differ == 0) continue;
        const unsigned lowest = differ & (0u - differ);
        return (a[i] & lowest) == 0;
    }
    return false;
}

bool valid_id(int port, const rom_id& id) {
    crc8_reset(port, 0);
    unsigned crc = 0;
    for (uint8_t byte : id) crc = crc8_add(port, byte);
    return crc == 0 && id[0] != 0;
}

// data holds whole ids: the request checked its length.
std::vector<rom_id> ids_of(int port, const std::vector<uint8_t>& data) {
    std::vector<rom_id> ids;
    for (std::size_t at = 0; at + 8 <= data.size(); at += 8) {
        rom_id id;
        std::copy(data.begin() + static_cast<long>(at), data.begin() + static_cast<long>(at) + 8, id.begin());
        if (valid_id(port, id)) ids.push_back(id);
    }
    std::sort(ids.begin(), ids.end(), search_order);
    ids.erase(std::unique(ids.begin(), ids.end()), ids.end());
    return ids;
}

std::vector<uint8_t> all_couplers_off() { return {SKIP_ROM, ALL_LINES_OFF, 0xFF}; }

w1_command search_command(int alarm_only) {
    return {static_cast<uint8_t>(alarm_only ? W1_CMD_ALARM_SEARCH : W1_CMD_SEARCH), {}};
}

bool all_answered(const std::vector<w1_command_result>& results) {
    for (const w1_command_result& r : results)
        if (r.status != 0) return false;
    return true;
}

// The kernel's whole search, as the first pass of wire_next. A search that
// goes on from the last reset (a coupler branch just switched on) cannot be
// had as such: the kernel's search always begins with a reset of the whole
// bus, and finds the main LAN and every branch still switched on as well.
// So one message switches every coupler off and searches (the main LAN
// alone), then repeats the exchange that followed the last reset and
// searches again; the branch's own devices are those only the second found.
bool kernel_search(int port, w1_port& p, int with_reset, int alarm_only) {
    const bool branch = !with_reset && p.since_reset_known && !p.since_reset_written.empty();
    const std::vector<uint8_t> again = p.since_reset_written;
    const std::vector<uint8_t> read_before = p.since_reset_read;
    std::vector<w1_command> commands;
    if (branch) {
        commands = {reset_command(), {W1_CMD_TOUCH, all_couplers_off()}, search_command(alarm_only),
                    reset_command(), {W1_CMD_TOUCH, again}};
    } else if (with_reset) {
        commands.push_back(reset_command());
    }
    commands.push_back(search_command(alarm_only));

    std::vector<w1_command_result> results;
    const bool answered = exchange(p, commands, results);
    p.since_reset_known = false;
    if (!answered) return false;
    if ((with_reset || branch) && results[0].status != 0) {
        error_push(ERR_NO_DEVICES);
        return false;
    }
    if (!all_answered(results)) {
        error_push(ERR_SEARCH);
        return false;
    }
    p.found = ids_of(port, results.back().data);
    if (branch) {
        if (results[4].data != read_before) {
            // The branch did not come back as it was: its devices are unknown.
            error_push(ERR_BLOCK_TRANSFER);
            return false;
        }
        const std::vector<rom_id> main_lan = ids_of(port, results[2].data);
        std::erase_if(p.found, [&](const rom_id& id) {
            return std::find(main_lan.begin(), main_lan.end(), id) != main_lan.end();
        });
    }
    p.handed_out = 0;
    return true;
}

}  // namespace

int wire_reset(int port) {
    w1_port* p = port_or_push(port);
    if (!p) return 0;
    std::vector<w1_command_result> results;
    if (!exchange(*p, {reset_command()}, results)) return 0;
    if (results[0].status != 0) {
        error_push(results[0].status == W1_STATUS_NO_PRESENCE ? ERR_NO_DEVICES : ERR_RESET_FAILED);
        return 0;
    }
    p->bus = w1_bus_state::selected;
    p->selection.clear();
    p->since_reset_known = true;
    p->since_reset_written.clear();
    p->since_reset_read.clear();
    return 1;
}

int wire_block(int port, int reset_first, uint8_t* buffer, int length) {
    if (length > LARGEST_BLOCK) {
        error_push(ERR_BLOCK_TOO_LARGE);
        return 0;
    }
    w1_port* p = port_or_push(port);
    if (!p) {
        if (reset_first) error_push(ERR_NO_DEVICES);
        return 0;
    }
    if (!reset_first && length <= 0) return 1;
    if (!reset_first && p->bus == w1_bus_state::converting && all_read_slots(buffer, length))
        return conversion_slots(*p, buffer, length);
    // Read slots after a function command (a conversion's progress) cannot
    // be had again once the kernel has reset the bus in between.
    if (!reset_first && p->bus != w1_bus_state::selected) {
        error_push(ERR_BLOCK_TRANSFER);
        return 0;
    }

    std::vector<uint8_t> sent = reset_first ? std::vector<uint8_t>{} : p->selection;
    const std::vector<uint8_t> bytes(buffer, buffer + std::max(length, 0));
    std::vector<w1_command> commands{reset_command()};
    if (!sent.empty()) commands.push_back({W1_CMD_WRITE, sent});
    if (!bytes.empty()) commands.push_back({W1_CMD_TOUCH, bytes});

    const bool continued = !reset_first && p->since_reset_known;
    p->since_reset_known = false;
    std::vector<w1_command_result> results;
    if (!exchange(*p, commands, results)) return 0;
    if (results[0].status != 0) {
        error_push(ERR_NO_DEVICES);
        return 0;
    }
    if (!all_answered(results)) {
        error_push(ERR_BLOCK_TRANSFER);
        return 0;
    }
    if (!bytes.empty()) {
        const std::vector<uint8_t>& read = results.back().data;
        if (read.size() != bytes.size()) {
            error_push(ERR_BLOCK_TRANSFER);
            return 0;
        }
        std::copy(read.begin(), read.end(), buffer);
    }
    if (reset_first || continued) {
        if (reset_first) {
            p->since_reset_written.clear();
            p->since_reset_read.clear();
        }
        p->since_reset_written.insert(p->since_reset_written.end(), bytes.begin(), bytes.end());
        p->since_reset_read.insert(p->since_reset_read.end(), buffer, buffer + bytes.size());
        p->since_reset_known = true;
    }
    sent.insert(sent.end(), bytes.begin(), bytes.end());
    if (is_selection(sent)) {
        p->bus = w1_bus_state::selected;
        p->selection = sent;
    } else if (!sent.empty() && sent.back() == CONVERT_T &&
               is_selection(std::vector<uint8_t>(sent.begin(), sent.end() - 1))) {
        p->bus = w1_bus_state::converting;
    }
    return 1;
}

// The kernel's masters offer no strong pull-up through netlink: the byte
// goes out in ordinary slots and the call says that the pull-up is not on.
int wire_write_byte_power(int port, int byte) {
    uint8_t b = static_cast<uint8_t>(byte);
    wire_block(port, 0, &b, 1);
    return 0;
}

int wire_set_level(int, int) { return LEVEL_NORMAL; }

int wire_next(int port, int with_reset, int alarm_only) {
    if (port < 0 || port >= WIRE_PORTS) {
        error_push(ERROR_PORT_NOT_OPEN);
        return 0;
    }
    wire_search_state& s = wire_search(port);
    if (s.search_done) {
        wire_search_clear(s);
        return 0;
    }
    w1_port* p = port_or_push(port);
    if (!p) {
        wire_search_clear(s);
        if (with_reset) error_push(ERR_NO_DEVICES);
        return 0;
    }
    // search_fork 0 starts a new search; otherwise it counts the ids handed out.
    if (s.search_fork == 0 && !kernel_search(port, *p, with_reset, alarm_only)) {
        wire_search_clear(s);
        return 0;
    }
    if (p->handed_out >= p->found.size()) {
        wire_search_clear(s);
        return 0;
    }
    s.current_rom = p->found[p->handed_out++];
    s.search_fork = static_cast<int>(p->handed_out);
    s.search_done = p->handed_out == p->found.size();
    return 1;
}

const char* wire_lost(int port) {
    if (port < 0 || port >= WIRE_PORTS) return nullptr;
    return w1_port_health(port).check();
}

// Each answer is awaited in turn here: the plain order.
int wire_select_block(int port, uint8_t* buffer, int length) { return wire_select_then_block(port, buffer, length); }
