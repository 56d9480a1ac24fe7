// thermlet_w1 on a kernel bus master (the simulator's, reached through the
// preload library): naming the master, a kernel without w1, one program per
// master, the kernel's own searches between thermlet's messages, and a
// master that goes away. (A parasite-powered sensor, which no kernel master
// can feed, is a case of the reading table.)
#include <fcntl.h>
#include <sched.h>
#include <sys/file.h>
#include <sys/mount.h>
#include <sys/stat.h>

#include <filesystem>

#include "fault_support.h"
#include "unprivileged.h"

namespace fault {
namespace {

const program_under_test W1_PROGRAM = w1_program();

std::unique_ptr<sim::simulator> w1_simulator(const sim::network& net, int search_ms = 0, bool silent = false,
                                             int reply_ids = 0) {
    sim::options opt;
    opt.w1_reply_ids = reply_ids;
    opt.adapter = sim::adapter_kind::w1;
    opt.conversion_ms = 5;
    opt.w1_search_ms = search_ms;
    opt.w1_silent = silent;
    auto s = std::make_unique<sim::simulator>(net, opt);
    if (s->ok()) {
        s->set_temperature(S0, S0_CELSIUS);
        s->set_temperature(S1, S1_CELSIUS);
        s->set_temperature(B0, 20.0);
    }
    return s;
}

std::string master_name(const sim::simulator& s) { return program_device(W1_PROGRAM, s); }

class W1 : public ::testing::Test {
protected:
    void start(const sim::network& net, int search_ms = 0, bool silent = false, int reply_ids = 0) {
        sim_ = w1_simulator(net, search_ms, silent, reply_ids);
        ASSERT_TRUE(sim_->ok()) << sim_->error();
        write_file(dir_.file(".thermletrc"), config(true));
    }
    // The program through the preload library, -q and the given device.
    std::vector<std::string> command(const std::string& device, const std::vector<std::string>& args) const {
        std::vector<std::string> argv = {THERMLET_W1, "-q", "-s", device};
        argv.insert(argv.end(), args.begin(), args.end());
        return program_command(W1_PROGRAM, *sim_, argv);
    }
    child_result run(const std::vector<std::string>& args) { return run_on(master_name(*sim_), args); }
    child_result run_on(const std::string& device, const std::vector<std::string>& args) {
        const std::vector<std::string> argv = command(device, args);
        return testsupport::run_child(argv[0], argv, dir_.path(), 30s);
    }
    // The kernel's own searches in the trace of the last run.
    int kernel_searches() const {
        int n = 0;
        for (const sim::trace_event& e : sim_->trace())
            if (e.mode == 'K' && e.dir == sim::direction::to_adapter) ++n;
        return n;
    }
    std::string log() const { return dir_.file("temperature.log"); }

