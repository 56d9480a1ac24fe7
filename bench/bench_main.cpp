// thermlet_bench: runs the two programs against the simulator in its timing
// mode and sets each run beside the line's own limit.
//
// For every program, network and action it measures the program (wall time,
// CPU, peak resident size), takes the simulator's byte trace of the run, cuts
// it into the exchanges the program made, computes the line bound (the
// characters at the line's speed plus the waits the protocol prescribes) and
// replays the same exchanges with a minimal client against the same
// simulator: the reference time, the limit on this machine.
#include <fcntl.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <climits>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <sstream>
#include <string>
#include <tuple>
#include <vector>

#include "sim/sim.h"

namespace {

constexpr int kReadTimeMs = 100;
constexpr int kConversionMs = 50;  // below the read time, so every reading completes

struct options {
    std::string programs_dir;
    std::string work_dir;
    int repeat = 2;
    std::string only;  // one program, for a quicker look
    std::string rows;  // "simultaneous", "burst" or "one-wait": only those rows
    bool latency_only = false;
};

// ---- Processes ----

struct measured {
    double wall_s = 0;
    double cpu_s = 0;
    long maxrss_kib = 0;
    int status = -1;
    std::string out;
    std::string err;
};

std::string read_file(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream s;
    s << in.rdbuf();
    return s.str();
}

bool write_file(const std::string& path, const std::string& text) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << text;
    return static_cast<bool>(out);
}

std::string self_dir() {
    char buf[PATH_MAX];
    ssize_t n = readlink("/proc/self/exe", buf, sizeof buf - 1);
    if (n <= 0) return ".";
    buf[n] = '\0';
    std::string p = buf;
    return p.substr(0, p.rfind('/'));
}

