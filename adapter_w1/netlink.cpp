// The connector socket to the kernel's w1 core: one request out, its replies
// back. Each request is one netlink message carrying one w1 message; the
// kernel answers every command with a status reply, after the data reply of
// a read, a touch or a search, so a request is complete once every command
// has its status.
#include <linux/connector.h>
#include <linux/netlink.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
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

// What came in one datagram, message by message.
enum class datagram { ours, not_ours, malformed };

// One w1 message of a reply to the request with sequence number seq.
struct reply_message {
    uint32_t ack;
    w1_message_header header;
    const uint8_t* payload;  // header.len bytes
};

// Calls take(message) for every w1 message in one received datagram that
// answers the request seq; the payload pointers are valid during the call
// only. Another connector's messages and an earlier request's late replies
// are passed over. A reply to this request must be whole: a length that
// does not fit its frame makes the whole datagram malformed, and take()
// returns false for one whose content does not fit the request.
template <class Take>
datagram each_reply(const uint8_t* buffer, std::size_t size, uint32_t seq, Take take) {
    datagram verdict = datagram::not_ours;
    std::size_t at = 0;
    while (size - at >= NLMSG_HDRLEN) {
        nlmsghdr nl;
        std::memcpy(&nl, buffer + at, sizeof nl);
        if (nl.nlmsg_len < NLMSG_HDRLEN || nl.nlmsg_len > size - at) return datagram::malformed;
        const uint8_t* body = buffer + at + NLMSG_HDRLEN;
        const std::size_t body_size = nl.nlmsg_len - NLMSG_HDRLEN;
        at += std::min<std::size_t>(NLMSG_ALIGN(nl.nlmsg_len), size - at);
        if (nl.nlmsg_type == NLMSG_NOOP || nl.nlmsg_type == NLMSG_ERROR || body_size < sizeof(cn_msg)) continue;
        cn_msg cn;
        std::memcpy(&cn, body, sizeof cn);
        if (cn.id.idx != CN_W1_IDX || cn.id.val != CN_W1_VAL || cn.seq != seq) continue;
        if (cn.len != body_size - sizeof cn) return datagram::malformed;
        const uint8_t* w1 = body + sizeof cn;
        std::size_t room = cn.len;
        while (room > 0) {
            reply_message m;
            if (room < sizeof m.header) return datagram::malformed;
            std::memcpy(&m.header, w1, sizeof m.header);
            if (m.header.len > room - sizeof m.header) return datagram::malformed;
            m.ack = cn.ack;
            m.payload = w1 + sizeof m.header;
            if (!take(m)) return datagram::malformed;
            w1 += sizeof m.header + m.header.len;
            room -= sizeof m.header + m.header.len;
        }
        verdict = datagram::ours;
    }
    return at == size ? verdict : datagram::malformed;
}