    temp_dir dir_, out_;
    std::unique_ptr<sim::simulator> sim_;
};

const std::string READINGS = "0 25.06\n1 24.44\n2 20.00\n";
const std::vector<std::string> READ_ALL = {"-a", "-o", "%s %.2C"};

TEST_F(W1, TheMasterIsNamedByItsNameItsSysfsPathOrItsNumber) {
    start(with_coupler());
    const std::string n = std::to_string(sim_->w1_master());
    for (const std::string& device : {"w1_bus_master" + n, "/sys/bus/w1/devices/w1_bus_master" + n,
                                      "/sys/devices/w1_bus_master" + n + "/", n}) {
        SCOPED_TRACE(device);
        const child_result r = run_on(device, READ_ALL);
        EXPECT_EQ(r.status, 0);
        EXPECT_EQ(r.err, "");
        EXPECT_EQ(r.out, READINGS);
    }
    // TTY in the configuration file names it too.
    write_file(dir_.file(".thermletrc"), "TTY /sys/bus/w1/devices/w1_bus_master" + n + "\n" + config(true));
    std::vector<std::string> argv = program_command(W1_PROGRAM, *sim_, {THERMLET_W1, "-q", "-a", "-o", "%s %.2C"});
    const child_result r = testsupport::run_child(argv[0], argv, dir_.path(), 30s);
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out, READINGS);
}

// Each refusal says what is wrong and what to do, ends the run before any
// bus traffic, and leaves the usual error lines of a failed acquire.
TEST_F(W1, AMasterThatCannotBeReachedIsRefusedWithItsReason) {
    start(with_coupler());
    const std::string here = master_name(*sim_);
    const std::string absent = "w1_bus_master" + std::to_string(sim_->w1_master() + 1000);
    struct refusal {
        const char* name;
        std::string device;
        int status;
        std::string out, err;
    };
    const refusal cases[] = {
        {"no such master", absent, 1, "Error 23: Failed to acquire a necessary system resource\r\n",
         "Error: there is no 1-Wire bus master " + absent + " (the kernel has " + here + ")\n"},
        {"a serial device", "/dev/ttyUSB0", 4, "",
         "Error, /dev/ttyUSB0 names no 1-Wire bus master: give w1_bus_masterN, its path under /sys/bus/w1/devices "
         "(or the /sys/devices path it links to), or the number N\n"},
        {"a path elsewhere that ends in a master's name", "./" + here, 4, "",
         "Error, ./" + here + " names no 1-Wire bus master: give w1_bus_masterN, its path under /sys/bus/w1/devices "
         "(or the /sys/devices path it links to), or the number N\n"},
        {"a relative path", "any/dir/" + here, 4, "",
         "Error, any/dir/" + here + " names no 1-Wire bus master: give w1_bus_masterN, its path under "
         "/sys/bus/w1/devices (or the /sys/devices path it links to), or the number N\n"},
        {"nothing set", "", 4, "",
         "Error, no 1-Wire bus master is set: give one with -s, or with TTY in the configuration file "
         "(w1_bus_masterN, as under /sys/bus/w1/devices)\n"},
    };
    for (const refusal& c : cases) {
        SCOPED_TRACE(c.name);
        sim_->clear_trace();
        const child_result r = run_on(c.device, READ_ALL);
        EXPECT_EQ(r.status, c.status);
        EXPECT_EQ(r.out, c.out);
        EXPECT_EQ(r.err, c.err);
        EXPECT_TRUE(sim_->host_bytes().empty());
    }
}

TEST_F(W1, AKernelWithoutW1NetlinkIsNamedWithTheModuleToLoad) {
    // No connector at all: the socket cannot be made.
    start(with_coupler());
    std::vector<std::string> argv = command(master_name(*sim_), READ_ALL);
    for (std::string& arg : argv)
        if (arg.rfind("THERMLET_W1_SOCKET=", 0) == 0) arg = "THERMLET_W1_SOCKET=";
    child_result r = testsupport::run_child(argv[0], argv, dir_.path(), 30s);
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out, "Error 23: Failed to acquire a necessary system resource\r\n");
    EXPECT_EQ(r.err,
              "Error: this kernel has no netlink connector, through which the 1-Wire bus is reached (a kernel built "
              "with CONFIG_CONNECTOR and CONFIG_W1_CON; then load the w1 core: modprobe wire)\n");

    // The connector without the w1 core behind it: nothing answers.
    start(with_coupler(), 0, true);
    r = run(READ_ALL);
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out, "Error 24: Failed to initialize system resource\r\n");
    EXPECT_EQ(r.err,
              "Error: the kernel's 1-Wire bus does not answer: load its module (modprobe wire) and the master's "
              "driver (w1-gpio, ds2482 or ds2490); it needs Linux 3.15 or later, built with CONFIG_W1_CON\n");
    EXPECT_LT(r.elapsed, 3s);

    // Another network namespace (a container's own): the connector refuses.
    start(with_coupler());
    argv = command(master_name(*sim_), READ_ALL);
    argv.insert(argv.begin() + 1, "THERMLET_W1_NAMESPACE=other");
    r = testsupport::run_child(argv[0], argv, dir_.path(), 30s);
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out, "Error 24: Failed to initialize system resource\r\n");
    EXPECT_EQ(r.err,
              "Error: the kernel's w1 connector is not reachable from this network namespace (run it in the "
              "host's)\n");
}

// Whether another process holds the flock of the file at path.
bool flock_held(const std::string& path) {
    const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return false;
    const bool held = flock(fd, LOCK_EX | LOCK_NB) != 0 && errno == EWOULDBLOCK;
    close(fd);
    return held;
}

// Whether the process has a descriptor open on the file at path.
bool has_open(pid_t pid, const std::string& path) {
    const std::string dir = "/proc/" + std::to_string(pid) + "/fd";
    std::error_code ec;
    for (const auto& e : std::filesystem::directory_iterator(dir, ec)) {
        std::error_code link_ec;
        if (std::filesystem::read_symlink(e.path(), link_ec) == path) return true;
    }
    return false;
}

