// A small w1 netlink client for the preload shim's test: it opens a
// NETLINK_CONNECTOR socket as a program for a real kernel does, lists the
// masters, resets the first one and searches it, and prints what it got.
// Each call goes through a different one of the socket functions.
#include <fcntl.h>
#include <linux/connector.h>
#include <linux/netlink.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <vector>

namespace {

// Header of a w1 message as it travels: 12 bytes, with len counting only what follows it. Packed
// gives it an alignment of 1, so a pointer to it may be laid anywhere in a received buffer.
struct [[gnu::packed]] w1_message {
    uint8_t type, status;
    uint16_t len;
    uint8_t id[8];
};
// Command header, 4 bytes, placed right behind a w1_message; its own len counts the data after it,
// such as the ids a search found.
struct [[gnu::packed]] w1_command {
    uint8_t cmd, res;
    uint16_t len;
};

constexpr uint8_t MASTER_COMMAND = 4, LIST_MASTERS = 6;
constexpr uint8_t CMD_SEARCH = 2, CMD_RESET = 5;

// Taken by request() for both headers of a message and moved on once for each message built.
// Replies are not matched against it.
uint32_t seq = 1;

// nlmsghdr, cn_msg and one w1 message with at most one command.
std::vector<uint8_t> request(uint8_t type, uint32_t master, int cmd) {
    w1_message m{};
    m.type = type;
    std::memcpy(m.id, &master, sizeof master);
    // A negative cmd means no command follows, as for LIST_MASTERS; otherwise len covers the
    // 4-byte command header alone, since no command here carries data.
    m.len = cmd >= 0 ? sizeof(w1_command) : 0;
    const std::size_t w1_len = sizeof m + m.len;
    // Sized with the netlink padding and zeroed, then cut to the unpadded length at the end. With
    // a command that is 16 + 20 + 12 + 4 = 52 bytes, without one 48.
    std::vector<uint8_t> out(NLMSG_SPACE(sizeof(cn_msg) + w1_len), 0);
    auto* nh = reinterpret_cast<nlmsghdr*>(out.data());
    nh->nlmsg_len = NLMSG_LENGTH(sizeof(cn_msg) + w1_len);
    nh->nlmsg_type = NLMSG_DONE;
    nh->nlmsg_seq = seq;
    auto* cn = static_cast<cn_msg*>(NLMSG_DATA(nh));
    cn->id.idx = CN_W1_IDX;
    cn->id.val = CN_W1_VAL;
    // The increment must come after nlmsg_seq is set, so that both headers carry the same number.
    cn->seq = seq++;
    cn->len = static_cast<uint16_t>(w1_len);
    std::memcpy(cn->data, &m, sizeof m);
    if (cmd >= 0) {
        w1_command c{static_cast<uint8_t>(cmd), 0, 0};
        std::memcpy(cn->data + sizeof m, &c, sizeof c);
    }
    out.resize(nh->nlmsg_len);
    return out;
}

// False after 5 s without a packet, so that a missing reply ends the program instead of hanging
// it.
bool wait_readable(int fd) {
    pollfd p{fd, POLLIN, 0};
    return poll(&p, 1, 5000) == 1;
}

// The w1 message of a reply.
const w1_message* w1_of(const std::vector<uint8_t>& reply, ssize_t n) {
    // The sum is cast to signed: compared as unsigned, a failed receive's -1 would pass as a huge
    // length. The least accepted is 16 + 20 + 12 = 48 bytes.
    if (n < static_cast<ssize_t>(NLMSG_HDRLEN + sizeof(cn_msg) + sizeof(w1_message))) return nullptr;
    // Points into the reply buffer, so it holds only until the next receive overwrites that
    // buffer.
    return reinterpret_cast<const w1_message*>(reply.data() + NLMSG_HDRLEN + sizeof(cn_msg));
}

void print_source(const char* what, const sockaddr_nl& from, socklen_t len) {
    std::printf("%s from: family %d pid %u groups %u len %u\n", what, from.nl_family, from.nl_pid,
                from.nl_groups, static_cast<unsigned>(len));
}

}  // namespace

