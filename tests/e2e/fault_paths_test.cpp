// Paths and files as a user meets them: a device named by a long stable
// link, a configuration saved with CR-LF line ends, a path longer than the
// system takes, a file that cannot be read, a file the user owns in a
// directory only root may write, and a device the user may not open.
#include <dirent.h>
#include <grp.h>
#include <pwd.h>

#include "fault_support.h"

namespace fault {
namespace {

constexpr std::size_t PATH_LIMIT = 4095;

// Another user to run the programs as, where this process may switch users.
struct other_user {
    uid_t uid = 65534;
    gid_t gid = 65534;
    static bool available() { return geteuid() == 0; }
    other_user() {
        if (const passwd* pw = getpwnam("nobody")) {
            uid = pw->pw_uid;
            gid = pw->pw_gid;
        }
    }
    // Whether this user may run the program: not when the build tree lies
    // under a directory only its owner may enter (a checkout made with
    // umask 077).
    bool may_run(const std::string& program) const {
        const pid_t pid = fork();
        if (pid == 0) {
            const bool switched = setgroups(0, nullptr) == 0 && setgid(gid) == 0 && setuid(uid) == 0;
            _exit(switched && access(program.c_str(), X_OK) == 0 ? 0 : 1);
        }
        int status = 0;
        return pid > 0 && waitpid(pid, &status, 0) == pid && WIFEXITED(status) && WEXITSTATUS(status) == 0;
    }
};

// As root the permission cases run as the other user, who must reach the
// program: why not, or nothing.
std::string why_the_other_user_cannot_run(const std::string& program) {
    if (!other_user::available() || other_user().may_run(program)) return "";
    return "the user nobody may not run " + program + ": the build tree is under a directory only its owner may enter";
}

// Runs the program as that user, in cwd, with a deadline.
child_result run_as(const other_user& user, const std::vector<std::string>& args, const std::string& cwd,
                    const std::string& out_dir) {
    spawned child(args, cwd, out_dir, [&user] {
        return setgroups(0, nullptr) == 0 && setgid(user.gid) == 0 && setuid(user.uid) == 0;
    });
    return child.finish(30s);
}

class PathFault : public ::testing::TestWithParam<program_under_test> {
protected:
    void SetUp() override {
        sim_ = fault_simulator(two_sensors(), GetParam().adapter);
        ASSERT_TRUE(sim_->ok()) << sim_->error();
        // Another user must reach the files below.
        chmod(dir_.path().c_str(), 0755);
    }
    child_result run(std::vector<std::string> args, const std::string& cwd = "") {
        args.insert(args.begin(), {GetParam().path, "-q"});
        return testsupport::run_child(GetParam().path, args, cwd.empty() ? dir_.path() : cwd, 60s);
    }
    std::string rc() const { return dir_.file(".thermletrc"); }
    const std::string& device() const { return sim_->device_path(); }

