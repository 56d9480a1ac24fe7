// Preloaded into thermlet_w1 (by a test, the demo or a user trying it
// without hardware): its NETLINK_CONNECTOR sockets reach thermlet_sim's w1
// socket (THERMLET_W1_SOCKET) instead of the kernel, so that the program
// that runs is the one that runs on a real kernel.
//
// socket(AF_NETLINK, SOCK_DGRAM, NETLINK_CONNECTOR) gives a SOCK_SEQPACKET
// socket connected to that path; without the variable it fails with
// EPROTONOSUPPORT, as on a kernel without the connector. On such a socket
// bind, connect, getsockname and setsockopt(SOL_NETLINK) act as netlink
// does; each send is one packet, each receive takes one and gives the
// kernel's address as its source. poll, select and close need nothing.
// Every other descriptor is passed through. With THERMLET_W1_NAMESPACE=other
// every send fails with ECONNREFUSED, as in a network namespace that is not
// the host's, where the connector does not exist. Opens of
// /sys/bus/w1/devices/... go to the simulator's directory beside its socket.
#include <dlfcn.h>
#include <fcntl.h>
#include <linux/netlink.h>
#include <sys/socket.h>
#include <sys/types.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <cstdarg>
#include <cstdio>
#include <cstring>

namespace {

// Plain static storage: the functions may be called before any constructor.
constexpr int MAX_FDS = 4096;
struct netlink_socket {
    bool used;
    uint32_t pid;  // 0: not bound yet
    uint32_t groups;
};
netlink_socket sockets[MAX_FDS];

template <typename F>
F real(const char* name) {
    return reinterpret_cast<F>(dlsym(RTLD_NEXT, name));
}

#define REAL(name) static auto real_##name = real<decltype(&::name)>(#name)

netlink_socket* ours(int fd) {
    if (fd < 0 || fd >= MAX_FDS || !sockets[fd].used) return nullptr;
    return &sockets[fd];
}

// The kernel binds a socket that sends before it was bound.
void autobind(netlink_socket& s) {
    if (s.pid == 0) s.pid = static_cast<uint32_t>(getpid());
}

// A destination must be the kernel: nl_pid 0.
bool to_kernel(const void* addr, socklen_t len) {
    if (addr == nullptr) return true;
    if (len < sizeof(sockaddr_nl)) {
        errno = EINVAL;
        return false;
    }
    sockaddr_nl a;
    std::memcpy(&a, addr, sizeof a);
    if (a.nl_family != AF_NETLINK) {
        errno = EINVAL;
        return false;
    }
    if (a.nl_pid != 0) {
        errno = ECONNREFUSED;
        return false;
    }
    return true;
}

void kernel_address(void* addr, socklen_t* len) {
    if (addr == nullptr || len == nullptr) return;
    sockaddr_nl a{};
    a.nl_family = AF_NETLINK;
    std::memcpy(addr, &a, std::min<std::size_t>(*len, sizeof a));
    *len = sizeof a;
}

ssize_t receive(int fd, void* buf, std::size_t n, int flags, sockaddr* from, socklen_t* fromlen) {
    REAL(recvfrom);
    ssize_t r = real_recvfrom(fd, buf, n, flags, nullptr, nullptr);
    if (r >= 0) kernel_address(from, fromlen);
    return r;
}

// The masters' sysfs directories are the simulator's, beside its socket:
// /sys/bus/w1/devices/NAME becomes DIR/NAME. The buffer holds the result.
const char* sysfs_path(const char* path, char* buffer, std::size_t size) {
    static const char prefix[] = "/sys/bus/w1/devices/";
    const char* socket_path = std::getenv("THERMLET_W1_SOCKET");
    if (path == nullptr || socket_path == nullptr || std::strncmp(path, prefix, sizeof prefix - 1) != 0) return path;
    const char* slash = std::strrchr(socket_path, '/');
    if (slash == nullptr) return path;
    const int n = std::snprintf(buffer, size, "%.*s/%s", static_cast<int>(slash - socket_path), socket_path,
                                path + sizeof prefix - 1);
    return n > 0 && static_cast<std::size_t>(n) < size ? buffer : path;
}

}  // namespace