// Runs argv through the launcher, in dir, with its output in files named tag.
measured run_measured(const std::string& launcher, const std::vector<std::string>& argv,
                      const std::string& dir, const std::string& tag) {
    measured m;
    std::string result = dir + "/" + tag + ".result";
    std::string out = dir + "/" + tag + ".out";
    std::string err = dir + "/" + tag + ".err";
    std::vector<std::string> full = {launcher, result};
    full.insert(full.end(), argv.begin(), argv.end());
    std::vector<char*> cargv;
    for (auto& a : full) cargv.push_back(a.data());
    cargv.push_back(nullptr);
    unlink(result.c_str());
    pid_t pid = fork();
    if (pid < 0) return m;
    if (pid == 0) {
        // Only async-signal-safe calls here: the simulator's thread runs on.
        int o = open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
        int e = open(err.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
        int z = open("/dev/null", O_RDONLY | O_CLOEXEC);
        prctl(PR_SET_TIMERSLACK, 0UL);  // the programs keep the system's default
        if (o < 0 || e < 0 || z < 0 || dup2(o, 1) < 0 || dup2(e, 2) < 0 || dup2(z, 0) < 0 ||
            chdir(dir.c_str()) != 0)
            _exit(126);
        execv(cargv[0], cargv.data());
        _exit(127);
    }
    int status = 0;
    while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    long long wall_ns = 0, user_us = 0, sys_us = 0;
    long rss = 0;
    int st = -1;
    FILE* f = std::fopen(result.c_str(), "r");
    if (f) {
        if (std::fscanf(f, "%lld %lld %lld %ld %d", &wall_ns, &user_us, &sys_us, &rss, &st) != 5)
            st = -1;
        std::fclose(f);
    }
    m.wall_s = static_cast<double>(wall_ns) * 1e-9;
    m.cpu_s = static_cast<double>(user_us + sys_us) * 1e-6;
    m.maxrss_kib = rss;
    m.status = st;
    m.out = read_file(out);
    m.err = read_file(err);
    return m;
}

// ---- Networks ----

struct network_spec {
    std::string name;  // as shown in the table
    std::string file;
    int sensors = 0;
    int devices = 0;  // what a walk lists
};

// A simulator in timing mode on a network file; the bench cannot go on
// without one. An empty trace path keeps no trace file; a trace file is not
// also kept in memory.
std::unique_ptr<sim::simulator> start_simulator(const network_spec& net, sim::adapter_kind kind, int conversion_ms,
                                                const std::string& trace, int latency_ms = 0) {
    sim::network network;
    std::string error;
    if (!sim::network_load(net.file, network, error)) {
        std::fprintf(stderr, "thermlet_bench: %s\n", error.c_str());
        std::exit(1);
    }
    sim::options so;
    so.adapter = kind;
    so.timing = true;
    so.conversion_ms = conversion_ms;
    so.trace_path = trace;
    so.latency_ms = latency_ms;
    auto simulator = std::make_unique<sim::simulator>(std::move(network), so);
    if (!simulator->ok()) {
        std::fprintf(stderr, "thermlet_bench: simulator: %s\n", simulator->error().c_str());
        std::exit(1);
    }
    if (!trace.empty()) simulator->keep_trace_in_memory(false);
    return simulator;
}

std::string rom_line(uint8_t family, uint64_t serial, double temp) {
    char buf[96];
    std::string hex = sim::rom_hex(sim::rom_make(family, serial));
    std::snprintf(buf, sizeof buf, "%s temp=%.4f\n", hex.c_str(), temp);
    return buf;
}

// Sensors of the two 1/16-degree families, alternating.
std::string sensor_lines(int first, int count, const std::string& indent) {
    std::string text;
    for (int i = first; i < first + count; ++i) {
        uint8_t family = (i % 2) ? 0x22 : 0x28;
        text += indent + rom_line(family, 0x0B0000100000ULL + static_cast<uint64_t>(i) * 0x1357,
                                  18.0 + 0.0625 * i);
    }
    return text;
}

network_spec flat_network(const std::string& dir, int n) {
    network_spec s;
    s.name = std::to_string(n) + " main";
    s.file = dir + "/net-" + std::to_string(n) + ".txt";
    s.sensors = n;
    s.devices = n;
    write_file(s.file, "# " + std::to_string(n) + " sensors on the main LAN\n" +
                           sensor_lines(0, n, ""));
    return s;
}

// couplers couplers, per_branch sensors on each of their two branches; the
// couplers' serials from first_serial on, so that networks do not share ids.
network_spec branched_network(const std::string& dir, int couplers, int per_branch, uint64_t first_serial) {
    network_spec s;
    s.sensors = 2 * couplers * per_branch;
    s.devices = s.sensors + couplers;
    s.name = std::to_string(s.sensors) + " coupl";
    s.file = dir + "/net-" + std::to_string(s.sensors) + "-couplers.txt";
    std::string text = "# " + std::to_string(s.sensors) + " sensors behind " + std::to_string(couplers) +
                       " couplers, " + std::to_string(per_branch) + " on each branch\n";
    for (int c = 0; c < couplers; ++c) {
        const int first = c * 2 * per_branch;
        text += "coupler " + sim::rom_hex(sim::rom_make(0x1F, first_serial + c * 0x111)) + "\n";
        text += "  main\n" + sensor_lines(first, per_branch, "    ");
        text += "  aux\n" + sensor_lines(first + per_branch, per_branch, "    ");
        text += "end\n";
    }
    write_file(s.file, text);
    return s;
}

network_spec coupler_network(const std::string& dir) { return branched_network(dir, 2, 5, 0x05703C000000ULL); }

// ---- The trace and the exchanges in it ----

struct event {
    double t = 0;
    bool host = false;  // written by the host, else an answer
    char mode = '?';
    uint8_t byte = 0;
    double bus_s = 0;  // the 1-Wire time the adapter spends on a host byte
};

struct exchange {
    unsigned baud = 0;
    std::vector<event> events;  // host bytes and answers in the order handled
    double pre_ms = 0, mid_ms = 0, post_ms = 0;
    int host_count() const {
        return static_cast<int>(std::count_if(events.begin(), events.end(), [](const event& e) { return e.host; }));
    }
};

struct step {
    bool set_baud = false;
    unsigned baud = 0;
    exchange x;
};

double char_s(unsigned baud) { return baud ? 10.0 / baud : 0.0; }

// The 1-Wire time of each DS2480B host byte, as the simulated adapter
// spends it: a data byte is eight slots (twelve with the search accelerator
// on), a single-bit command one slot, a reset its reset time. The 0xE3 that
// escapes a command in data mode works no bus. At 9600 baud this hides
// under the characters; at 115200 a data byte's slots take 6.5 times its
// character. The trace's mode letters tell data from commands; the passive
// adapter's slot is its character, and its letters are others.
void place_bus_time_ds2480b(std::vector<step>& steps) {
    const double slot_s = std::chrono::duration<double>(sim::ds2480b_slot_time).count();
    const double reset_s = std::chrono::duration<double>(sim::ds2480b_reset_time).count();
    bool accelerator = false, escape = false;
    for (auto& s : steps) {
        if (s.set_baud) {
            // A settings change restarts the adapter's state.
            accelerator = escape = false;
            continue;
        }
        for (auto& e : s.x.events) {
            if (!e.host) continue;
            if (e.mode == 'D') {
                if (!escape && e.byte == 0xE3) {
                    escape = true;  // a command or a doubled data byte follows
                    continue;
                }
                escape = false;
                e.bus_s = (accelerator ? 12 : 8) * slot_s;
            } else if (e.mode == 'C') {
                escape = false;
                if ((e.byte & 0x81) != 0x81) continue;  // mode switch or configuration
                switch (e.byte & 0x60) {
                    case 0x00: e.bus_s = slot_s; break;
                    case 0x20: accelerator = (e.byte & 0x10) != 0; break;
                    case 0x40: e.bus_s = reset_s; break;
                    default: break;  // pulses: their waits are placed as such
                }
            }
        }
    }
}

// The trace file from the given offset: one line per byte, "# ..." notes
// among them for the changes of the line settings.
std::vector<step> read_exchanges(const std::string& path, std::streamoff from,
                                 long& to_adapter, long& to_host) {
    std::ifstream in(path);
    in.seekg(from);
    std::vector<step> steps;
    std::string line;
    unsigned baud = 0;
    bool open = false;
    double last_t = 0;
    to_adapter = to_host = 0;
    while (std::getline(in, line)) {
        if (line.empty()) continue;
        if (line[0] == '#') {
            double t;
            unsigned b;
            if (std::sscanf(line.c_str(), "# %lf line settings changed: %u baud", &t, &b) == 2) {
                step s;
                s.set_baud = true;
                s.baud = baud = b;
                steps.push_back(s);
                open = false;
            }
            continue;
        }
        event e;
        char dir[16];
        unsigned byte;
        if (std::sscanf(line.c_str(), "%lf %15s %c %x", &e.t, dir, &e.mode, &byte) != 4) continue;
        e.byte = static_cast<uint8_t>(byte);
        e.host = std::strcmp(dir, "to_adapter") == 0;
        (e.host ? to_adapter : to_host)++;
        // The passive model names the speed of each character; its line
        // reports no changes of the settings.
        unsigned ebaud = e.mode == 'R' ? 9600 : e.mode == 'S' ? 115200 : baud;
        // The bytes of one request are handled together as they arrive;
        // the next request comes only after the answers went out, at least
        // a character time later.
        if (e.host && (!open || ebaud != steps.back().x.baud || e.t - last_t > 0.4 * char_s(ebaud))) {
            step s;
            s.x.baud = ebaud;
            steps.push_back(s);
            open = true;
        }
        last_t = e.t;
        if (!open) {
            // An answer with no request before it (a pulse that ran out).
            for (auto it = steps.rbegin(); it != steps.rend(); ++it) {
                if (!it->set_baud) {
                    it->x.events.push_back(e);
                    break;
                }
            }
            continue;
        }
        steps.back().x.events.push_back(e);
    }
    place_bus_time_ds2480b(steps);
    return steps;
}

// The waits the adapter stacks prescribe, placed where they fall.
void place_waits_ds2480b(std::vector<step>& steps, int read_time_ms) {
    for (auto& s : steps) {
        if (s.set_baud || s.x.events.empty()) continue;
        bool pullup = false;
        for (const auto& e : s.x.events) {
            if (!e.host) continue;
            if (e.mode == 'T') {
                s.x.pre_ms = 2;   // after the break
                s.x.post_ms = 4;  // after the timing byte
            }
            if (e.mode == 'C' && e.byte == 0xF1) s.x.mid_ms = 4;  // end of the pull-up
            if (e.mode == 'C' && (e.byte == 0xED || (e.byte & 0xE3) == 0x83)) pullup = true;
        }
        if (pullup) s.x.post_ms += read_time_ms;  // the conversion, under pull-up
    }
}

// Passive: the conversion wait follows the Convert T byte written right
// after a reset, Match ROM and the 64 bits of an id.
void place_waits_passive(std::vector<step>& steps, int read_time_ms) {
    enum { idle, command, id, function } state = idle;
    int count = 0;
    unsigned value = 0;
    for (auto& s : steps) {
        if (s.set_baud) continue;
        for (const auto& e : s.x.events) {
            if (!e.host) continue;
            if (e.mode == 'R') {
                state = command;
                count = 0;
                value = 0;
                continue;
            }
            if (e.mode != 'S' || state == idle) continue;
            value |= static_cast<unsigned>(e.byte & 1) << (count % 8);
            ++count;
            if (state == command && count == 8) {
                state = value == 0x55 ? id : idle;
                count = 0;
            } else if (state == id && count == 64) {
                state = function;
                count = 0;
                value = 0;
            } else if (state == function && count == 8) {
                if (value == 0x44) s.x.post_ms += read_time_ms;
                state = idle;
            }
        }
    }
}

// The line's time for the exchanges: each character takes one character
// time; answers go out while the request still comes in, as on a
// full-duplex line; a passive echo is the same frame as its character. The
// adapter works the 1-Wire bus for a byte once it is in, one byte after the
// other, while it takes in the next; a byte's answer follows its bus time.
// On a wait between the write and the read, the request has gone out first.
double line_bound_s(const std::vector<step>& steps, bool echo, double& waits_s) {
    double total = 0;
    waits_s = 0;
    for (const auto& s : steps) {
        if (s.set_baud) continue;
        double ct = char_s(s.x.baud), rx = 0, bus = 0, tx = 0;
        for (const auto& e : s.x.events) {
            if (e.host) {
                rx += ct;
                bus = std::max(bus, rx) + e.bus_s;
            } else {
                tx = std::max(tx, bus) + (echo ? 0.0 : ct);
            }
        }
        double mid = s.x.mid_ms * 1e-3;
        total += std::max({rx, bus, tx, rx + mid}) + (s.x.pre_ms + s.x.post_ms) * 1e-3;
        waits_s += (s.x.pre_ms + s.x.mid_ms + s.x.post_ms) * 1e-3;
    }
    return total;
}

std::string script_text(const std::vector<step>& steps) {
    std::string text;
    char buf[64];
    unsigned line_baud = 0;
    for (const auto& s : steps) {
        if (s.set_baud || s.x.baud != line_baud) {
            line_baud = s.set_baud ? s.baud : s.x.baud;
            std::snprintf(buf, sizeof buf, "b %u\n", line_baud);
            text += buf;
            if (s.set_baud) continue;
        }
        int answers = static_cast<int>(s.x.events.size()) - s.x.host_count();
        std::snprintf(buf, sizeof buf, "x %g %g %g %d", s.x.pre_ms, s.x.mid_ms, s.x.post_ms, answers);
        text += buf;
        for (const auto& e : s.x.events) {
            if (!e.host) continue;
            std::snprintf(buf, sizeof buf, " %02X", e.byte);
            text += buf;
        }
        text += "\n";
    }
    return text;
}

// ---- Rows ----

struct row {
    std::string program, network, action;
    int sensors = 0;
    measured prog, ref;
    measured flushed;  // the reference discarding the queues too; run only to explain a miss
    bool has_flushed = false;
    double bound_s = 0, waits_s = 0;
    long to_adapter = 0, to_host = 0;
    long exchanges = 0;
    std::string problem;  // empty when the run and its replay went as expected
};

long file_size(const std::string& path) {
    struct stat st {};
    return stat(path.c_str(), &st) == 0 ? static_cast<long>(st.st_size) : 0;
}

int count_lines_with(const std::string& text, const std::string& part) {
    int n = 0;
    std::istringstream in(text);
    std::string line;
    while (std::getline(in, line)) {
        if (line.find(part) != std::string::npos) ++n;
    }
    return n;
}

// Noise on a shared machine only adds time: the best run is the figure.
double best(const std::vector<double>& v) {
    return v.empty() ? 0 : *std::min_element(v.begin(), v.end());
}

// Short rows are cheap and noisier: they get more rounds.
int rounds_for(const options& opt, const network_spec& net) {
    return opt.repeat * (net.sensors <= 1 ? 4 : net.sensors <= 10 ? 2 : 1);
}

// Samples of one row, one per round.
struct samples {
    std::vector<double> prog_wall, prog_cpu, ref_wall, ref_cpu, flush_wall, flush_cpu;
};

// Every round starts from a new simulator, so that each one meets the
// network as the first did (couplers off); within a round the actions run
// in turn on the same one, as a user would run them on the same hardware.
void run_rows(const options& opt, const std::string& program, sim::adapter_kind kind,
              const network_spec& net, std::vector<row>& rows) {
    std::string dir = opt.work_dir + "/" + program + "-" + std::to_string(net.sensors) +
                      (net.devices != net.sensors ? "c" : "");
    mkdir(dir.c_str(), 0755);
    const std::string bin = opt.programs_dir + "/thermlet_" + program;
    const std::string launcher = self_dir() + "/thermlet_bench_run";
    const std::string client = self_dir() + "/thermlet_bench_ref";
    struct action {
        std::string name;
        std::vector<std::string> args;
    };
    const std::vector<action> actions = {
        {"-w", {"-w"}}, {"-i", {"-i"}}, {"-a", {"-a", "-r", std::to_string(kReadTimeMs)}}};
    std::vector<row> out(actions.size());
    std::vector<samples> got(actions.size());
    using namespace std::chrono_literals;
    const int rounds = rounds_for(opt, net);
    for (int round = 0; round < rounds; ++round) {
        unlink((dir + "/rc").c_str());  // each round discovers afresh
        std::string trace = dir + "/trace-" + std::to_string(round) + ".txt";
        unlink(trace.c_str());
        const auto started = start_simulator(net, kind, kConversionMs, trace);
        sim::simulator& simulator = *started;
        for (std::size_t ai = 0; ai < actions.size(); ++ai) {
            const action& a = actions[ai];
            row& r = out[ai];
            samples& g = got[ai];
            r.program = program;
            r.network = net.name;
            r.action = a.name;
            r.sensors = net.sensors;
            std::vector<std::string> argv = {bin, "-q", "-s", simulator.device_path(), "-c", dir + "/rc"};
            argv.insert(argv.end(), a.args.begin(), a.args.end());
            std::string tag = a.name.substr(1);
            long from = file_size(trace);
            measured p = run_measured(launcher, argv, dir, tag);
            simulator.wait_idle(10s);
            long adapter_chars = 0, host_chars = 0;
            std::vector<step> steps = read_exchanges(trace, from, adapter_chars, host_chars);
            if (kind == sim::adapter_kind::ds2480b) place_waits_ds2480b(steps, kReadTimeMs);
            else place_waits_passive(steps, kReadTimeMs);
            double waits = 0;
            double bound = line_bound_s(steps, kind == sim::adapter_kind::passive, waits);
            std::string script = dir + "/" + tag + "-" + std::to_string(round) + ".script";
            write_file(script, script_text(steps));

            long ref_from = file_size(trace);
            measured q = run_measured(launcher, {client, simulator.device_path(), script}, dir,
                                      tag + "-ref");
            simulator.wait_idle(10s);
            long ref_adapter = 0, ref_host = 0;
            read_exchanges(trace, ref_from, ref_adapter, ref_host);

            std::string problem;
            if (p.status != 0) problem = "exit status " + std::to_string(p.status);
            else if (!p.err.empty()) problem = "stderr: " + p.err.substr(0, p.err.find('\n'));
            else if (a.name == "-a" && count_lines_with(p.out, " C: ") != net.sensors)
                problem = "readings missing";
            else if (a.name == "-i" && count_lines_with(p.out, "ROM #") != net.sensors)
                problem = "sensors missing";
            else if (a.name == "-w" && count_lines_with(p.out, " : ") != net.devices)
                problem = "devices missing";
            else if (q.status != 0) problem = "replay failed";
            else if (ref_adapter != adapter_chars || ref_host != host_chars)
                problem = "replay differs: " + std::to_string(ref_adapter) + "+" +
                          std::to_string(ref_host) + " chars";
            else if (round > 0 && (adapter_chars != r.to_adapter || host_chars != r.to_host))
                problem = "traffic differs between rounds";
            if (r.problem.empty()) r.problem = problem;
            g.prog_wall.push_back(p.wall_s);
            g.prog_cpu.push_back(p.cpu_s);
            g.ref_wall.push_back(q.wall_s);
            g.ref_cpu.push_back(q.cpu_s);
            r.prog.maxrss_kib = std::max(r.prog.maxrss_kib, p.maxrss_kib);
            r.ref.maxrss_kib = std::max(r.ref.maxrss_kib, q.maxrss_kib);
            r.bound_s = bound;
            r.waits_s = waits;
            r.to_adapter = adapter_chars;
            r.to_host = host_chars;

            // From the first round that misses a target on: the stacks
            // discard both queues before every exchange, as they must; a
            // replay that does the same shows how much of the gap that is.
            if (p.wall_s > 1.05 * q.wall_s || (a.name == "-a" && p.cpu_s >= 0.02 * p.wall_s))
                r.has_flushed = true;
            if (r.has_flushed) {
                measured f = run_measured(launcher, {client, "--flush", simulator.device_path(), script},
                                          dir, tag + "-flush");
                simulator.wait_idle(10s);
                g.flush_wall.push_back(f.wall_s);
                g.flush_cpu.push_back(f.cpu_s);
            }
            std::fprintf(stderr, "  %-8s %-8s %s round %d: %.3f s, reference %.3f s\n", program.c_str(),
                         net.name.c_str(), a.name.c_str(), round + 1, p.wall_s, q.wall_s);
        }
    }
    for (std::size_t ai = 0; ai < actions.size(); ++ai) {
        row& r = out[ai];
        const samples& g = got[ai];
        r.prog.wall_s = best(g.prog_wall);
        r.prog.cpu_s = best(g.prog_cpu);
        r.ref.wall_s = best(g.ref_wall);
        r.ref.cpu_s = best(g.ref_cpu);
        r.flushed.wall_s = best(g.flush_wall);
        r.flushed.cpu_s = best(g.flush_cpu);
        rows.push_back(r);
    }
}

void print_table(const std::vector<row>& rows) {
    std::printf("\n%-7s %-8s %-3s %8s %8s %8s %7s %6s %7s %6s %7s %12s %7s %8s %7s %8s %s\n", "program",
                "network", "act", "wall s", "bound s", "ref s", "w/bound", "w/ref", "CPU ms", "CPU %",
                "RSS KiB", "chars(h+a)", "refCPU%", "ref+fl s", "w/r+fl", "r+flCPU%", "");
    for (const auto& r : rows) {
        char chars[32];
        std::snprintf(chars, sizeof chars, "%ld+%ld", r.to_adapter, r.to_host);
        char flushed[48] = "       -       -        -";
        if (r.has_flushed)
            std::snprintf(flushed, sizeof flushed, "%8.4f %7.3f %8.2f", r.flushed.wall_s,
                          r.prog.wall_s / r.flushed.wall_s, 100.0 * r.flushed.cpu_s / r.flushed.wall_s);
        std::printf("%-7s %-8s %-3s %8.4f %8.4f %8.4f %7.3f %6.3f %7.2f %6.2f %7ld %12s %7.2f %s %s\n",
                    r.program.c_str(), r.network.c_str(), r.action.c_str(), r.prog.wall_s,
                    r.bound_s, r.ref.wall_s, r.prog.wall_s / r.bound_s, r.prog.wall_s / r.ref.wall_s,
                    r.prog.cpu_s * 1e3, 100.0 * r.prog.cpu_s / r.prog.wall_s, r.prog.maxrss_kib,
                    chars, 100.0 * r.ref.cpu_s / r.ref.wall_s, flushed,
                    r.problem.empty() ? "" : ("! " + r.problem).c_str());
    }
}

void print_growth(const std::vector<row>& rows) {
    std::printf("\nGrowth from 1 to 50 sensors on the main LAN (per added sensor):\n");
    std::printf("%-8s %-3s %10s %10s %10s %7s %10s %10s %7s\n", "program", "act", "wall 1",
                "ms/s 1-10", "ms/s 10-50", "slopes", "chars 1", "ch/s 1-10", "ch/s 10-50");
    std::map<std::string, const row*> at;
    for (const auto& r : rows) {
        if (r.network.find("main") != std::string::npos)
            at[r.program + r.action + std::to_string(r.sensors)] = &r;
    }
    for (const std::string program : {"ds2480b", "passive"}) {
        for (const std::string action : {"-w", "-i", "-a"}) {
            const row* a = at[program + action + "1"];
            const row* b = at[program + action + "10"];
            const row* c = at[program + action + "50"];
            if (!a || !b || !c) continue;
            double w1 = (b->prog.wall_s - a->prog.wall_s) / 9 * 1e3;
            double w2 = (c->prog.wall_s - b->prog.wall_s) / 40 * 1e3;
            double c1 = static_cast<double>((b->to_adapter + b->to_host) - (a->to_adapter + a->to_host)) / 9;
            double c2 = static_cast<double>((c->to_adapter + c->to_host) - (b->to_adapter + b->to_host)) / 40;
            std::printf("%-8s %-3s %10.4f %10.2f %10.2f %7.3f %10ld %10.1f %10.1f\n",
                        program.c_str(), action.c_str(), a->prog.wall_s, w1, w2, w2 / w1,
                        a->to_adapter + a->to_host, c1, c2);
        }
    }
    std::printf("(slopes: the cost of a sensor added from 10 to 50 over one added from 1 to 10;\n"
                " 1.000 is exactly linear growth)\n");
}

void print_targets(const std::vector<row>& rows) {
    int ref_ok = 0, cpu_ok = 0, cpu_rows = 0, rss_ok = 0;
    double worst_ref = 0, worst_cpu = 0;
    long worst_rss = 0;
    for (const auto& r : rows) {
        double ratio = r.prog.wall_s / r.ref.wall_s;
        worst_ref = std::max(worst_ref, ratio);
        if (ratio <= 1.05) ++ref_ok;
        if (r.action == "-a") {
            ++cpu_rows;
            double share = r.prog.cpu_s / r.prog.wall_s;
            worst_cpu = std::max(worst_cpu, share);
            if (share < 0.02) ++cpu_ok;
        }
        worst_rss = std::max(worst_rss, r.prog.maxrss_kib);
        if (r.prog.maxrss_kib < 4096) ++rss_ok;
    }
    std::printf("\nTargets:\n");
    std::printf("  wall <= 1.05 x reference: %d of %zu rows (worst %.3f)\n", ref_ok, rows.size(), worst_ref);
    std::printf("  CPU < 2%% of wall with a conversion wait: %d of %d rows (worst %.2f%%)\n", cpu_ok,
                cpu_rows, 100 * worst_cpu);
    std::printf("  peak RSS < 4 MiB: %d of %zu runs (worst %ld KiB)\n", rss_ok, rows.size(), worst_rss);
}

// ---- Reading all sensors at once (--simultaneous) ----

constexpr double kDatasheetConversionS = 0.750;  // DS18B20 and DS1822 at 12 bits

struct simultaneous_row {
    std::string program;
    int sensors = 0;
    double ordinary_s = 0, simultaneous_s = 0;
    double line_s = 0;  // the simultaneous run's exchanges outside its conversion
    double ref_s = 0;   // the same exchanges replayed by the reference client
    int polls = 0;      // exchanges during the conversion
    bool with_ordinary = true;
    std::string problem;
};

// s/bound at most: the DS2480B streams the requests of a sensor at 9600
// baud; the passive stack sends its slots in bursts.
double simultaneous_target(const simultaneous_row& r) {
    if (r.sensors < 50) return 0;
    return r.program == "ds2480b" ? 1.05 : 1.10;
}

// When the segment-wide Convert T went out: Skip ROM then Convert T as bus
// bytes (DS2480B data mode; passive slots after a reset). -1: none. last:
// the one that went out last, else the first.
double skip_rom_convert_time(const std::vector<step>& steps, sim::adapter_kind kind, bool last = false) {
    std::vector<const event*> host;
    for (const auto& s : steps)
        for (const auto& e : s.x.events)
            if (e.host) host.push_back(&e);
    double found = -1;
    if (kind == sim::adapter_kind::ds2480b) {
        for (std::size_t i = 0; i + 1 < host.size(); ++i)
            if (host[i]->mode == 'D' && host[i]->byte == 0xCC && host[i + 1]->mode == 'D' && host[i + 1]->byte == 0x44) {
                found = host[i + 1]->t;
                if (!last) return found;
            }
        return found;
    }
    std::vector<uint8_t> bytes;
    int bits = 0;
    unsigned acc = 0;
    for (const event* e : host) {
        if (e->mode == 'R' && (e->byte & 0x0F) == 0) {
            bytes.clear();
            bits = 0;
            acc = 0;
        } else if (e->mode == 'S') {
            acc |= static_cast<unsigned>(e->byte & 1) << bits;
            if (++bits < 8) continue;
            bytes.push_back(static_cast<uint8_t>(acc));
            bits = 0;
            acc = 0;
            if (bytes.size() == 2 && bytes[0] == 0xCC && bytes[1] == 0x44) {
                found = e->t;
                if (!last) return found;
            }
        }
    }
    return found;
}

// -a on a flat network, ordinary and --simultaneous, datasheet conversion
// times and the default read time; discovery first, not measured.
simultaneous_row run_simultaneous_row(const options& opt, const std::string& program, sim::adapter_kind kind,
                                      int sensors) {
    using namespace std::chrono_literals;
    simultaneous_row r;
    r.program = program;
    r.sensors = sensors;
    const network_spec net = flat_network(opt.work_dir, sensors);
    const std::string dir = opt.work_dir + "/simultaneous-" + program + "-" + std::to_string(sensors);
    mkdir(dir.c_str(), 0755);
    const std::string trace = dir + "/trace.txt";
    unlink(trace.c_str());
    // The network file's datasheet conversion times.
    const auto started = start_simulator(net, kind, -1, trace);
    sim::simulator& simulator = *started;
    const std::string bin = opt.programs_dir + "/thermlet_" + program;
    const std::string launcher = self_dir() + "/thermlet_bench_run";
    const std::vector<std::string> base = {bin, "-q", "-s", simulator.device_path(), "-c", dir + "/rc"};
    auto with = [&](std::initializer_list<std::string> args) {
        std::vector<std::string> argv = base;
        argv.insert(argv.end(), args);
        return argv;
    };
    measured found = run_measured(launcher, with({"-i"}), dir, "i");
    simulator.wait_idle(10s);
    // The ordinary read grows by a conversion a sensor: past 50 it only adds minutes.
    r.with_ordinary = sensors <= 50;
    measured ordinary;
    if (r.with_ordinary) ordinary = run_measured(launcher, with({"-a"}), dir, "a");
    simulator.wait_idle(10s);
    const long from = file_size(trace);
    measured simultaneous = run_measured(launcher, with({"-a", "--simultaneous"}), dir, "a-simultaneous");
    simulator.wait_idle(10s);
    r.ordinary_s = ordinary.wall_s;
    r.simultaneous_s = simultaneous.wall_s;

    long to_adapter = 0, to_host = 0;
    std::vector<step> steps = read_exchanges(trace, from, to_adapter, to_host);
    const double converted_at = skip_rom_convert_time(steps, kind);
    // The looks at the converting sensors overlap the conversion itself.
    std::vector<step> outside;
    for (const auto& s : steps) {
        const bool during = !s.set_baud && !s.x.events.empty() && converted_at >= 0 &&
                            s.x.events.front().t > converted_at &&
                            s.x.events.front().t < converted_at + kDatasheetConversionS;
        if (during) ++r.polls;
        else outside.push_back(s);
    }
    double waits = 0;
    r.line_s = line_bound_s(outside, kind == sim::adapter_kind::passive, waits);
    const std::string script = dir + "/outside.script";
    write_file(script, script_text(outside));
    measured replay = run_measured(launcher, {self_dir() + "/thermlet_bench_ref", simulator.device_path(), script},
                                   dir, "ref");
    simulator.wait_idle(10s);
    r.ref_s = replay.wall_s;

    auto readings = [](const measured& m) { return count_lines_with(m.out, " C: "); };
    if (found.status != 0 || count_lines_with(found.out, "ROM #") != sensors) r.problem = "discovery failed";
    else if ((r.with_ordinary && ordinary.status != 0) || simultaneous.status != 0) r.problem = "exit status";
    else if (!ordinary.err.empty() || !simultaneous.err.empty()) r.problem = "stderr";
    else if ((r.with_ordinary && readings(ordinary) != sensors) || readings(simultaneous) != sensors)
        r.problem = "readings missing";
    else if (converted_at < 0) r.problem = "no Skip ROM Convert T in the trace";
    else if (replay.status != 0) r.problem = "replay failed";
    std::fprintf(stderr, "  %-8s %3d sensors -a: %.3f s, --simultaneous: %.3f s\n", program.c_str(), sensors,
                 r.ordinary_s, r.simultaneous_s);
    return r;
}

bool run_simultaneous_rows(const options& opt) {
    std::vector<simultaneous_row> rows;
    for (const auto& [name, kind] : {std::pair{std::string("ds2480b"), sim::adapter_kind::ds2480b},
                                     std::pair{std::string("passive"), sim::adapter_kind::passive}}) {
        if (!opt.only.empty() && opt.only != name) continue;
        for (int sensors : {10, 50, 100}) rows.push_back(run_simultaneous_row(opt, name, kind, sensors));
    }
    std::printf("\n-a with and without --simultaneous: sensors on the main LAN, externally powered, datasheet\n"
                "conversion times (%.0f ms at 12 bits), the default read time (-r 1000); one run each.\n"
                "bound: one conversion plus the line time of the --simultaneous run's exchanges outside it;\n"
                "ref bound: one conversion plus their replay by the reference client (this machine's limit).\n",
                kDatasheetConversionS * 1e3);
    std::printf("%-7s %7s %10s %10s %8s %8s %6s %9s %7s %11s %9s %s\n", "program", "sensors", "ordinary s",
                "simult s", "line s", "bound s", "polls", "s/bound", "ref s", "s/refbound", "ord/sim", "");
    bool problems = false;
    for (const auto& r : rows) {
        const double bound = kDatasheetConversionS + r.line_s;
        const double ratio = r.simultaneous_s / bound;
        const double speedup = r.with_ordinary ? r.ordinary_s / r.simultaneous_s : 0;
        const double target = simultaneous_target(r);
        std::string verdict = r.problem.empty() ? "" : "! " + r.problem;
        char missed[96];
        if (r.problem.empty() && target > 0 && ratio > target) {
            std::snprintf(missed, sizeof missed, "! target: s/bound <= %.2f (%.1f %% over)", target,
                          (ratio / target - 1) * 100);
            verdict = missed;
        } else if (r.problem.empty() && r.sensors == 50 && speedup <= 10) {
            verdict = "! target: ord/sim > 10";
        }
        problems = problems || !verdict.empty();
        char ordinary[16] = "-", ord_sim[16] = "-";
        if (r.with_ordinary) {
            std::snprintf(ordinary, sizeof ordinary, "%.3f", r.ordinary_s);
            std::snprintf(ord_sim, sizeof ord_sim, "%.2f", speedup);
        }
        std::printf("%-7s %7d %10s %10.3f %8.3f %8.3f %6d %9.3f %7.3f %11.3f %9s %s\n", r.program.c_str(),
                    r.sensors, ordinary, r.simultaneous_s, r.line_s, bound, r.polls, ratio, r.ref_s,
                    r.simultaneous_s / (kDatasheetConversionS + r.ref_s), ord_sim, verdict.c_str());
    }
    return problems;
}

// ---- thermlet_passive in bursts, its default ----

// The slots of a byte, a block and a search step in one write each: 50
// sensors -a --simultaneous on a direct line against one conversion plus
// the line time of its exchanges outside it, and 10 sensors behind a USB
// converter's 16 ms latency ticks against fixed times.
struct burst_row {
    std::string what;
    double wall_s = 0;
    double bound_s = 0;  // the line bound, counted as for the tables above
    double target = 0;   // on wall_s / bound_s when relative, else seconds
    bool relative = false;
    std::string problem;
};

constexpr double kBurstSimultaneousTarget = 1.10;
constexpr double kBurstWalkTargetS = 25;
constexpr double kBurstReadTargetS = 4;
constexpr int kBurstLatencyMs = 16;

burst_row run_burst_simultaneous_row(const options& opt) {
    using namespace std::chrono_literals;
    constexpr int sensors = 50;
    burst_row r;
    r.what = "50 main, -a --simultaneous, direct line";
    r.relative = true;
    r.target = kBurstSimultaneousTarget;
    const network_spec net = flat_network(opt.work_dir, sensors);
    const std::string dir = opt.work_dir + "/burst-simultaneous";
    mkdir(dir.c_str(), 0755);
    const std::string trace = dir + "/trace.txt";
    unlink(trace.c_str());
    const auto started = start_simulator(net, sim::adapter_kind::passive, -1, trace);
    sim::simulator& simulator = *started;
    const std::string bin = opt.programs_dir + "/thermlet_passive";
    const std::string launcher = self_dir() + "/thermlet_bench_run";
    const std::vector<std::string> base = {bin, "-q", "-s", simulator.device_path(), "-c", dir + "/rc"};
    auto with = [&](std::initializer_list<std::string> args) {
        std::vector<std::string> argv = base;
        argv.insert(argv.end(), args);
        return argv;
    };
    measured found = run_measured(launcher, with({"-i"}), dir, "i");
    simulator.wait_idle(10s);
    const long from = file_size(trace);
    measured m = run_measured(launcher, with({"-a", "--simultaneous"}), dir, "a");
    simulator.wait_idle(10s);
    r.wall_s = m.wall_s;

    long to_adapter = 0, to_host = 0;
    const std::vector<step> steps = read_exchanges(trace, from, to_adapter, to_host);
    const double converted_at = skip_rom_convert_time(steps, sim::adapter_kind::passive);
    std::vector<step> outside;
    for (const auto& s : steps) {
        const bool during = !s.set_baud && !s.x.events.empty() && converted_at >= 0 &&
                            s.x.events.front().t > converted_at &&
                            s.x.events.front().t < converted_at + kDatasheetConversionS;
        if (!during) outside.push_back(s);
    }
    double waits = 0;
    r.bound_s = kDatasheetConversionS + line_bound_s(outside, true, waits);
    if (found.status != 0 || count_lines_with(found.out, "ROM #") != sensors) r.problem = "discovery failed";
    else if (m.status != 0) r.problem = "exit status " + std::to_string(m.status);
    else if (!m.err.empty()) r.problem = "stderr: " + m.err.substr(0, m.err.find('\n'));
    else if (count_lines_with(m.out, " C: ") != sensors) r.problem = "readings missing";
    else if (converted_at < 0) r.problem = "no Skip ROM Convert T in the trace";
    std::fprintf(stderr, "  passive (bursts) 50 sensors -a --simultaneous: %.3f s\n", r.wall_s);
    return r;
}

void run_burst_latency_rows(const options& opt, std::vector<burst_row>& rows) {
    using namespace std::chrono_literals;
    const network_spec net = flat_network(opt.work_dir, 10);
    const std::string dir = opt.work_dir + "/burst-latency";
    mkdir(dir.c_str(), 0755);
    const std::string trace = dir + "/trace.txt";
    unlink(trace.c_str());
    const auto started = start_simulator(net, sim::adapter_kind::passive, kConversionMs, trace, kBurstLatencyMs);
    sim::simulator& simulator = *started;
    const std::string bin = opt.programs_dir + "/thermlet_passive";
    const std::string launcher = self_dir() + "/thermlet_bench_run";
    struct action {
        std::string name;
        std::vector<std::string> args;
        double target_s;  // 0: not a row of its own, only the discovery the reading needs
        int lines;
        const char* line_part;
    };
    const std::vector<action> actions = {
        {"-w", {"-w"}, kBurstWalkTargetS, net.devices, " : "},
        {"-i", {"-i"}, 0, net.sensors, "ROM #"},
        {"-a", {"-a", "-r", std::to_string(kReadTimeMs)}, kBurstReadTargetS, net.sensors, " C: "},
    };
    for (const action& a : actions) {
        std::vector<std::string> argv = {bin, "-q", "-s", simulator.device_path(), "-c", dir + "/rc"};
        argv.insert(argv.end(), a.args.begin(), a.args.end());
        const long from = file_size(trace);
        measured m = run_measured(launcher, argv, dir, a.name.substr(1));
        simulator.wait_idle(10s);
        std::fprintf(stderr, "  passive (bursts) 10 sensors %s at %d ms ticks: %.3f s\n", a.name.c_str(),
                     kBurstLatencyMs, m.wall_s);
        std::string problem;
        if (m.status != 0) problem = "exit status " + std::to_string(m.status);
        else if (!m.err.empty()) problem = "stderr: " + m.err.substr(0, m.err.find('\n'));
        else if (count_lines_with(m.out, a.line_part) != a.lines) problem = "lines missing";
        if (a.target_s == 0) {
            if (!problem.empty()) rows.push_back({"10 main, -i, 16 ms ticks", m.wall_s, 0, 0, false, problem});
            continue;
        }
        long to_adapter = 0, to_host = 0;
        std::vector<step> steps = read_exchanges(trace, from, to_adapter, to_host);
        place_waits_passive(steps, kReadTimeMs);
        double waits = 0;
        burst_row r;
        r.what = "10 main, " + a.name + (a.name == "-a" ? " -r 100" : "") + ", 16 ms ticks";
        r.wall_s = m.wall_s;
        r.bound_s = line_bound_s(steps, true, waits);
        r.target = a.target_s;
        r.problem = problem;
        rows.push_back(r);
    }
}

bool run_burst_rows(const options& opt) {
    if (!opt.only.empty() && opt.only != "passive") return false;
    std::vector<burst_row> rows = {run_burst_simultaneous_row(opt)};
    run_burst_latency_rows(opt, rows);
    std::printf("\nthermlet_passive in bursts, its default (timing mode). The --simultaneous row: datasheet conversion times,\n"
                "-r 1000; bound: one conversion (%.0f ms) plus the line time of the exchanges outside it.\n"
                "The 16 ms rows: simulated conversion %d ms; bound: the line time with the read time, no ticks.\n",
                kDatasheetConversionS * 1e3, kConversionMs);
    std::printf("%-40s %9s %9s %8s %12s %s\n", "run", "wall s", "bound s", "w/bound", "target", "");
    bool problems = false;
    for (const auto& r : rows) {
        const double ratio = r.bound_s > 0 ? r.wall_s / r.bound_s : 0;
        char target[32];
        if (r.relative) std::snprintf(target, sizeof target, "w/bound<=%.2f", r.target);
        else std::snprintf(target, sizeof target, "<= %.0f s", r.target);
        std::string verdict = r.problem.empty() ? "" : "! " + r.problem;
        if (r.problem.empty() && (r.relative ? ratio > r.target : r.wall_s > r.target))
            verdict = std::string("! target: ") + target;
        problems = problems || !verdict.empty();
        std::printf("%-40s %9.3f %9.3f %8.3f %12s %s\n", r.what.c_str(), r.wall_s, r.bound_s, ratio, target,
                    verdict.c_str());
    }
    return problems;
}

// ---- One wait for the whole network, short conversions, a quick stop ----

// A run whose conversions were all started before one wait: its line time
// leaves out the exchanges within the conversion started last (the polls).
struct one_wait_run {
    measured m;
    double line_s = 0;
    int polls = 0;
    bool converted = false;  // a Skip ROM + Convert T was in the trace
};

one_wait_run run_one_wait(const std::string& launcher, const std::vector<std::string>& argv, const std::string& dir,
                          const std::string& tag, sim::simulator& simulator, const std::string& trace,
                          sim::adapter_kind kind, double conversion_s) {
    using namespace std::chrono_literals;
    one_wait_run r;
    simulator.wait_idle(10s);
    const long from = file_size(trace);
    r.m = run_measured(launcher, argv, dir, tag);
    simulator.wait_idle(10s);
    long to_adapter = 0, to_host = 0;
    const std::vector<step> steps = read_exchanges(trace, from, to_adapter, to_host);
    const double converted_at = skip_rom_convert_time(steps, kind, true);
    r.converted = converted_at >= 0;
    std::vector<step> outside;
    for (const auto& s : steps) {
        const bool during = !s.set_baud && !s.x.events.empty() && r.converted && s.x.events.front().t > converted_at &&
                            s.x.events.front().t < converted_at + conversion_s;
        if (during) ++r.polls;
        else outside.push_back(s);
    }
    double waits = 0;
    r.line_s = line_bound_s(outside, kind == sim::adapter_kind::passive, waits);
    return r;
}

struct one_wait_row {
    std::string program, what;
    double wall_s = 0, line_s = 0, conversion_s = 0;
    int polls = 0;
    double max_ratio = 0;  // 0: no target, shown for comparison
    std::string note;      // a further target's figure
    std::string problem;
};

network_spec four_coupler_network(const std::string& dir) {
    return branched_network(dir, 4, 10, 0x05804C000000ULL);
}

// The 80 sensors behind four couplers (eight segments), -a --simultaneous,
// datasheet conversion times and the default read time.
one_wait_row run_coupler_network_row(const options& opt, const std::string& program, sim::adapter_kind kind,
                                     double max_ratio, const std::string& option = "") {
    using namespace std::chrono_literals;
    one_wait_row r;
    r.program = program;
    r.what = "80 on 4 couplers, --simultaneous" + (option.empty() ? "" : " " + option);
    r.conversion_s = kDatasheetConversionS;
    r.max_ratio = max_ratio;
    const network_spec net = four_coupler_network(opt.work_dir);
    const std::string dir = opt.work_dir + "/one-wait-" + program + "-80" + (option.empty() ? "" : option.substr(1));
    mkdir(dir.c_str(), 0755);
    const std::string trace = dir + "/trace.txt";
    unlink(trace.c_str());
    const auto started = start_simulator(net, kind, -1, trace);
    sim::simulator& simulator = *started;
    const std::string launcher = self_dir() + "/thermlet_bench_run";
    const std::vector<std::string> base = {opt.programs_dir + "/thermlet_" + program, "-q", "-s",
                                           simulator.device_path(), "-c", dir + "/rc"};
    auto with = [&](std::initializer_list<std::string> args) {
        std::vector<std::string> argv = base;
        argv.insert(argv.end(), args);
        return argv;
    };
    measured found = run_measured(launcher, with({"-i"}), dir, "i");
    std::vector<std::string> sample = with({"-a", "--simultaneous"});
    if (!option.empty()) sample.push_back(option);
    const one_wait_run run =
        run_one_wait(launcher, sample, dir, "a-simultaneous", simulator, trace, kind, r.conversion_s);
    r.wall_s = run.m.wall_s;
    r.line_s = run.line_s;
    r.polls = run.polls;
    if (found.status != 0 || count_lines_with(found.out, "ROM #") != net.sensors) r.problem = "discovery failed";
    else if (run.m.status != 0) r.problem = "exit status";
    else if (!run.m.err.empty()) r.problem = "stderr";
    else if (count_lines_with(run.m.out, " C: ") != net.sensors) r.problem = "readings missing";
    else if (!run.converted) r.problem = "no Skip ROM Convert T in the trace";
    std::fprintf(stderr, "  %-8s 80 sensors on 4 couplers --simultaneous%s%s: %.3f s\n", program.c_str(),
                 option.empty() ? "" : " ", option.c_str(), r.wall_s);
    return r;
}

// 50 main-LAN sensors, thermlet_ds2480b: --simultaneous alone (12 bits, 9600
// baud), then --resolution 9 at 9600, then with --baud 115200 as well. The
// sensors are set to 9 bits by a run of their own, not measured.
std::vector<one_wait_row> run_resolution_rows(const options& opt) {
    using namespace std::chrono_literals;
    const std::string program = "ds2480b";
    const sim::adapter_kind kind = sim::adapter_kind::ds2480b;
    constexpr double nine_bits_s = 0.09375;
    const network_spec net = flat_network(opt.work_dir, 50);
    const std::string dir = opt.work_dir + "/resolution-" + program + "-50";
    mkdir(dir.c_str(), 0755);
    const std::string trace = dir + "/trace.txt";
    unlink(trace.c_str());
    const auto started = start_simulator(net, kind, -1, trace);
    sim::simulator& simulator = *started;
    const std::string launcher = self_dir() + "/thermlet_bench_run";
    const std::vector<std::string> base = {opt.programs_dir + "/thermlet_" + program, "-q", "-s",
                                           simulator.device_path(), "-c", dir + "/rc"};
    auto with = [&](std::initializer_list<std::string> args) {
        std::vector<std::string> argv = base;
        argv.insert(argv.end(), args);
        return argv;
    };
    auto check = [&](one_wait_row& r, const one_wait_run& run) {
        if (run.m.status != 0) r.problem = "exit status " + std::to_string(run.m.status);
        else if (!run.m.err.empty()) r.problem = "stderr";
        else if (count_lines_with(run.m.out, " C: ") != net.sensors) r.problem = "readings missing";
        else if (!run.converted) r.problem = "no Skip ROM Convert T in the trace";
    };
    std::vector<one_wait_row> rows;
    measured found = run_measured(launcher, with({"-i"}), dir, "i");
    const bool discovered = found.status == 0 && count_lines_with(found.out, "ROM #") == net.sensors;

    one_wait_row alone;
    alone.program = program;
    alone.what = "50 main, --simultaneous (12 bits)";
    alone.conversion_s = kDatasheetConversionS;
    const one_wait_run a = run_one_wait(launcher, with({"-a", "--simultaneous"}), dir, "alone", simulator, trace, kind,
                                        alone.conversion_s);
    alone.wall_s = a.m.wall_s;
    alone.line_s = a.line_s;
    alone.polls = a.polls;
    check(alone, a);
    if (!discovered) alone.problem = "discovery failed";
    rows.push_back(alone);

    measured set = run_measured(launcher, with({"-a", "--simultaneous", "--resolution", "9"}), dir, "set");
    one_wait_row nine;
    nine.program = program;
    nine.what = "50 main, --simultaneous --resolution 9";
    nine.conversion_s = nine_bits_s;
    nine.max_ratio = 1.15;
    const one_wait_run n = run_one_wait(launcher, with({"-a", "--simultaneous", "--resolution", "9"}), dir, "nine",
                                        simulator, trace, kind, nine.conversion_s);
    nine.wall_s = n.m.wall_s;
    nine.line_s = n.line_s;
    nine.polls = n.polls;
    check(nine, n);
    if (set.status != 0) nine.problem = "setting the resolution failed";
    rows.push_back(nine);

    // Needs --baud: until the program has it, the row says so and is skipped.
    one_wait_row fast;
    fast.program = program;
    fast.what = "50 main, --simultaneous --resolution 9 --baud 115200";
    fast.conversion_s = nine_bits_s;
    fast.max_ratio = 1.15;
    const one_wait_run f = run_one_wait(launcher, with({"-a", "--simultaneous", "--resolution", "9", "--baud", "115200"}),
                                        dir, "fast", simulator, trace, kind, fast.conversion_s);
    fast.wall_s = f.m.wall_s;
    fast.line_s = f.line_s;
    fast.polls = f.polls;
    // A program without the option refuses it with the usage text.
    if (f.m.status != 0 && count_lines_with(f.m.out, "Usage:") > 0 && f.m.err.find("baud") != std::string::npos) {
        fast.max_ratio = 0;
        fast.note = "skipped: needs --baud";
    } else {
        check(fast, f);
        const double speedup = alone.wall_s / fast.wall_s;
        // What the line allows: the 1-Wire slots do not get shorter with the baud rate.
        const double at_bound = alone.wall_s / (fast.conversion_s + fast.line_s);
        char text[96];
        // The Match ROM and scratchpad slots of each sensor (about 11.6 ms)
        // stay at standard speed: about 3 x is all the line allows on 50.
        std::snprintf(text, sizeof text, "x%.2f faster than alone (target >= 2.5; x%.2f at its bound)", speedup,
                      at_bound);
        fast.note = text;
        if (fast.problem.empty() && speedup < 2.5) fast.problem = "target: at least 2.5 x faster than alone";
    }
    rows.push_back(fast);
    std::fprintf(stderr, "  %-8s 50 sensors --simultaneous: %.3f s, --resolution 9: %.3f s, --baud 115200: %s\n",
                 program.c_str(), alone.wall_s, nine.wall_s,
                 fast.note.rfind("skipped", 0) == 0 ? "skipped" : std::to_string(fast.wall_s).c_str());
    return rows;
}

struct stop_row {
    std::string program, what;
    double median_ms = 0, max_ms = 0;
    int failed = 0;
    double max_target_ms = 0;  // 0: no target
};

// Runs argv in dir with its output thrown away; the time from SIGTERM, sent
// once the log holds the first sample, to the end; -1 when the run did not
// get there or did not end by the signal.
double stop_after_sample_ms(const std::vector<std::string>& args, const std::string& dir, const std::string& log) {
    std::vector<char*> argv;
    for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    unlink(log.c_str());
    std::fflush(stdout);
    const pid_t pid = fork();
    if (pid < 0) return -1;
    if (pid == 0) {
        const int null = open("/dev/null", O_RDWR | O_CLOEXEC);
        if (null < 0 || dup2(null, 0) < 0 || dup2(null, 1) < 0 || dup2(null, 2) < 0 || chdir(dir.c_str()) != 0)
            _exit(126);
        execv(argv[0], argv.data());
        _exit(127);
    }
    const auto limit = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (file_size(log) == 0 && std::chrono::steady_clock::now() < limit) usleep(1000);
    usleep(20000);  // past the sample's end
    const bool in_sleep = file_size(log) > 0;
    const auto sent = std::chrono::steady_clock::now();
    kill(pid, SIGTERM);
    int status = 0;
    while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    const double ms = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - sent).count();
    return in_sleep && WIFSIGNALED(status) && WTERMSIG(status) == SIGTERM ? ms : -1;
}