    temp_dir dir_;
    std::unique_ptr<sim::simulator> sim_;
};

const std::string READINGS = "0 25.06\n1 24.44\n";

// A link of 62 characters, as /dev/serial/by-id names run (relative to the
// working directory, which the test does not choose): used whole by -s,
// written whole by discovery, read whole from the file by the next run.
TEST_P(PathFault, ADeviceNamedByALongLink) {
    for (const char* d : {"dev", "dev/serial", "dev/serial/by-id"}) ASSERT_EQ(mkdir(dir_.file(d).c_str(), 0755), 0);
    const std::string link = "dev/serial/by-id/usb-FTDI_FT232R_USB_UART_A50285BIX-if00-port0";
    ASSERT_EQ(link.size(), 62u);
    ASSERT_EQ(symlink(device().c_str(), dir_.file(link).c_str()), 0);

    child_result r = run({"-s", link, "-r", "20", "-i"});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(read_file(rc()), discovered_config(link));
    r = run({"-a", "-o", "%s %.2C"});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, "0 24.44\n1 25.06\n");  // discovery numbers S1 first
}

// Saved by an editor with CR-LF line ends: the device, the format and the
// sensors read as they would from a file with plain newlines.
TEST_P(PathFault, AConfigurationWithCrLfLineEnds) {
    std::string text = "TTY " + device() + "\nLOG_FORMAT \"%s %.2C\"\n" + config();
    std::string crlf;
    for (char c : text) crlf += c == '\n' ? std::string("\r\n") : std::string(1, c);
    write_file(rc(), crlf);
    child_result r = run({"-a"});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(r.out, READINGS);
}

// A path of 4096 characters whose first 4095 name a file that exists: the
// option is refused and that file is left as it was; nothing goes to the bus.
TEST_P(PathFault, APathOneCharacterOverTheLimitIsRefused) {
    std::string prefix = dir_.path();
    while (prefix.size() + 1 + 200 + 1 < PATH_LIMIT) {
        prefix += "/" + std::string(200, 'd');
        ASSERT_EQ(mkdir(prefix.c_str(), 0755), 0);
    }
    prefix += "/" + std::string(PATH_LIMIT - prefix.size() - 1, 'f');
    ASSERT_EQ(prefix.size(), PATH_LIMIT);
    const std::string other = "TTY /dev/ttyS9\nSENSORS 0\n";
    write_file(prefix, other);
    const std::string too_long = prefix + "x";
    write_file(rc(), "TTY " + device() + "\n" + config());

    for (const char* option : {"-c", "-l", "-s"}) {
        SCOPED_TRACE(option);
        child_result r = run({option, too_long, "-i"});
        EXPECT_EQ(r.status, 3);
        EXPECT_EQ(r.out, "");
        EXPECT_EQ(r.err, std::string("Error, the path given with ") + option +
                             " is longer than 4095 characters: " + too_long + "\n");
    }
    // In the file: the TTY line names the path; LOG likewise.
    for (const char* key : {"TTY", "LOG"}) {
        SCOPED_TRACE(key);
        write_file(rc(), std::string(key) + " " + too_long + "\n" + config());
        child_result r = run({"-s", device(), "-i"});
        EXPECT_EQ(r.status, 2);
        EXPECT_EQ(r.out, "");
        EXPECT_EQ(r.err, "Error reading .thermletrc file\n.thermletrc:1: the " + std::string(key) +
                             " path is longer than 4095 characters\n");
    }
    EXPECT_EQ(read_file(prefix), other);
    EXPECT_TRUE(sim_->host_bytes().empty());
}

// Discovery replaces a configuration file at a path of the full 4095
// characters, and one whose own name is as long as a name may be, through
// a temporary file beside it that fits both limits; a temporary file a
// killed run left there under the short name is removed.
TEST_P(PathFault, AConfigurationAtTheLongestPathsIsReplaced) {
    write_file(rc(), "READ_TIME 20\n");
    ASSERT_EQ(run({"-s", device(), "-i"}).status, 0);
    const std::string discovered = read_file(rc());
    std::string deep = dir_.path();
    while (deep.size() + 1 + 200 + 1 + 2 < PATH_LIMIT) {
        deep += "/" + std::string(200, 'd');
        ASSERT_EQ(mkdir(deep.c_str(), 0755), 0);
    }
    const std::string longest_path = deep + "/" + std::string(PATH_LIMIT - deep.size() - 1, 'r');
    ASSERT_EQ(longest_path.size(), PATH_LIMIT);
    const std::string named = dir_.file("named");
    ASSERT_EQ(mkdir(named.c_str(), 0755), 0);
    const std::string longest_name = named + "/" + std::string(255, 'n');
    for (const std::string& path : {longest_path, longest_name}) {
        SCOPED_TRACE(path.size());
        const std::string folder = path.substr(0, path.rfind('/'));
        write_file(folder + "/.thermlet.99999999.0.0.new", "left by a killed run");
        write_file(path, "READ_TIME 20\n");
        child_result r = run({"-s", device(), "-c", path, "-i"});
        EXPECT_EQ(r.status, 0) << r.err;
        EXPECT_EQ(read_file(path), discovered);
        // Nothing beside it: neither the old temporary file nor a new one.
        std::vector<std::string> names;
        if (DIR* d = opendir(folder.c_str())) {
            while (dirent* e = readdir(d)) {
                const std::string n = e->d_name;
                if (n != "." && n != "..") names.push_back(n);
            }
            closedir(d);
        }
        EXPECT_EQ(names, std::vector<std::string>{path.substr(path.rfind('/') + 1)});
    }
}

// A file that exists but cannot be read is no empty configuration: the
// system's reason, the reader's message, status 2, and nothing on the bus.
TEST_P(PathFault, AConfigurationThatCannotBeReadEndsWith2) {
    const std::string loop = dir_.file("loop.conf");
    ASSERT_EQ(symlink(loop.c_str(), loop.c_str()), 0);
    const std::string folder = dir_.file("folder.conf");
    ASSERT_EQ(mkdir(folder.c_str(), 0755), 0);
    const struct {
        std::string path;
        const char* reason;
    } cases[] = {{loop, "Too many levels of symbolic links"}, {folder, "Is a directory"}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.path);
        child_result r = run({"-s", device(), "-c", c.path, "-a"});
        EXPECT_EQ(r.status, 2);
        EXPECT_EQ(r.out, "");
        EXPECT_EQ(r.err, "Error reading " + c.path + " file\n" + c.path + ": " + c.reason + "\n");
    }