// One program per master, as per serial device: the refusal names the
// process that holds the lock as the kernel lists it (and the serial lock's
// --wait applies; 0 refuses at once). The run that made the lock file
// removes it when it lets the master go.
TEST_F(W1, ASecondProgramOnTheSameMasterIsRefused) {
    start(with_coupler());
    const std::string path = w1_lock_path(*sim_);
    // A child takes the lock and keeps it across exec, as another program would.
    auto take_lock = [&path] {
        const int fd = open(path.c_str(), O_RDWR | O_CREAT, 0644);
        return fd >= 0 && flock(fd, LOCK_EX | LOCK_NB) == 0;
    };
    spawned holder({"/bin/sleep", "30"}, dir_.path(), out_.path(), take_lock);
    ASSERT_TRUE(wait_until([&] { return flock_held(path); }, QUICK));
    // A PID left in the file is not the holder.
    write_file(path, "     99999\n");
    sim_->clear_trace();
    const pid_t holder_pid = holder.pid();
    std::vector<std::string> at_once = READ_ALL;
    at_once.insert(at_once.end(), {"--wait", "0"});
    child_result r = run(at_once);
    holder.kill_now();
    holder.finish(5s);
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, "Error: " + master_name(*sim_) + " is in use by process " + std::to_string(holder_pid) + "\n");
    EXPECT_LT(r.elapsed, QUICK);
    EXPECT_TRUE(sim_->host_bytes().empty());
    unlink(path.c_str());

    // A run that made the file: 0644 and its PID while it holds it, gone after.
    spawned reader(command(master_name(*sim_), {"-a", "-r", "3000"}), dir_.path(), out_.path());
    ASSERT_TRUE(wait_until([&] { return flock_held(path); }, QUICK));
    struct stat st {};
    ASSERT_EQ(stat(path.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0644u);
    EXPECT_EQ(read_file(path), std::string(10 - std::to_string(reader.pid()).size(), ' ') +
                                   std::to_string(reader.pid()) + "\n");
    kill(reader.pid(), SIGTERM);
    reader.finish(5s);
    EXPECT_NE(access(path.c_str(), F_OK), 0) << "the lock file is removed at release";
    r = run(READ_ALL);
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out, READINGS);
    EXPECT_NE(access(path.c_str(), F_OK), 0);
}

// Nothing placed at the lock's path turns the lock against a user: a hard
// link to someone's file, a symbolic link or a directory is refused before
// any bus traffic, and nothing is written through it; a stale file of a run
// that died is reused as it is, and left for the next run.
TEST_F(W1, TheLockFileCannotBeTurnedAgainstAUser) {
    start(with_coupler());
    const std::string path = w1_lock_path(*sim_);
    const std::string victim = dir_.file("precious");
    const std::string what = "Error: the lock file of " + master_name(*sim_) + ", " + path + ", is ";
    struct placed {
        const char* name;
        std::function<void()> make;
        std::string err;
    };
    const placed cases[] = {
        {"a hard link", [&] { ASSERT_EQ(link(victim.c_str(), path.c_str()), 0); },
         what + "a file with more than one name (a hard link): remove it, or have it removed\n"},
        {"a symbolic link", [&] { ASSERT_EQ(symlink(victim.c_str(), path.c_str()), 0); },
         what + "a symbolic link: remove it, or have it removed\n"},
        {"a directory", [&] { ASSERT_EQ(mkdir(path.c_str(), 0755), 0); },
         what + "a directory: remove it, or have it removed\n"},
    };
    for (const placed& c : cases) {
        SCOPED_TRACE(c.name);
        write_file(victim, "precious\n");
        c.make();
        sim_->clear_trace();
        const child_result r = run(READ_ALL);
        EXPECT_EQ(r.status, 1);
        EXPECT_EQ(r.err, c.err);
        EXPECT_TRUE(sim_->host_bytes().empty());
        EXPECT_EQ(read_file(victim), "precious\n");
        std::filesystem::remove(path);
    }
    write_file(path, "      4242\n");
    const child_result r = run(READ_ALL);
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out, READINGS);
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(read_file(path), "      4242\n");
    unlink(path.c_str());
}

