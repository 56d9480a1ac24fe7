// thermlet_sim as a person runs it: start, serve, stop on a signal.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <filesystem>

#include <gtest/gtest.h>

#include "child.h"
#include "sim_run.h"

namespace {

using namespace std::chrono_literals;

const std::string kSim = THERMLET_SIM;
const std::string kExampleNetwork = std::string(THERMLET_SOURCE_DIR) + "/examples/network.txt";

// thermlet_sim running in the background, its standard output and error read
// through pipes.
class running_sim {
public:
    explicit running_sim(const std::vector<std::string>& args) {
        int out[2], err[2];
        if (pipe2(out, O_CLOEXEC) != 0 || pipe2(err, O_CLOEXEC) != 0) std::abort();
        std::vector<std::string> all = {kSim};
        all.insert(all.end(), args.begin(), args.end());
        std::vector<char*> argv;
        for (auto& a : all) argv.push_back(a.data());
        argv.push_back(nullptr);
        pid_ = fork();
        if (pid_ == 0) {
            dup2(out[1], 1);
            dup2(err[1], 2);
            execv(kSim.c_str(), argv.data());
            _exit(127);
        }
        close(out[1]);
        close(err[1]);
        out_ = out[0];
        err_ = err[0];
    }
    ~running_sim() {
        if (pid_ > 0 && status_ < 0) {
            kill(pid_, SIGKILL);
            waitpid(pid_, nullptr, 0);
        }
        close(out_);
        close(err_);
    }

    // The first line of standard output, without its newline.
    std::string first_line(std::chrono::milliseconds deadline = 10s) {
        std::string text;
        auto limit = std::chrono::steady_clock::now() + deadline;
        while (text.find('\n') == std::string::npos) {
            auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                limit - std::chrono::steady_clock::now());
            pollfd p{out_, POLLIN, 0};
            if (left.count() <= 0 || poll(&p, 1, static_cast<int>(left.count())) <= 0) break;
            char c;
            if (read(out_, &c, 1) != 1) break;
            text += c;
        }
        auto nl = text.find('\n');
        return nl == std::string::npos ? "" : text.substr(0, nl);
    }

    // Sends sig and waits for the exit, seen as the end of its standard
    // error; the exit status, or -1.
    int stop(int sig, std::chrono::milliseconds deadline = 10s) {
        kill(pid_, sig);
        auto limit = std::chrono::steady_clock::now() + deadline;
        for (;;) {
            auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                limit - std::chrono::steady_clock::now());
            pollfd p{err_, POLLIN, 0};
            if (left.count() <= 0 || poll(&p, 1, static_cast<int>(left.count())) <= 0) return -1;
            char buf[256];
            if (read(err_, buf, sizeof buf) <= 0) break;
        }
        int wstatus = 0;
        if (waitpid(pid_, &wstatus, 0) != pid_) return -1;
        status_ = WIFEXITED(wstatus) ? WEXITSTATUS(wstatus) : 128 + WTERMSIG(wstatus);
        return status_;
    }

    pid_t pid() const { return pid_; }

private:
    pid_t pid_ = -1;
    int out_ = -1;
    int err_ = -1;
    int status_ = -1;
};

// The device raw at 9600 baud, as a DS2480B's host sets it; -1 when it
// cannot be opened.
int open_raw(const std::string& device) {
    int fd = open(device.c_str(), O_RDWR | O_NOCTTY);
    if (fd < 0) return -1;
    termios t{};
    tcgetattr(fd, &t);
    cfmakeraw(&t);
    cfsetispeed(&t, B9600);
    cfsetospeed(&t, B9600);
    tcsetattr(fd, TCSANOW, &t);
    return fd;
}

// Sends the bytes and reads one answer within 3 s: the byte, or -1.
int exchange(int fd, const std::vector<uint8_t>& request) {
    int answer = -1;
    if (write(fd, request.data(), request.size()) == static_cast<ssize_t>(request.size())) {
        pollfd p{fd, POLLIN, 0};
        uint8_t b;
        if (poll(&p, 1, 3000) == 1 && read(fd, &b, 1) == 1) answer = b;
    }
    return answer;
}

// One reset through the device, to show it is served.
int reset_answer(const std::string& device) {
    int fd = open_raw(device);
    if (fd < 0) return -1;
    const int answer = exchange(fd, {0xC1, 0xC5});  // timing byte, then a reset
    close(fd);
    return answer;
}

TEST(thermlet_sim, serves_the_example_network_until_sigterm) {
    testsupport::temp_dir dir;
    std::string link = dir.file("ttyW1");
    running_sim sim({"--adapter", "ds2480b", "--network", kExampleNetwork, "--link", link,
                     "--conversion-ms", "10"});
    std::string device = sim.first_line();
    ASSERT_EQ(device.rfind("/dev/pts/", 0), 0u) << device;
    EXPECT_EQ(std::filesystem::read_symlink(link).string(), device);
    EXPECT_EQ(reset_answer(link), 0xCD);
    EXPECT_EQ(reset_answer(device), 0xCD);  // a second program, one after the other
    EXPECT_EQ(sim.stop(SIGTERM), 0);
    EXPECT_FALSE(std::filesystem::exists(std::filesystem::symlink_status(link)));
}

