// A client of the simulator's w1 socket, speaking raw netlink bytes: the
// requests built and the replies taken apart by hand, from the message
// layout alone, so that they do not lean on the simulator's own code.
#pragma once

#include <linux/connector.h>
#include <linux/netlink.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <cstring>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "sim/sim.h"

namespace w1_test {

using bytes = std::vector<uint8_t>;

constexpr uint8_t MASTER_COMMAND = 4;
constexpr uint8_t SLAVE_COMMAND = 5;
constexpr uint8_t LIST_MASTERS = 6;

constexpr uint8_t READ = 0, WRITE = 1, SEARCH = 2, ALARM_SEARCH = 3, TOUCH = 4, RESET = 5,
                  LIST_SLAVES = 8;

// A command and its data: the bytes to write or touch; for a read as many
// bytes as are to be read, which the reply fills in.
struct command {
    uint8_t cmd;
    bytes data;
};

inline command read_of(std::size_t n) { return {READ, bytes(n, 0)}; }

inline void put16(bytes& out, uint16_t v) { out.insert(out.end(), {uint8_t(v), uint8_t(v >> 8)}); }
inline void put32(bytes& out, uint32_t v) {
    for (int i = 0; i < 4; ++i) out.push_back(uint8_t(v >> (8 * i)));
}
inline uint16_t get16(const uint8_t* p) { return uint16_t(p[0] | p[1] << 8); }
inline uint32_t get32(const uint8_t* p) { return uint32_t(p[0] | p[1] << 8 | p[2] << 16 | uint32_t(p[3]) << 24); }

// The 8-byte id of a w1 message for a master.
inline std::array<uint8_t, 8> master_id(uint32_t number) {
    std::array<uint8_t, 8> id{};
    for (int i = 0; i < 4; ++i) id[i] = uint8_t(number >> (8 * i));
    return id;
}

// One w1 message: type, status 0, len, id, then the commands.
inline bytes w1_message(uint8_t type, const std::array<uint8_t, 8>& id, const std::vector<command>& cmds) {
    bytes body;
    for (const auto& c : cmds) {
        body.push_back(c.cmd);
        body.push_back(0);
        put16(body, uint16_t(c.data.size()));
        body.insert(body.end(), c.data.begin(), c.data.end());
    }
    bytes m = {type, 0};
    put16(m, uint16_t(body.size()));
    m.insert(m.end(), id.begin(), id.end());
    m.insert(m.end(), body.begin(), body.end());
    return m;
}

// nlmsghdr, cn_msg for the w1 connector, then the w1 messages.
inline bytes request(uint32_t seq, const bytes& w1, uint16_t flags = 0, uint32_t ack = 0) {
    bytes out;
    put32(out, uint32_t(NLMSG_LENGTH(sizeof(cn_msg) + w1.size())));
    put16(out, NLMSG_DONE);
    put16(out, 0);
    put32(out, seq);
    put32(out, uint32_t(getpid()));
    put32(out, CN_W1_IDX);
    put32(out, CN_W1_VAL);
    put32(out, seq);
    put32(out, ack);
    put16(out, uint16_t(w1.size()));
    put16(out, flags);
    out.insert(out.end(), w1.begin(), w1.end());
    return out;
}

// A w1 message of a reply, with its first command taken apart when it has one.
struct w1_reply {
    uint8_t type = 0, status = 0;
    uint16_t len = 0;
    std::array<uint8_t, 8> id{};
    bytes data;  // everything after the w1 header
    uint8_t cmd = 0xFF;
    uint16_t cmd_len = 0;
    bytes cmd_data;
};

struct reply {
    uint32_t nl_len = 0, nl_pid = 0, packet_size = 0;
    uint32_t idx = 0, val = 0, seq = 0, ack = 0;
    uint16_t cn_len = 0, flags = 0;
    std::vector<w1_reply> messages;
};

inline reply parse(const bytes& p) {
    reply r;
    r.packet_size = uint32_t(p.size());
    if (p.size() < NLMSG_HDRLEN + sizeof(cn_msg)) {
        ADD_FAILURE() << "short reply of " << p.size() << " bytes";
        return r;
    }
    r.nl_len = get32(&p[0]);
    r.nl_pid = get32(&p[12]);
    const uint8_t* c = &p[NLMSG_HDRLEN];
    r.idx = get32(c);
    r.val = get32(c + 4);
    r.seq = get32(c + 8);
    r.ack = get32(c + 12);
    r.cn_len = get16(c + 16);
    r.flags = get16(c + 18);
    std::size_t at = NLMSG_HDRLEN + sizeof(cn_msg);
    const std::size_t end = at + r.cn_len;
    EXPECT_LE(end, p.size());
    while (at + 12 <= end && end <= p.size()) {
        w1_reply m;
        m.type = p[at];
        m.status = p[at + 1];
        m.len = get16(&p[at + 2]);
        std::copy(&p[at + 4], &p[at + 12], m.id.begin());
        at += 12;
        EXPECT_LE(at + m.len, end);
        m.data.assign(p.begin() + at, p.begin() + std::min(end, at + m.len));
        if (m.data.size() >= 4 && m.type != LIST_MASTERS) {
            m.cmd = m.data[0];
            m.cmd_len = get16(&m.data[2]);
            m.cmd_data.assign(m.data.begin() + 4, m.data.end());
        }
        at += m.len;
        r.messages.push_back(m);
    }
    return r;
}

class client {
public:
    explicit client(const std::string& path) {
        fd_ = socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0);
        sockaddr_un a{};
        a.sun_family = AF_UNIX;
        std::strncpy(a.sun_path, path.c_str(), sizeof a.sun_path - 1);
        EXPECT_EQ(connect(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a), 0) << path;
    }
    ~client() { close(fd_); }
    client(const client&) = delete;
    client& operator=(const client&) = delete;