// A run that waits for the lock and meets, when the holder lets go, a new
// file at the path (the holder's own removed, another made and held) must
// not take the bus on the old file's lock: it waits for the new one.
TEST_F(W1, TheLockFileReplacedUnderAWaitingRun) {
    start(with_coupler());
    const std::string path = w1_lock_path(*sim_);
    const int old_fd = open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644);
    ASSERT_GE(old_fd, 0);
    ASSERT_EQ(flock(old_fd, LOCK_EX), 0);
    sim_->clear_trace();
    std::vector<std::string> args = READ_ALL;
    args.insert(args.end(), {"--wait", "20"});
    spawned waiting(command(master_name(*sim_), args), dir_.path(), out_.path());
    ASSERT_TRUE(wait_until([&] { return has_open(waiting.pid(), path); }, QUICK));
    const std::string fresh = path + ".new";
    const int new_fd = open(fresh.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644);
    ASSERT_GE(new_fd, 0);
    ASSERT_EQ(flock(new_fd, LOCK_EX), 0);
    ASSERT_EQ(rename(fresh.c_str(), path.c_str()), 0);
    close(old_fd);
    // It gave up the old file and waits on the new one.
    ASSERT_TRUE(wait_until([&] { return has_open(waiting.pid(), path); }, QUICK));
    EXPECT_TRUE(sim_->host_bytes().empty());
    EXPECT_TRUE(waiting.running());
    close(new_fd);
    const child_result r = waiting.finish(20s);
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out, READINGS);
    unlink(path.c_str());
}

// The lock holds between users: a logger of the units runs as thermlet, a
// run by hand as root or as another user. Each holds the lock the other
// meets, also where the other one made the file.
TEST_F(W1, TheLockHoldsBetweenUsers) {
    if (geteuid() != 0) GTEST_SKIP() << "another user's run needs root to start it";
    start(with_coupler());
    // The other user must reach the simulator's socket and the run's files;
    // the lock directory is a sticky one every user may write, as /run/lock.
    const std::string socket = sim_->device_path();
    ASSERT_EQ(chmod(socket.substr(0, socket.rfind('/')).c_str(), 01777), 0);
    ASSERT_EQ(chmod(socket.c_str(), 0777), 0);
    ASSERT_EQ(chmod(dir_.path().c_str(), 0755), 0);
    ASSERT_EQ(chmod(out_.path().c_str(), 0777), 0);
    const std::string path = w1_lock_path(*sim_);
    const std::function<bool()> as_root, as_nobody = [] { return testsupport::drop_root(); };
    for (const bool holder_is_root : {true, false}) {
        SCOPED_TRACE(holder_is_root ? "root holds the lock" : "nobody holds the lock");
        unlink(path.c_str());
        // A reading with a long wait holds the lock while it converts.
        spawned holder(command(master_name(*sim_), {"-a", "-r", "5000"}), dir_.path(), out_.path(),
                       holder_is_root ? as_root : as_nobody);
        ASSERT_TRUE(wait_until([&] { return flock_held(path); }, QUICK));
        temp_dir other_out;
        ASSERT_EQ(chmod(other_out.path().c_str(), 0777), 0);
        spawned second(command(master_name(*sim_), {"-a", "--wait", "0"}), dir_.path(), other_out.path(),
                       holder_is_root ? as_nobody : as_root);
        const child_result r = second.finish(10s);
        const pid_t holder_pid = holder.pid();
        holder.kill_now();
        holder.finish(5s);
        EXPECT_EQ(r.status, 1);
        EXPECT_EQ(r.err, "Error: " + master_name(*sim_) + " is in use by process " + std::to_string(holder_pid) + "\n");
    }
    unlink(path.c_str());
}

