// What the fault cases share: a small network, its configuration text, the
// texts the programs print for it, a filesystem of the test's own, and a
// child whose process id the test holds.
#pragma once

#include <gtest/gtest.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/inotify.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <functional>
#include <cstdio>
#include <memory>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include "child.h"
#include "programs.h"
#include "sim_run.h"
#include "sim/bus.h"
#include "sim/sim.h"

namespace fault {

using namespace std::chrono_literals;
using testsupport::child_result;
using testsupport::read_file;
using testsupport::temp_dir;
using testsupport::write_file;

// A run on a working line: the DS2480B's waits are per byte, 15 ms at most,
// the passive adapter's 5 s only for an echo that does not come, so whole
// runs of the cases that lose no answer stay far below this.
constexpr auto QUICK = 3000ms;

inline sim::rom id(const char* hex) {
    sim::rom r{};
    EXPECT_TRUE(sim::rom_parse(hex, r)) << hex;
    return r;
}

// The search finds S1 first: both families end in 0 at bit 0, and 0x10 has
// a 0 where 0x28 first has a 1.
inline const sim::rom S0 = id("281234560700001B");  // DS18B20, sensor 0
inline const sim::rom S1 = id("10496F25000800E1");  // DS1820, sensor 1
inline const sim::rom COUPLER = id("1F1122330000006E");
inline const sim::rom B0 = id("22AABBCC00000012");  // DS1822 on the coupler's main branch
constexpr double S0_CELSIUS = 25.0625;              // "25.06", 77.11 F
constexpr double S1_CELSIUS = 24.4375;              // "24.44", 75.99 F

inline sim::device dev(const sim::rom& r) {
    sim::device d;
    d.id = r;
    return d;
}

inline sim::network two_sensors() {
    sim::network net;
    net.main_lan = {dev(S0), dev(S1)};
    return net;
}

inline sim::network with_coupler() {
    sim::device c = dev(COUPLER);
    c.main_branch = {dev(B0)};
    sim::network net;
    net.main_lan = {dev(S0), c, dev(S1)};
    return net;
}

inline std::string rom_bytes(const sim::rom& r) {
    std::string out;
    char b[8];
    for (uint8_t v : r) {
        std::snprintf(b, sizeof b, "0x%02X ", v);
        out += b;
    }
    return out;
}

// The simulator of the fault cases: short conversions and the sensors at the
// temperatures the expected texts hold. Null only when the pseudo-terminal
// could not be set up (the test then fails on ok()).
inline std::unique_ptr<sim::simulator> fault_simulator(const sim::network& net, sim::adapter_kind adapter,
                                                       int conversion_ms = 1, bool timing = false) {
    auto s = testsupport::make_simulator(net, adapter, conversion_ms, timing);
    if (s->ok()) {
        s->set_temperature(S0, S0_CELSIUS);
        s->set_temperature(S1, S1_CELSIUS);
        s->set_temperature(B0, 20.0);
    }
    return s;
}

// A file as the reader takes it: sensors 0 and 1, and B0 as sensor 2 when
// the coupler is named.
inline std::string config(bool coupler = false) {
    std::string text = "READ_TIME 20\nSENSORS 2\nROM 0 " + rom_bytes(S0) + "\nROM 1 " + rom_bytes(S1) + "\n";
    if (coupler) text += "COUPLER 0 " + rom_bytes(COUPLER) + "\nCROM 2 0 M " + rom_bytes(B0) + "\n";
    return text;
}

// Exactly what a discovery of two_sensors() writes.
inline std::string discovered_config(const std::string& tty) {
    return "TTY " + tty +
           "\nREAD_TIME 20\nLOG_TYPE 1\nLOG_FORMAT \"%b %d %H:%M:%S Sensor %s C: %.2C F: %.2F\"\n"
           "SENSORS 2\nROM 0 " +
           rom_bytes(S1) + "\nROM 1 " + rom_bytes(S0) + "\n";
}

inline std::string device_line(const sim::rom& r, const char* family) {
    return sim::rom_hex(r) + " : " + family + "\n";
}
inline const std::string S1_LINE = device_line(S1, "DS1820 Temperature Sensor");
inline const std::string S0_LINE = device_line(S0, "DS18B20 Temperature Sensor");
inline const std::string DISCOVERY_SUMMARY =
    "ROM #0 : " + sim::rom_hex(S1) + "\nROM #1 : " + sim::rom_hex(S0) + "\n";

inline std::string crc_failed(std::array<uint8_t, 9> scratchpad) {
    char line[64];
    std::snprintf(line, sizeof line, "CRC Failed. CRC is %02X instead of 0x00\n",
                  sim::crc8(scratchpad.data(), scratchpad.size()));
    return line;
}

inline std::vector<std::string> lines(const std::string& text) {
    std::vector<std::string> out;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);) out.push_back(line);
    return out;
}

