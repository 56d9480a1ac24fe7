// The three programs on the same networks, the simulator in timing mode:
// the wall time of -w, -i and -a for each, and whether thermlet_w1 prints
// what the serial programs print. thermlet_w1 reaches the simulated kernel
// bus master through the test suite's preload library.
#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "sim/sim.h"

namespace {

struct program {
    const char* name;
    std::string path;
    sim::adapter_kind kind;
};

// status is the exit status, or -1 when the program was ended by a signal.
struct run_result {
    int status = -1;
    double wall_s = 0;
    std::string out;
};

// Binary mode keeps the bytes exactly as printed, since the results are compared for equality. A
// file that cannot be opened gives an empty string.
std::string read_file(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream s;
    s << in.rdbuf();
    return s.str();
}

// Output goes to a file, not a pipe, so a program that prints a lot cannot block while the bench
// sits in waitpid. The file is truncated by each run, so its text is read back before returning.
run_result run(const std::vector<std::string>& args, const std::string& dir) {
    std::vector<char*> argv;
    for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    const std::string out = dir + "/out";
    const auto start = std::chrono::steady_clock::now();
    const pid_t pid = fork();
    if (pid == 0) {
        const int o = open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        const int z = open("/dev/null", O_RDWR);
        // A failed setup ends with 126 and a failed exec with 127, so both show up as a status
        // other than 0. The child leaves through exec or _exit, so table text still buffered in
        // the bench is not written a second time.
        if (o < 0 || z < 0 || dup2(o, 1) < 0 || dup2(z, 2) < 0 || dup2(z, 0) < 0 || chdir(dir.c_str()) != 0) _exit(126);
        execv(argv[0], argv.data());
        _exit(127);
    }
    int status = 0;
    // A wait interrupted by a signal has to be repeated; otherwise status would still be 0 and
    // read as a successful exit.
    while (waitpid(pid, &status, 0) < 0) {
    }
    run_result r;
    // The time covers fork, exec and the whole run, but not the reading of the output below.
    r.wall_s = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    r.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    r.out = read_file(out);
    return r;
}

// The index makes each sensor distinct: 3 gives family 0x22, serial 0x1003 and 18.1875 degrees.
// Readings assigned to the wrong sensor therefore change the text that is compared. The step of
// 0.0625 is one unit at 12 bits, which four decimals show in full.
sim::device sensor(int i) {
    sim::device d;
    d.id = sim::rom_make(i % 2 ? 0x22 : 0x28, 0x1000 + static_cast<uint64_t>(i));
    d.temperature.base_c = 18.0 + 0.0625 * i;
    return d;
}

struct network_case {
    std::string name;
    sim::network net;
};

std::vector<network_case> networks() {
    std::vector<network_case> out;
    for (int n : {1, 10, 50}) {
        network_case c{std::to_string(n) + " on the main LAN", {}};
        for (int i = 0; i < n; ++i) c.net.main_lan.push_back(sensor(i));
        out.push_back(c);
    }
    network_case c{"20 behind 2 couplers", {}};
    // i runs on across branches and couplers, so no id repeats: the first coupler has 0 to 4 on
    // its main branch and 5 to 9 on the other, the second 10 to 19. A coupler is copied into the
    // network, so its branches are filled first.
    int i = 0;
    for (uint64_t k : {1, 2}) {
        sim::device coupler;
        coupler.id = sim::rom_make(0x1F, 0x900 + k);
        for (int j = 0; j < 5; ++j) coupler.main_branch.push_back(sensor(i++));
        for (int j = 0; j < 5; ++j) coupler.aux_branch.push_back(sensor(i++));
        c.net.main_lan.push_back(coupler);
    }
    out.push_back(c);
    return out;
}

// The bus time of what a run sent, from the simulator's trace: 1 ms a reset
// and 8 slots of 70 us a byte written or touched. Bytes read alone (the
// polls of a conversion's end) go on while the sensors convert and are not
// counted.
double bus_time_s(const std::vector<sim::trace_event>& trace) {
    int resets = 0, bytes = 0;
    for (const sim::trace_event& e : trace) {
        if (e.dir != sim::direction::to_adapter) continue;
        if (e.mode == 'X') ++resets;
        if (e.mode == 'W') ++bytes;
    }
    return (resets * 1000.0 + bytes * 8 * 70.0) / 1e6;
}

// thermlet_w1 -a --simultaneous on 10 sensors converting in their datasheet
// time (750 ms at 12 bits), the master's own search off: one conversion and
// the bus time of the run's messages, with 15 % to spare. False when it missed.
bool simultaneous_row(const std::string& build, const std::string& dir) {
    sim::network net;
    for (int i = 0; i < 10; ++i) net.main_lan.push_back(sensor(i));
    sim::options opt;
    opt.adapter = sim::adapter_kind::w1;
    opt.timing = true;
    sim::simulator s(net, opt);
    if (!s.ok()) {
        std::fprintf(stderr, "simulator: %s\n", s.error().c_str());
        return false;
    }
    // Without the old file, the -i run below has to set up the configuration for this network, and
    // the -a run then starts from it.
    std::filesystem::remove(dir + "/.thermletrc");
    const std::string device = "w1_bus_master" + std::to_string(s.w1_master());
    const std::vector<std::string> env = {"/usr/bin/env", "LD_PRELOAD=" THERMLET_W1_SHIM,
                                          "THERMLET_W1_SOCKET=" + s.device_path(), "THERMLET_LOCK_DIR=" + dir};
    std::vector<std::string> args = env;
    args.insert(args.end(), {build + "/thermlet_w1", "-q", "-s", device, "-i"});
    if (run(args, dir).status != 0) return false;
    // The trace of -i is dropped here, so that bus_time_s counts the messages of the -a run alone.
    s.clear_trace();
    args = env;
    args.insert(args.end(), {build + "/thermlet_w1", "-q", "-s", device, "-a", "--simultaneous"});
    const run_result r = run(args, dir);
    // The trace is read once the simulator has gone idle, so that the run's last messages are in
    // it.
    s.wait_idle(std::chrono::milliseconds(5000));
    const double conversion = 0.750, bus = bus_time_s(s.trace());
    // With 0.2 s of bus time the target would be 1.15 x 0.95, about 1.09 s.
    const double target = 1.15 * (conversion + bus);
    const bool met = r.status == 0 && r.wall_s <= target;
    std::printf("\n%-40s %10s %10s %10s\n", "thermlet_w1 -a --simultaneous", "wall s", "target s", "bus s");
    std::printf("%-40s %10.3f %10.3f %10.3f%s\n", "10 sensors, 750 ms, kernel search off", r.wall_s, target, bus,
                met ? "" : " !");
    std::printf("target: 1.15 x (one 750 ms conversion + the bus time of the run's messages)\n");
    return met;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 2) {
        std::fprintf(stderr, "usage: thermlet_bench_w1 BUILD_DIR\n");
        return 2;
    }
    // run changes directory before exec, so a relative build path would no longer lead to the
    // programs.
    const std::string build = std::filesystem::absolute(argv[1]).string();
    const std::vector<program> programs = {
        {"ds2480b", build + "/thermlet_ds2480b", sim::adapter_kind::ds2480b},
        {"passive", build + "/thermlet_passive", sim::adapter_kind::passive},
        {"w1", build + "/thermlet_w1", sim::adapter_kind::w1},
    };
    // The order matters: .thermletrc is removed before each program's turn, so -i has to come
    // before the -a that reads the sensors.
    const std::vector<std::vector<std::string>> actions = {
        {"-w"}, {"-i"}, {"-a", "-r", "100", "-o", "%s %.4C %R"}};
    char pattern[] = "/tmp/thermlet-bench-w1-XXXXXX";
    const char* dir = mkdtemp(pattern);
    if (!dir) return 1;
    bool same = true;
    std::printf("%-22s %-8s %10s %10s %10s\n", "network", "program", "-w s", "-i s", "-a s");
    for (const network_case& n : networks()) {
        std::vector<std::string> first_outputs;
        for (const program& p : programs) {
            sim::options opt;
            opt.adapter = p.kind;
            opt.timing = true;
            opt.conversion_ms = 50;
            // Each program meets a new simulator made from the same network, so nothing that one
            // program did carries over to the next.
            sim::simulator s(n.net, opt);
            if (!s.ok()) {
                std::fprintf(stderr, "simulator: %s\n", s.error().c_str());
                return 1;
            }
            std::filesystem::remove(std::string(dir) + "/.thermletrc");
            const std::string device =
                p.kind == sim::adapter_kind::w1 ? "w1_bus_master" + std::to_string(s.w1_master()) : s.device_path();
            std::printf("%-22s %-8s", n.name.c_str(), p.name);
            std::vector<std::string> outputs;
            for (const auto& action : actions) {
                std::vector<std::string> args;
                if (p.kind == sim::adapter_kind::w1)
                    args = {"/usr/bin/env", "LD_PRELOAD=" THERMLET_W1_SHIM, "THERMLET_W1_SOCKET=" + s.device_path(),
                            std::string("THERMLET_LOCK_DIR=") + dir};
                args.insert(args.end(), {p.path, "-q", "-s", device});
                args.insert(args.end(), action.begin(), action.end());
                const run_result r = run(args, dir);
                std::printf(" %10.3f%s", r.wall_s, r.status == 0 ? "" : "!");
                outputs.push_back(r.out);
            }
            // The first program in the list supplies the reference, and the others are compared
            // with it over all three actions together. The test is on the number of stored
            // outputs, not on their text, so a first program that printed nothing still counts as
            // the reference.
            if (first_outputs.empty()) {
                first_outputs = outputs;
                std::printf("\n");
            } else {
                const bool equal = outputs == first_outputs;
                same = same && equal;
                std::printf("%s\n", equal ? "   same output" : "   OUTPUT DIFFERS");
            }
        }
    }
    std::printf("timing mode, 50 ms conversions, -a with -r 100; '!' marks a status other than 0\n");
    // This still needs the temporary directory, so it comes before the removal. It runs even when
    // outputs differed, and the exit status combines both results.
    const bool met = simultaneous_row(build, dir);
    std::filesystem::remove_all(dir);
    return same && met ? 0 : 1;
}