// Where no lock file can be made (a read-only lock directory) the run goes
// on, as the units' sandbox would otherwise make it, and says so once, also
// in a loop that takes the master again for every sample.
TEST_F(W1, WithoutALockFileTheRunSaysSoOnceAndReads) {
    if (geteuid() != 0) GTEST_SKIP() << "a read-only lock directory needs root";
    start(with_coupler());
    const std::string path = w1_lock_path(*sim_);
    const std::string lock_dir = path.substr(0, path.rfind('/'));
    // In a mount namespace of the run's own, so that nothing else sees it.
    const auto read_only_lock_dir = [lock_dir] {
        return unshare(CLONE_NEWNS) == 0 && mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) == 0 &&
               mount(lock_dir.c_str(), lock_dir.c_str(), nullptr, MS_BIND, nullptr) == 0 &&
               mount(nullptr, lock_dir.c_str(), nullptr, MS_REMOUNT | MS_BIND | MS_RDONLY, nullptr) == 0;
    };
    std::vector<std::string> args = READ_ALL;
    args.insert(args.end(), {"-n", "2", "-d", "2"});
    spawned run(command(master_name(*sim_), args), dir_.path(), out_.path(), read_only_lock_dir);
    const child_result r = run.finish(30s);
    if (r.status == 125) GTEST_SKIP() << "no mount namespace of its own for the run here";
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out, READINGS + READINGS);
    EXPECT_EQ(r.err, "Warning: " + master_name(*sim_) + " is not locked (" + path +
                         ": Read-only file system): another program may use it at the same time\n");
    EXPECT_NE(access(path.c_str(), F_OK), 0);
}

// What a run printed without what depends on the machine's pace: a layout-2
// line's elapsed seconds, and the warning of a sample that took longer than -d.
std::string without_timing(const std::string& text) {
    std::string out;
    for (const std::string& line : lines(text)) {
        if (line.rfind("Warning: delay (-d) is less than", 0) == 0) continue;
        out += std::regex_replace(line, std::regex("^[0-9]+\t"), "T\t") + "\n";
    }
    return out;
}

// The kernel resets and searches the bus between thermlet's messages (here
// every 50 ms), and sees whatever coupler branch is on: the walk, discovery
// and readings, one by one and segment by segment, come out the same (on a
// loaded machine a sample may take longer than -d, which only the elapsed
// seconds show).
TEST_F(W1, TheKernelsOwnSearchesChangeNothing) {
    const std::vector<std::vector<std::string>> runs = {
        {"-w"},
        {"-i", "-c", "discovered"},
        {"-a", "-o", "2", "-n", "3", "-d", "1", "-r", "120"},
        {"-a", "-o", "%s %.4C", "-r", "120", "--simultaneous"},
    };
    std::vector<std::string> quiet;
    start(with_coupler());
    for (const auto& args : runs) {
        const child_result r = run(args);
        ASSERT_EQ(r.status, 0) << r.err;
        quiet.push_back(without_timing(r.out + r.err));
    }
    start(with_coupler(), 50);
    for (std::size_t i = 0; i < runs.size(); ++i) {
        SCOPED_TRACE(runs[i][0] + " " + runs[i].back());
        const child_result r = run(runs[i]);
        EXPECT_EQ(r.status, 0);
        EXPECT_EQ(without_timing(r.out + r.err), quiet[i]);
        if (runs[i][0] == "-a") {
            EXPECT_GT(kernel_searches(), 0) << "the kernel searched during the run";
        }
    }
}

// A search's ids may come in several messages before its status: all of
// them count, in the same order.
TEST_F(W1, ASearchAnsweredInPartsFindsTheSame) {
    // The file without its TTY line, which names each simulator's own master.
    auto discovered = [this] {
        const std::string text = read_file(dir_.file("discovered"));
        return text.substr(text.find('\n') + 1);
    };
    std::vector<std::string> whole;
    for (int per_message : {0, 1, 2}) {
        SCOPED_TRACE(per_message);
        start(with_coupler(), 0, false, per_message);
        const child_result walk = run({"-w"});
        const child_result discovery = run({"-i", "-c", "discovered"});
        EXPECT_EQ(walk.status, 0);
        EXPECT_EQ(discovery.status, 0);
        if (per_message == 0) {
            whole = {walk.out, discovery.out, discovered()};
            EXPECT_EQ(lines(walk.out).size(), 4u) << walk.out;
        } else {
            EXPECT_EQ(walk.out, whole[0]);
            EXPECT_EQ(discovery.out, whole[1]);
            EXPECT_EQ(discovered(), whole[2]);
        }
    }
}

