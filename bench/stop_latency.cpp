// thermlet_bench_stop: the time from SIGTERM to the end of the program,
// sent during a conversion wait and during the sleep between samples, for
// both programs against the simulator (answering at once, and at the pace of
// the real line). The stop includes the rest of the reading in progress,
// switching the coupler off and putting the line back.
//
// Then the ordinary read (-a without --simultaneous) at the datasheet's
// conversion time and the default read time, for both serial programs and
// thermlet_w1, SIGTERM at a moment within a conversion wait; target: at most
// 100 ms at the median and 150 ms at the worst.
//
//   thermlet_bench_stop --programs BUILD_DIR [--runs N]
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>
#include <vector>

#include "sim/sim.h"

namespace {

using steady = std::chrono::steady_clock;

sim::rom id(const char* hex) {
    sim::rom r{};
    sim::rom_parse(hex, r);
    return r;
}

// CONFIG is built from these ids, so they must stay above it: objects of one file are initialised
// in the order of their definitions.
const sim::rom S0 = id("281234560700001B");
const sim::rom S1 = id("10496F25000800E1");
const sim::rom COUPLER = id("1F1122330000006E");
const sim::rom B0 = id("22AABBCC00000012");

sim::device dev(const sim::rom& r) {
    sim::device d;
    d.id = r;
    return d;
}

// Each byte becomes five characters, 0x28 giving "0x28 " with the space after it, so b has room
// for the text and its terminator.
std::string bytes(const sim::rom& r) {
    std::string out;
    char b[8];
    for (uint8_t v : r) {
        std::snprintf(b, sizeof b, "0x%02X ", v);
        out += b;
    }
    return out;
}

// Sensors 0 and 1 on the main LAN, sensor 2 on the coupler's main branch.
const std::string CONFIG = "SENSORS 2\nROM 0 " + bytes(S0) + "\nROM 1 " + bytes(S1) + "\nCOUPLER 0 " +
                           bytes(COUPLER) + "\nCROM 2 0 M " + bytes(B0) + "\n";

// The test runs before the deadline is looked at, so a condition that already holds gives true
// even when the time is up. The 500 us step can delay the sending of SIGTERM a little, but not the
// figure, because stop_ms reads its own start time.
template <class Test>
bool wait_until(Test test, std::chrono::milliseconds deadline) {
    const auto limit = steady::now() + deadline;
    while (!test()) {
        if (steady::now() >= limit) return false;
        usleep(500);
    }
    return true;
}

// The pointers in argv borrow from args, which the caller keeps until exec has copied the strings.
// args[0] has to be a path, since execv does not search PATH, and an absolute one, since the child
// changes directory first.
pid_t start(const std::vector<std::string>& args, const std::string& dir) {
    std::vector<char*> argv;
    for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    // The child inherits a copy of the stdio buffer, and freopen flushes it, so rows still waiting
    // here would be printed twice.
    std::fflush(stdout);
    const pid_t pid = fork();
    if (pid == 0) {
        // The child starts in the directory where main put .thermletrc.
        if (chdir(dir.c_str()) != 0) _exit(126);
        if (std::freopen("/dev/null", "w", stdout) == nullptr) _exit(126);
        execv(argv[0], argv.data());
        // _exit skips the exit handlers and static destructors that the child inherited from the
        // bench.
        _exit(127);
    }
    return pid;
}

// Milliseconds from SIGTERM to the end; negative when the run went wrong.
double stop_ms(pid_t pid) {
    // The clock is read before kill, so delivery of the signal is part of the figure. A child that
    // has already ended stays a zombie until waitpid below, so its pid cannot have passed to
    // another process.
    const auto sent = steady::now();
    kill(pid, SIGTERM);
    int status = 0;
    waitpid(pid, &status, 0);
    const double ms = std::chrono::duration<double, std::milli>(steady::now() - sent).count();
    // Dying of SIGTERM is the one accepted ending. A program that exits by itself gives -1 even
    // with status 0, so one that catches the signal to tidy up must raise it again with the
    // default action.
    return WIFSIGNALED(status) && WTERMSIG(status) == SIGTERM ? ms : -1;
}

// A file that does not exist yet counts as empty, which lets a caller poll for the first bytes of
// a log before the program has created it.
off_t file_size(const std::string& path) {
    struct stat st {};
    return stat(path.c_str(), &st) == 0 ? st.st_size : 0;
}

// median and max stay 0 when every run failed, so read them together with failed.
struct figures {
    double median = 0, max = 0;
    int failed = 0;
};

// Negative entries are counted, then dropped, so they cannot pull the median down. For 12, -1, 8
// and 10 this gives failed 1, median 10 and max 12; for 8 and 12 the median is the mean of the
// two, 10.
figures summary(std::vector<double> ms) {
    figures f;
    f.failed = static_cast<int>(std::count_if(ms.begin(), ms.end(), [](double v) { return v < 0; }));
    ms.erase(std::remove_if(ms.begin(), ms.end(), [](double v) { return v < 0; }), ms.end());
    // The indexing and back() below need at least one value.
    if (ms.empty()) return f;
    std::sort(ms.begin(), ms.end());
    f.median = ms.size() % 2 ? ms[ms.size() / 2] : (ms[ms.size() / 2 - 1] + ms[ms.size() / 2]) / 2;
    f.max = ms.back();
    return f;
}

// Both limits are inclusive: a worst case of exactly 150 ms still meets the target.
constexpr double ORDINARY_MEDIAN_MS = 100, ORDINARY_WORST_MS = 150;

// -a, each sensor converted and waited for in turn, SIGTERM somewhere in
// one of the conversion waits (750 ms at 12 bits, in the simulator's timing
// mode). True when a row missed its target.
bool ordinary_read_rows(const std::string& programs, const std::string& dir, int runs) {
    // A simulator that cannot start also returns true, so main ends with a failing status in that
    // case as well.
    struct program {
        const char* name;
        sim::adapter_kind kind;
    };
    std::vector<program> list = {{"thermlet_ds2480b", sim::adapter_kind::ds2480b},
                                 {"thermlet_passive", sim::adapter_kind::passive}};
#ifdef THERMLET_W1_SHIM
    list.push_back({"thermlet_w1", sim::adapter_kind::w1});
#endif
    std::printf("\n-a, ordinary read: datasheet conversion times, default read time, timing mode;\n"
                "SIGTERM within a conversion wait. Target: median <= %.0f ms, worst <= %.0f ms.\n",
                ORDINARY_MEDIAN_MS, ORDINARY_WORST_MS);
    std::printf("%-18s %-26s %10s %10s %7s %s\n", "program", "SIGTERM during", "median ms", "max ms", "failed", "");
    bool missed = false;
    const std::string log = dir + "/ordinary.log";
    for (const program& p : list) {
        sim::options opt;
        opt.adapter = p.kind;
        opt.timing = true;
        opt.conversion_ms = -1;  // the datasheet's
        sim::device c = dev(COUPLER);
        c.main_branch = {dev(B0)};
        sim::network net;
        net.main_lan = {dev(S0), c, dev(S1)};
        sim::simulator simulator(net, opt);
        if (!simulator.ok()) {
            std::fprintf(stderr, "simulator: %s\n", simulator.error().c_str());
            return true;
        }
        simulator.keep_trace_in_memory(false);
        std::vector<std::string> base;
        std::string device = simulator.device_path();
        if (p.kind == sim::adapter_kind::w1) {
#ifdef THERMLET_W1_SHIM
            // env sets the variables and then executes the program in the same process, so the pid
            // from start is still that of the measured program and SIGTERM reaches it directly.
            base = {"/usr/bin/env", "LD_PRELOAD=" THERMLET_W1_SHIM, "THERMLET_W1_SOCKET=" + simulator.device_path()};
#endif
            device = "w1_bus_master" + std::to_string(simulator.w1_master());
        }
        base.insert(base.end(), {programs + "/" + p.name, "-q", "-s", device, "-l", log, "-a", "-o", "2"});
        std::vector<double> ms;
        const sim::rom sensors[] = {S0, S1, B0};
        for (int run = 0; run < runs; ++run) {
            // Sensor run % 3, somewhere in the first 600 ms of its wait.
            const sim::rom& target = sensors[run % 3];
            // One simulator serves all runs of a program and its counters go on rising, so the
            // wait compares with the value from before the start. Read after the start, the count
            // could already include the conversion being waited for.
            const int converted = simulator.sensor(target).conversions_started;
            std::remove(log.c_str());
            pid_t pid = start(base, dir);
            // The limit has to cover the conversions of the sensors that are read before the
            // target.
            const bool in_wait = wait_until([&] { return simulator.sensor(target).conversions_started > converted; },
                                            std::chrono::seconds(20));
            // The delays go 0, 30, 60 and so on up to 570 ms, short of the 750 ms conversion. As 3
            // and 20 have no common factor, 60 runs pair each sensor with each delay once.
            usleep(static_cast<useconds_t>(1000 * (30 * (run % 20))));
            // This is called even if the wait timed out, because it also ends and reaps the child;
            // the time is then recorded as a failure.
            const double stop = stop_ms(pid);
            ms.push_back(in_wait ? stop : -1);
        }
        const figures f = summary(ms);
        const bool miss = f.failed > 0 || f.median > ORDINARY_MEDIAN_MS || f.max > ORDINARY_WORST_MS;
        missed = missed || miss;
        std::printf("%-18s %-26s %10.1f %10.1f %7d %s\n", p.name, "a conversion wait of -a", f.median, f.max,
                    f.failed, miss ? "! target missed" : "");
        std::fflush(stdout);
    }
    std::remove(log.c_str());
    return missed;
}

}  // namespace