    // No read permission: root reads every file, so as another user.
    if (const std::string why = why_the_other_user_cannot_run(GetParam().path); !why.empty()) GTEST_SKIP() << why;
    write_file(rc(), config());
    ASSERT_EQ(chmod(rc().c_str(), 0200), 0);
    const std::vector<std::string> args = {GetParam().path, "-q", "-s", device(), "-a"};
    child_result r;
    if (other_user::available()) {
        r = run_as(other_user(), args, dir_.path(), dir_.path());
    } else {
        ASSERT_EQ(chmod(rc().c_str(), 0000), 0);
        r = testsupport::run_child(GetParam().path, args, dir_.path(), 60s);
    }
    EXPECT_EQ(r.status, 2);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, "Error reading .thermletrc file\n.thermletrc: Permission denied\n");
    EXPECT_TRUE(sim_->host_bytes().empty());
}

// The logging account's own file in a directory only root may write: the
// new file cannot be made beside it, so it is written over in place, whole,
// still the account's. Then a device the account may not open: the
// permission text.
TEST_P(PathFault, DiscoveryWritesTheUsersFileInADirectoryItCannotWrite) {
    if (const std::string why = why_the_other_user_cannot_run(GetParam().path); !why.empty()) GTEST_SKIP() << why;
    const std::string etc = dir_.file("etc");
    ASSERT_EQ(mkdir(etc.c_str(), 0755), 0);
    const std::string file = etc + "/thermlet.conf";
    const std::string old_text = "TTY /dev/ttyS9\nREAD_TIME 750\nLOG_TYPE 2\nSENSORS 1\nROM 0 " + rom_bytes(B0) + "\n";
    write_file(file, old_text);
    ASSERT_EQ(chmod(file.c_str(), 0640), 0);
    const std::vector<std::string> args = {GetParam().path, "-q", "-s", device(), "-r", "20", "-o", "1", "-c", file,
                                           "-i"};
    child_result r;
    uid_t owner = geteuid();
    if (other_user::available()) {
        other_user user;
        owner = user.uid;
        ASSERT_EQ(chown(file.c_str(), user.uid, user.gid), 0);
        ASSERT_EQ(chmod(device().c_str(), 0666), 0);
        r = run_as(user, args, dir_.path(), dir_.path());
    } else {
        ASSERT_EQ(chmod(etc.c_str(), 0555), 0);
        r = testsupport::run_child(GetParam().path, args, dir_.path(), 60s);
        chmod(etc.c_str(), 0755);
    }
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, S1_LINE + S0_LINE + DISCOVERY_SUMMARY);
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(read_file(file), "TTY " + device() +
                                   "\nREAD_TIME 20\nLOG_TYPE 1\nLOG_FORMAT \"%b %d %H:%M:%S Sensor %s C: %.2C F: %.2F\"\n"
                                   "SENSORS 2\nROM 0 " + rom_bytes(S1) + "\nROM 1 " + rom_bytes(S0) + "\n");
    struct stat st;
    ASSERT_EQ(stat(file.c_str(), &st), 0);
    EXPECT_EQ(st.st_uid, owner);
    EXPECT_EQ(st.st_mode & 07777, 0640u);

    if (!other_user::available()) return;
    ASSERT_EQ(chmod(device().c_str(), 0600), 0);
    r = run_as(other_user(), {GetParam().path, "-q", "-s", device(), "-c", file, "-a"}, dir_.path(), dir_.path());
    EXPECT_EQ(r.status, 4);
    EXPECT_EQ(r.err, "Error, you don't have +rw permission to access " + device() + "\n");
}

INSTANTIATE_TEST_SUITE_P(Programs, PathFault, ::testing::ValuesIn(e2e_programs()), program_name());

}  // namespace
}  // namespace fault