// Unplugged during a loop: the samples it misses read NaN, the run goes on,
// and once the master is back the readings are back. A run started while it
// is away is refused as for a master that does not exist, and one started
// after its return acquires it again.
TEST_F(W1, AMasterThatGoesAwayAndComesBack) {
    start(with_coupler());
    const std::vector<std::string> argv = command(master_name(*sim_), {"-a", "-o", "2", "-n", "-1", "-d", "1",
                                                                       "-l", log()});
    spawned child(argv, dir_.path(), out_.path());
    const std::regex good("[0-9]+\t25\\.06\t24\\.44\t20\\.00\n");
    const std::regex lost("[0-9]+\tNaN\tNaN\tNaN\n");
    auto last_line_is = [&](const std::regex& pattern) {
        return [&pattern](const std::string& text) {
            const std::vector<std::string> l = lines(text);
            return !l.empty() && text.back() == '\n' && std::regex_match(l.back() + "\n", pattern);
        };
    };
    ASSERT_TRUE(wait_for_text(dir_.path(), log(), last_line_is(good), 10s)) << read_file(log());
    sim_->set_w1_master_present(false);
    ASSERT_TRUE(wait_for_text(dir_.path(), log(), last_line_is(lost), 10s)) << read_file(log());
    // Some samples more while it stays away.
    auto nan_lines = [&lost](std::size_t n) {
        return [&lost, n](const std::string& text) {
            std::size_t count = 0;
            for (const std::string& l : lines(text)) count += std::regex_match(l + "\n", lost);
            return count >= n;
        };
    };
    ASSERT_TRUE(wait_for_text(dir_.path(), log(), nan_lines(3), 10s)) << read_file(log());

    const child_result refused = run(READ_ALL);
    EXPECT_EQ(refused.status, 1);
    EXPECT_EQ(refused.err, "Error: there is no 1-Wire bus master " + master_name(*sim_) + " (the kernel has none)\n");

    sim_->set_w1_master_present(true);
    ASSERT_TRUE(wait_for_text(dir_.path(), log(), last_line_is(good), 10s)) << read_file(log());
    kill(child.pid(), SIGTERM);
    const child_result r = child.finish(5s);
    EXPECT_EQ(r.signal, SIGTERM);
    // Said once each: lost, why it cannot be had meanwhile, back.
    EXPECT_TRUE(std::regex_match(r.err, std::regex(master_name(*sim_) + " lost: .*\n" +
                                                   "Error: there is no 1-Wire bus master " + master_name(*sim_) +
                                                   " \\(the kernel has none\\)\n" + master_name(*sim_) +
                                                   " is back after [0-9]+ s\n")))
        << r.err;
    ASSERT_TRUE(whole_lines(read_file(log()), std::regex("[0-9]+\t(25\\.06\t24\\.44\t20\\.00|NaN\tNaN\tNaN)")));

    const child_result again = run(READ_ALL);
    EXPECT_EQ(again.status, 0);
    EXPECT_EQ(again.out, READINGS);
}

}  // namespace
}  // namespace fault

namespace fault {
namespace {

// A master that lists itself and then answers nothing: the first reply that
// misses its deadline makes it lost, said once; a loop tries again before
// each sample, each attempt as short.
TEST_F(W1, ASilentMasterIsLostAtOnce) {
    // Seventeen sensors, found by a discovery while the master answers.
    sim::network net;
    for (uint64_t i = 0; i < 17; ++i) {
        sim::device d;
        d.id = sim::rom_make(0x28, 0x2600 + i);
        net.main_lan.push_back(d);
    }
    sim_ = w1_simulator(net);
    ASSERT_TRUE(sim_->ok()) << sim_->error();
    ASSERT_EQ(run({"-i"}).status, 0);
    const std::string lost = master_name(*sim_) + " lost: the bus master does not answer";
    for (int answered : {0, 5}) {
        SCOPED_TRACE(answered);
        sim_->set_w1_commands_answered(answered);
        const child_result r = run(READ_ALL);
        EXPECT_EQ(r.status, 5);
        EXPECT_EQ(r.err, lost + "\n");
        EXPECT_LT(r.elapsed, 3s);
        std::cout << "single -a on 17 sensors, master silent after " << answered << " messages: " << r.elapsed.count()
                  << " ms\n";
    }
    sim_->set_w1_commands_answered(0);
    // Named by its number, the master is still w1_bus_masterN in the message.
    spawned loop(command(std::to_string(sim_->w1_master()), {"-a", "-o", "2", "-n", "3", "-d", "1", "-l", log()}),
                 dir_.path(), out_.path());
    const child_result r = loop.finish(20s);
    EXPECT_EQ(r.status, 5);
    EXPECT_EQ(r.err, lost + "; trying again before each sample\n");
    // Three samples a second apart, each within the 3 s a sample may take
    // (a reply that is waited for in full costs minutes).
    EXPECT_LT(r.elapsed, 2s + 3 * 3s);
    std::cout << "three loop samples of a silent master: " << r.elapsed.count() << " ms\n";
}

// SIGTERM ends a run at once from the wait for a reply (here a search's,
// whose deadline is seconds) and from the wait for a master in use. (The
// conversion wait and the sleep between samples are the Stop cases.)
TEST_F(W1, AStopEndsTheWaitForAReplyOrTheLockAtOnce) {
    start(with_coupler());
    auto stop_took = [](spawned& child) {
        const auto asked = std::chrono::steady_clock::now();
        kill(child.pid(), SIGTERM);
        const child_result r = child.finish(10s);
        EXPECT_EQ(r.signal, SIGTERM);
        return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - asked);
    };
    sim_->set_w1_commands_answered(0);
    spawned search(command(master_name(*sim_), {"-i", "-c", "discovered"}), dir_.path(), out_.path());
    ASSERT_TRUE(sim_->wait_host_bytes(1, 10s));
    const auto in_reply = stop_took(search);
    std::cout << "SIGTERM in the wait for a search reply: " << in_reply.count() << " ms\n";
    EXPECT_LT(in_reply, 1s);
    EXPECT_NE(access(dir_.file("discovered").c_str(), F_OK), 0);

