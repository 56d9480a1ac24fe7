// The Linux kernel's 1-Wire bus master as the simulator plays it: the w1
// messages of the netlink connector, answered on the simulated bus, and the
// local socket that stands for the connector. Private to sim/.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <span>
#include <string>
#include <vector>

#include "sim/models.h"

namespace sim {

namespace w1 {

// The w1 structures that follow the connector's header; packed, host order.
struct [[gnu::packed]] message_header {
    uint8_t type;
    uint8_t status;
    uint16_t len;  // bytes after this header
    uint8_t id[8];  // a slave's ROM id, or the master's number (u32) and 4 reserved
};

struct [[gnu::packed]] command_header {
    uint8_t cmd;
    uint8_t res;
    uint16_t len;  // data bytes after this header
};

static_assert(sizeof(message_header) == 12 && sizeof(command_header) == 4);

// Message types.
constexpr uint8_t MASTER_COMMAND = 4;
constexpr uint8_t SLAVE_COMMAND = 5;
constexpr uint8_t LIST_MASTERS = 6;

// Commands.
constexpr uint8_t CMD_READ = 0;
constexpr uint8_t CMD_WRITE = 1;
constexpr uint8_t CMD_SEARCH = 2;
constexpr uint8_t CMD_ALARM_SEARCH = 3;
constexpr uint8_t CMD_TOUCH = 4;
constexpr uint8_t CMD_RESET = 5;
constexpr uint8_t CMD_SLAVE_ADD = 6;
constexpr uint8_t CMD_SLAVE_REMOVE = 7;
constexpr uint8_t CMD_LIST_SLAVES = 8;

// cn_msg.flags: all replies of a request in one message.
constexpr uint16_t CN_BUNDLE = 1;

// A reset that saw no presence pulse: the master's -1 passed through as u8.
constexpr uint8_t STATUS_NO_DEVICE = 255;

}  // namespace w1

using w1_tracer = std::function<void(direction, uint8_t, char)>;

// The kernel's side of one bus master. Not thread-safe: called under the
// simulator's lock.
class w1_master {
public:
    w1_master(bus& b, adapter_faults& faults, int number, int reply_ids, w1_tracer trace);

    // One packet from a client: its netlink messages answered in order, each
    // reply a whole netlink message appended to replies. between() is called
    // wherever the kernel lets go of the bus inside a request. Returns the
    // bus time the request took.
    std::chrono::nanoseconds handle(std::span<const uint8_t> packet,
                                    std::vector<std::vector<uint8_t>>& replies,
                                    const std::function<void()>& between);

    // The kernel's own search: its list of slaves becomes what it found.
    std::chrono::nanoseconds kernel_search();

    void set_present(bool on);
    bool present() const { return present_; }
    int number() const { return number_; }

private:
    struct request;
    void message(request& rq, const w1::message_header& m, std::span<const uint8_t> body);
    void commands(request& rq, const w1::message_header& m, std::span<const uint8_t> body,
                  bool master);
    bool bytes_command(request& rq, const w1::message_header& m, const w1::command_header& c,
                       std::span<const uint8_t> data);
    void id_replies(request& rq, const w1::message_header& m, const w1::command_header& c,
                    const std::vector<rom>& ids);
    presence reset();
    uint8_t exchange(uint8_t byte);
    void write_byte(uint8_t byte);
    uint8_t read_byte();
    uint8_t touch_byte(uint8_t byte);
    std::vector<rom> search(uint8_t command, char mode);
    void remember(const rom& id);

    adapter_faults& faults_;
    line_faults line_;
    int number_;
    int reply_ids_;
    w1_tracer trace_;
    bool present_ = true;
    std::vector<rom> slaves_;
    uint32_t netlink_seq_ = 0;
    std::chrono::nanoseconds time_{0};
};

// What the socket server shares with the simulator.
struct w1_context {
    std::mutex& mu;
    std::condition_variable& changed;  // notified after every handled request
    bus& net;
    adapter_faults& faults;
    w1_tracer record;  // called under mu
};

// The connector: a SOCK_SEQPACKET socket in a private temporary directory;
// each connection is one netlink socket of a client.
class w1_server {
public:
    w1_server(w1_context ctx, const options& opt);
    ~w1_server();
    w1_server(const w1_server&) = delete;
    w1_server& operator=(const w1_server&) = delete;

    bool ok() const;
    const std::string& error() const;
    const std::string& path() const;
    int master_number() const;
    void set_master_present(bool present);
    bool wait_idle(std::chrono::milliseconds deadline);

    struct impl;

private:
    std::unique_ptr<impl> impl_;
};

}  // namespace sim