// 20 couplers, one sensor on each main branch: SIGTERM just after a sample
// of a loop that holds the device (a sleep under 2 s: the next sample is
// under way), then the couplers switched off and the line put back. (In a
// longer sleep the device is let go with the couplers already off.)
std::vector<stop_row> run_stop_rows(const options& opt) {
    using namespace std::chrono_literals;
    constexpr int runs = 5;
    network_spec net;
    net.file = opt.work_dir + "/net-20-couplers-stop.txt";
    std::string text = "# 20 couplers, one sensor on each main branch\n";
    for (int c = 0; c < 20; ++c) {
        text += "coupler " + sim::rom_hex(sim::rom_make(0x1F, 0x05905C000000ULL + c * 0x111)) + "\n";
        text += "  main\n" + sensor_lines(c, 1, "    ") + "end\n";
    }
    write_file(net.file, text);
    std::vector<stop_row> rows;
    for (const auto& [name, kind] : {std::pair{std::string("ds2480b"), sim::adapter_kind::ds2480b},
                                     std::pair{std::string("passive"), sim::adapter_kind::passive}}) {
        if (!opt.only.empty() && opt.only != name) continue;
        const std::string dir = opt.work_dir + "/stop-" + name;
        mkdir(dir.c_str(), 0755);
        const auto started = start_simulator(net, kind, kConversionMs, "");
        sim::simulator& simulator = *started;
        const std::string bin = opt.programs_dir + "/thermlet_" + name;
        const std::string launcher = self_dir() + "/thermlet_bench_run";
        const std::vector<std::string> base = {bin, "-q", "-s", simulator.device_path(), "-c", dir + "/rc"};
        std::vector<std::string> argv = base;
        argv.push_back("-i");
        measured found = run_measured(launcher, argv, dir, "i");
        const bool discovered = found.status == 0 && count_lines_with(found.out, "ROM #") == 20;
        for (const bool simultaneous : {false, true}) {
            stop_row r;
            r.program = name;
            r.what = simultaneous ? "-a --simultaneous, device held" : "-a, device held";
            r.max_target_ms = 100;
            std::vector<double> ms;
            for (int run = 0; run < runs; ++run) {
                simulator.wait_idle(10s);
                std::vector<std::string> args = base;
                args.insert(args.end(), {"-a", "-r", std::to_string(kReadTimeMs), "-o", "2", "-l", dir + "/log",
                                         "-n", "3", "-d", "1"});
                if (simultaneous) args.push_back("--simultaneous");
                ms.push_back(discovered ? stop_after_sample_ms(args, dir, dir + "/log") : -1);
            }
            r.failed = static_cast<int>(std::count_if(ms.begin(), ms.end(), [](double v) { return v < 0; }));
            ms.erase(std::remove_if(ms.begin(), ms.end(), [](double v) { return v < 0; }), ms.end());
            std::sort(ms.begin(), ms.end());
            if (!ms.empty()) {
                r.median_ms = ms[ms.size() / 2];
                r.max_ms = ms.back();
            }
            std::fprintf(stderr, "  %-8s stop with 20 couplers %s: max %.1f ms\n", name.c_str(), r.what.c_str(),
                         r.max_ms);
            rows.push_back(r);
        }
    }
    return rows;
}

