/*
 * Drives config_read with small texts and checks three things: its return value, its messages on
 * standard error and the state it leaves behind. The fixture writes each text to a file named
 * after the running test, reads it and keeps what was printed. Two tables hold most of the cases,
 * one for texts that must be accepted and one for texts that must stop the read. Single tests
 * cover size limits, line ends, NUL bytes and files that cannot be read. The settings are globals,
 * so they are set before a case and reset after it, while two reads within one case build on each
 * other.
 */
#include <gtest/gtest.h>

#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <string>

#include "example_config.h"
#include "registry_state.h"

namespace {

// The front end's defaults as a state text, for cases that set nothing.
const std::string DEFAULTS_HEAD = "tty= log= rt=1000 lt=1 fmt=<" + std::string(DEFAULT_FORMAT) + ">";

// The tests of config_write compare their output with this same text, which holds reader and
// writer to one format.
const std::string EXAMPLE_FILE = testsupport::example_config_text();

// Gives each case its own file, its own sensor list and freshly set globals. The parameterized
// suites below derive from it.
class ConfigRead : public ::testing::Test {
protected:
    // Runs before each case. The expected states spell out settings the text never mentions, such
    // as rt=1000, so the defaults must be in place before the first read.
    void SetUp() override {
        fake::clear();
        set_front_end_defaults();
        std::string name = ::testing::UnitTest::GetInstance()->current_test_info()->name();
        for (char& c : name) {
            // Parameterized tests have names like FileTextGivesState/KeysIgnoreCase. The slash
            // would make the path point into a directory that does not exist.
            if (c == '/') c = '_';
        }
        path_ = ::testing::TempDir() + "config_read_" + name;
    }
    void TearDown() override {
        // Some cases never create this file; the removal then fails without effect, and its result
        // is ignored.
        std::remove(path_.c_str());
        registry_reset_state();
    }
    // Returns what config_read returned and leaves its messages in err_. Nothing is reset here, so
    // a second call in the same test starts from the settings and sensors the first one left.
    int read(const std::string& text) {
        // The stream is a temporary, so the file is flushed and closed at the end of this
        // statement, before config_read opens it. Binary mode passes CR and NUL bytes through
        // unchanged.
        std::ofstream(path_, std::ios::binary) << text;
        ::testing::internal::CaptureStderr();
        int result = config_read(path_, sensors_);
        err_ = ::testing::internal::GetCapturedStderr();
        return result;
    }
    // The path in expected messages is written as @.
    std::string expand(std::string text) const {
        // Each pass searches again from the start, so path_ must not contain an @ itself, or the
        // loop would never end.
        for (std::size_t at; (at = text.find('@')) != std::string::npos;) text.replace(at, 1, path_);
        return text;
    }
    std::string path_;
    sensor_list sensors_;
    // Holds only the latest read's messages, because each call of read replaces it.
    std::string err_;
};

TEST_F(ConfigRead, MissingFileIsNoErrorAndKeepsTheDefaults) {
    // The result 1 tells a missing file apart from 0 for a file that was read and -1 for an error.
    EXPECT_EQ(config_read(path_ + ".absent", sensors_), 1);
    EXPECT_EQ(registry_state(sensors_), DEFAULTS_HEAD + " ids=[] bsc=0");
}

TEST_F(ConfigRead, TheWrittenExampleReadsBack) {
    ASSERT_EQ(read(EXAMPLE_FILE), 0);
    EXPECT_EQ(err_, "");
    // The state lists the plain sensors first, then the coupler with its M and A branches. One
    // sensor sits on each branch, hence bsc=2.
    EXPECT_EQ(registry_state(sensors_),
              "tty=/dev/ttyS0 log=/var/log/temperature rt=1000 lt=1 fmt=<" + std::string(DEFAULT_FORMAT) +
                  "> ids=[10496F25000800E1 281234560700001B] "
                  "C1F1122330000006E(M[22AABBCC00000012] A[10010203000800B1]) bsc=2");
}

// The name becomes part of the test's name, so it may hold only letters, digits and underscores.
// The state is a std::string because many cases build it around DEFAULT_FORMAT.
struct grammar_case {
    const char* name;
    const char* text;
    std::string state;  // after the defaults' head
};

class Grammar : public ConfigRead, public ::testing::WithParamInterface<grammar_case> {};

TEST_P(Grammar, FileTextGivesState) {
    // Stops at a failed read and prints the reader's message, since comparing states would then
    // only hide the cause.
    ASSERT_EQ(read(GetParam().text), 0) << err_;
    EXPECT_EQ(err_, "");
    std::string state = registry_state(sensors_);
    // A state that begins with tty= is compared as it stands. The rfind below is given position 0,
    // so it matches only at the start and ignores the ids= further along in such a state.
    std::string expected = GetParam().state;
    // Cases that leave the settings alone give only the lists.
    if (expected.rfind("ids=", 0) == 0) expected = DEFAULTS_HEAD + " " + expected;
    EXPECT_EQ(state, expected);
}

// A coupler prints as the letter C and its eight bytes in hex: 0x1F 0x11 0x22 0x33 0 0 0 0x6E
// gives C1F1122330000006E.
const std::string C1 = "C1F1122330000006E";
const std::string C2 = "C1F000000000001C8";

// ROM bytes take C number prefixes and keep the low eight bits: 0x10, 020 and 16 all give 10, -1
// gives FF, 256 gives 00, and x, being no number, gives 00. Settings are decimal, so 12abc gives
// 12. Couplers are found by their order in the file, not by their own number: COUPLER 7 is the
// first one, and CROM lines reach it as 0. An index below zero, like -3, also lands on the first
// coupler. A CROM line whose coupler is not there yet raises bsc but stores no sensor.
INSTANTIATE_TEST_SUITE_P(
    Cases, Grammar,
    ::testing::Values(
        grammar_case{"KeysIgnoreCase", "tty /dev/a\nRead_Time 250\n",
                     "tty=/dev/a log= rt=250 lt=1 fmt=<" + std::string(DEFAULT_FORMAT) + "> ids=[] bsc=0"},
        grammar_case{"KeysWithExtraLetters", "TTYPORT /dev/b\nLOGFILE /tmp/t.log\nLOG_TYPES 3\n",
                     "tty=/dev/b log=/tmp/t.log rt=1000 lt=3 fmt=<" + std::string(DEFAULT_FORMAT) + "> ids=[] bsc=0"},
        grammar_case{"LogTypeIsNotLog", "LOG_TYPE 2\n",
                     "tty= log= rt=1000 lt=2 fmt=<" + std::string(DEFAULT_FORMAT) + "> ids=[] bsc=0"},
        grammar_case{"CommentsEmptyAndBlankLinesAreSkipped", "# a comment\n\n \t \nTTY /dev/c\n#TTY /dev/d\n",
                     "tty=/dev/c log= rt=1000 lt=1 fmt=<" + std::string(DEFAULT_FORMAT) + "> ids=[] bsc=0"},
        grammar_case{"FailTimeChangesNothing", "FAIL_TIME 99 whatever\nFAIL_TIME\n", "ids=[] bsc=0"},
        grammar_case{"LaterLineWins", "TTY /dev/a\nTTY /dev/b extra tokens\nREAD_TIME 5\nREAD_TIME 7\n",
                     "tty=/dev/b log= rt=7 lt=1 fmt=<" + std::string(DEFAULT_FORMAT) + "> ids=[] bsc=0"},
        grammar_case{"LongTtyIsWhole", "TTY /dev/serial/by-id/usb-FTDI_FT232R_USB_UART_A50285BI-if00-port0\n",
                     "tty=/dev/serial/by-id/usb-FTDI_FT232R_USB_UART_A50285BI-if00-port0 log= rt=1000 lt=1 fmt=<" +
                         std::string(DEFAULT_FORMAT) + "> ids=[] bsc=0"},
        grammar_case{"DecimalNumbersTakeTheLeadingDigits", "READ_TIME 12abc\nLOG_TYPE x\n",
                     "tty= log= rt=12 lt=0 fmt=<" + std::string(DEFAULT_FORMAT) + "> ids=[] bsc=0"},
        grammar_case{"QuotedFormat", "LOG_FORMAT \"%R %.1C\"\n", "tty= log= rt=1000 lt=1 fmt=<%R %.1C> ids=[] bsc=0"},
        grammar_case{"UnquotedFormatRunsToTheLineEnd", "LOG_FORMAT %s: %C  C\n",
                     "tty= log= rt=1000 lt=1 fmt=<%s: %C  C> ids=[] bsc=0"},
        grammar_case{"SecondBlankBeforeTheQuoteGivesABlank", "LOG_FORMAT  \"%s\"\n",
                     "tty= log= rt=1000 lt=1 fmt=< > ids=[] bsc=0"},
        grammar_case{"EmptyQuotedFormat", "LOG_FORMAT \"\"\n", "tty= log= rt=1000 lt=1 fmt=<> ids=[] bsc=0"},
        grammar_case{"ByteValueBases", "SENSORS 1\nROM 0 0x10 020 16 -1 0X0a 256 x 0377\n",
                     "ids=[101010FF0A0000FF] bsc=0"},
        grammar_case{"RomLinesInAnyOrderAndUnfilledEntriesAreZero",
                     "SENSORS 3\nROM 2 1 2 3 4 5 6 7 8\nROM 0 9 9 9 9 9 9 9 9\n",
                     "ids=[0909090909090909 0000000000000000 0102030405060708] bsc=0"},
        grammar_case{"SensorsOfZeroOrBelowIsIgnored", "SENSORS 1\nROM 0 1 1 1 1 1 1 1 1\nSENSORS 0\nSENSORS -4\n",
                     "ids=[0101010101010101] bsc=0"},
        grammar_case{"SecondSensorsLineStartsANewArray", "SENSORS 1\nROM 0 1 1 1 1 1 1 1 1\nSENSORS 2\n",
                     "ids=[0000000000000000 0000000000000000] bsc=0"},
        grammar_case{"CromNamingAMissingCouplerIsCountedOnly",
                     "COUPLER 0 0x1F 0x11 0x22 0x33 0 0 0 0x6E\nCOUPLER 1 0x1F 0 0 0 0 0 1 0xC8\n"
                     "CROM 0 5 M 0x28 1 1 1 1 1 1 1\n",
                     "ids=[] " + C1 + "(M[] A[]) " + C2 + "(M[] A[]) bsc=1"},
        grammar_case{"CromBeforeItsCouplerIsCountedOnly",
                     "CROM 0 0 M 0x28 1 1 1 1 1 1 1\nCOUPLER 0 0x1F 0x11 0x22 0x33 0 0 0 0x6E\n",
                     "ids=[] " + C1 + "(M[] A[]) bsc=1"},
        grammar_case{"OnlyUpperCaseMIsTheMainBranch",
                     "COUPLER 0 0x1F 0x11 0x22 0x33 0 0 0 0x6E\nCROM 0 0 m 0x28 1 1 1 1 1 1 1\n"
                     "CROM 0 -3 Main 0x28 2 2 2 2 2 2 2\nCROM 0 0 X 0x28 3 3 3 3 3 3 3\n",
                     "ids=[] " + C1 + "(M[2802020202020202] A[2801010101010101 2803030303030303]) bsc=3"},
        grammar_case{"CromOrderGivesTheNumbersNotItsFirstToken",
                     "COUPLER 7 0x1F 0x11 0x22 0x33 0 0 0 0x6E\nCROM 9 0 A 0x28 2 2 2 2 2 2 2\n"
                     "CROM 1 0 A 0x28 1 1 1 1 1 1 1\n",
                     "ids=[] " + C1 + "(M[] A[2802020202020202 2801010101010101]) bsc=2"},
        grammar_case{"LastLineWithoutNewline", "TTY /dev/e", "tty=/dev/e log= rt=1000 lt=1 fmt=<" +
                                                                std::string(DEFAULT_FORMAT) + "> ids=[] bsc=0"},
        grammar_case{"LongCommentLineIsOneLine",
                     "# A comment much longer than the reader's piece of seventy-nine characters: READ_TIME 5\n"
                     "TTY /dev/f\n",
                     "tty=/dev/f log= rt=1000 lt=1 fmt=<" + std::string(DEFAULT_FORMAT) + "> ids=[] bsc=0"}),
    [](const ::testing::TestParamInfo<grammar_case>& p) { return std::string(p.param.name); });

// The expected message is a plain literal with @ in it, because the real path depends on the
// test's name and is known only while the test runs.
struct error_case {
    const char* name;
    const char* text;
    const char* err;  // @ stands for the path
};

class Errors : public ConfigRead, public ::testing::WithParamInterface<error_case> {};

// Several texts hold a good SENSORS line before the bad one, so the empty list shows that entries
// already reserved are dropped, not merely never made.
TEST_P(Errors, ReadStopsWithMessageAndDropsTheIds) {
    EXPECT_EQ(read(GetParam().text), -1);
    EXPECT_EQ(err_, expand(GetParam().err));
    EXPECT_TRUE(sensors_.ids.empty());
}

// The line number counts blank lines too: TTY after "SENSORS 1" and an empty line is reported at
// 3. An unknown key is shown up to 40 characters, then three dots. A ROM index must lie from 0 to
// the count less one, so 2 fails among 2 sensors just as -1 does. A count too large for an int is
// reported as 2147483647, and the message about memory carries neither path nor line number.
INSTANTIATE_TEST_SUITE_P(
    Cases, Errors,
    ::testing::Values(
        // The described message, then where and why.
        error_case{"UnknownKey", "SENSORS 1\nBOGUS 1\n", "Error reading @ file\n@:2: unknown key BOGUS\n"},
        error_case{"LongUnknownKeyIsCut", "READTIMEOUT_OF_THE_SENSORS_ON_THE_MAIN_LAN_AND_BRANCHES 5\n",
                   "Error reading @ file\n@:1: unknown key READTIMEOUT_OF_THE_SENSORS_ON_THE_MAIN_L...\n"},
        error_case{"CommentMarkerAfterBlanks", "TTY /dev/a\n\n  # not a comment\n",
                   "Error reading @ file\n@:3: a line may not begin with a blank\n"},
        error_case{"IndentedUnknownKey", "\tBOGUS 1\n", "Error reading @ file\n@:1: unknown key BOGUS\n"},
        error_case{"KeyWithoutValue", "SENSORS 1\n\nTTY\n",
                   "Error reading @ file\n@:3: TTY needs a device: write TTY /dev/ttyUSB0\n"},
        error_case{"FormatWithoutValue", "LOG_FORMAT \n",
                   "Error reading @ file\n@:1: LOG_FORMAT needs a format: write LOG_FORMAT "
                   "\"%b %d %H:%M:%S Sensor %s C: %.2C F: %.2F\"\n"},
        error_case{"RomWithSevenBytes", "SENSORS 1\nROM 0 1 2 3 4 5 6 7\n",
                   "Error reading @ file\n@:2: ROM needs 8 bytes after its index\n"},
        error_case{"RomBeforeSensors", "ROM 0 1 2 3 4 5 6 7 8\n",
                   "Error reading @ file\n@:1: ROM 0 has no place among 0 sensors: a SENSORS line before it counts them\n"},
        error_case{"RomIndexBeyondCount", "SENSORS 2\nROM 2 1 2 3 4 5 6 7 8\n",
                   "Error reading @ file\n@:2: ROM 2 has no place among 2 sensors: a SENSORS line before it counts them\n"},
        error_case{"NegativeRomIndex", "SENSORS 2\nROM -1 1 2 3 4 5 6 7 8\n",
                   "Error reading @ file\n@:2: ROM -1 has no place among 2 sensors: a SENSORS line before it counts them\n"},
        error_case{"CouplerWithoutBytes", "COUPLER 0\n", "Error reading @ file\n@:1: COUPLER needs a number and 8 bytes\n"},
        error_case{"CromWithoutBranchLetter", "CROM 2 0\n",
                   "Error reading @ file\n@:1: CROM needs a number, a coupler index, a branch letter and 8 bytes\n"},
        error_case{"CromWithFewBytes", "CROM 2 0 M 1 2\n",
                   "Error reading @ file\n@:1: CROM needs 8 bytes after its branch letter\n"},
        error_case{"SensorCountBeyondTheBound", "SENSORS 65537\n", "Error reserving memory for 65537 sensors\n"},
        error_case{"SensorCountNoMachineHolds", "SENSORS 99999999999\n",
                   "Error reserving memory for 2147483647 sensors\n"}),
    [](const ::testing::TestParamInfo<error_case>& p) { return std::string(p.param.name); });

TEST_F(ConfigRead, LargestSensorCountIsReserved) {
    // Indexes start at 0, so 65535 is the last place among 65536. Together with the rejected 65537
    // in the table above, this pins the bound from both sides.
    ASSERT_EQ(read("SENSORS 65536\nROM 65535 1 2 3 4 5 6 7 8\n"), 0) << err_;
    EXPECT_EQ(sensors_.count(), SENSOR_COUNT_MAX);
    EXPECT_EQ(fake::hex(sensors_.ids.back()), "0102030405060708");
}

TEST_F(ConfigRead, LineFarBeyondAnyValueIsRejected) {
    // The good line in front shows that the message names the long line itself, which is the
    // second.
    EXPECT_EQ(read("TTY /dev/a\nLOG /" + std::string(9000, 'x') + "\nTTY /dev/b\n"), -1);
    EXPECT_EQ(err_, expand("Error reading @ file\n@:2: line too long\n"));
}

// The limit is on a line's text, its newline not counted, and the names file
// has the same one.
TEST_F(ConfigRead, ALineOfTheLimitReadsAndOneMoreCharacterDoesNot) {
    // The # counts towards the limit, so this is exactly CONFIG_LINE_MAX characters. A comment is
    // used because no limit on a path or format can interfere with it.
    const std::string longest = "#" + std::string(CONFIG_LINE_MAX - 1, 'c');
    EXPECT_EQ(read(longest + "\nTTY /dev/b\n"), 0) << err_;
    // Shows that reading went on properly at the line after the longest one.
    EXPECT_EQ(tty_device, "/dev/b");
    // One more c makes the line CONFIG_LINE_MAX + 1 characters, so even a comment is refused for
    // its length.
    EXPECT_EQ(read("TTY /dev/a\n" + longest + "c\nTTY /dev/b\n"), -1);
    EXPECT_EQ(err_, expand("Error reading @ file\n@:2: line too long\n"));
}

// Paths up to 4095 characters are taken whole; one more is refused, not cut.
TEST_F(ConfigRead, PathsAreWholeOrRefused) {
    // The slash and 4094 letters make 4095 characters, the longest path taken.
    const std::string longest = "/" + std::string(4094, 'p');
    EXPECT_EQ(read("TTY " + longest + "\nLOG " + longest + "\n"), 0);
    EXPECT_EQ(tty_device, longest);
    EXPECT_EQ(log_path, longest);
    EXPECT_EQ(err_, "");
    for (const char* key : {"TTY", "LOG"}) {
        SCOPED_TRACE(key);
        EXPECT_EQ(read(std::string("READ_TIME 5\n") + key + " " + longest + "x\n"), -1);
        EXPECT_EQ(err_, expand(std::string("Error reading @ file\n@:2: the ") + key +
                               " path is longer than 4095 characters\n"));
    }
}

// A CR right before the newline ends the line with it; anywhere else it is text.
TEST_F(ConfigRead, CrLfLineEnds) {
    // Covers a plain value, a closing quote, a comment, an empty line and a last ROM byte, each
    // followed by CR. A CR left in place would end up in the device name or turn the empty line
    // into text.
    EXPECT_EQ(read("TTY /dev/ttyUSB0\r\nLOG /var/log/t\r\nLOG_FORMAT \"%s %C\"\r\n# note\r\n\r\n"
                   "READ_TIME 20\r\nSENSORS 1\r\nROM 0 0x28 1 2 3 4 5 6 0x1B\r\n"),
              0);
    EXPECT_EQ(tty_device, "/dev/ttyUSB0");
    EXPECT_EQ(log_path, "/var/log/t");
    EXPECT_EQ(log_format, "%s %C");
    EXPECT_EQ(read_time, 20);
    EXPECT_EQ(err_, "");
    EXPECT_EQ(read("TTY /dev/a\rb\n"), 0);
    EXPECT_EQ(tty_device, "/dev/a\rb");
}

// A NUL byte must not cut its line short and glue the next one to it.
TEST_F(ConfigRead, NulByteIsNoText) {
    using namespace std::string_literals;
    // The s suffix keeps the literal's full length; as a plain C string it would end at the NUL
    // and the test would never write the lines behind it.
    EXPECT_EQ(read("READ_TIME 5\nTTY /dev/a\0\nREAD_TIME 7\n"s), -1);
    EXPECT_EQ(err_, expand("Error reading @ file\n@:2: NUL byte in the line\n"));
    EXPECT_EQ(read("\0\nREAD_TIME 7\n"s), -1);
    EXPECT_EQ(err_, expand("Error reading @ file\n@:1: NUL byte in the line\n"));
    // The first read took 5 before it failed on its second line, and a failed read does not undo
    // settings already taken. Had either read gone past its NUL, this would be 7.
    EXPECT_EQ(read_time, 5);
}

TEST_F(ConfigRead, ADirectoryIsNoFileReadToItsEnd) {
    ::testing::internal::CaptureStderr();
    // Linux lets a directory be opened for reading and fails only when data is read, so this
    // reaches the error after opening. No line was read, so the message has no line number.
    EXPECT_EQ(config_read(::testing::TempDir(), sensors_), -1);
    EXPECT_EQ(::testing::internal::GetCapturedStderr(),
              "Error reading " + ::testing::TempDir() + " file\n" + ::testing::TempDir() + ": Is a directory\n");
}

// Only a file that does not exist is an empty configuration; one that cannot
// be opened is reported with the system's reason. (Root reads every file
// whatever its permission bits: the process-level tests take that case.)
TEST_F(ConfigRead, AFileThatCannotBeOpenedIsAnError) {
    // A link to itself fails to open with a loop error, while a link to a missing target fails as
    // a missing file does and so gives 1.
    const std::string loop = path_ + ".loop", dangling = path_ + ".dangling";
    ASSERT_EQ(symlink(loop.c_str(), loop.c_str()), 0);
    ASSERT_EQ(symlink((path_ + ".nowhere").c_str(), dangling.c_str()), 0);
    ::testing::internal::CaptureStderr();
    EXPECT_EQ(config_read(loop, sensors_), -1);
    EXPECT_EQ(config_read(dangling, sensors_), 1);
    // One capture spans both calls, so this exact match also proves that the dangling link printed
    // nothing.
    EXPECT_EQ(::testing::internal::GetCapturedStderr(),
              "Error reading " + loop + " file\n" + loop + ": Too many levels of symbolic links\n");
    // TearDown removes only path_, so the links are removed here.
    std::remove(loop.c_str());
    std::remove(dangling.c_str());
}

TEST_F(ConfigRead, CromCountStartsFromZeroOnEveryRead) {
    // A leftover count that was not cleared would give 10 after the one CROM line below. No
    // coupler is needed, since the line is counted even when its coupler is missing.
    branch_sensor_count = 9;
    ASSERT_EQ(read("CROM 0 0 M 1 2 3 4 5 6 7 8\n"), 0);
    EXPECT_EQ(branch_sensor_count, 1);
}

}  // namespace
