// The command line of both programs: every way out that needs no adapter.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <string>
#include <vector>

#include "child.h"
#include "sim/sim.h"

namespace {

using testsupport::run_child;
using testsupport::temp_dir;

const std::string BANNER_FIRST_WORDS = "Thermlet v3.0.0";

const std::string USAGE = R"(
Usage: thermlet -s<device> [-i -U -l -r -v -t -a -d -n -o]
                -i                            Initalize .thermletrc file
                -w                            Walk the full device tree
                -s /dev/ttyS0                 Set serial port
                -l /var/log/temperature       Send output to logfile
                -c thermlet.conf              Configuration File
                -r 1000                       Read delay in mS
                -v                            Verbose output
                -t 0                          Read Sensor #
                -q                            No Copyright notice
                -a                            Read all Sensors
                -d 5                          Delay between samples (in sec.)
                -n 50                         Number of times to repeat
                -o 2                          Output format for logfile
                -o"output format string"      See description below

Logfile formats:  1 = One line per sensor, time, C, F (default)
                  2 = One line per sample, elapsed time, temperature in C
                  3 = Same as #2, except temperature is in F
        #2 and #3 have the data seperated by tabs, suitable for import
        into a spreadsheet or other graphing software.

        The format string uses strftime tokens plus 3 special ones for
        thermlet - %s for sensor #, %C for centigrage, %F for fahrenheight,
        %R to output the hex serial number, and %N for seconds since Epoch.
        The case of the token is important! The default format string is:
        "%b %d %H:%M:%S Sensor %s C: %.2C F: %.2F" which gives you an
        output of: May 24 21:25:43 Sensor 0 C: 23.66 F: 74.59

)";

struct program {
    std::string name;
    std::string path;
    std::string acquire_errors;  // what a regular file as the serial device leaves on the stack
    sim::adapter_kind adapter;
};

std::vector<program> programs() {
    return {
        {"ds2480b", THERMLET_DS2480B,
         "Error 8: Open COM Failed\r\nError 24: Failed to initialize system resource\r\n",
         sim::adapter_kind::ds2480b},
        {"passive", THERMLET_PASSIVE, "Error 24: Failed to initialize system resource\r\n",
         sim::adapter_kind::passive},
    };
}

class CommandLine : public testing::TestWithParam<program> {
protected:
    // Runs the program in a directory of its own, where no configuration file lies.
    testsupport::child_result run(std::vector<std::string> args) {
        args.insert(args.begin(), GetParam().path);
        auto r = run_child(GetParam().path, args, dir.path(), std::chrono::seconds(10));
        EXPECT_FALSE(r.timed_out);
        return r;
    }

    // The banner: the name and version line, a licence line, an empty line.
    static void expect_banner(const std::string& text) {
        ASSERT_EQ(text.rfind(BANNER_FIRST_WORDS, 0), 0u) << text;
        std::size_t first_end = text.find('\n');
        std::size_t second_end = text.find('\n', first_end + 1);
        ASSERT_NE(second_end, std::string::npos);
        EXPECT_GT(second_end, first_end + 1) << "the licence line is empty";
        EXPECT_EQ(text.substr(second_end + 1, 1), "\n");
    }

    static std::string banner_of(const std::string& text) {
        std::size_t first_end = text.find('\n');
        std::size_t second_end = text.find('\n', first_end + 1);
        return text.substr(0, second_end + 2);
    }

    static void expect_usage(const std::string& out) {
        expect_banner(out);
        // The described text, word for word, then the long options.
        const std::string after_banner = out.substr(banner_of(out).size());
        EXPECT_EQ(after_banner.substr(0, USAGE.size()), USAGE);
        EXPECT_EQ(after_banner.substr(USAGE.size()).rfind("Long options:\n", 0), 0u) << after_banner;
    }

    temp_dir dir;
};

TEST_P(CommandLine, NoArgumentAtAll) {
    auto r = run({});
    EXPECT_EQ(r.status, 255);
    EXPECT_EQ(r.err, "Error! Not enough arguements.\n\n");
    expect_usage(r.out);
}

TEST_P(CommandLine, HelpPrintsTheUsage) {
    // The usage text carries the banner also under -q.
    for (std::vector<std::string> args :
         {std::vector<std::string>{"-h"}, {"-?"}, {"-a", "-h", "-s", "x"}, {"-q", "-h"}}) {
        auto r = run(args);
        EXPECT_EQ(r.status, 3) << args[0];
        EXPECT_EQ(r.err, "") << args[0];
        expect_usage(r.out);
    }
}

// --help and --version answer before any action, configuration or device is
// looked at, on standard output, with status 0.
TEST_P(CommandLine, HelpPrintsWhatDashHPrintsButEndsWithZero) {
    auto h = run({"-h"});
    ASSERT_EQ(h.status, 3);
    ASSERT_NE(h.out.find("Usage: thermlet -s<device>"), std::string::npos) << h.out;
    ASSERT_NE(h.out.find("        --version          The program's name and version\n"), std::string::npos)
        << h.out;

    const std::string version = "thermlet_" + GetParam().name + " " + THERMLET_VERSION + "\n";
    struct {
        std::vector<std::string> args;
        int status;
        std::string out;
        std::string err;
    } cases[] = {
        {{"--help"}, 0, h.out, ""},
        // No action is needed, and neither -q nor a device changes the text.
        {{"-q", "--help"}, 0, h.out, ""},
        {{"-a", "-s", "/nonexistent/tty", "-c", "/nonexistent/conf", "--help"}, 0, h.out, ""},
        {{"--version"}, 0, version, ""},
        {{"-w", "-s", "/nonexistent/tty", "--version"}, 0, version, ""},
        {{"--version", "--help"}, 0, h.out, ""},
        // A fault on the command line still ends it as before.
        {{"--help", "-x"}, 3, h.out, GetParam().path + ": invalid option -- 'x'\n"},
        {{"--version", "-h"}, 3, h.out, ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.args.back());
        auto r = run(c.args);
        EXPECT_EQ(r.status, c.status);
        EXPECT_EQ(r.out, c.out);
        EXPECT_EQ(r.err, c.err);
    }
    // Nothing was read or written in the working directory.
    EXPECT_TRUE(std::filesystem::is_empty(dir.path()));
}

