#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include "registry_state.h"
#include "example_config.h"
#include "file_calls.h"
#include "unprivileged.h"

namespace {

namespace fs = std::filesystem;

std::string slurp(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

const std::string EXAMPLE_TEXT = testsupport::example_config_text();

class ConfigWrite : public ::testing::Test {
protected:
    void SetUp() override {
        fake::clear();
        set_front_end_defaults();
        dir_ = fs::temp_directory_path() / ("config_write_" + std::to_string(getpid()) + "_" +
                                            ::testing::UnitTest::GetInstance()->current_test_info()->name());
        fs::remove_all(dir_);
        fs::create_directories(dir_);
        path_ = (dir_ / "thermletrc").string();
    }
    void TearDown() override {
        registry_reset_state();
        fs::remove_all(dir_);
    }
    void fill_example() {
        tty_device = "/dev/ttyS0";
        log_path = "/var/log/temperature";
        sensors_.ids = {fake::rom("10496F25000800E1"), fake::rom("281234560700001B")};
        coupler_list.push_back(
            {fake::rom("1F1122330000006E"), {fake::rom("22AABBCC00000012")}, {fake::rom("10010203000800B1")}});
    }
    int write() {
        ::testing::internal::CaptureStderr();
        int result = config_write(path_, sensors_);
        err_ = ::testing::internal::GetCapturedStderr();
        return result;
    }
    std::vector<std::string> files() const {
        std::vector<std::string> names;
        for (const auto& e : fs::directory_iterator(dir_)) names.push_back(e.path().filename().string());
        std::sort(names.begin(), names.end());
        return names;
    }
    fs::path dir_;
    std::string path_;
    sensor_list sensors_;
    std::string err_;
};

TEST_F(ConfigWrite, WritesTheExampleTextAndRecountsTheBranches) {
    fill_example();
    branch_sensor_count = 0;
    ASSERT_EQ(write(), 0);
    EXPECT_EQ(slurp(path_), EXAMPLE_TEXT);
    EXPECT_EQ(err_, "Wrote " + path_ + "\n");
    EXPECT_EQ(branch_sensor_count, 2);
}

TEST_F(ConfigWrite, QuietWritesWithoutNotice) {
    run_flags = run_quiet;
    ASSERT_EQ(write(), 0);
    EXPECT_EQ(err_, "");
}

TEST_F(ConfigWrite, NoLogLineAndNoCouplerLinesWhenThereAreNone) {
    tty_device = "/dev/ttyUSB0";
    read_time = 250;
    log_type = 3;
    log_format = "";
    sensors_.ids = {fake::rom("281234560700001B")};
    branch_sensor_count = 5;
    ASSERT_EQ(write(), 0);
    EXPECT_EQ(slurp(path_),
              "TTY /dev/ttyUSB0\nREAD_TIME 250\nLOG_TYPE 3\nLOG_FORMAT \"\"\nSENSORS 1\n"
              "ROM 0 0x28 0x12 0x34 0x56 0x07 0x00 0x00 0x1B \n");
    EXPECT_EQ(branch_sensor_count, 0);
}

// Lines longer than the reader's 79-character pieces, too: a long format or
// log path must not make the program write a file it cannot read back.
TEST_F(ConfigWrite, WhatIsWrittenReadsBackTheSame) {
    for (bool long_lines : {false, true}) {
        SCOPED_TRACE(long_lines ? "long lines" : "short lines");
        registry_reset_state();
        sensors_.ids.clear();
        fill_example();
        coupler_list.push_back({fake::rom("1F000000000001C8"), {}, {fake::rom("2801010101010101")}});
        read_time = 125;
        log_type = 2;
        if (long_lines) {
            log_format = std::string(LOG_FORMAT_MAX - 12, 'x') + " %R %.3C %N";
            log_path = "/var/log/" + std::string(300, 'l');
        }
        ASSERT_EQ(write(), 0);
        std::string written = registry_state(sensors_);

        registry_reset_state();
        sensor_list again;
        ASSERT_EQ(config_read(path_, again), 0);
        EXPECT_EQ(registry_state(again), written);
        EXPECT_EQ(branch_sensor_count, 3);
    }
}

// A newline in a setting must not start a line of its own: every later run
// would stop at the file.
TEST_F(ConfigWrite, ASettingEndsAtItsFirstNewline) {
    tty_device = "/dev/ttyS0";
    log_path = "/tmp/t.log\nREAD_TIME 5";
    log_format = "%s %C\n%F";
    run_flags = run_quiet;
    ASSERT_EQ(write(), 0);
    EXPECT_EQ(slurp(path_).substr(0, 75),
              "TTY /dev/ttyS0\nLOG /tmp/t.log\nREAD_TIME 1000\nLOG_TYPE 1\nLOG_FORMAT \"%s %C\"\n");
    EXPECT_EQ(err_, "Warning: the LOG path \"/tmp/t.log\nREAD_TIME 5\" holds a newline and will not read back whole from " +
                        path_ + "\nWarning: the LOG_FORMAT \"%s %C\n%F\" holds a newline and will not read back whole from " +
                        path_ + "\n");
    registry_reset_state();
    sensor_list again;
    ::testing::internal::CaptureStderr();
    EXPECT_EQ(config_read(path_, again), 0);
    EXPECT_EQ(::testing::internal::GetCapturedStderr(), "");
    EXPECT_EQ(log_format, "%s %C");
    EXPECT_EQ(log_path, "/tmp/t.log");
}

// "TTY" or "LOG" with no value would be a line the reader rejects: an empty
// setting (or one that starts with a newline) writes no line, and reads back
// as the empty setting it was.
TEST_F(ConfigWrite, AnEmptyDeviceOrLogWritesNoLine) {
    for (const char* tty : {"", "\n/dev/ttyS0"}) {
        SCOPED_TRACE(tty);
        tty_device = tty;
        log_path = "\n/tmp/t.log";
        run_flags = run_quiet;
        ASSERT_EQ(write(), 0);
        EXPECT_EQ(slurp(path_).substr(0, 25), "READ_TIME 1000\nLOG_TYPE 1");
        registry_reset_state();
        set_front_end_defaults();
        sensor_list again;
        ::testing::internal::CaptureStderr();
        EXPECT_EQ(config_read(path_, again), 0);
        EXPECT_EQ(::testing::internal::GetCapturedStderr(), "");
        EXPECT_EQ(tty_device, "");
        EXPECT_EQ(log_path, "");
    }
}

// The text stays as other hosts read it; what will not read back as written
// is said on standard error, with -q too, one line per setting.
TEST_F(ConfigWrite, WarnsOfEachSettingThatWillNotReadBackWhole) {
    struct {
        const char* tty;
        const char* log;
        const char* format;
        std::string warnings;
    } cases[] = {
        {"/dev/ttyS0", "/var/log/t-1.log", "%b %d %H:%M:%S Sensor %s C: %.2C F: %.2F", ""},
        {"/dev/serial/by-id/usb-x", "", "T %s '%.1C' %R", ""},
        {"/dev/ttyS0", "/tmp/my log", "%s %C",
         "Warning: the LOG path \"/tmp/my log\" holds a blank and will not read back whole from PATH\n"},
        {"/dev/tty\tUSB0", "", "T \"%s\" %.1C",
         "Warning: the TTY device \"/dev/tty\tUSB0\" holds a tab and will not read back whole from PATH\n"
         "Warning: the LOG_FORMAT \"T \"%s\" %.1C\" holds a double quote and will not read back whole "
         "from PATH\n"},
        {"/dev/my tty", "/tmp/a\tb", "%s",
         "Warning: the TTY device \"/dev/my tty\" holds a blank and will not read back whole from PATH\n"
         "Warning: the LOG path \"/tmp/a\tb\" holds a tab and will not read back whole from PATH\n"},
    };
    for (const auto& c : cases) {
        for (int quiet : {0, 1}) {
            SCOPED_TRACE(std::string(c.log) + (quiet ? " -q" : ""));
            tty_device = c.tty;
            log_path = c.log;
            log_format = c.format;
            run_flags = quiet ? run_quiet : 0;
            ASSERT_EQ(write(), 0);
            std::string expected = c.warnings;
            for (std::size_t at; (at = expected.find("PATH")) != std::string::npos;) {
                expected.replace(at, 4, path_);
            }
            if (!quiet) expected += "Wrote " + path_ + "\n";
            EXPECT_EQ(err_, expected);
            std::string text = slurp(path_);
            EXPECT_NE(text.find(std::string("TTY ") + c.tty + "\n"), std::string::npos);
            EXPECT_NE(text.find(std::string("LOG_FORMAT \"") + c.format + "\"\n"), std::string::npos);
        }
    }
}

TEST_F(ConfigWrite, ReplacesTheOldFileKeepingItsPermissions) {
    {
        std::ofstream(path_) << "TTY /dev/old\n";
    }
    ASSERT_EQ(chmod(path_.c_str(), 0640), 0);
    fill_example();
    ASSERT_EQ(write(), 0);
    EXPECT_EQ(slurp(path_), EXAMPLE_TEXT);
    struct stat st;
    ASSERT_EQ(stat(path_.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0640u);
    EXPECT_EQ(files(), std::vector<std::string>{"thermletrc"});
}

// A crash at any moment leaves the old file or the new one, whole: the new
// text reaches the disk before it takes the old one's place, and the rename
// is made durable by syncing the directory. So too for a file made new.
TEST_F(ConfigWrite, TheNewFileIsOnDiskBeforeItReplacesTheOldOne) {
    for (const bool existed : {true, false}) {
        SCOPED_TRACE(existed ? "an existing file" : "a new file");
        std::remove(path_.c_str());
        if (existed) std::ofstream(path_) << "TTY /dev/old\n";
        fill_example();
        file_calls::watch(dir_.string());
        const int result = write();
        const std::vector<std::string> seen = file_calls::stop();
        ASSERT_EQ(result, 0);
        EXPECT_EQ(seen, file_calls::safe_replacement(seen, path_));
        EXPECT_EQ(slurp(path_), EXAMPLE_TEXT);
        coupler_list.clear();
    }
}

// A rename that fails is a failed write: the old text stays, the temporary
// file goes, and the reason is printed.
TEST_F(ConfigWrite, AFailedRenameIsReportedAndLeavesTheOldFile) {
    {
        std::ofstream(path_) << "TTY /dev/old\n";
    }
    fill_example();
    file_calls::watch(dir_.string());
    file_calls::rename_fails_with = EIO;
    const int result = write();
    file_calls::rename_fails_with = 0;
    file_calls::stop();
    EXPECT_EQ(result, -1);
    EXPECT_EQ(err_, "Error writing " + path_ + ": Input/output error\n");
    EXPECT_EQ(slurp(path_), "TTY /dev/old\n");
    EXPECT_EQ(files(), std::vector<std::string>{"thermletrc"});
}

// The user's own file in a directory the user may not write (a file of the
// logging account in /etc) is written over in place: from its start, cut to
// the new length (the old text is longer) and synced. As root the case runs
// as nobody, in a directory of root's.
TEST_F(ConfigWrite, AFileInADirectoryWithoutRoomIsWrittenOverAndSynced) {
    const std::string old_text = "TTY /dev/old\n" + std::string(2000, '#') + "\n";
    {
        std::ofstream(path_) << old_text;
    }
    ASSERT_EQ(chown(path_.c_str(), testsupport::case_uid(), testsupport::case_gid()), 0);
    ASSERT_EQ(chmod(dir_.c_str(), geteuid() == 0 ? 0755 : 0555), 0);
    fill_example();
    const std::string err = dir_.string() + ".err";
    const int result = testsupport::run_unprivileged(err, [this] {
        file_calls::watch(dir_.string());
        const int written = config_write(path_, sensors_);
        const std::vector<std::string> seen = file_calls::stop();
        const std::vector<std::string> in_place = {"write " + file_calls::canonical(path_.c_str()),
                                                   "fsync " + file_calls::canonical(path_.c_str())};
        if (seen != in_place) {
            for (const std::string& e : seen) std::fprintf(stderr, "%s\n", e.c_str());
        }
        return written == 0 && seen == in_place ? 0 : 1;
    });
    chmod(dir_.c_str(), 0755);
    EXPECT_EQ(result, 0) << slurp(err);
    std::remove(err.c_str());
    EXPECT_EQ(slurp(path_), EXAMPLE_TEXT);
    EXPECT_EQ(files(), std::vector<std::string>{"thermletrc"});
}

// Root rewriting another account's file (a discovery run by hand with sudo)
// leaves it that account's, with its mode.
TEST_F(ConfigWrite, RootKeepsTheFilesOwnerAndMode) {
    if (geteuid() != 0) GTEST_SKIP() << "only root can give a file to another user";
    {
        std::ofstream(path_) << "TTY /dev/old\n";
    }
    const testsupport::unprivileged_user nobody;
    ASSERT_EQ(chown(path_.c_str(), nobody.uid, nobody.gid), 0);
    ASSERT_EQ(chmod(path_.c_str(), 0640), 0);
    fill_example();
    ASSERT_EQ(write(), 0);
    struct stat st {};
    ASSERT_EQ(stat(path_.c_str(), &st), 0);
    EXPECT_EQ(st.st_uid, nobody.uid);
    EXPECT_EQ(st.st_gid, nobody.gid);
    EXPECT_EQ(st.st_mode & 07777, 0640u);
    EXPECT_EQ(slurp(path_), EXAMPLE_TEXT);
}

// A file its owner made read-only is left alone by the owner's own run. Root
// may write any file, so as root the case runs as nobody.
TEST_F(ConfigWrite, AReadOnlyFileIsNotReplaced) {
    {
        std::ofstream(path_) << "TTY /dev/old\n";
    }
    ASSERT_EQ(chown(dir_.c_str(), testsupport::case_uid(), testsupport::case_gid()), 0);
    ASSERT_EQ(chown(path_.c_str(), testsupport::case_uid(), testsupport::case_gid()), 0);
    ASSERT_EQ(chmod(path_.c_str(), 0444), 0);
    fill_example();
    const std::string err = dir_.string() + ".err";
    int result = testsupport::run_unprivileged(err, [this] { return config_write(path_, sensors_) == -1 ? 0 : 1; });
    EXPECT_EQ(result, 0);
    EXPECT_EQ(slurp(err), "Error writing " + path_ + ": Permission denied\n");
    std::remove(err.c_str());
    EXPECT_EQ(slurp(path_), "TTY /dev/old\n");
    EXPECT_EQ(files(), std::vector<std::string>{"thermletrc"});
}

// Temporary files are named for their writer's process: those whose writer
// has gone are removed, those of a running writer and any other file stay.
TEST_F(ConfigWrite, StaleTemporariesOfGoneWritersAreRemoved) {
    pid_t gone = fork();
    if (gone == 0) _exit(0);
    ASSERT_GT(gone, 0);
    ASSERT_EQ(waitpid(gone, nullptr, 0), gone);
    const std::string stale = ".thermletrc." + std::to_string(gone) + ".676a1b2c.0.new";
    const std::string running = ".thermletrc." + std::to_string(getppid()) + ".676a1b2c.3.new";
    const std::vector<std::string> kept = {running,
                                           ".thermletrc." + std::to_string(gone) + ".676a1b2c.0.old",
                                           ".other." + std::to_string(gone) + ".676a1b2c.0.new",
                                           ".thermletrc.+" + std::to_string(gone) + ".676a1b2c.0.new",
                                           "thermletrc"};
    for (const std::string& name : kept) std::ofstream((dir_ / name).string()) << "x";
    std::ofstream((dir_ / stale).string()) << "half a file";
    config_remove_stale_temporaries(path_);
    std::vector<std::string> expected = kept;
    std::sort(expected.begin(), expected.end());
    EXPECT_EQ(files(), expected);
}

// A writer that runs as another user cannot be signalled (EPERM), yet it
// runs: its temporary file stays, while a gone writer's goes. As root the
// remover runs as nobody, beside a writer of yet another user (daemon).
TEST_F(ConfigWrite, TemporaryOfAnotherUsersRunningWriterStays) {
    int ready[2], hold[2];
    ASSERT_EQ(pipe(ready), 0);
    ASSERT_EQ(pipe(hold), 0);
    pid_t writer = 1;
    if (geteuid() == 0) {
        writer = fork();
        if (writer == 0) {
            close(hold[1]);
            char byte = 0;
            if (setgid(1) != 0 || setuid(1) != 0 || ::write(ready[1], &byte, 1) != 1) _exit(1);
            [[maybe_unused]] ssize_t n = read(hold[0], &byte, 1);  // until the parent closes its end
            _exit(0);
        }
        ASSERT_GT(writer, 0);
        char byte;
        ASSERT_EQ(read(ready[0], &byte, 1), 1);
    } else {
        struct stat init;
        if (stat("/proc/1", &init) != 0 || init.st_uid == geteuid()) {
            GTEST_SKIP() << "no process of another user to name the temporary file for";
        }
    }
    pid_t gone = fork();
    if (gone == 0) _exit(0);
    ASSERT_GT(gone, 0);
    ASSERT_EQ(waitpid(gone, nullptr, 0), gone);
    const std::string live = ".thermletrc." + std::to_string(writer) + ".676a1b2c.0.new";
    const std::string stale = ".thermletrc." + std::to_string(gone) + ".676a1b2c.0.new";
    for (const std::string& name : {live, stale}) std::ofstream((dir_ / name).string()) << "x";
    ASSERT_EQ(chown(dir_.c_str(), testsupport::case_uid(), testsupport::case_gid()), 0);

    const std::string err = dir_.string() + ".err";
    int result = testsupport::run_unprivileged(err, [this] {
        config_remove_stale_temporaries(path_);
        return 0;
    });
    close(hold[1]);
    if (writer != 1) waitpid(writer, nullptr, 0);
    close(hold[0]);
    close(ready[0]);
    close(ready[1]);
    EXPECT_EQ(result, 0);
    EXPECT_EQ(slurp(err), "");
    std::remove(err.c_str());
    EXPECT_EQ(files(), std::vector<std::string>{live});
}

TEST_F(ConfigWrite, WritesThroughASymbolicLinkToItsTarget) {
    fs::create_directories(dir_ / "real");
    std::string target = (dir_ / "real" / "rc").string();
    {
        std::ofstream(target) << "TTY /dev/old\n";
    }
    fs::create_symlink("real/rc", path_);
    fill_example();
    ASSERT_EQ(write(), 0);
    EXPECT_TRUE(fs::is_symlink(path_));
    EXPECT_EQ(slurp(target), EXAMPLE_TEXT);
    EXPECT_EQ(fs::directory_iterator(dir_ / "real")->path().filename(), "rc");
}

TEST_F(ConfigWrite, ADanglingLinkGetsItsTargetCreated) {
    fs::create_symlink("made", path_);
    fill_example();
    ASSERT_EQ(write(), 0);
    EXPECT_EQ(slurp((dir_ / "made").string()), EXAMPLE_TEXT);
}

TEST_F(ConfigWrite, FailureIsReportedWithPathAndReason) {
    path_ = (dir_ / "missing" / "rc").string();
    ASSERT_EQ(write(), -1);
    EXPECT_EQ(err_, "Error writing " + path_ + ": No such file or directory\n");
}

// A disk that fills up halfway: the old file stays whole and no part of the
// new one is left behind.
TEST_F(ConfigWrite, AFailedWriteLeavesTheOldFileWhole) {
    const std::string old_text = "TTY /dev/old\nSENSORS 0\n";
    {
        std::ofstream(path_) << old_text;
    }
    fill_example();
    struct rlimit saved;
    ASSERT_EQ(getrlimit(RLIMIT_FSIZE, &saved), 0);
    struct rlimit small = saved;
    small.rlim_cur = 256;  // room for the captured message, not for the new file
    auto old_handler = signal(SIGXFSZ, SIG_IGN);
    ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &small), 0);
    int result = write();
    setrlimit(RLIMIT_FSIZE, &saved);
    signal(SIGXFSZ, old_handler);

    EXPECT_EQ(result, -1);
    EXPECT_EQ(err_, "Error writing " + path_ + ": File too large\n");
    EXPECT_EQ(slurp(path_), old_text);
    EXPECT_EQ(files(), std::vector<std::string>{"thermletrc"});
}

}  // namespace