    const std::string path = w1_lock_path(*sim_);
    const int held = open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644);
    ASSERT_GE(held, 0);
    ASSERT_EQ(flock(held, LOCK_EX), 0);
    std::vector<std::string> args = READ_ALL;
    args.insert(args.end(), {"--wait", "20"});
    spawned waiting(command(master_name(*sim_), args), dir_.path(), out_.path());
    ASSERT_TRUE(wait_until([&] { return has_open(waiting.pid(), path); }, QUICK));
    const auto in_lock = stop_took(waiting);
    std::cout << "SIGTERM in the wait for the lock: " << in_lock.count() << " ms\n";
    EXPECT_LT(in_lock, 1s);
    close(held);
    unlink(path.c_str());
}

// A search reply cut by a few bytes (framed as whole, its ids no longer
// whole) is no list of devices: discovery keeps the old file and fails, the
// walk says its list may not be all.
TEST_F(W1, ASearchReplyCutShortIsNoList) {
    start(with_coupler());
    const std::string before = read_file(dir_.file(".thermletrc"));
    sim_->set_w1_search_reply_cut(5);
    const child_result discovery = run_on(std::to_string(sim_->w1_master()), {"-i"});
    EXPECT_EQ(discovery.status, 1);
    EXPECT_EQ(read_file(dir_.file(".thermletrc")), before);
    EXPECT_NE(discovery.err.find("Search of " + master_name(*sim_) + " failed: .thermletrc was not written\n"),
              std::string::npos)
        << discovery.err;
    const child_result walk = run({"-w"});
    EXPECT_NE(walk.err.find("Search of " + master_name(*sim_) + " failed: the devices listed may not be all\n"),
              std::string::npos)
        << walk.err;
}

// Messages that are not replies to the request in hand (a copy of the
// previous request's last reply, with its old sequence number, and another
// connector user's message) are passed over: readings, walk and discovery
// come out exact.
TEST_F(W1, StaleAndUnrelatedMessagesArePassedOver) {
    start(with_coupler());
    const std::vector<std::vector<std::string>> runs = {{"-w"}, {"-i", "-c", "discovered"}, READ_ALL};
    std::vector<child_result> clean;
    for (const auto& args : runs) clean.push_back(run(args));
    for (const auto& [stale, unrelated] : {std::pair{true, false}, {false, true}, {true, true}}) {
        SCOPED_TRACE(std::to_string(stale) + std::to_string(unrelated));
        sim_->set_w1_extra_replies(stale, unrelated);
        for (std::size_t i = 0; i < runs.size(); ++i) {
            const child_result r = run(runs[i]);
            EXPECT_EQ(r.status, clean[i].status);
            EXPECT_EQ(r.out, clean[i].out);
            EXPECT_EQ(r.err, clean[i].err);
        }
    }
    EXPECT_EQ(clean.back().out, READINGS);
}

