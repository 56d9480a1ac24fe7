// What the parts of the w1 stack share: the kernel's w1 message layout and
// one request to a bus master with its replies.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "onewire/wire.h"

// ---- The kernel's w1 netlink messages (host byte order, packed) ----
struct __attribute__((packed)) w1_message_header {
    uint8_t type;
    uint8_t status;
    uint16_t len;  // bytes after this header
    union {
        uint8_t rom[8];
        struct __attribute__((packed)) {
            uint32_t id;
            uint32_t reserved;
        } master;
    } id;
};

struct __attribute__((packed)) w1_command_header {
    uint8_t cmd;
    uint8_t res;
    uint16_t len;  // data bytes after this header
};

constexpr uint8_t W1_MASTER_CMD = 4;
constexpr uint8_t W1_LIST_MASTERS = 6;

constexpr uint8_t W1_CMD_READ = 0;
constexpr uint8_t W1_CMD_WRITE = 1;
constexpr uint8_t W1_CMD_SEARCH = 2;
constexpr uint8_t W1_CMD_ALARM_SEARCH = 3;
constexpr uint8_t W1_CMD_TOUCH = 4;
constexpr uint8_t W1_CMD_RESET = 5;

// A reset that saw no presence pulse: the master's "no device" passed through.
constexpr int W1_STATUS_NO_PRESENCE = 255;

// ---- One request to a master and what came back ----
struct w1_command {
    uint8_t cmd;
    std::vector<uint8_t> data;  // written bytes (write, touch); read: len bytes of 0xFF
};

struct w1_command_result {
    int status = -1;            // the kernel's status reply: 0, a positive errno, or 255
    std::vector<uint8_t> data;  // bytes read (read, touch), or the found ids (search)
};

enum class w1_outcome {
    answered,   // every command has its status reply
    no_master,  // the kernel knows no such master (ENODEV)
    unanswered,  // a reply did not come in time
    malformed,   // a reply to it did not fit what was asked, or was cut
    failed,      // the socket failed, or a stop was asked for
};

// The connector socket of a port: open, bound with the kernel's choice of
// port id, receiving no events.
struct w1_link {
    int fd = -1;
    uint32_t seq = 0;
};

// False with errno set when the socket cannot be made.
bool w1_link_open(w1_link& link);
void w1_link_close(w1_link& link);

// Sends commands to master as one w1 message, which the kernel runs without
// anything of its own in between, and collects their replies in order.
w1_outcome w1_master_request(w1_link& link, uint32_t master, const std::vector<w1_command>& commands,
                             std::vector<w1_command_result>& results, int timeout_ms);

// The numbers of the masters the kernel has registered. answered false
// when no answer came within timeout_ms (no w1 core listening).
bool w1_list_masters(w1_link& link, std::vector<uint32_t>& masters, int timeout_ms);

// errno of the last failed send, for the caller's message.
int w1_link_send_errno();

// ---- The port: the socket, the master it speaks to, and the bus as thermlet left it ----
// What the bus holds since thermlet's last reset, as far as a later message
// can build on it. The kernel may reset and search the bus between two
// messages, so a message that goes on from an earlier one repeats the reset
// and the ROM command that selected the devices.
enum class w1_bus_state {
    unknown,     // a function command was sent: nothing to build on
    selected,    // reset, then at most ROM commands (selection holds them)
    converting,  // Convert T after a selection, nothing since: read slots tell its end
};

struct w1_port {
    w1_link link;
    uint32_t master = 0;
    int lock_fd = -1;
    std::string lock_path;
    bool lock_made = false;  // this run made the lock file
    bool open = false;
    std::string name;  // w1_bus_masterN
    // The kernel's own search of this master is off (its sysfs
    // w1_master_search reads 0): nothing resets the bus between messages.
    bool search_off = false;

    w1_bus_state bus = w1_bus_state::unknown;
    std::vector<uint8_t> selection;  // Match ROM and id, or Skip ROM, or nothing

    // The bytes written since thermlet's last reset and what they read
    // back, while thermlet sent all of them (a search ends the record).
    bool since_reset_known = false;
    std::vector<uint8_t> since_reset_written;
    std::vector<uint8_t> since_reset_read;

    // The kernel searches the whole bus at once; its ids go out one per pass.
    std::vector<rom_id> found;
    std::size_t handed_out = 0;

    // Kept after the socket is given up, until the next acquire.
    device_health health;
    // A reply missed its deadline since the acquire.
    bool went_silent = false;
};

// A reply missed its deadline: the master is lost, and a run that does not
// say so itself (wire_lost_told) hears it once when the master is let go.
void w1_master_silent(w1_port& p);
// A whole answer came: a later silence is news again.
void w1_master_answered();

// nullptr when port is out of range or not open.
w1_port* w1_open_port(int port);
// The port's health, also after its release; port in range.
device_health& w1_port_health(int port);
