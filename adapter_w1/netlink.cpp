// The connector socket to the kernel's w1 core: one request out, its replies
// back. Each request is one netlink message carrying one w1 message; the
// kernel answers every command with a status reply, after the data reply of
// a read, a touch or a search, so a request is complete once every command
// has its status.
#include <linux/connector.h>
#include <linux/netlink.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>

#include "adapter_w1/protocol.h"

namespace {

using steady = std::chrono::steady_clock;

// Big enough for the ids of a long search, which the kernel may also split.
constexpr std::size_t RECEIVE_SIZE = 65536;

int last_send_errno = 0;

sockaddr_nl kernel_address() {
    sockaddr_nl a{};
    a.nl_family = AF_NETLINK;
    a.nl_pid = 0;
    a.nl_groups = 0;
    return a;
}

// nlmsghdr, cn_msg, then the w1 message with its payload.
std::vector<uint8_t> frame(uint32_t seq, const w1_message_header& w1, const std::vector<uint8_t>& payload) {
    const std::size_t cn_len = sizeof(w1_message_header) + payload.size();
    const std::size_t total = NLMSG_SPACE(sizeof(cn_msg) + cn_len);
    std::vector<uint8_t> out(total, 0);
    auto* nl = reinterpret_cast<nlmsghdr*>(out.data());
    nl->nlmsg_len = static_cast<uint32_t>(NLMSG_LENGTH(sizeof(cn_msg) + cn_len));
    nl->nlmsg_type = NLMSG_DONE;
    nl->nlmsg_flags = 0;
    nl->nlmsg_seq = seq;
    nl->nlmsg_pid = 0;
    cn_msg cn{};
    cn.id.idx = CN_W1_IDX;
    cn.id.val = CN_W1_VAL;
    cn.seq = seq;
    cn.ack = 0;
    cn.len = static_cast<uint16_t>(cn_len);
    cn.flags = 0;
    uint8_t* at = static_cast<uint8_t*>(NLMSG_DATA(nl));
    std::memcpy(at, &cn, sizeof cn);
    at += sizeof cn;
    std::memcpy(at, &w1, sizeof w1);
    at += sizeof w1;
    if (!payload.empty()) std::memcpy(at, payload.data(), payload.size());
    return out;
}

bool send_frame(w1_link& link, const std::vector<uint8_t>& bytes) {
    const sockaddr_nl to = kernel_address();
    last_send_errno = 0;
    for (;;) {
        const ssize_t n = sendto(link.fd, bytes.data(), bytes.size(), 0, reinterpret_cast<const sockaddr*>(&to),
                                 sizeof to);
        if (n == static_cast<ssize_t>(bytes.size())) return true;
        if (n < 0 && errno == EINTR) continue;
        last_send_errno = n < 0 ? errno : EIO;
        return false;
    }
}

// One w1 message found in a reply, with the cn_msg fields it came under.
struct reply_message {
    uint32_t seq;
    uint32_t ack;
    w1_message_header header;
    const uint8_t* payload;  // header.len bytes
};

// Calls take(message) for every w1 message in one received datagram; the
// payload pointers are valid during the call only.
template <class Take>
void each_reply(const uint8_t* buffer, std::size_t size, Take take) {
    int left = static_cast<int>(size);
    for (auto* nl = reinterpret_cast<const nlmsghdr*>(buffer); NLMSG_OK(nl, left); nl = NLMSG_NEXT(nl, left)) {
        if (nl->nlmsg_type == NLMSG_ERROR || nl->nlmsg_len < NLMSG_LENGTH(sizeof(cn_msg))) continue;
        cn_msg cn;
        std::memcpy(&cn, NLMSG_DATA(nl), sizeof cn);
        const uint8_t* at = static_cast<const uint8_t*>(NLMSG_DATA(nl)) + sizeof(cn_msg);
        std::size_t room = std::min<std::size_t>(cn.len, nl->nlmsg_len - NLMSG_LENGTH(sizeof(cn_msg)));
        while (room >= sizeof(w1_message_header)) {
            reply_message m;
            m.seq = cn.seq;
            m.ack = cn.ack;
            std::memcpy(&m.header, at, sizeof m.header);
            const std::size_t body = std::min<std::size_t>(m.header.len, room - sizeof m.header);
            m.header.len = static_cast<uint16_t>(body);
            m.payload = at + sizeof m.header;
            take(m);
            at += sizeof m.header + body;
            room -= sizeof m.header + body;
        }
    }
}

// Waits for one datagram until the deadline. 0 on time-out, -1 on failure.
ssize_t receive(w1_link& link, std::vector<uint8_t>& buffer, steady::time_point deadline) {
    for (;;) {
        const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - steady::now()).count();
        if (left <= 0) return 0;
        pollfd pfd{link.fd, POLLIN, 0};
        const int ready = poll(&pfd, 1, static_cast<int>(left));
        if (ready < 0 && errno == EINTR) {
            if (wire_stop_requested()) return -1;
            continue;
        }
        if (ready < 0) return -1;
        if (ready == 0) return 0;
        const ssize_t n = recv(link.fd, buffer.data(), buffer.size(), 0);
        if (n < 0 && (errno == EINTR || errno == EAGAIN)) continue;
        if (n <= 0) return -1;
        return n;
    }
}