// The exit status tells where it stopped: 1 no socket, 2 no reply in time, 3 no masters, 4 a short
// write, 5 a search reply too short to hold a w1 message.
int main() {
    int fd = socket(AF_NETLINK, SOCK_DGRAM | SOCK_CLOEXEC, NETLINK_CONNECTOR);
    if (fd < 0) {
        std::printf("socket: %s\n", errno == EPROTONOSUPPORT ? "EPROTONOSUPPORT" : std::strerror(errno));
        return 1;
    }
    std::printf("close on exec: %s\n", (fcntl(fd, F_GETFD) & FD_CLOEXEC) ? "yes" : "no");

    // Any other socket is the platform's own.
    int other = socket(AF_UNIX, SOCK_DGRAM, 0);
    sockaddr_un un{};
    socklen_t un_len = sizeof un;
    getsockname(other, reinterpret_cast<sockaddr*>(&un), &un_len);
    std::printf("other socket: family %d\n", un.sun_family);
    close(other);

    sockaddr_nl me{};
    me.nl_family = AF_NETLINK;
    // nl_pid is left 0, which asks for a port to be chosen; getsockname below shows which one.
    std::printf("bind: %d\n", bind(fd, reinterpret_cast<sockaddr*>(&me), sizeof me));
    sockaddr_nl bound{};
    socklen_t bound_len = sizeof bound;
    getsockname(fd, reinterpret_cast<sockaddr*>(&bound), &bound_len);
    // Printed as "own" rather than as a number, so the output does not change with the process id.
    std::printf("bound: family %d pid %s groups %u\n", bound.nl_family,
                bound.nl_pid == static_cast<uint32_t>(getpid()) ? "own" : "other", bound.nl_groups);
    int on = 1;
    std::printf("setsockopt: %d\n", setsockopt(fd, SOL_NETLINK, NETLINK_NO_ENOBUFS, &on, sizeof on));

    // List masters: sendmsg to the kernel, recvfrom.
    sockaddr_nl kernel{};
    kernel.nl_family = AF_NETLINK;
    auto list = request(LIST_MASTERS, 0, -1);
    iovec iov{list.data(), list.size()};
    msghdr msg{};
    msg.msg_name = &kernel;
    msg.msg_namelen = sizeof kernel;
    msg.msg_iov = &iov;
    msg.msg_iovlen = 1;
    std::printf("sendmsg: %s\n", sendmsg(fd, &msg, 0) == static_cast<ssize_t>(list.size()) ? "whole" : "short");
    std::vector<uint8_t> reply(8192);
    sockaddr_nl from{};
    socklen_t from_len = sizeof from;
    if (!wait_readable(fd)) return 2;
    ssize_t n = recvfrom(fd, reply.data(), reply.size(), 0, reinterpret_cast<sockaddr*>(&from), &from_len);
    print_source("list", from, from_len);
    const w1_message* m = w1_of(reply, n);
    // Each master number takes 4 bytes, so a shorter payload names none.
    if (!m || m->len < 4) {
        std::printf("masters: none\n");
        return 3;
    }
    uint32_t master;
    std::memcpy(&master, reinterpret_cast<const uint8_t*>(m) + sizeof *m, sizeof master);
    std::printf("masters: %u of %u bytes\n", master, m->len);

    // Reset: sendto, recvmsg.
    auto reset = request(MASTER_COMMAND, master, CMD_RESET);
    sendto(fd, reset.data(), reset.size(), 0, reinterpret_cast<sockaddr*>(&kernel), sizeof kernel);
    if (!wait_readable(fd)) return 2;
    iovec in{reply.data(), reply.size()};
    msghdr rmsg{};
    // Cleared so that the source printed next is what recvmsg filled in, not what the listing left
    // there.
    from = {};
    rmsg.msg_name = &from;
    rmsg.msg_namelen = sizeof from;
    rmsg.msg_iov = &in;
    rmsg.msg_iovlen = 1;
    n = recvmsg(fd, &rmsg, 0);
    print_source("reset", from, rmsg.msg_namelen);
    m = w1_of(reply, n);
    std::printf("reset: status %d\n", m ? m->status : -1);

    // Search: write, read, until the status.
    auto search = request(MASTER_COMMAND, master, CMD_SEARCH);
    if (write(fd, search.data(), search.size()) != static_cast<ssize_t>(search.size())) return 4;
    // One search may be answered by several packets: those with a nonzero command len carry ids,
    // and the one with len 0 carries the final status and ends the loop.
    for (;;) {
        if (!wait_readable(fd)) return 2;
        n = read(fd, reply.data(), reply.size());
        m = w1_of(reply, n);
        if (!m) return 5;
        w1_command c;
        std::memcpy(&c, reinterpret_cast<const uint8_t*>(m) + sizeof *m, sizeof c);
        if (c.len == 0) {
            std::printf("search: status %d\n", m->status);
            break;
        }
        const uint8_t* id = reinterpret_cast<const uint8_t*>(m) + sizeof *m + sizeof c;
        // Ids lie back to back, 8 bytes each: a len of 16 gives those at 0 and 8, and a remainder
        // under 8 bytes is ignored.
        for (unsigned i = 0; i + 8 <= c.len; i += 8) {
            std::printf("found:");
            for (int b = 0; b < 8; ++b) std::printf(" %02X", id[i + b]);
            std::printf("\n");
        }
    }

    ssize_t r;
    // A non-blocking socket with nothing to read says so at once.
    int quick = socket(AF_NETLINK, SOCK_DGRAM | SOCK_NONBLOCK, NETLINK_CONNECTOR);
    const bool nonblocking = quick >= 0 && (fcntl(quick, F_GETFL) & O_NONBLOCK);
    // Nothing was sent on this new socket, so no reply can be waiting. If it could not be opened,
    // r is 0 and the line below reports "not EAGAIN".
    r = quick >= 0 ? recv(quick, reply.data(), reply.size(), 0) : 0;
    std::printf("non-blocking: %s, %s\n", nonblocking ? "yes" : "no",
                r < 0 && errno == EAGAIN ? "EAGAIN" : "not EAGAIN");
    close(quick);

    // Nothing but the kernel listens at another port here.
    sockaddr_nl elsewhere = kernel;
    // A nonzero port is a user process, not the kernel; the listing request is reused, as the send
    // should fail on its address alone.
    elsewhere.nl_pid = 4321;
    r = sendto(fd, list.data(), list.size(), 0, reinterpret_cast<sockaddr*>(&elsewhere), sizeof elsewhere);
    std::printf("to a user port: %s\n", r < 0 && errno == ECONNREFUSED ? "ECONNREFUSED" : "sent");
    std::printf("close: %d\n", close(fd));
    return 0;
}