// Waits for one datagram from the kernel until the deadline, or until a
// stop is asked for: signals are let in only inside the wait, so that one
// that comes just before it cannot be missed. A stop asked for before the
// request went out (the run's clean-up after it: the couplers switched off)
// lets the wait run; any signal during it still ends it. 0 on time-out, -1
// on failure or a stop, -2 for a datagram larger than the buffer.
ssize_t receive(w1_link& link, std::vector<uint8_t>& buffer, steady::time_point deadline, bool stopped_before) {
    for (;;) {
        const auto left = std::chrono::ceil<std::chrono::nanoseconds>(deadline - steady::now()).count();
        if (left <= 0) return 0;
        timespec wait{static_cast<time_t>(left / 1000000000), static_cast<long>(left % 1000000000)};
        sigset_t all, before;
        sigfillset(&all);
        sigprocmask(SIG_BLOCK, &all, &before);
        int ready = -1;
        errno = EINTR;
        if (stopped_before || !wire_stop_requested()) {
            pollfd pfd{link.fd, POLLIN, 0};
            ready = ppoll(&pfd, 1, &wait, &before);
        }
        const int cause = errno;
        sigprocmask(SIG_SETMASK, &before, nullptr);
        if (ready < 0 && cause == EINTR) {
            if (wire_stop_requested()) return -1;  // a stop, or a second signal in the clean-up
            continue;
        }
        if (ready < 0) return -1;
        if (ready == 0) return 0;
        sockaddr_nl from{};
        socklen_t from_size = sizeof from;
        const ssize_t n = recvfrom(link.fd, buffer.data(), buffer.size(), MSG_TRUNC,
                                   reinterpret_cast<sockaddr*>(&from), &from_size);
        if (n < 0 && (errno == EINTR || errno == EAGAIN)) continue;
        if (n <= 0) return -1;
        // Only the kernel's own messages are replies; another process's are not.
        if (from_size >= sizeof from && from.nl_pid != 0) continue;
        if (static_cast<std::size_t>(n) > buffer.size()) return -2;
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
    const bool stopped_before = wire_stop_requested();
    if (!send_frame(link, frame(seq, master_header(W1_MASTER_CMD, master, payload.size()), payload)))
        return w1_outcome::failed;

    results.assign(commands.size(), w1_command_result{});
    std::size_t statuses = 0;  // commands answered so far, in order
    bool unknown_master = false;
    // A reply to this request that does not fit it: its parts are not data.
    auto fits = [&](const reply_message& m) {
        if (m.header.type != W1_MASTER_CMD || m.header.id.master.id != master) return false;
        if (m.header.len == 0) {
            // Refused as a whole: no such master, or a message it cannot run.
            if (m.ack != 0 || statuses != 0 || m.header.status != ENODEV) return false;
            unknown_master = true;
            return true;
        }
        const uint8_t* at = m.payload;
        std::size_t room = m.header.len;
        while (room > 0) {
            w1_command_header c;
            if (room < sizeof c || statuses >= commands.size()) return false;
            std::memcpy(&c, at, sizeof c);
            if (c.len > room - sizeof c) return false;
            const w1_command& asked = commands[statuses];
            w1_command_result& r = results[statuses];
            if (c.cmd != asked.cmd) return false;
            const bool moves_bytes = asked.cmd == W1_CMD_READ || asked.cmd == W1_CMD_TOUCH;
            const bool searches = asked.cmd == W1_CMD_SEARCH || asked.cmd == W1_CMD_ALARM_SEARCH;
            if (m.ack == seq + 1) {
                // A data reply: the bytes read, or ids found (maybe in parts),
                // never more than was asked and only whole ids.
                if (moves_bytes && r.data.size() + c.len > asked.data.size()) return false;
                if (searches && c.len % 8 != 0) return false;
                if (!moves_bytes && !searches) return false;
                r.data.insert(r.data.end(), at + sizeof c, at + sizeof c + c.len);
            } else if (m.ack == 0) {
                // The command's status; a read or touch has given all its bytes by then.
                if (c.len != 0) return false;
                if (moves_bytes && m.header.status == 0 && r.data.size() != asked.data.size()) return false;
                r.status = m.header.status;
                ++statuses;
            } else {
                return false;
            }
            at += sizeof c + c.len;
            room -= sizeof c + c.len;
        }
        return true;
    };
    std::vector<uint8_t> buffer(RECEIVE_SIZE);
    const auto deadline = steady::now() + std::chrono::milliseconds(timeout_ms);
    while (statuses < commands.size() && !unknown_master) {
        const ssize_t n = receive(link, buffer, deadline, stopped_before);
        if (n == -2) return w1_outcome::malformed;
        if (n == 0) return w1_outcome::unanswered;
        if (n < 0) return w1_outcome::failed;
        if (each_reply(buffer.data(), static_cast<std::size_t>(n), seq, fits) == datagram::malformed)
            return w1_outcome::malformed;
    }
    return unknown_master ? w1_outcome::no_master : w1_outcome::answered;
}

bool w1_list_masters(w1_link& link, std::vector<uint32_t>& masters, int timeout_ms) {
    masters.clear();
    const uint32_t seq = ++link.seq;
    const bool stopped_before = wire_stop_requested();
    if (!send_frame(link, frame(seq, master_header(W1_LIST_MASTERS, 0, 0), {}))) return false;
    std::vector<uint8_t> buffer(RECEIVE_SIZE);
    const auto deadline = steady::now() + std::chrono::milliseconds(timeout_ms);
    bool answered = false;
    auto take = [&](const reply_message& m) {
        if (m.header.type != W1_LIST_MASTERS || m.ack != seq + 1 || m.header.len % 4 != 0) return false;
        for (std::size_t at = 0; at < m.header.len; at += 4) {
            uint32_t id;
            std::memcpy(&id, m.payload + at, sizeof id);
            masters.push_back(id);
        }
        answered = true;
        return true;
    };
    while (!answered) {
        const ssize_t n = receive(link, buffer, deadline, stopped_before);
        if (n <= 0 && n != -2) return false;
        if (n == -2 || each_reply(buffer.data(), static_cast<std::size_t>(n), seq, take) == datagram::malformed) {
            masters.clear();
            return false;
        }
    }
    return true;
}
