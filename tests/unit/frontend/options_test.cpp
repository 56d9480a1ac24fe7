/*
 * Checks how options_read turns a command line into a status, messages and values, and how
 * settings_apply then lays those values over what a configuration file left. The tests go through
 * read_options, which builds an argv and hands back the status, the filled command_line and both
 * captured streams. The settings themselves, such as rc_path, run_flags and read_time, are
 * globals, so they are checked directly and have to be put back to their defaults between runs.
 * Most tests are tables of cases run in a loop, and those whose cases change shared state reset it
 * inside the loop.
 */
#include <gtest/gtest.h>

#include <climits>
#include <string>
#include <vector>

#include "frontend/command_line.h"
#include "onewire/wire.h"
#include "stand_ins.h"

namespace {

// Result of one options_read call. Settings that the call writes straight to globals, such as
// rc_path and run_flags, are not in here.
struct parsed {
    int status;
    command_line cl;
    std::string out;
    std::string err;
};

// Takes its arguments by value because it puts the program name in front of them, and argv then
// points into these very strings. Nothing may be added to args once argv is being filled: a
// reallocation would leave the pointers dangling.
parsed read_options(std::vector<std::string> args) {
    args.insert(args.begin(), "thermlet");
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    // C programs are promised a null pointer after the last argument. It is left out of the count,
    // which comes from args and not from argv: for {"-h"} the count is 2 while argv holds 3
    // pointers.
    argv.push_back(nullptr);
    parsed p{};
    testing::internal::CaptureStdout();
    testing::internal::CaptureStderr();
    p.status = options_read(static_cast<int>(args.size()), argv.data(), p.cl);
    // Both captures end before any expectation runs, so a failure message reaches the real output
    // instead of the captured text.
    p.out = testing::internal::GetCapturedStdout();
    p.err = testing::internal::GetCapturedStderr();
    return p;
}

class Options : public testing::Test {
protected:
    void SetUp() override {
        stand_in::reset();
        settings_defaults();
    }
    void TearDown() override { stand_in::reset(); }
};

TEST_F(Options, DefaultsAreSet) {
    EXPECT_EQ(rc_path, ".thermletrc");
    EXPECT_EQ(read_time, 1000);
    EXPECT_EQ(log_type, 1);
    EXPECT_EQ(log_format, "%b %d %H:%M:%S Sensor %s C: %.2C F: %.2F");
    EXPECT_EQ(tty_device, "");
    EXPECT_EQ(log_path, "");
    EXPECT_EQ(run_flags, 0u);
}

// Covers the ways an argument can be written: flags bundled behind one dash (-aiw), a value joined
// to its letter (-r250) and a value in the next argument (-t 3). The flags are compared as a
// whole, so a missing bit fails the test just as an extra one does.
TEST_F(Options, FlagsAccumulateAndArgumentsFollowTheirLetter) {
    parsed p = read_options({"-aiw", "-q", "-v", "-t", "3", "-s/dev/ttyS0", "-l", "log.txt", "-r250",
                             "-d", "5", "-n", "50", "-f", "anything", "-c", "other.conf"});
    ASSERT_EQ(p.status, 0);
    EXPECT_EQ(run_flags, run_init | run_verbose | run_read_one | run_read_all | run_quiet | run_walk);
    EXPECT_EQ(p.cl.sensor_number, 3);
    EXPECT_EQ(p.cl.opt_tty, "/dev/ttyS0");
    EXPECT_EQ(p.cl.opt_log, "log.txt");
    EXPECT_EQ(p.cl.opt_read_time, 250);
    EXPECT_EQ(p.cl.sample_delay, 5);
    EXPECT_EQ(p.cl.sample_count, 50);
    // With no -o the log type stays at -1 and not 0, because 0 is a real choice: -o 0 and a format
    // text both store it. settings_apply needs the difference to know whether to keep the file's
    // type.
    EXPECT_EQ(p.cl.opt_log_type, -1);
    // -c takes effect at once; the others wait for the configuration file.
    EXPECT_EQ(rc_path, "other.conf");
    EXPECT_EQ(tty_device, "");
    EXPECT_EQ(read_time, 1000);
    EXPECT_EQ(p.out, "");
    EXPECT_EQ(p.err, "");
}

// What is not a whole number keeps its described value, and a warning names
// the option and the value taken.
TEST_F(Options, NumbersReadLikeAtoiAndTheLastValueWins) {
    // The value is the leading number, or 0 if there is none, and whole tells whether a warning is
    // due. " 4" gives 4 but still warns because of the blank. Numbers out of range are held at the
    // int32_t limits and count as whole, so 99999999999 gives INT32_MAX without a warning.
    struct {
        const char* arg;
        int32_t expected;
        bool whole;
    } cases[] = {
        {"12", 12, true},   {"+12", 12, true}, {"-3", -3, true},     {"7x", 7, false},
        {"2m", 2, false},   {"five", 0, false}, {"", 0, false},      {" 4", 4, false},
        {"1.5", 1, false},  {"-", 0, false},   {"99999999999", INT32_MAX, true},
        {"-99999999999", INT32_MIN, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.arg);
        // The leading -n 1 shows that a later bad value replaces an earlier good one: with "five"
        // the count must become 0, not stay at 1. "-3" also shows that a value may begin with a
        // dash without being read as an option.
        parsed p = read_options({"-n", "1", "-n", c.arg, "-d", c.arg, "-t", c.arg, "-r", c.arg});
        EXPECT_EQ(p.cl.sample_count, c.expected);
        EXPECT_EQ(p.cl.sample_delay, c.expected);
        EXPECT_EQ(p.cl.sensor_number, c.expected);
        EXPECT_EQ(p.cl.opt_read_time, c.expected);
        std::string warnings;
        if (!c.whole) {
            // The letters stand in the order in which the command line above gives them, since the
            // warnings are compared as one text. For "7x" that makes four lines, each ending
            // "taken as 7"; the first -n 1 adds none.
            for (const char* letter : {"-n", "-d", "-t", "-r"}) {
                warnings += std::string("Warning: ") + letter + " " + c.arg + " is not a whole number: taken as " +
                            std::to_string(c.expected) + "\n";
            }
        }
        EXPECT_EQ(p.err, warnings);
    }
}

// --wait reads its seconds as the other numbers do and says what it took;
// a negative wait ends the run before anything is opened.
TEST_F(Options, WaitWarnsLikeTheOtherNumbersAndRefusesANegativeValue) {
    // A refused wait is not stored, so the two negative cases expect 10, the value the field holds
    // beforehand. "-1s" is both negative and not whole, yet gives the error alone, without a
    // warning.
    struct {
        const char* arg;
        int status;
        int32_t seconds;
        const char* err;
    } cases[] = {
        {"30", 0, 30, ""},
        {"0", 0, 0, ""},
        {"abc", 0, 0, "Warning: --wait abc is not a whole number: taken as 0\n"},
        {"", 0, 0, "Warning: --wait  is not a whole number: taken as 0\n"},
        {"1.5", 0, 1, "Warning: --wait 1.5 is not a whole number: taken as 1\n"},
        {"10s", 0, 10, "Warning: --wait 10s is not a whole number: taken as 10\n"},
        {"-5", 3, 10, "Error, --wait takes 0 or more seconds: -5\n"},
        {"-1s", 3, 10, "Error, --wait takes 0 or more seconds: -1s\n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.arg);
        parsed p = read_options({"-a", "--wait", c.arg});
        EXPECT_EQ(p.status, c.status);
        EXPECT_EQ(p.cl.wait_seconds, c.seconds);
        EXPECT_EQ(p.err, c.err);
        EXPECT_EQ(p.out, "");
    }
}

TEST_F(Options, PathsAreTakenWholeUpTo4095Characters) {
    const std::string device = "/dev/serial/by-id/usb-FTDI_FT232R_USB_UART_A50285BI-if00-port0";
    // 4095 characters is the longest path accepted; the next test goes one past it.
    const std::string longest(4095, 'p');
    parsed p = read_options({"-s", device, "-l", longest, "-c", longest});
    ASSERT_EQ(p.status, 0);
    EXPECT_EQ(p.cl.opt_tty, device);
    EXPECT_EQ(p.cl.opt_log, longest);
    EXPECT_EQ(rc_path, longest);
    EXPECT_EQ(p.err, "");
}

// One character more is refused with status 3, and nothing of it is kept.
TEST_F(Options, ALongerPathIsRefused) {
    const std::string too_long(4096, 'q');
    for (const char* letter : {"-s", "-l", "-c"}) {
        SCOPED_TRACE(letter);
        // -c writes to the global rc_path, so each pass starts from the default name that is
        // expected at its end.
        settings_defaults();
        parsed p = read_options({"-a", letter, too_long});
        EXPECT_EQ(p.status, 3);
        EXPECT_EQ(p.err, std::string("Error, the path given with ") + letter +
                             " is longer than 4095 characters: " + too_long + "\n");
        EXPECT_EQ(p.out, "");
        EXPECT_EQ(p.cl.opt_tty, "");
        EXPECT_EQ(p.cl.opt_log, "");
        EXPECT_EQ(rc_path, ".thermletrc");
    }
}

// Text that starts with a digit is read as a layout number; other text, "-1" and the empty one
// included, is a format and sets the type to 0. A format may have 79 characters. One of 80 is
// reported and dropped, leaving an earlier format in place, but the type still becomes 0. A number
// given after a format changes the type and leaves the format stored.
TEST_F(Options, OutputOptionTakesANumberOrAFormat) {
    const std::string longest(79, 'x'), too_long(80, 'y');
    struct {
        std::vector<std::string> args;
        int log_type;
        std::string format;
        std::string out;
        std::string err = "";
    } cases[] = {
        {{"-o", "2"}, 2, "", ""},
        {{"-o", "12abc"}, 12, "", "", "Warning: -o 12abc is not a whole number: taken as 12\n"},
        {{"-o", "0"}, 0, "", ""},
        {{"-o", "%R %C"}, 0, "%R %C", ""},
        {{"-o", "-1"}, 0, "-1", ""},
        {{"-o", ""}, 0, "", ""},
        {{"-o", longest}, 0, longest, ""},
        {{"-o", "%C", "-o", too_long}, 0, "%C", "Output specifier too long!\n"},
        {{"-o", too_long}, 0, "", "Output specifier too long!\n"},
        {{"-o", "%C", "-o", "3"}, 3, "%C", ""},
    };
    for (const auto& c : cases) {
        parsed p = read_options(c.args);
        EXPECT_EQ(p.cl.opt_log_type, c.log_type) << c.args.back();
        EXPECT_EQ(p.cl.opt_format, c.format) << c.args.back();
        EXPECT_EQ(p.out, c.out) << c.args.back();
        EXPECT_EQ(p.err, c.err) << c.args.back();
    }
}

// --baud and --slot-by-slot reach the stack that offered them (--burst, the
// passive default, is still taken); the other program refuses them with one
// line and status 3, before anything is opened.
TEST_F(Options, AStackOptionIsTakenOnlyWhereTheStackOffersIt) {
    constexpr unsigned PASSIVE = WIRE_OPTION_BURST | WIRE_OPTION_SLOT_BY_SLOT;
    // A baud of 0 means that no speed was accepted, which is also what the refused cases must
    // leave behind.
    struct {
        const char* name;
        unsigned offered;
        std::vector<std::string> args;
        int status;
        int baud;
        bool slot_by_slot;
        std::string err;
    } cases[] = {
        {"baud offered", WIRE_OPTION_BAUD, {"-a", "--baud", "115200"}, 0, 115200, false, ""},
        {"baud 19200", WIRE_OPTION_BAUD, {"--baud=19200", "-a"}, 0, 19200, false, ""},
        {"baud 57600", WIRE_OPTION_BAUD, {"--baud", "57600"}, 0, 57600, false, ""},
        {"baud at its start speed", WIRE_OPTION_BAUD, {"--baud", "9600"}, 3, 0, false,
         "Error, --baud takes 19200, 57600 or 115200: 9600\n"},
        {"baud not a number", WIRE_OPTION_BAUD, {"--baud", "115200x"}, 3, 0, false,
         "Error, --baud takes 19200, 57600 or 115200: 115200x\n"},
        {"baud not offered", WIRE_OPTION_BURST, {"-a", "--baud", "115200"}, 3, 0, false,
         "Error, --baud is an option of thermlet_ds2480b only\n"},
        {"burst offered, the default", PASSIVE, {"-w", "--burst"}, 0, 0, false, ""},
        {"burst not offered", WIRE_OPTION_BAUD, {"-w", "--burst"}, 3, 0, false,
         "Error, --burst is an option of thermlet_passive only\n"},
        {"slot by slot", PASSIVE, {"-w", "--slot-by-slot"}, 0, 0, true, ""},
        {"slot by slot not offered", WIRE_OPTION_BAUD, {"--slot-by-slot", "-w"}, 3, 0, false,
         "Error, --slot-by-slot is an option of thermlet_passive only\n"},
        {"neither given", WIRE_OPTION_BAUD | PASSIVE, {"-a"}, 0, 0, false, ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Offers and accepted values are kept outside command_line and would carry over from one
        // case to the next. Without the clearing, the refused 9600 would find the 57600 of the
        // case before it instead of 0.
        wire_stack_options_clear();
        wire_option_offer(c.offered);
        parsed p = read_options(c.args);
        EXPECT_EQ(p.status, c.status);
        EXPECT_EQ(p.err, c.err);
        EXPECT_EQ(p.out, "");
        EXPECT_EQ(wire_stack_options().baud, c.baud);
        EXPECT_EQ(wire_stack_options().slot_by_slot, c.slot_by_slot);
    }
    // The last case offers all the options, so they are withdrawn again before another test runs.
    wire_stack_options_clear();
}

TEST_F(Options, HelpAndBadOptionsEndWithStatus3AfterTheUsage) {
    // The last entry is -s without its argument. The first one spells out its type because the
    // element type of the braced list is deduced from it; the others are converted to it.
    for (std::vector<std::string> args : {std::vector<std::string>{"-h"}, {"-?"}, {"-U"}, {"-a", "-s"}}) {
        parsed p = read_options(args);
        EXPECT_EQ(p.status, 3) << args.back();
        EXPECT_NE(p.out.find("Thermlet v3.0.0"), std::string::npos) << args.back();
        EXPECT_NE(p.out.find("\nUsage: thermlet -s<device> [-i -U -l -r -v -t -a -d -n -o]\n"),
                  std::string::npos);
    }
}

TEST_F(Options, CommandLineWinsOverTheFileOnlyWhereGiven) {
    // What a configuration file may have left.
    auto file_values = [] {
        // These values differ from the defaults and from what the cases give, so each result shows
        // which source it came from.
        tty_device = "/dev/from-file";
        log_path = "file.log";
        read_time = 750;
        log_type = 3;
        log_format = "%R";
    };
    // An empty path and a read time of 0 or less count as not given, so the file's value stays.
    // The format follows the type: -o 0 replaces the file's "%R" even with an empty format, while
    // -o %C followed by -o 1 ends with type 1 and keeps "%R", because the format is taken over
    // only for type 0.
    struct {
        std::vector<std::string> args;
        std::string tty, log;
        int read_time, log_type;
        std::string format;
    } cases[] = {
        {{}, "/dev/from-file", "file.log", 750, 3, "%R"},
        {{"-s", "/dev/ttyUSB0", "-l", "cmd.log", "-r", "90"}, "/dev/ttyUSB0", "cmd.log", 90, 3, "%R"},
        {{"-s", "", "-l", "", "-r", "0"}, "/dev/from-file", "file.log", 750, 3, "%R"},
        {{"-r", "-5"}, "/dev/from-file", "file.log", 750, 3, "%R"},
        {{"-o", "2"}, "/dev/from-file", "file.log", 750, 2, "%R"},
        {{"-o", "0"}, "/dev/from-file", "file.log", 750, 0, ""},
        {{"-o", "%C"}, "/dev/from-file", "file.log", 750, 0, "%C"},
        {{"-o", "%C", "-o", "1"}, "/dev/from-file", "file.log", 750, 1, "%R"},
    };
    for (const auto& c : cases) {
        settings_defaults();
        parsed p = read_options(c.args);
        // The order matters: the command line is read first, then the file's values land in the
        // globals, and only then does settings_apply override them. Setting the file's values last
        // would wipe out what the command line gave.
        file_values();
        settings_apply(p.cl);
        // Indexing the second argument relies on every case that is not empty having at least two.
        std::string label = c.args.empty() ? "(none)" : c.args[0] + " " + c.args[1];
        EXPECT_EQ(tty_device, c.tty) << label;
        EXPECT_EQ(log_path, c.log) << label;
        EXPECT_EQ(read_time, c.read_time) << label;
        EXPECT_EQ(log_type, c.log_type) << label;
        EXPECT_EQ(log_format, c.format) << label;
    }
}

// --resolution takes the bits or ends the run before anything is opened;
// the conversion wait follows them unless -r gives one.
TEST_F(Options, ResolutionBitsAndTheWaitTheyImply) {
    struct resolution_case {
        std::vector<std::string> args;
        int status;
        // 0 stands for no --resolution on the command line.
        int bits;  // passed on by settings_apply
        // True only for a positive -r: the case with -r 0 expects false, so the wait still follows
        // the bits.
        bool wait_given;
    } cases[] = {
        {{"-a"}, 0, 0, false},
        {{"-a", "--resolution", "9"}, 0, 9, false},
        {{"-a", "--resolution=12", "-r", "200"}, 0, 12, true},
        {{"-t", "1", "--resolution", "10", "-r", "0"}, 0, 10, false},
        {{"-a", "--resolution", "8"}, 3, 0, false},
        {{"-a", "--resolution", "13"}, 3, 0, false},
        {{"-a", "--resolution", "9bits"}, 3, 0, false},
        {{"-a", "--resolution", ""}, 3, 0, false},
    };
    for (const auto& c : cases) {
        std::string label;
        for (const auto& a : c.args) label += a + " ";
        SCOPED_TRACE(label);
        settings_defaults();
        // No case expects -1, so it shows up if settings_apply passes nothing on. The case without
        // --resolution needs this, as its 0 has to be handed over too.
        stand_in::resolution_bits = -1;
        parsed p = read_options(c.args);
        EXPECT_EQ(p.status, c.status);
        if (c.status != 0) {
            // The message quotes the refused text, so in a refused case the bad value must be the
            // last argument.
            EXPECT_EQ(p.err, "Error, --resolution takes 9, 10, 11 or 12 bits: " + c.args.back() + "\n");
            EXPECT_EQ(p.out, "");
            continue;
        }
        settings_apply(p.cl);
        EXPECT_EQ(stand_in::resolution_bits, c.bits);
        // This is not reset in the loop. The case with -r 200 leaves it true, so the false
        // expected right after shows that it is written on each apply.
        EXPECT_EQ(stand_in::resolution_wait_given, c.wait_given);
    }
}

}  // namespace