// Each row's bound is one conversion (the one started last) plus the line
// time of the run's exchanges outside it; the figures go to standard output.
bool run_one_wait_rows(const options& opt) {
    std::vector<one_wait_row> rows;
    for (const auto& [name, kind] : {std::pair{std::string("ds2480b"), sim::adapter_kind::ds2480b},
                                     std::pair{std::string("passive"), sim::adapter_kind::passive}}) {
        if (!opt.only.empty() && opt.only != name) continue;
        // In bursts, the passive default, the line keeps its pace: the target holds there.
        rows.push_back(run_coupler_network_row(opt, name, kind, 1.15));
        // Its slot-by-slot echoes are slower than its line: shown, no target.
        if (name == "passive") rows.push_back(run_coupler_network_row(opt, name, kind, 0, "--slot-by-slot"));
    }
    if (opt.only.empty() || opt.only == "ds2480b") {
        for (const auto& r : run_resolution_rows(opt)) rows.push_back(r);
    }
    const std::vector<stop_row> stops = run_stop_rows(opt);

    std::printf("\nOne wait for every segment and shorter conversions: timing mode, datasheet conversion\n"
                "times, the default read time; one run each. bound: the conversion started last plus the\n"
                "line time of the run's exchanges outside it (polls: those within it).\n");
    std::printf("%-8s %-54s %8s %8s %8s %6s %8s %7s %s\n", "program", "run", "wall s", "line s", "bound s", "polls",
                "w/bound", "target", "");
    bool problems = false;
    for (const auto& r : rows) {
        const double bound = r.conversion_s + r.line_s;
        const double ratio = r.wall_s / bound;
        const bool skipped = r.note.rfind("skipped", 0) == 0;
        std::string verdict = r.problem.empty() ? r.note : "! " + r.problem + (r.note.empty() ? "" : "; " + r.note);
        if (r.problem.empty() && !skipped && r.max_ratio > 0 && ratio > r.max_ratio) {
            verdict = "! target missed" + (r.note.empty() ? "" : "; " + r.note);
        }
        problems = problems || verdict.rfind("!", 0) == 0;
        char target[16] = "-";
        if (r.max_ratio > 0) std::snprintf(target, sizeof target, "<= %.2f", r.max_ratio);
        if (skipped) {
            std::printf("%-8s %-54s %8s %8s %8s %6s %8s %7s %s\n", r.program.c_str(), r.what.c_str(), "-", "-", "-",
                        "-", "-", "<= 1.15", verdict.c_str());
            continue;
        }
        std::printf("%-8s %-54s %8.3f %8.3f %8.3f %6d %8.3f %7s %s\n", r.program.c_str(), r.what.c_str(), r.wall_s,
                    r.line_s, bound, r.polls, ratio, target, verdict.c_str());
    }
    std::printf("\nThe stop with 20 couplers: SIGTERM just after a sample (-n 3 -d 1, the device held) to the\n"
                "end of the run, couplers switched off and line put back; timing mode, %d runs each.\n", 5);
    std::printf("%-8s %-34s %10s %8s %7s %s\n", "program", "run", "median ms", "max ms", "failed", "target");
    for (const auto& r : stops) {
        std::string verdict = r.max_target_ms > 0 ? "max < 100 ms" : "-";
        if (r.failed > 0) verdict = "! runs that did not stop by the signal";
        else if (r.max_target_ms > 0 && r.max_ms >= r.max_target_ms) verdict = "! target: max < 100 ms";
        problems = problems || verdict.rfind("!", 0) == 0;
        std::printf("%-8s %-34s %10.1f %8.1f %7d %s\n", r.program.c_str(), r.what.c_str(), r.median_ms, r.max_ms,
                    r.failed, verdict.c_str());
    }
    return problems;
}