TEST_P(CommandLine, BadOptionsGetGetoptsDiagnosticAndTheUsage) {
    const std::string& path = GetParam().path;
    struct {
        std::vector<std::string> args;
        std::string err;
    } cases[] = {
        {{"-U"}, path + ": invalid option -- 'U'\n"},
        {{"-a", "-x"}, path + ": invalid option -- 'x'\n"},
        {{"-a", "-s"}, path + ": option requires an argument -- 's'\n"},
        {{"-i", "-o"}, path + ": option requires an argument -- 'o'\n"},
    };
    for (const auto& c : cases) {
        auto r = run(c.args);
        EXPECT_EQ(r.status, 3) << c.args.back();
        EXPECT_EQ(r.err, c.err);
        expect_usage(r.out);
    }
}

TEST_P(CommandLine, NoActionOption) {
    for (std::vector<std::string> args :
         {std::vector<std::string>{"-s", "/dev/null"}, {"-q", "-v", "-r", "5", "-f", "x", "-o", "2"}}) {
        auto r = run(args);
        EXPECT_EQ(r.status, 3);
        EXPECT_EQ(r.err, "Error!  You need 1 of the following action commands, -w -a -i -t\n");
        EXPECT_EQ(r.out, "");
    }
}

TEST_P(CommandLine, DeviceWithoutReadAndWriteAccess) {
    auto r = run({"-a"});
    EXPECT_EQ(r.status, 4);
    EXPECT_EQ(r.err, "Error, no serial device is set: give one with -s, or with TTY in the configuration file\n");
    expect_banner(r.out);
    EXPECT_EQ(r.out, banner_of(r.out));

    r = run({"-q", "-t", "0", "-s", dir.file("no-such-tty")});
    EXPECT_EQ(r.status, 4);
    EXPECT_EQ(r.err, "Error, " + dir.file("no-such-tty") + " does not exist\n");
    EXPECT_EQ(r.out, "");

    // The platform's getopt reads on past a word that is no option: -a counts.
    r = run({"-q", "-s", dir.file("no-such-tty"), "stray", "-a"});
    EXPECT_EQ(r.status, 4);
    EXPECT_EQ(r.err, "Error, " + dir.file("no-such-tty") + " does not exist\n");

    // A format that is too long is reported while the options are read.
    r = run({"-w", "-o", std::string(80, 'x')});
    EXPECT_EQ(r.status, 4);
    EXPECT_EQ(r.out.substr(0, 27), "Output specifier too long!\n");
    expect_banner(r.out.substr(27));
}

// A regular file passes the access check and fails the acquire: the
// stack's lines, newest first.
TEST_P(CommandLine, RegularFileAsTheSerialDevice) {
    const std::string device = dir.file("not-a-tty");
    testsupport::write_file(device, "");
    ASSERT_EQ(chmod(device.c_str(), 0600), 0);
    auto r = run({"-q", "-a", "-s", device});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out, GetParam().acquire_errors);
    EXPECT_EQ(r.err, "");
}

// Two sensors, found by discovery, then sampled into a log file.
TEST_P(CommandLine, SamplesAreAppendedToTheLogFile) {
    sim::network net;
    for (auto [serial, celsius] : {std::pair{1, 23.5}, std::pair{2, 22.75}}) {
        sim::device d;
        d.id = sim::rom_make(0x28, static_cast<uint64_t>(serial));
        d.temperature.base_c = celsius;
        net.main_lan.push_back(d);
    }
    sim::options opt;
    opt.adapter = GetParam().adapter;
    opt.conversion_ms = 5;
    sim::simulator s(net, opt);
    ASSERT_TRUE(s.ok()) << s.error();
    const std::string log = dir.file("temperature.log");
    const std::string rom1 = sim::rom_hex(net.main_lan[0].id), rom2 = sim::rom_hex(net.main_lan[1].id);

    mode_t old_mask = umask(022);
    auto r = run({"-q", "-i", "-a", "-t", "1", "-r", "10", "-o", "2", "-l", log, "-s", s.device_path()});
    umask(old_mask);
    ASSERT_EQ(r.status, 0) << r.out << r.err;
    // The search finds serial 2 first, so it is sensor 0. Sensor 1 first, then
    // all: three columns in one line.
    const std::string line = testsupport::read_file(log);
    EXPECT_EQ(line, "0\t23.50\t22.75\t23.50\n");
    struct stat st {};
    ASSERT_EQ(stat(log.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0644u);

    // The configuration file now names both sensors; a format string appends
    // one line per reading.
    r = run({"-q", "-a", "-n", "2", "-r", "10", "-o", "%s %R %.1C", "-l", log, "-s", s.device_path()});
    ASSERT_EQ(r.status, 0) << r.out << r.err;
    EXPECT_EQ(r.out, "");
    const std::string lines = testsupport::read_file(log).substr(line.size());
    const std::string sample = "0 " + rom2 + " 22.8\n1 " + rom1 + " 23.5\n";
    EXPECT_EQ(lines, sample + sample);
}

INSTANTIATE_TEST_SUITE_P(Programs, CommandLine, testing::ValuesIn(programs()),
                         [](const testing::TestParamInfo<program>& p) { return p.param.name; });

}  // namespace