// --latency-ms: an answer asked for right after the last one came waits a
// whole tick: the next tick after the one that brought the last answer, less
// however late this process saw that one. The bounds leave room for a loaded
// machine and still tell a held answer from one sent at once (a few ms).
TEST(thermlet_sim, latency_ms_holds_answers_to_its_ticks) {
    running_sim sim({"--adapter", "ds2480b", "--network", kExampleNetwork, "--latency-ms", "200"});
    std::string device = sim.first_line();
    int fd = open_raw(device);
    ASSERT_GE(fd, 0);
    EXPECT_EQ(exchange(fd, {0xC1, 0xC5}), 0xCD);  // timing byte, then a reset
    const auto sent = std::chrono::steady_clock::now();
    EXPECT_EQ(exchange(fd, {0xC5}), 0xCD);
    const auto took = std::chrono::steady_clock::now() - sent;
    EXPECT_GE(took, std::chrono::milliseconds(100));
    EXPECT_LT(took, std::chrono::milliseconds(600));
    close(fd);
    EXPECT_EQ(sim.stop(SIGTERM), 0);
}

TEST(thermlet_sim, passive_adapter_ends_on_sigint) {
    running_sim sim({"--adapter", "passive", "--network", kExampleNetwork, "--timing"});
    EXPECT_EQ(sim.first_line().rfind("/dev/pts/", 0), 0u);
    EXPECT_EQ(sim.stop(SIGINT), 0);
}

// The first line of a w1 client's listing of masters through the preload
// shim, run until it shows want or the deadline passes: SIGUSR1 and SIGUSR2
// act while the client is not looking.
std::string masters_listed(const std::string& socket_path, const std::string& want) {
    const auto limit = std::chrono::steady_clock::now() + 10s;
    std::string line;
    do {
        auto r = testsupport::run_child("/usr/bin/env", {"/usr/bin/env", "LD_PRELOAD=" THERMLET_W1_SHIM,
                                                         "THERMLET_W1_SOCKET=" + socket_path,
                                                         THERMLET_W1_SHIM_CLIENT});
        const auto at = r.out.find("masters: ");
        line = at == std::string::npos ? r.out : r.out.substr(at, r.out.find('\n', at) - at);
    } while (line != want && std::chrono::steady_clock::now() < limit);
    return line;
}

TEST(thermlet_sim, w1_master_goes_on_sigusr1_and_comes_back_on_sigusr2) {
    running_sim sim({"--adapter", "w1", "--network", kExampleNetwork, "--w1-master", "3",
                     "--w1-search-ms", "100"});
    const std::string socket_path = sim.first_line();
    ASSERT_TRUE(std::filesystem::is_socket(socket_path)) << socket_path;
    EXPECT_EQ(masters_listed(socket_path, "masters: 3 of 4 bytes"), "masters: 3 of 4 bytes");
    kill(sim.pid(), SIGUSR1);
    EXPECT_EQ(masters_listed(socket_path, "masters: none"), "masters: none");
    kill(sim.pid(), SIGUSR2);
    EXPECT_EQ(masters_listed(socket_path, "masters: 3 of 4 bytes"), "masters: 3 of 4 bytes");
    EXPECT_EQ(sim.stop(SIGTERM), 0);
    EXPECT_FALSE(std::filesystem::exists(socket_path));
}

TEST(thermlet_sim, bad_network_file_names_file_and_line) {
    testsupport::temp_dir dir;
    std::string net = dir.file("net.txt");
    testsupport::write_file(net, "# two devices\n28A2D9840B0000\nnot-an-id\n");
    auto r = testsupport::run_child(kSim, {kSim, "--adapter", "passive", "--network", net});
    EXPECT_NE(r.status, 0);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err.rfind("thermlet_sim: " + net + ":3: ", 0), 0u) << r.err;

    r = testsupport::run_child(kSim, {kSim, "--adapter", "passive", "--network", dir.file("none")});
    EXPECT_NE(r.status, 0);
    EXPECT_NE(r.err.find(dir.file("none")), std::string::npos) << r.err;
}