w1_message_header master_header(uint8_t type, uint32_t master, std::size_t len) {
    w1_message_header h{};
    h.type = type;
    h.status = 0;
    h.len = static_cast<uint16_t>(len);
    h.id.master.id = master;
    h.id.master.reserved = 0;
    return h;
}

}  // namespace

bool w1_link_open(w1_link& link) {
    const int fd = socket(AF_NETLINK, SOCK_DGRAM | SOCK_CLOEXEC, NETLINK_CONNECTOR);
    if (fd < 0) return false;
    sockaddr_nl me{};
    me.nl_family = AF_NETLINK;
    me.nl_pid = 0;     // the kernel picks the port id
    me.nl_groups = 0;  // no events: the replies come to this port alone
    if (bind(fd, reinterpret_cast<const sockaddr*>(&me), sizeof me) != 0) {
        const int cause = errno;
        close(fd);
        errno = cause;
        return false;
    }
    link.fd = fd;
    return true;
}

void w1_link_close(w1_link& link) {
    if (link.fd >= 0) close(link.fd);
    link.fd = -1;
}

int w1_link_send_errno() { return last_send_errno; }

w1_outcome w1_master_request(w1_link& link, uint32_t master, const std::vector<w1_command>& commands,
                             std::vector<w1_command_result>& results, int timeout_ms) {
    std::vector<uint8_t> payload;
    for (const w1_command& c : commands) {
        w1_command_header h{c.cmd, 0, static_cast<uint16_t>(c.data.size())};
        const auto* raw = reinterpret_cast<const uint8_t*>(&h);
        payload.insert(payload.end(), raw, raw + sizeof h);
        payload.insert(payload.end(), c.data.begin(), c.data.end());
    }
    const uint32_t seq = ++link.seq;
    if (!send_frame(link, frame(seq, master_header(W1_MASTER_CMD, master, payload.size()), payload)))
        return w1_outcome::failed;

    results.assign(commands.size(), w1_command_result{});
    std::size_t statuses = 0;  // commands answered so far, in order
    bool unknown_master = false;
    std::vector<uint8_t> buffer(RECEIVE_SIZE);
    const auto deadline = steady::now() + std::chrono::milliseconds(timeout_ms);
    while (statuses < commands.size() && !unknown_master) {
        const ssize_t n = receive(link, buffer, deadline);
        if (n <= 0) return w1_outcome::failed;
        each_reply(buffer.data(), static_cast<std::size_t>(n), [&](const reply_message& m) {
            // Answers to an earlier request that timed out are not ours.
            if (m.seq != seq || m.header.type != W1_MASTER_CMD || statuses >= commands.size()) return;
            if (m.header.len < sizeof(w1_command_header)) {
                // Refused as a whole: no such master, or a message it cannot run.
                unknown_master = true;
                return;
            }
            const uint8_t* at = m.payload;
            std::size_t room = m.header.len;
            while (room >= sizeof(w1_command_header) && statuses < commands.size()) {
                w1_command_header c;
                std::memcpy(&c, at, sizeof c);
                const std::size_t len = std::min<std::size_t>(c.len, room - sizeof c);
                w1_command_result& r = results[statuses];
                if (m.ack == seq + 1) {
                    // A data reply: the bytes read, or ids found (maybe in parts).
                    r.data.insert(r.data.end(), at + sizeof c, at + sizeof c + len);
                } else {
                    r.status = m.header.status;
                    ++statuses;
                }
                at += sizeof c + len;
                room -= sizeof c + len;
            }
        });
    }
    return unknown_master ? w1_outcome::no_master : w1_outcome::answered;
}

bool w1_list_masters(w1_link& link, std::vector<uint32_t>& masters, int timeout_ms) {
    masters.clear();
    const uint32_t seq = ++link.seq;
    if (!send_frame(link, frame(seq, master_header(W1_LIST_MASTERS, 0, 0), {}))) return false;
    std::vector<uint8_t> buffer(RECEIVE_SIZE);
    const auto deadline = steady::now() + std::chrono::milliseconds(timeout_ms);
    bool answered = false;
    while (!answered) {
        const ssize_t n = receive(link, buffer, deadline);
        if (n <= 0) return false;
        each_reply(buffer.data(), static_cast<std::size_t>(n), [&](const reply_message& m) {
            if (m.seq != seq || m.header.type != W1_LIST_MASTERS) return;
            for (std::size_t at = 0; at + 4 <= m.header.len; at += 4) {
                uint32_t id;
                std::memcpy(&id, m.payload + at, sizeof id);
                masters.push_back(id);
            }
            answered = true;
        });
    }
    return true;
}