inline std::string repeat(const std::string& s, int n) {
    std::string out;
    for (int i = 0; i < n; ++i) out += s;
    return out;
}

// The banner's wording beyond its first words is the front end's.
inline std::string without_banner(const std::string& out) {
    EXPECT_EQ(out.rfind("Thermlet v3.0.0", 0), 0u) << out;
    std::size_t end = out.find("\n\n");
    return end == std::string::npos ? out : out.substr(end + 2);
}

// A tmpfs of the test's own: for a full disk, or remounted read-only for a
// place where not even root may write. Empty path() when this machine does
// not let the test mount one.
class small_filesystem {
public:
    small_filesystem(const std::string& where, const char* size) : path_(where) {
        mkdir(where.c_str(), 0755);
        std::string data = std::string("size=") + size;
        if (mount("tmpfs", where.c_str(), "tmpfs", 0, data.c_str()) != 0) path_.clear();
    }
    ~small_filesystem() {
        if (!path_.empty()) umount2(path_.c_str(), MNT_DETACH);
    }
    small_filesystem(const small_filesystem&) = delete;
    small_filesystem& operator=(const small_filesystem&) = delete;
    const std::string& path() const { return path_; }
    bool make_read_only() {
        return mount(nullptr, path_.c_str(), nullptr, MS_REMOUNT | MS_RDONLY, nullptr) == 0;
    }

private:
    std::string path_;
};