// Bytes the master read without writing any (read commands): the polls
// of a conversion's end.
int slots_read(const std::vector<sim::trace_event>& trace) {
    int n = 0;
    for (std::size_t i = 0; i < trace.size(); ++i) {
        const sim::trace_event& e = trace[i];
        const bool wrote_before = i > 0 && trace[i - 1].mode == 'W' && trace[i - 1].dir == sim::direction::to_adapter;
        n += e.mode == 'W' && e.dir == sim::direction::to_host && !wrote_before;
    }
    return n;
}

// --simultaneous ends with the conversions where the master's own search
// is off (its read slots say when); where it is on, a search's reset would
// end the sensors' answers early while their scratchpads still hold the old
// values, so it waits the datasheet time, not the whole -r. The new
// temperatures show that no poll ended too early.
TEST_F(W1, SimultaneousConversionsEndWhenTheSensorsAreDone) {
    for (const int search_ms : {0, 20}) {
        SCOPED_TRACE(search_ms);
        sim::options opt;
        opt.adapter = sim::adapter_kind::w1;
        opt.conversion_ms = 300;
        opt.w1_search_ms = search_ms;
        sim_ = std::make_unique<sim::simulator>(with_coupler(), opt);
        ASSERT_TRUE(sim_->ok()) << sim_->error();
        write_file(dir_.file(".thermletrc"), config(true));
        for (const sim::rom& id : {S0, S1, B0}) sim_->set_temperature(id, 20.0);
        const std::vector<std::string> args = {"-a", "--simultaneous", "-r", "3000", "-o", "%s %.2C"};
        ASSERT_EQ(run(args).out, "0 20.00\n1 20.00\n2 20.00\n");
        sim_->set_temperature(S0, 31.5);
        sim_->set_temperature(S1, 32.5);
        sim_->set_temperature(B0, 33.5);
        sim_->clear_trace();
        const child_result r = run(args);
        EXPECT_EQ(r.status, 0);
        EXPECT_EQ(r.out, "0 31.50\n1 32.50\n2 33.50\n");
        EXPECT_EQ(r.err, "");
        std::cout << "--simultaneous, 300 ms conversions, kernel search " << (search_ms ? "on" : "off") << ": "
                  << r.elapsed.count() << " ms\n";
        if (search_ms == 0) {
            EXPECT_GT(slots_read(sim_->trace()), 0);
            EXPECT_LT(r.elapsed, 1500ms);
        } else {
            EXPECT_EQ(slots_read(sim_->trace()), 0);
            EXPECT_GE(r.elapsed, 750ms);
            EXPECT_LT(r.elapsed, 2500ms);
        }
    }
}

// A DS1820 that still holds its power-up value after its segment's
// conversion converts again on its own, watched as the segment was: the
// run costs one more conversion, not the whole -r. With the kernel's search
// on, that conversion waits the datasheet time instead.
TEST_F(W1, APowerUpValueCostsOneConversionNotTheReadTime) {
    for (const int search_ms : {0, 20}) {
        SCOPED_TRACE(search_ms);
        sim::options opt;
        opt.adapter = sim::adapter_kind::w1;
        opt.conversion_ms = 300;
        opt.w1_search_ms = search_ms;
        sim_ = std::make_unique<sim::simulator>(two_sensors(), opt);
        ASSERT_TRUE(sim_->ok()) << sim_->error();
        write_file(dir_.file(".thermletrc"), config());
        sim_->set_temperature(S0, 31.5);
        sim_->set_temperature(S1, 32.5);
        sim_->hold_at_powerup(S1, 1);
        const child_result r = run({"-a", "--simultaneous", "-r", "3000", "-o", "%s %.2C"});
        EXPECT_EQ(r.status, 0);
        EXPECT_EQ(r.out, "0 31.50\n1 32.50\n");
        EXPECT_EQ(r.err, "");
        // The second conversion was the DS1820's alone.
        EXPECT_EQ(sim_->sensor(S0).conversions_started, 1);
        EXPECT_EQ(sim_->sensor(S1).conversions_started, 2);
        std::cout << "--simultaneous, a power-up value, 300 ms conversions, kernel search "
                  << (search_ms ? "on" : "off") << ": " << r.elapsed.count() << " ms\n";
        // Waiting the read time again would take more than 3.3 s.
        if (search_ms == 0) {
            EXPECT_LT(r.elapsed, 2000ms);
        } else {
            EXPECT_GE(r.elapsed, 1500ms);  // two datasheet times of 750 ms
            EXPECT_LT(r.elapsed, 3000ms);
        }
    }
}

}  // namespace
}  // namespace fault