TEST(thermlet_sim, bad_arguments_are_refused) {
    const std::vector<std::vector<std::string>> cases = {
        {},
        {"--network", kExampleNetwork},
        {"--adapter", "serial", "--network", kExampleNetwork},
        {"--adapter", "ds2480b"},
        {"--adapter", "ds2480b", "--network", kExampleNetwork, "--conversion-ms", "fast"},
        {"--adapter", "ds2480b", "--network", kExampleNetwork, "--conversion-ms", "-5"},
        {"--adapter", "ds2480b", "--network", kExampleNetwork, "--latency-ms", "16ms"},
        {"--adapter", "ds2480b", "--network", kExampleNetwork, "--latency-ms"},
        {"--adapter", "ds2480b", "--network", kExampleNetwork, "--speed"},
        {"--adapter", "ds2480b", "--network"},
        {"--adapter", "w1", "--network", kExampleNetwork, "--w1-master", "0"},
        {"--adapter", "w1", "--network", kExampleNetwork, "--w1-search-ms", "often"},
        {"--adapter", "w1", "--network", kExampleNetwork, "--w1-reply-ids"},
    };
    for (const auto& args : cases) {
        std::vector<std::string> argv = {kSim};
        argv.insert(argv.end(), args.begin(), args.end());
        auto r = testsupport::run_child(kSim, argv);
        EXPECT_EQ(r.status, 2) << ::testing::PrintToString(args);
        EXPECT_EQ(r.out, "");
        EXPECT_EQ(r.err.rfind("thermlet_sim: ", 0), 0u) << r.err;
        EXPECT_NE(r.err.find("Usage: thermlet_sim"), std::string::npos);
    }
}

// As the programs: --help and --version answer on standard output with 0
// once the arguments are read, the help first and whatever else was given,
// before any network is loaded or device made; a bad argument still fails.
TEST(thermlet_sim, help_and_version_answer_before_anything_else) {
    auto help = testsupport::run_child(kSim, {kSim, "--help"});
    ASSERT_EQ(help.status, 0);
    EXPECT_EQ(help.out.rfind("Usage: thermlet_sim --adapter ds2480b|passive|w1 --network FILE", 0), 0u) << help.out;
    for (const char* option : {"--adapter", "--network", "--link", "--timing", "--trace", "--conversion-ms",
                               "--latency-ms", "--w1-master", "--w1-search-ms", "--w1-silent", "--w1-reply-ids",
                               "--help", "--version"}) {
        EXPECT_NE(help.out.find(std::string("\n  ") + option + " "), std::string::npos) << option;
    }
    const std::string version = std::string("thermlet_sim ") + THERMLET_VERSION + "\n";
    const struct {
        std::vector<std::string> args;
        int status;
        std::string out;
    } cases[] = {
        {{"--help"}, 0, help.out},
        {{"-h"}, 0, help.out},
        {{"--adapter", "ds2480b", "--network", "/nonexistent/net.txt", "--help"}, 0, help.out},
        {{"--version"}, 0, version},
        {{"--network", "/nonexistent/net.txt", "--version"}, 0, version},
        {{"--version", "--help"}, 0, help.out},
        {{"--speed", "--help"}, 2, ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(::testing::PrintToString(c.args));
        std::vector<std::string> argv = {kSim};
        argv.insert(argv.end(), c.args.begin(), c.args.end());
        auto r = testsupport::run_child(kSim, argv);
        EXPECT_EQ(r.status, c.status);
        EXPECT_EQ(r.out, c.out);
        if (c.status == 0) {
            EXPECT_EQ(r.err, "");
        }
    }
}

TEST(thermlet_sim, link_never_replaces_a_file) {
    testsupport::temp_dir dir;
    std::string file = dir.file("ttyW1");
    testsupport::write_file(file, "keep me");
    auto r = testsupport::run_child(
        kSim, {kSim, "--adapter", "ds2480b", "--network", kExampleNetwork, "--link", file});
    EXPECT_NE(r.status, 0);
    EXPECT_EQ(r.out, "");
    EXPECT_NE(r.err.find(file), std::string::npos) << r.err;
    EXPECT_EQ(testsupport::read_file(file), "keep me");
}

TEST(sim_session, runs_a_program_against_the_device_and_collects_what_it_left) {
    sim::options opt;
    opt.adapter = sim::adapter_kind::passive;
    testsupport::sim_session session(sim::network{}, opt);
    // No reads: the trace must still hold the bytes written right before the exit.
    auto r = session.run(
        "/bin/sh", {"-c", "printf hi > out.txt; printf '\\377\\360' > '{device}'; echo done"});
    EXPECT_EQ(r.child.status, 0) << r.child.err;
    EXPECT_EQ(r.child.out, "done\n");
    EXPECT_EQ(r.files, (std::map<std::string, std::string>{{"out.txt", "hi"}}));
    std::vector<uint8_t> host;
    for (const auto& e : r.trace) {
        if (e.dir == sim::direction::to_adapter) host.push_back(e.byte);
    }
    EXPECT_EQ(host, (std::vector<uint8_t>{0xFF, 0xF0}));

    // The next run's trace starts empty.
    r = session.run("/bin/sh", {"-c", "printf '\\000' > '{device}'"});
    ASSERT_EQ(r.trace.size(), 2u);
    EXPECT_EQ(r.trace[0].byte, 0x00);
}

}  // namespace