// ---- Through a USB serial converter ----

// -w, -i and -a with the answers held to the latency timer's ticks: at the
// chip's default 16 ms and at the 1 ms that low-latency mode gives; each
// beside the same actions on a direct line.
struct latency_row {
    std::string program, network, action;
    double direct_s = 0, tick16_s = 0, tick1_s = 0;
    std::string problem;
};

void run_latency_rows(const options& opt, const std::string& program, sim::adapter_kind kind,
                      const network_spec& net, std::vector<latency_row>& rows) {
    const std::string dir = opt.work_dir + "/latency-" + program + "-" + std::to_string(net.sensors);
    mkdir(dir.c_str(), 0755);
    const std::string bin = opt.programs_dir + "/thermlet_" + program;
    const std::string launcher = self_dir() + "/thermlet_bench_run";
    // -a without the time of day in its lines, so that they compare.
    const std::vector<std::pair<std::string, std::vector<std::string>>> actions = {
        {"-w", {"-w"}}, {"-i", {"-i"}}, {"-a", {"-a", "-r", std::to_string(kReadTimeMs), "-o", "%s %.4C %R"}}};
    std::vector<latency_row> out(actions.size());
    std::vector<std::string> direct_out(actions.size());
    for (int latency : {0, 16, 1}) {
        unlink((dir + "/rc").c_str());
        const auto started = start_simulator(net, kind, kConversionMs, "", latency);
        sim::simulator& simulator = *started;
        for (std::size_t ai = 0; ai < actions.size(); ++ai) {
            latency_row& r = out[ai];
            r.program = program;
            r.network = net.name;
            r.action = actions[ai].first;
            std::vector<std::string> argv = {bin, "-q", "-s", simulator.device_path(), "-c", dir + "/rc"};
            argv.insert(argv.end(), actions[ai].second.begin(), actions[ai].second.end());
            measured m = run_measured(launcher, argv, dir, actions[ai].first.substr(1) + std::to_string(latency));
            std::string problem;
            if (m.status != 0) problem = "exit status " + std::to_string(m.status);
            else if (latency == 0) direct_out[ai] = m.out;
            else if (m.out != direct_out[ai]) problem = "output differs at " + std::to_string(latency) + " ms";
            if (r.problem.empty()) r.problem = problem;
            (latency == 0 ? r.direct_s : latency == 16 ? r.tick16_s : r.tick1_s) = m.wall_s;
            std::fprintf(stderr, "  latency %2d ms %-8s %-8s %s: %.3f s\n", latency, program.c_str(),
                         net.name.c_str(), r.action.c_str(), m.wall_s);
        }
    }
    rows.insert(rows.end(), out.begin(), out.end());
}