    void send_packet(const bytes& b) {
        ASSERT_EQ(send(fd_, b.data(), b.size(), MSG_NOSIGNAL), ssize_t(b.size()));
    }

    std::optional<bytes> receive(std::chrono::milliseconds deadline = std::chrono::seconds(3)) {
        pollfd p{fd_, POLLIN, 0};
        if (poll(&p, 1, int(deadline.count())) <= 0) return std::nullopt;
        bytes b(65536);
        ssize_t n = recv(fd_, b.data(), b.size(), 0);
        if (n <= 0) return std::nullopt;
        b.resize(std::size_t(n));
        return b;
    }

    // The next n replies, taken apart; a missing one fails the test.
    std::vector<reply> replies(std::size_t n) {
        std::vector<reply> out;
        for (std::size_t i = 0; i < n; ++i) {
            auto b = receive();
            if (!b) {
                ADD_FAILURE() << "reply " << i + 1 << " of " << n << " did not come";
                break;
            }
            out.push_back(parse(*b));
        }
        return out;
    }

    // The ids of a search or list of slaves: its data replies up to its
    // status, which must be 0.
    std::vector<std::array<uint8_t, 8>> ids() {
        std::vector<std::array<uint8_t, 8>> out;
        for (;;) {
            auto b = receive();
            if (!b) {
                ADD_FAILURE() << "no status reply";
                return out;
            }
            const reply r = parse(*b);
            if (r.messages.size() != 1) {
                ADD_FAILURE() << "a reply of " << r.messages.size() << " messages";
                return out;
            }
            const w1_reply& m = r.messages[0];
            if (m.len == 4 && m.cmd_len == 0) {
                EXPECT_EQ(m.status, 0);
                return out;
            }
            for (std::size_t i = 0; i + 8 <= m.cmd_data.size(); i += 8) {
                std::array<uint8_t, 8> id;
                std::copy(m.cmd_data.begin() + long(i), m.cmd_data.begin() + long(i) + 8, id.begin());
                out.push_back(id);
            }
        }
    }

    // Sends one request and takes n replies.
    std::vector<reply> exchange(const bytes& req, std::size_t n) {
        send_packet(req);
        return replies(n);
    }

    bool quiet_for(std::chrono::milliseconds wait) { return !receive(wait).has_value(); }

    int fd() const { return fd_; }

private:
    int fd_ = -1;
};

// A master command for the simulator's master.
inline bytes master_request(const sim::simulator& s, uint32_t seq, const std::vector<command>& cmds,
                            uint16_t flags = 0) {
    return request(seq, w1_message(MASTER_COMMAND, master_id(uint32_t(s.w1_master())), cmds), flags);
}

}  // namespace w1_test