extern "C" {

int open(const char* path, int flags, ...) {
    REAL(open);
    va_list ap;
    va_start(ap, flags);
    const mode_t mode = (flags & (O_CREAT | O_TMPFILE)) ? static_cast<mode_t>(va_arg(ap, int)) : 0;
    va_end(ap);
    char buffer[4096];
    return real_open(sysfs_path(path, buffer, sizeof buffer), flags, mode);
}

int open64(const char* path, int flags, ...) {
    REAL(open64);
    va_list ap;
    va_start(ap, flags);
    const mode_t mode = (flags & (O_CREAT | O_TMPFILE)) ? static_cast<mode_t>(va_arg(ap, int)) : 0;
    va_end(ap);
    char buffer[4096];
    return real_open64(sysfs_path(path, buffer, sizeof buffer), flags, mode);
}

int socket(int domain, int type, int protocol) {
    REAL(socket);
    REAL(connect);
    REAL(close);
    const int flags = type & (SOCK_CLOEXEC | SOCK_NONBLOCK);
    const int kind = type & ~(SOCK_CLOEXEC | SOCK_NONBLOCK);
    if (domain != AF_NETLINK || protocol != NETLINK_CONNECTOR || (kind != SOCK_DGRAM && kind != SOCK_RAW))
        return real_socket(domain, type, protocol);
    const char* path = std::getenv("THERMLET_W1_SOCKET");
    if (path == nullptr || *path == '\0') {
        errno = EPROTONOSUPPORT;
        return -1;
    }
    sockaddr_un a{};
    if (std::strlen(path) >= sizeof a.sun_path) {
        errno = ENAMETOOLONG;
        return -1;
    }
    // Connected before it is made non-blocking: the connection is there at once.
    int fd = real_socket(AF_UNIX, SOCK_SEQPACKET | (flags & SOCK_CLOEXEC), 0);
    if (fd < 0) return -1;
    a.sun_family = AF_UNIX;
    std::strcpy(a.sun_path, path);
    if (real_connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || fd >= MAX_FDS) {
        const int e = fd >= MAX_FDS ? EMFILE : errno;
        real_close(fd);
        errno = e;
        return -1;
    }
    if (flags & SOCK_NONBLOCK) {
        const int fl = fcntl(fd, F_GETFL);
        fcntl(fd, F_SETFL, fl | O_NONBLOCK);
    }
    sockets[fd] = {true, 0, 0};
    return fd;
}

int close(int fd) {
    REAL(close);
    if (netlink_socket* s = ours(fd)) *s = {};
    return real_close(fd);
}

int bind(int fd, const sockaddr* addr, socklen_t len) {
    REAL(bind);
    netlink_socket* s = ours(fd);
    if (!s) return real_bind(fd, addr, len);
    sockaddr_nl a{};
    if (addr == nullptr || len < sizeof a) {
        errno = EINVAL;
        return -1;
    }
    std::memcpy(&a, addr, sizeof a);
    if (a.nl_family != AF_NETLINK) {
        errno = EINVAL;
        return -1;
    }
    s->pid = a.nl_pid != 0 ? a.nl_pid : static_cast<uint32_t>(getpid());
    s->groups = a.nl_groups;
    return 0;
}

int connect(int fd, const sockaddr* addr, socklen_t len) {
    REAL(connect);
    netlink_socket* s = ours(fd);
    if (!s) return real_connect(fd, addr, len);
    if (!to_kernel(addr, len)) return -1;
    autobind(*s);
    return 0;
}

int getsockname(int fd, sockaddr* addr, socklen_t* len) {
    REAL(getsockname);
    netlink_socket* s = ours(fd);
    if (!s) return real_getsockname(fd, addr, len);
    if (addr == nullptr || len == nullptr) {
        errno = EFAULT;
        return -1;
    }
    sockaddr_nl a{};
    a.nl_family = AF_NETLINK;
    a.nl_pid = s->pid;
    a.nl_groups = s->groups;
    std::memcpy(addr, &a, std::min<std::size_t>(*len, sizeof a));
    *len = sizeof a;
    return 0;
}

int setsockopt(int fd, int level, int name, const void* value, socklen_t len) {
    REAL(setsockopt);
    if (ours(fd) && level == SOL_NETLINK) return 0;
    return real_setsockopt(fd, level, name, value, len);
}

ssize_t sendto(int fd, const void* buf, size_t n, int flags, const sockaddr* to, socklen_t tolen) {
    REAL(sendto);
    netlink_socket* s = ours(fd);
    if (!s) return real_sendto(fd, buf, n, flags, to, tolen);
    if (!to_kernel(to, tolen)) return -1;
    if (const char* ns = std::getenv("THERMLET_W1_NAMESPACE"); ns && std::strcmp(ns, "other") == 0) {
        errno = ECONNREFUSED;
        return -1;
    }
    autobind(*s);
    return real_sendto(fd, buf, n, flags | MSG_NOSIGNAL, nullptr, 0);
}

ssize_t send(int fd, const void* buf, size_t n, int flags) { return sendto(fd, buf, n, flags, nullptr, 0); }

ssize_t write(int fd, const void* buf, size_t n) {
    REAL(write);
    if (!ours(fd)) return real_write(fd, buf, n);
    return sendto(fd, buf, n, 0, nullptr, 0);
}

ssize_t sendmsg(int fd, const msghdr* msg, int flags) {
    REAL(sendmsg);
    netlink_socket* s = ours(fd);
    if (!s) return real_sendmsg(fd, msg, flags);
    if (!to_kernel(msg->msg_name, msg->msg_namelen)) return -1;
    autobind(*s);
    msghdr m = *msg;
    m.msg_name = nullptr;
    m.msg_namelen = 0;
    return real_sendmsg(fd, &m, flags | MSG_NOSIGNAL);
}

ssize_t recvfrom(int fd, void* buf, size_t n, int flags, sockaddr* from, socklen_t* fromlen) {
    REAL(recvfrom);
    if (!ours(fd)) return real_recvfrom(fd, buf, n, flags, from, fromlen);
    return receive(fd, buf, n, flags, from, fromlen);
}

ssize_t recv(int fd, void* buf, size_t n, int flags) { return recvfrom(fd, buf, n, flags, nullptr, nullptr); }

ssize_t read(int fd, void* buf, size_t n) {
    REAL(read);
    if (!ours(fd)) return real_read(fd, buf, n);
    return receive(fd, buf, n, 0, nullptr, nullptr);
}

ssize_t recvmsg(int fd, msghdr* msg, int flags) {
    REAL(recvmsg);
    if (!ours(fd)) return real_recvmsg(fd, msg, flags);
    void* name = msg->msg_name;
    socklen_t namelen = msg->msg_namelen;
    msg->msg_name = nullptr;
    msg->msg_namelen = 0;
    ssize_t r = real_recvmsg(fd, msg, flags);
    msg->msg_name = name;
    msg->msg_namelen = namelen;
    if (r >= 0) kernel_address(name, &msg->msg_namelen);
    return r;
}

// The fortified forms, which a program built with _FORTIFY_SOURCE calls.
ssize_t __read_chk(int fd, void* buf, size_t n, size_t) { return read(fd, buf, n); }
ssize_t __recv_chk(int fd, void* buf, size_t n, size_t, int flags) { return recv(fd, buf, n, flags); }
ssize_t __recvfrom_chk(int fd, void* buf, size_t n, size_t, int flags, sockaddr* from, socklen_t* fromlen) {
    return recvfrom(fd, buf, n, flags, from, fromlen);
}

}  // extern "C"