void print_latency_table(const std::vector<latency_row>& rows) {
    std::printf("\nThrough a USB serial converter's latency timer (timing mode; -a: one sample, -r %d):\n",
                kReadTimeMs);
    std::printf("%-8s %-8s %-3s %9s %9s %8s %9s %8s %s\n", "program", "network", "act", "direct s",
                "16 ms s", "x direct", "1 ms s", "x direct", "");
    for (const auto& r : rows) {
        std::printf("%-8s %-8s %-3s %9.3f %9.3f %8.2f %9.3f %8.2f %s\n", r.program.c_str(), r.network.c_str(),
                    r.action.c_str(), r.direct_s, r.tick16_s, r.tick16_s / r.direct_s, r.tick1_s,
                    r.tick1_s / r.direct_s, r.problem.empty() ? "" : ("! " + r.problem).c_str());
    }
}

int usage() {
    std::fputs("usage: thermlet_bench [--programs DIR] [--work DIR] [--repeat N] [--only ds2480b|passive]\n"
               "                      [--rows simultaneous|burst|one-wait] [--latency-only]\n",
               stderr);
    return 2;
}

}  // namespace

int main(int argc, char** argv) {
    // The tables go to standard output, the progress to standard error: with
    // both in one file, a buffered table would be cut by the progress lines.
    std::setvbuf(stdout, nullptr, _IOLBF, 0);
    options opt;
    opt.programs_dir = self_dir() + "/..";
    for (int i = 1; i < argc; ++i) {
        std::string a = argv[i];
        if (a == "--latency-only") {
            opt.latency_only = true;
            continue;
        }
        if (i + 1 >= argc) return usage();
        if (a == "--programs") opt.programs_dir = argv[++i];
        else if (a == "--work") opt.work_dir = argv[++i];
        else if (a == "--repeat") opt.repeat = std::max(1, std::atoi(argv[++i]));
        else if (a == "--only") opt.only = argv[++i];
        else if (a == "--rows") opt.rows = argv[++i];
        else return usage();
    }
    // The runs change directory: every path must stand on its own.
    std::error_code ec;
    opt.programs_dir = std::filesystem::absolute(opt.programs_dir, ec).string();
    for (const char* name : {"thermlet_ds2480b", "thermlet_passive"}) {
        std::string path = opt.programs_dir + "/" + name;
        if (access(path.c_str(), X_OK) != 0) {
            std::fprintf(stderr, "thermlet_bench: %s: %s\n", path.c_str(), std::strerror(errno));
            return 2;
        }
    }
    const bool keep = !opt.work_dir.empty();
    if (!keep) {
        char tmpl[] = "/tmp/thermlet-bench-XXXXXX";
        if (!mkdtemp(tmpl)) {
            std::perror("thermlet_bench: mkdtemp");
            return 1;
        }
        opt.work_dir = tmpl;
    } else {
        mkdir(opt.work_dir.c_str(), 0755);
        opt.work_dir = std::filesystem::absolute(opt.work_dir, ec).string();
        std::fprintf(stderr, "thermlet_bench: runs, traces and replay scripts in %s\n",
                     opt.work_dir.c_str());
    }

    // The simulator's thread inherits this: its answers go out on time, not
    // up to the default 50 us late.
    prctl(PR_SET_TIMERSLACK, 1UL);

    if (opt.rows == "simultaneous" || opt.rows == "one-wait") {
        const bool problems = opt.rows == "simultaneous" ? run_simultaneous_rows(opt) : run_one_wait_rows(opt);
        if (!keep) std::filesystem::remove_all(opt.work_dir, ec);
        return problems ? 1 : 0;
    }
    if (opt.rows == "burst") {
        const bool problems = run_burst_rows(opt);
        if (!keep) std::filesystem::remove_all(opt.work_dir, ec);
        return problems ? 1 : 0;
    }

    std::vector<network_spec> nets = {flat_network(opt.work_dir, 1), flat_network(opt.work_dir, 10),
                                      flat_network(opt.work_dir, 50), coupler_network(opt.work_dir)};
    std::vector<row> rows;
    for (const auto& [name, kind] : {std::pair{std::string("ds2480b"), sim::adapter_kind::ds2480b},
                                     std::pair{std::string("passive"), sim::adapter_kind::passive}}) {
        if (opt.latency_only || (!opt.only.empty() && opt.only != name)) continue;
        for (const auto& net : nets) run_rows(opt, name, kind, net, rows);
    }
    std::vector<latency_row> latency_rows;
    for (const auto& [name, kind, net] :
         {std::tuple{std::string("ds2480b"), sim::adapter_kind::ds2480b, &nets[1]},
          std::tuple{std::string("ds2480b"), sim::adapter_kind::ds2480b, &nets[2]},
          std::tuple{std::string("passive"), sim::adapter_kind::passive, &nets[1]}}) {
        if (!opt.only.empty() && opt.only != name) continue;
        run_latency_rows(opt, name, kind, *net, latency_rows);
    }
    std::printf("Line speed 9600 baud (DS2480B; passive resets) and 115200 baud (passive slots);\n"
                "-a: one sample, -r %d, simulated conversion %d ms. Times: the best of %d rounds\n"
                "(%d for 1 sensor, %d for 10), program and reference in turn.\n",
                kReadTimeMs, kConversionMs, opt.repeat, 4 * opt.repeat, 2 * opt.repeat);
    if (!rows.empty()) {
        print_table(rows);
        print_growth(rows);
        print_targets(rows);
    }
    print_latency_table(latency_rows);
    bool problems = std::any_of(rows.begin(), rows.end(), [](const row& r) { return !r.problem.empty(); }) ||
                    std::any_of(latency_rows.begin(), latency_rows.end(),
                                [](const latency_row& r) { return !r.problem.empty(); });
    if (!opt.latency_only) problems = run_simultaneous_rows(opt) || problems;
    if (!opt.latency_only) problems = run_burst_rows(opt) || problems;
    if (!opt.latency_only) problems = run_one_wait_rows(opt) || problems;
    if (!keep) std::filesystem::remove_all(opt.work_dir, ec);
    return problems ? 1 : 0;
}