int main(int argc, char** argv) {
    std::string programs;
    int runs = 20;
    // Options are read in pairs, so a last word without a value is ignored.
    for (int i = 1; i + 1 < argc; i += 2) {
        if (std::strcmp(argv[i], "--programs") == 0) {
            char* full = realpath(argv[i + 1], nullptr);
            // The path is made absolute because start changes directory before it executes the
            // program.
            programs = full ? full : argv[i + 1];
            std::free(full);
        }
        if (std::strcmp(argv[i], "--runs") == 0) runs = std::atoi(argv[i + 1]);
    }
    // atoi gives 0 for text that is not a number, so that is refused here too.
    if (programs.empty() || runs < 1) {
        std::fputs("usage: thermlet_bench_stop --programs BUILD_DIR [--runs N]\n", stderr);
        return 2;
    }
    char tmpl[] = "/tmp/thermlet-bench-stop-XXXXXX";
    if (mkdtemp(tmpl) == nullptr) return 1;
    const std::string dir = tmpl;
    // The temporary stream is closed at the end of this statement, so the file is complete before
    // a child can read it.
    std::ofstream(dir + "/.thermletrc") << CONFIG;
    const std::string log = dir + "/log";

    std::printf("%-18s %-7s %-26s %10s %10s %7s\n", "program", "line", "SIGTERM during", "median ms", "max ms",
                "failed");
    struct program {
        const char* name;
        sim::adapter_kind kind;
    };
    for (const program& p : {program{"thermlet_ds2480b", sim::adapter_kind::ds2480b},
                             program{"thermlet_passive", sim::adapter_kind::passive}}) {
        for (bool timing : {false, true}) {
            sim::options opt;
            opt.adapter = p.kind;
            opt.timing = timing;
            opt.conversion_ms = 1;
            sim::device c = dev(COUPLER);
            c.main_branch = {dev(B0)};
            sim::network net;
            net.main_lan = {dev(S0), c, dev(S1)};
            // Each pair of program and line mode gets a new simulator, so the device path has to
            // be asked for again each time.
            sim::simulator simulator(net, opt);
            if (!simulator.ok()) {
                std::fprintf(stderr, "simulator: %s\n", simulator.error().c_str());
                return 1;
            }
            simulator.keep_trace_in_memory(false);
            const std::string path = programs + "/" + p.name;
            const std::vector<std::string> base = {path, "-q", "-s", simulator.device_path(), "-l", log};

            std::vector<double> wait_ms, sleep_ms;
            for (int run = 0; run < runs; ++run) {
                // A conversion of sensor 2, on the coupler's branch.
                const int converted = simulator.sensor(B0).conversions_started;
                std::vector<std::string> args = base;
                args.insert(args.end(), {"-t", "2", "-r", "10000", "-o", "2"});
                pid_t pid = start(args, dir);
                // Sensor 2 sits behind the coupler, so a stop at this point includes switching the
                // coupler off.
                bool in_wait = wait_until([&] { return simulator.sensor(B0).conversions_started > converted; },
                                          std::chrono::seconds(10));
                usleep(static_cast<useconds_t>(1000 * (run % 20)));  // somewhere in the wait
                const double ms = stop_ms(pid);
                wait_ms.push_back(in_wait ? ms : -1);

                // The sleep after the first sample.
                std::remove(log.c_str());
                args = base;
                // Asking for several samples is what creates a sleep to interrupt, and 60 s is far
                // longer than the few milliseconds before the signal.
                args.insert(args.end(), {"-a", "-r", "1", "-o", "2", "-n", "3", "-d", "60"});
                pid = start(args, dir);
                // This depends on the log having been removed before the start: bytes left by an
                // earlier run would satisfy the test at once, and SIGTERM would arrive before the
                // first sample.
                bool in_sleep = wait_until([&] { return file_size(log) > 0; }, std::chrono::seconds(10));
                usleep(static_cast<useconds_t>(1000 * (run % 20)));
                const double ms2 = stop_ms(pid);
                sleep_ms.push_back(in_sleep ? ms2 : -1);
            }
            const figures w = summary(wait_ms), s = summary(sleep_ms);
            const char* line = timing ? "timing" : "direct";
            std::printf("%-18s %-7s %-26s %10.1f %10.1f %7d\n", p.name, line, "a conversion wait", w.median, w.max,
                        w.failed);
            std::printf("%-18s %-7s %-26s %10.1f %10.1f %7d\n", p.name, line, "the sleep between samples",
                        s.median, s.max, s.failed);
            std::fflush(stdout);
        }
    }
    // The exit status follows the targets of this table; the table above reports its failed runs
    // in its last column.
    const bool missed = ordinary_read_rows(programs, dir, runs);
    std::remove(log.c_str());
    std::remove((dir + "/.thermletrc").c_str());
    // rmdir accepts an empty directory only, so the files are removed first.
    rmdir(dir.c_str());
    return missed ? 1 : 0;
}
