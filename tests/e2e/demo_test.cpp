// What examples/ offers a newcomer: make demo's script, run to its end and
// stopped half-way (nothing of it may be left running), and the sample
// configuration file.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <regex>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "child.h"
#include "example_network.h"
#include "sim/sim.h"

namespace {

using namespace std::chrono_literals;
using clock_type = std::chrono::steady_clock;

std::string build_dir() {
    return std::filesystem::path(THERMLET_DS2480B).parent_path().string();
}

// The script as a shell runs a job: in a process group of its own, so that a
// signal to the group reaches it and everything it started, as Ctrl-C does.
struct demo_run {
    pid_t pid = -1;
    int out = -1;  // standard output and standard error together
    std::string text;
    bool eof = false;

    // The script of the source tree with the build's programs, its logs in tmp.
    demo_run(const std::string& tmp, const std::string& interval)
        : demo_run(std::string(THERMLET_SOURCE_DIR) + "/examples/demo.sh",
                   {"THERMLET_BUILD=" + build_dir(), "THERMLET_LOG_DIR=" + tmp}, tmp, interval, "") {}

    // script with env over the test's own environment (without its TMPDIR,
    // PATH and THERMLET_ variables), run from cwd (empty: the test's own).
    demo_run(std::string script, std::vector<std::string> env_text, const std::string& tmp,
             const std::string& interval, const std::string& cwd) {
        // Everything the child needs is made before the fork: it only execs.
        env_text.insert(env_text.end(),
                        {"THERMLET_INTERVAL=" + interval, "THERMLET_READ_TIME=20", "TMPDIR=" + tmp});
        // The demo preloads the simulator's w1 library into thermlet_w1; a
        // sanitizer build's runtime then does not come first, which it
        // refuses unless told the order is meant.
        const char* asan = std::getenv("ASAN_OPTIONS");
        env_text.push_back("ASAN_OPTIONS=" + (asan && *asan ? std::string(asan) + ":" : std::string()) +
                           "verify_asan_link_order=0");
        bool path_given = false;
        for (const std::string& e : env_text) path_given = path_given || e.starts_with("PATH=");
        for (char** e = environ; *e != nullptr; ++e) {
            std::string_view entry = *e;
            bool ours = entry.starts_with("TMPDIR=") || entry.starts_with("THERMLET_") ||
                        entry.starts_with("ASAN_OPTIONS=") || (path_given && entry.starts_with("PATH="));
            if (!ours) env_text.emplace_back(entry);
        }
        std::vector<char*> envp;
        for (auto& e : env_text) envp.push_back(e.data());
        envp.push_back(nullptr);
        char bash[] = "bash";
        char* argv[] = {bash, script.data(), nullptr};

        int fds[2];
        if (pipe2(fds, O_CLOEXEC) != 0) throw std::runtime_error("pipe failed");
        int devnull = open("/dev/null", O_RDONLY | O_CLOEXEC);
        pid = fork();
        if (pid < 0) throw std::runtime_error("fork failed");
        if (pid == 0) {
            setpgid(0, 0);
            if (!cwd.empty() && chdir(cwd.c_str()) != 0) _exit(126);
            dup2(devnull, 0);
            dup2(fds[1], 1);
            dup2(fds[1], 2);
            execve("/bin/bash", argv, envp.data());
            _exit(127);
        }
        setpgid(pid, pid);  // also here, so the group exists before any kill below
        close(devnull);
        close(fds[1]);
        out = fds[0];
    }

    ~demo_run() {
        if (pid > 0) {
            kill(-pid, SIGKILL);
            waitpid(pid, nullptr, 0);
        }
        if (out >= 0) close(out);
    }

    // Takes what the pipe holds now, waiting at most timeout_ms for it.
    void read_some(int timeout_ms) {
        pollfd p{out, POLLIN, 0};
        if (eof || poll(&p, 1, timeout_ms) <= 0) return;
        char buf[4096];
        ssize_t n = read(out, buf, sizeof buf);
        if (n > 0) {
            text.append(buf, static_cast<size_t>(n));
        } else if (n == 0 || errno != EINTR) {
            eof = true;
        }
    }

