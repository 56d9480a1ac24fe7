// The bus master the device setting names: which one, whether the kernel has
// it, and one program at a time on it.
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "adapter_w1/protocol.h"

namespace {

w1_port ports[WIRE_PORTS];

constexpr const char* MASTER_PREFIX = "w1_bus_master";
// The kernel answers a list of masters at once; silence means nothing listens.
constexpr int LIST_TIMEOUT_MS = 1000;

constexpr const char* LOCK_DIRS[] = {"/run/lock", "/var/lock"};

// Why the last acquire failed. A loop tries again before every sample while
// the master is away: the reason is said once, not once per sample.
std::string last_refusal;

void refuse(const std::string& message) {
    if (message == last_refusal) return;
    last_refusal = message;
    std::fputs(message.c_str(), stderr);
}

bool all_digits(const std::string& s) {
    if (s.empty() || s.size() > 9) return false;
    for (char c : s)
        if (c < '0' || c > '9') return false;
    return true;
}

// "N", "w1_bus_masterN", "/sys/bus/w1/devices/w1_bus_masterN" or the path
// that link resolves to, "/sys/devices/.../w1_bus_masterN" (a trailing slash
// allowed). Any other path could be anything that merely ends so.
bool master_number(const char* device, uint32_t& number) {
    std::string name = device ? device : "";
    while (name.size() > 1 && name.back() == '/') name.pop_back();
    const std::size_t slash = name.rfind('/');
    if (slash != std::string::npos) {
        const std::string dir = name.substr(0, slash + 1);
        if (dir != "/sys/bus/w1/devices/" && dir.rfind("/sys/devices/", 0) != 0) return false;
        name = name.substr(slash + 1);
        if (name.rfind(MASTER_PREFIX, 0) != 0) return false;
    }
    if (name.rfind(MASTER_PREFIX, 0) == 0) name = name.substr(std::strlen(MASTER_PREFIX));
    if (!all_digits(name)) return false;
    number = static_cast<uint32_t>(std::stoul(name));
    return true;
}

std::string master_list_text(const std::vector<uint32_t>& masters) {
    if (masters.empty()) return "the kernel has none";
    std::string text = "the kernel has ";
    for (std::size_t i = 0; i < masters.size(); ++i) {
        if (i) text += ", ";
        text += MASTER_PREFIX + std::to_string(masters[i]);
    }
    return text;
}

// The directory of the masters' lock files: THERMLET_LOCK_DIR when set (a
// test's own, or a system's other place), else the first of LOCK_DIRS there is.
std::string lock_directory() {
    if (const char* dir = std::getenv("THERMLET_LOCK_DIR"); dir && *dir) return dir;
    for (const char* dir : LOCK_DIRS) {
        struct stat st;
        if (stat(dir, &st) == 0 && S_ISDIR(st.st_mode)) return dir;
    }
    return "";
}

enum class lock_file { opened, refused, unusable };

// The lock file, never written or truncated unless this run made it: an
// existing one is opened read-only without following a link (a flock needs
// no write access) and must be a regular file with no other name, so that
// nobody can point the lock at a file of someone else's or at something
// that is not a lock. One that is missing is made with O_EXCL, 0644.
lock_file open_lock_file(const std::string& path, const std::string& name, int& fd, bool& made) {
    made = false;
    for (int attempt = 0; attempt < 3; ++attempt) {
        fd = open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
        if (fd < 0 && errno == ENOENT) {
            fd = open(path.c_str(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0644);
            if (fd >= 0) {
                // Readable by every user whatever the umask, so that runs as
                // other users (the units' thermlet, root) meet at the same lock.
                (void)!fchmod(fd, 0644);
                made = true;
                return lock_file::opened;
            }
            if (errno == EEXIST) continue;  // another run made it meanwhile
        }
        if (fd < 0 && errno != ELOOP) return lock_file::unusable;
        struct stat st{};
        if (fd >= 0 && fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && st.st_nlink == 1) return lock_file::opened;
        const char* what = fd < 0                   ? "a symbolic link"
                           : !S_ISREG(st.st_mode)   ? (S_ISDIR(st.st_mode) ? "a directory" : "not a regular file")
                                                    : "a file with more than one name (a hard link)";
        if (fd >= 0) close(fd);
        fd = -1;
        std::fprintf(stderr, "Error: the lock file of %s, %s, is %s: remove it, or have it removed\n", name.c_str(),
                     path.c_str(), what);
        return lock_file::refused;
    }
    return lock_file::unusable;
}

// Without a lock file the run goes on, as before a lock directory existed,
// but says once that nothing keeps a second program off the bus.
void say_unlocked(const std::string& name, const std::string& path, int error) {
    static bool said = false;
    if (said) return;
    said = true;
    std::fprintf(stderr, "Warning: %s is not locked (%s: %s): another program may use it at the same time\n",
                 name.c_str(), path.c_str(), std::strerror(error));
}

// An exclusive lock on a file of its own per master, with the serial
// devices' wait and message. False when the master is in use or its lock
// file is refused (said here).
bool lock_master(w1_port& p) {
    const std::string dir = lock_directory();
    if (dir.empty()) return true;
    const std::string path = dir + "/thermlet-" + p.name + ".lock";
    for (int attempt = 0; attempt < 3; ++attempt) {
        int fd = -1;
        bool made = false;
        switch (open_lock_file(path, p.name, fd, made)) {
        case lock_file::refused:
            return false;
        case lock_file::unusable:
            say_unlocked(p.name, path, errno);
            return true;
        case lock_file::opened:
            break;
        }
        if (!wire_file_lock(fd, p.name.c_str())) {
            close(fd);
            return false;
        }
        // The holder before us may have removed or replaced the file as it
        // let go: a lock on a file that is no longer the path's guards nothing.
        struct stat held, now;
        if (fstat(fd, &held) != 0 || lstat(path.c_str(), &now) != 0 || held.st_ino != now.st_ino ||
            held.st_dev != now.st_dev) {
            close(fd);
            continue;
        }
        if (made) {
            // The holder's pid for a reader of the file; /proc/locks says it too.
            char pid[24];
            const int n = std::snprintf(pid, sizeof pid, "%10ld\n", static_cast<long>(getpid()));
            (void)!pwrite(fd, pid, static_cast<std::size_t>(n), 0);
        }
        p.lock_fd = fd;
        p.lock_path = path;
        p.lock_made = made;
        return true;
    }
    return true;
}

// Whether the kernel's own search of the master is off: its sysfs attribute
// (readable by every user) holds 0. Anything else, or no answer, is taken
// as on: a search resets the bus at a moment nobody can foresee.
bool master_search_off(const std::string& name) {
    const std::string path = "/sys/bus/w1/devices/" + name + "/w1_master_search";
    const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return false;
    char text[32] = {};
    const ssize_t n = read(fd, text, sizeof text - 1);
    close(fd);
    if (n <= 0) return false;
    std::string value(text, static_cast<std::size_t>(n));
    while (!value.empty() && (value.back() == '\n' || value.back() == ' ')) value.pop_back();
    return value == "0";
}

// Whether the master's silence has been said since it last answered.
bool silence_told = false;

void close_port(w1_port& p) {
    if (p.went_silent && !silence_told) {
        silence_told = true;
        std::fprintf(stderr, "%s lost: the bus master does not answer\n", p.name.c_str());
    }
    w1_link_close(p.link);
    if (p.lock_fd >= 0) {
        // The run that made the file removes it, while still holding it, so
        // that nobody takes the lock of a file that is already gone without
        // seeing it. A file another run made (maybe as another user, whose
        // file this one may not remove from a sticky directory) stays, to be
        // reused by the next run.
        if (p.lock_made) unlink(p.lock_path.c_str());
        close(p.lock_fd);
    }
    p.lock_fd = -1;
    p.open = false;
}

}  // namespace

w1_port* w1_open_port(int port) {
    if (port < 0 || port >= WIRE_PORTS || !ports[port].open) return nullptr;
    return &ports[port];
}

// The master is checked when the port is acquired (the kernel says which it
// has); here only the form of the name.
int wire_check_device(const char* device) {
    uint32_t number;
    if (!device || !*device) {
        std::fputs("Error, no 1-Wire bus master is set: give one with -s, or with TTY in the configuration file "
                   "(w1_bus_masterN, as under /sys/bus/w1/devices)\n",
                   stderr);
        return 0;
    }
    if (!master_number(device, number)) {
        std::fprintf(stderr,
                     "Error, %s names no 1-Wire bus master: give w1_bus_masterN, its path under /sys/bus/w1/devices "
                     "(or the /sys/devices path it links to), or the number N\n",
                     device);
        return 0;
    }
    return 1;
}

std::string wire_device_name(const char* device) {
    uint32_t number;
    if (!master_number(device, number)) return device ? device : "";
    return MASTER_PREFIX + std::to_string(number);
}

int wire_acquire(int port, const char* device) {
    if (port < 0 || port >= WIRE_PORTS) {
        error_push(ERR_ACQUIRE_RESOURCE);
        return 0;
    }
    w1_port& p = ports[port];
    if (p.open) wire_release(port);
    p = w1_port{};

    uint32_t number;
    if (!master_number(device, number)) {
        refuse(std::string("Error, ") + (device ? device : "") + " names no 1-Wire bus master\n");
        error_push(ERR_ACQUIRE_RESOURCE);
        return 0;
    }
    p.master = number;
    p.name = MASTER_PREFIX + std::to_string(number);

    if (!w1_link_open(p.link)) {
        const int cause = errno;
        if (cause == EPROTONOSUPPORT || cause == EAFNOSUPPORT)
            refuse("Error: this kernel has no netlink connector, through which the 1-Wire bus is reached "
                   "(a kernel built with CONFIG_CONNECTOR and CONFIG_W1_CON; then load the w1 core: modprobe wire)\n");
        else
            refuse(std::string("Error: cannot open the kernel's 1-Wire netlink socket: ") + std::strerror(cause) +
                   "\n");
        error_push(ERR_ACQUIRE_RESOURCE);
        return 0;
    }
    std::vector<uint32_t> masters;
    if (!w1_list_masters(p.link, masters, LIST_TIMEOUT_MS)) {
        const int cause = w1_link_send_errno();
        if (cause == EPERM || cause == EACCES)
            refuse(std::string("Error: the kernel refused the 1-Wire request (") + std::strerror(cause) +
                   "): run as root or with CAP_NET_ADMIN\n");
        else if (cause == ECONNREFUSED)
            // The connector lives in the host's network namespace alone.
            refuse("Error: the kernel's w1 connector is not reachable from this network namespace (run it in the "
                   "host's)\n");
        else
            refuse("Error: the kernel's 1-Wire bus does not answer: load its module (modprobe wire) and the "
                   "master's driver (w1-gpio, ds2482 or ds2490); it needs Linux 3.15 or later, built with "
                   "CONFIG_W1_CON\n");
        close_port(p);
        error_push(ERR_INIT_RESOURCE);
        return 0;
    }
    bool known = false;
    for (uint32_t m : masters) known = known || m == number;
    if (!known) {
        refuse("Error: there is no 1-Wire bus master " + p.name + " (" + master_list_text(masters) + ")\n");
        close_port(p);
        error_push(ERR_ACQUIRE_RESOURCE);
        return 0;
    }
    if (!lock_master(p)) {
        close_port(p);
        return 0;  // its own message names the holder
    }
    p.search_off = master_search_off(p.name);
    p.open = true;
    last_refusal.clear();
    return 1;
}

void wire_release(int port) {
    if (port < 0 || port >= WIRE_PORTS || !ports[port].open) return;
    close_port(ports[port]);
}

device_health& w1_port_health(int port) { return ports[port].health; }

void w1_master_silent(w1_port& p) {
    p.went_silent = true;
    if (!p.health.lost()) p.health.reason = "the bus master does not answer";
}

void w1_master_answered() { silence_told = false; }

void wire_lost_told(int) { silence_told = true; }

bool wire_gone(int port) { return port >= 0 && port < WIRE_PORTS && ports[port].health.lost(); }

// The ordinary read would wait the whole read time: a master without a
// strong pull-up can watch the conversion's end instead.
bool wire_reconversion_watched(int) { return true; }