// A child whose process id the test holds, to kill it at a moment of its
// choosing. Its output goes to files in the given directory. before_chdir,
// if given, runs in the child once its output is set up; false ends the
// child with status 125.
class spawned {
public:
    spawned(const std::vector<std::string>& args, const std::string& cwd, const std::string& out_dir,
            const std::function<bool()>& before_chdir = {}) {
        std::vector<char*> argv;
        for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
        argv.push_back(nullptr);
        out_ = out_dir + "/child.out";
        err_ = out_dir + "/child.err";
        start_ = std::chrono::steady_clock::now();
        const pid_t parent = getpid();
        pid_ = fork();
        if (pid_ == 0) {
            // A test killed at its time limit takes its programs along: a
            // logger left running would go on opening its device's path,
            // whose pseudo-terminal number the next test may get.
            if (prctl(PR_SET_PDEATHSIG, SIGKILL) != 0 || getppid() != parent) _exit(124);
            int in = open("/dev/null", O_RDONLY);
            int out = open(out_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
            int err = open(err_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
            if (in < 0 || out < 0 || err < 0) _exit(126);
            dup2(in, 0);
            dup2(out, 1);
            dup2(err, 2);
            if (before_chdir && !before_chdir()) _exit(125);
            if (chdir(cwd.c_str()) != 0) _exit(126);
            execv(argv[0], argv.data());
            _exit(127);
        }
        pidfd_ = static_cast<int>(syscall(SYS_pidfd_open, pid_, 0));
    }
    ~spawned() {
        if (pid_ > 0) {
            kill(pid_, SIGKILL);
            finish(5s);
        }
    }
    spawned(const spawned&) = delete;
    spawned& operator=(const spawned&) = delete;

    pid_t pid() const { return pid_; }
    void kill_now() { kill(pid_, SIGKILL); }

    // True until the child ends; it is left for finish() to reap.
    bool running() const {
        if (pid_ <= 0) return false;
        if (pidfd_ >= 0) {
            pollfd p{pidfd_, POLLIN, 0};
            return poll(&p, 1, 0) == 0;
        }
        siginfo_t info{};
        return waitid(P_PID, static_cast<id_t>(pid_), &info, WEXITED | WNOHANG | WNOWAIT) == 0 && info.si_pid == 0;
    }

    // Waits for the end with a deadline, after which the child is killed.
    child_result finish(std::chrono::milliseconds deadline) {
        child_result r;
        if (pid_ <= 0) return r;
        int wstatus = 0;
        if (pidfd_ >= 0) {
            pollfd p{pidfd_, POLLIN, 0};
            if (poll(&p, 1, static_cast<int>(deadline.count())) == 0) {
                kill(pid_, SIGKILL);
                r.timed_out = true;
            }
        } else {
            // A kernel without process descriptors: look at the child now and then.
            const auto limit = std::chrono::steady_clock::now() + deadline;
            while (waitpid(pid_, &wstatus, WNOHANG) == 0) {
                if (std::chrono::steady_clock::now() >= limit) {
                    kill(pid_, SIGKILL);
                    r.timed_out = true;
                    break;
                }
                usleep(1000);
            }
        }
        while (waitpid(pid_, &wstatus, 0) < 0 && errno == EINTR) {
        }
        pid_ = -1;
        if (pidfd_ >= 0) close(pidfd_);
        r.elapsed = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start_);
        if (WIFEXITED(wstatus)) r.status = WEXITSTATUS(wstatus);
        if (WIFSIGNALED(wstatus)) r.signal = WTERMSIG(wstatus);
        r.out = read_file(out_);
        r.err = read_file(err_);
        return r;
    }

private:
    pid_t pid_ = -1;
    int pidfd_ = -1;
    std::string out_, err_;
    std::chrono::steady_clock::time_point start_;
};

// Every line of a log whole: the text ends with a newline, and each line
// matches the pattern.
inline ::testing::AssertionResult whole_lines(const std::string& log, const std::regex& line) {
    if (!log.empty() && log.back() != '\n') return ::testing::AssertionFailure() << "ends inside a line";
    std::size_t n = 0;
    for (const std::string& l : lines(log)) {
        if (!std::regex_match(l, line)) return ::testing::AssertionFailure() << "line " << n << ": " << l;
        ++n;
    }
    return ::testing::AssertionSuccess();
}

// A write lock on the whole file fd is open on, as the programs take one on
// their device: command F_SETLK tries, F_SETLKW waits for it.
inline bool lock_whole_file(int fd, int command) {
    struct flock mine{};
    mine.l_type = F_WRLCK;
    mine.l_whence = SEEK_SET;
    return fcntl(fd, command, &mine) == 0;
}

// The process that holds a lock on the whole file fd is open on, 0 when
// none does (this process's own locks do not count).
inline pid_t lock_holder(int fd) {
    struct flock probe{};
    probe.l_type = F_WRLCK;
    probe.l_whence = SEEK_SET;
    return fcntl(fd, F_GETLK, &probe) == 0 && probe.l_type != F_UNLCK ? probe.l_pid : 0;
}

// Waits for a state of the simulator that no byte of the trace announces.
template <class Test>
bool wait_until(Test test, std::chrono::milliseconds deadline) {
    const auto limit = std::chrono::steady_clock::now() + deadline;
    while (!test()) {
        if (std::chrono::steady_clock::now() >= limit) return false;
        usleep(1000);
    }
    return true;
}

// Waits until the file's text satisfies the test, waking on every change in
// its directory; false at the deadline.
inline bool wait_for_text(const std::string& dir, const std::string& path,
                          const std::function<bool(const std::string&)>& test,
                          std::chrono::milliseconds deadline) {
    int fd = inotify_init1(IN_CLOEXEC | IN_NONBLOCK);
    if (fd < 0) return false;
    inotify_add_watch(fd, dir.c_str(), IN_CLOSE_WRITE | IN_MODIFY | IN_CREATE | IN_MOVED_TO);
    const auto limit = std::chrono::steady_clock::now() + deadline;
    bool met = false;
    for (;;) {
        if (access(path.c_str(), F_OK) == 0 && test(read_file(path))) {
            met = true;
            break;
        }
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(limit - std::chrono::steady_clock::now());
        if (left.count() <= 0) break;
        pollfd p{fd, POLLIN, 0};
        if (poll(&p, 1, static_cast<int>(left.count())) > 0) {
            char events[4096];
            while (read(fd, events, sizeof events) > 0) {
            }
        }
    }
    close(fd);
    return met;
}

// The program's command line run with the fsync-holding shim: it stops for
// good in the fsync of its first temporary file, after making held_file.
inline std::vector<std::string> held_in_fsync(std::vector<std::string> args, const std::string& held_file) {
    const char* asan = std::getenv("ASAN_OPTIONS");
    // A sanitizer build wants its runtime first; the shim comes before it.
    const std::string asan_options = (asan && *asan ? std::string(asan) + ":" : "") + "verify_asan_link_order=0";
    args.insert(args.begin(), {"/usr/bin/env", "LD_PRELOAD=" THERMLET_HOLD_FSYNC_SHIM,
                               "THERMLET_HELD_FILE=" + held_file, "ASAN_OPTIONS=" + asan_options});
    return args;
}

}  // namespace fault