    // Collects output until it holds pattern (or, with an empty pattern, until
    // the script closes it), or the deadline passes.
    bool read_until(const std::string& pattern, std::chrono::milliseconds deadline) {
        auto limit = clock_type::now() + deadline;
        auto done = [&] {
            return pattern.empty() ? eof : text.find(pattern) != std::string::npos;
        };
        while (!done() && !eof) {
            auto left =
                std::chrono::duration_cast<std::chrono::milliseconds>(limit - clock_type::now());
            if (left <= 0ms) break;
            read_some(static_cast<int>(left.count()));
        }
        return done();
    }

    // The exit status, or -1 when it did not exit by itself in time. Keeps
    // draining the output meanwhile, so that the script never blocks on it.
    int wait_exit(std::chrono::milliseconds deadline) {
        int pidfd = static_cast<int>(syscall(SYS_pidfd_open, pid, 0));
        if (pidfd < 0) throw std::runtime_error("pidfd_open failed");
        auto limit = clock_type::now() + deadline;
        int result = -1;
        for (;;) {
            auto left =
                std::chrono::duration_cast<std::chrono::milliseconds>(limit - clock_type::now());
            if (left <= 0ms) break;
            pollfd p[2] = {{pidfd, POLLIN, 0}, {eof ? -1 : out, POLLIN, 0}};
            if (poll(p, 2, static_cast<int>(left.count())) <= 0) continue;
            if (p[1].revents) read_some(0);
            if (p[0].revents) {
                int status = 0;
                waitpid(pid, &status, 0);
                pid = -1;
                result = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
                break;
            }
        }
        close(pidfd);
        return result;
    }
};

bool running(pid_t pid) {
    std::string stat = testsupport::read_file("/proc/" + std::to_string(pid) + "/stat");
    auto close_paren = stat.rfind(')');
    return close_paren != std::string::npos && close_paren + 2 < stat.size() &&
           stat[close_paren + 2] != 'Z';
}

// Every live process whose command line mentions text.
std::vector<std::string> processes_mentioning(const std::string& text) {
    std::vector<std::string> found;
    for (const auto& entry : std::filesystem::directory_iterator("/proc")) {
        std::string name = entry.path().filename().string();
        if (name.find_first_not_of("0123456789") != std::string::npos) continue;
        std::string cmdline = testsupport::read_file(entry.path().string() + "/cmdline");
        for (char& c : cmdline) {
            if (c == '\0') c = ' ';
        }
        if (cmdline.find(text) != std::string::npos && running(std::stoi(name))) {
            found.push_back(name + ": " + cmdline);
        }
    }
    return found;
}

std::vector<pid_t> simulator_pids(const std::string& text) {
    std::vector<pid_t> pids;
    static const std::regex announce(R"(thermlet_sim \(pid (\d+)\) serves)");
    for (std::sregex_iterator it(text.begin(), text.end(), announce), end; it != end; ++it) {
        pids.push_back(std::stoi((*it)[1]));
    }
    return pids;
}

bool work_dirs_left(const std::string& tmp) {
    for (const auto& entry : std::filesystem::directory_iterator(tmp)) {
        if (entry.path().filename().string().starts_with("thermlet-demo.")) return true;
    }
    return false;
}

// The lines of text that match re whole.
int count_lines(const std::string& text, const std::regex& re) {
    int n = 0;
    std::size_t at = 0;
    while (at < text.size()) {
        std::size_t end = text.find('\n', at);
        if (end == std::string::npos) end = text.size();
        if (std::regex_match(text.begin() + static_cast<long>(at),
                             text.begin() + static_cast<long>(end), re)) {
            ++n;
        }
        at = end + 1;
    }
    return n;
}

// What one program's part of the demo must show: the device tree, the
// discovery summary, three layout-1 samples of every sensor found and a
// layout-2 log of three samples.
void expect_program_part(const std::string& part, const std::string& log, const char* program) {
    SCOPED_TRACE(program);
    EXPECT_NE(part.find("Devices on the Main LAN\n"), std::string::npos) << part;
    EXPECT_NE(part.find(" : DS2409 MicroLAN Coupler\n"), std::string::npos) << part;
    EXPECT_NE(part.find("Devices on Main Branch of Coupler : 1F"), std::string::npos) << part;
    EXPECT_NE(part.find("Devices on Aux Branch of Coupler : 1F"), std::string::npos) << part;

    static const std::regex summary(R"(ROM #\d+ : [0-9A-F]{16})");
    int sensors = count_lines(part, summary);
    ASSERT_GT(sensors, 0) << part;
    EXPECT_NE(part.find("ROM #0 : "), std::string::npos);

    static const std::regex reading(
        R"([A-Z][a-z]{2} \d\d \d\d:\d\d:\d\d Sensor \d+ C: -?\d+\.\d\d F: -?\d+\.\d\d)");
    EXPECT_EQ(count_lines(part, reading), 3 * sensors) << part;

    std::string row = R"(\d+)";
    for (int i = 0; i < sensors; ++i) row += R"(\t-?\d+\.\d\d)";
    EXPECT_EQ(count_lines(log, std::regex(row)), 3) << log;
    EXPECT_NE(part.find(log), std::string::npos) << "the demo shows its log";
}

// The three programs' parts, in order, each with its log from log_dir.
void expect_three_parts(const std::string& out, const std::string& log_dir) {
    const std::size_t passive_at = out.find("=== thermlet_passive ===");
    const std::size_t w1_at = out.find("=== thermlet_w1 ===");
    ASSERT_NE(out.find("=== thermlet_ds2480b ==="), std::string::npos) << out;
    ASSERT_NE(passive_at, std::string::npos) << out;
    ASSERT_NE(w1_at, std::string::npos) << out;
    ASSERT_LT(passive_at, w1_at) << out;
    expect_program_part(out.substr(0, passive_at), testsupport::read_file(log_dir + "/demo-ds2480b.log"),
                        "thermlet_ds2480b");
    expect_program_part(out.substr(passive_at, w1_at - passive_at),
                        testsupport::read_file(log_dir + "/demo-passive.log"), "thermlet_passive");
    expect_program_part(out.substr(w1_at), testsupport::read_file(log_dir + "/demo-w1.log"), "thermlet_w1");
}

TEST(Demo, RunsTheThreeProgramsThroughTheirJobAndLeavesNothingRunning) {
    testsupport::temp_dir tmp;
    auto start = clock_type::now();
    demo_run demo(tmp.path(), "0");
    ASSERT_TRUE(demo.read_until("", 60s)) << demo.text;
    ASSERT_EQ(demo.wait_exit(10s), 0) << demo.text;
    auto took = std::chrono::duration_cast<std::chrono::milliseconds>(clock_type::now() - start);
    RecordProperty("demo_ms", static_cast<int>(took.count()));

    const std::string& out = demo.text;
    expect_three_parts(out, tmp.path());

    auto sims = simulator_pids(out);
    EXPECT_EQ(sims.size(), 3u) << out;
    for (pid_t pid : sims) EXPECT_FALSE(running(pid)) << "thermlet_sim " << pid << " still runs";
    EXPECT_EQ(processes_mentioning(tmp.path()), std::vector<std::string>{});
    EXPECT_FALSE(work_dirs_left(tmp.path()));
}

std::vector<std::string> names_in(const std::filesystem::path& dir) {
    std::vector<std::string> names;
    for (const auto& entry : std::filesystem::recursive_directory_iterator(dir)) {
        names.push_back(entry.path().lexically_relative(dir).string());
    }
    std::sort(names.begin(), names.end());
    return names;
}

// As the package installs it: the script beside its network and plot
// script in a directory of its own, the programs found on PATH, nothing
// named in the environment. It writes nothing where it lies or where the
// programs are, and leaves its logs in a new directory that it names.
TEST(Demo, RunsAsInstalledFromTheProgramsOnPath) {
    namespace fs = std::filesystem;
    testsupport::temp_dir tmp;
    const fs::path bin = fs::path(tmp.path()) / "bin";
    const fs::path examples = fs::path(tmp.path()) / "doc" / "examples";
    const fs::path scratch = fs::path(tmp.path()) / "tmp";
    for (const fs::path& dir : {bin, examples, scratch}) fs::create_directories(dir);
    for (const char* name : {"thermlet_ds2480b", "thermlet_passive", "thermlet_w1", "thermlet_sim"}) {
        fs::create_symlink(fs::path(build_dir()) / name, bin / name);
    }
    for (const char* name : {"demo.sh", "network.txt", "plot.gp"}) {
        fs::copy_file(fs::path(THERMLET_SOURCE_DIR) / "examples" / name, examples / name);
    }
    const auto bin_before = names_in(bin), examples_before = names_in(examples);

    demo_run demo((examples / "demo.sh").string(), {"PATH=" + bin.string() + ":/usr/bin:/bin"}, scratch.string(),
                  "0", examples.string());
    ASSERT_TRUE(demo.read_until("", 60s)) << demo.text;
    ASSERT_EQ(demo.wait_exit(10s), 0) << demo.text;

    std::smatch named;
    static const std::regex plot(R"(gnuplot -c (\S*)plot\.gp (\S+)/demo-ds2480b\.log )");
    ASSERT_TRUE(std::regex_search(demo.text, named, plot)) << demo.text;
    EXPECT_EQ(named[1], "") << "the plot script beside the demo, in the working directory";
    const fs::path logs = named[2].str();
    EXPECT_EQ(logs.parent_path(), scratch);
    EXPECT_TRUE(logs.filename().string().starts_with("thermlet-demo-logs.")) << logs;
    expect_three_parts(demo.text, logs.string());
    EXPECT_EQ(names_in(bin), bin_before);
    EXPECT_EQ(names_in(examples), examples_before);
    EXPECT_FALSE(work_dirs_left(scratch.string()));
}

// Ctrl-C reaches the whole job, the simulator too; a plain kill reaches the
// script alone, which must then stop the simulator itself.
TEST(Demo, StoppedHalfWayStopsTheSimulatorAndCleansUp) {
    struct stop_case {
        const char* name;
        int signal;
        bool whole_group;
        int status;
    };
    for (const stop_case& c : {stop_case{"Ctrl-C", SIGINT, true, 130},
                               stop_case{"kill", SIGTERM, false, 143}}) {
        SCOPED_TRACE(c.name);
        testsupport::temp_dir tmp;
        demo_run demo(tmp.path(), "1");
        // Discovery is done and the sampling run at one-second intervals follows.
        ASSERT_TRUE(demo.read_until("ROM #0 : ", 30s)) << demo.text;
        auto sims = simulator_pids(demo.text);
        ASSERT_EQ(sims.size(), 1u) << demo.text;
        ASSERT_TRUE(running(sims[0]));

        ASSERT_EQ(kill(c.whole_group ? -demo.pid : demo.pid, c.signal), 0);
        EXPECT_EQ(demo.wait_exit(15s), c.status) << demo.text;
        EXPECT_FALSE(running(sims[0])) << "thermlet_sim " << sims[0] << " still runs";
        EXPECT_EQ(processes_mentioning(tmp.path()), std::vector<std::string>{});
        EXPECT_FALSE(work_dirs_left(tmp.path()));
    }
}

// The sample file names the sensors of the example network, so it must read
// every one of them, in its own numbering, as it stands.
TEST(Examples, SampleConfigurationReadsEverySensorOfTheExampleNetwork) {
    sim::network net;
    ASSERT_TRUE(testsupport::load_example_network(net));
    sim::options opt;
    opt.conversion_ms = 10;
    sim::simulator simulator(std::move(net), opt);
    ASSERT_TRUE(simulator.ok()) << simulator.error();

    testsupport::temp_dir tmp;
    auto r = testsupport::run_child(
        THERMLET_DS2480B,
        {THERMLET_DS2480B, "-c", std::string(THERMLET_SOURCE_DIR) + "/examples/thermlet.conf", "-s",
         simulator.device_path(), "-r", "20", "-q", "-a", "-o", "%s %R"},
        tmp.path());
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out,
              "0 106E412C02080054\n"
              "1 28A2D9840B000097\n"
              "2 225B3F1C00000082\n"
              "3 2811623A0B000072\n"
              "4 287C019E0B000003\n"
              "5 42C10B1A00000046\n"
              "6 3B5A1D0C000000C1\n"
              "7 3B8E620D00000054\n");
    EXPECT_EQ(r.err, "");
}

}  // namespace
