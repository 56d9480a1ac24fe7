#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>

#include <csignal>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>

#include "log_file_test.h"

// While set, the file system keeps no user attributes, as some do not.
bool attributes_refused = false;

extern "C" int fsetxattr(int fd, const char* name, const void* value, size_t size, int flags) {
    if (attributes_refused) {
        errno = ENOTSUP;
        return -1;
    }
    return static_cast<int>(syscall(SYS_fsetxattr, fd, name, value, size, flags));
}

namespace {

const rom_id ROM = {0x28, 0x0A, 0xB3, 0x1F, 0x04, 0x00, 0x00, 0x9C};
class Output : public LogFileTest {
protected:
    std::string line(const std::string& format, int sensor = 0, float c = 23.66f, float f = 74.59f) {
        return written_line(format, sensor, c, f, ROM);
    }
};

TEST_F(Output, ReadingLinesFollowTheFormat) {
    const std::string spaces79(79, ' ');
    const std::string exact_digits =
        "23.6599998474121093750000000000000000000000000000000000000000000000000000000000";
    struct {
        std::string format;
        int sensor;
        float celsius;
        std::string expected;
    } cases[] = {
        {"%b %d %H:%M:%S Sensor %s C: %.2C F: %.2F", 0, 23.66f, "May 24 21:25:43 Sensor 0 C: 23.66 F: 74.59"},
        {"%C %F", 0, 23.66f, "23.660000 74.589996"},
        {"[%5s] [%03s] [%s]", 7, 23.66f, "[    7] [007] [7]"},
        {"%s %03s", -2, 23.66f, "-2 -02"},
        {"%05.1C", 0, 3.14159f, "003.1"},
        {"%.0C|%.C|%8.3F", 0, 23.66f, "24|24|  74.590"},
        {"%.1C", 0, -0.0625f, "-0.1"},
        {"%R %12.3R", 0, 23.66f, "280AB31F0400009C 280AB31F0400009C"},
        {"%N", 0, 23.66f, "1716585943"},
        // A token runs over letters, digits, ".", "*" and "%": these end in x,
        // so the time formatter gets them unchanged (century, hour:minute).
        {"%Cx %Rx", 0, 23.66f, "20x 21:25x"},
        {"%H:%M %H%M", 0, 23.66f, "21:25 2125"},
        {"100%% sure", 0, 23.66f, "100% sure"},
        // Tokens a number formatter must never see keep their own text.
        {"%*C %lC %1.2.3C %hhs %%C %5.*F", 0, 23.66f, "%*C %lC %1.2.3C %hhs %%C %5.*F"},
        {"[%.s]", 0, 23.66f, "[]"},
        {"", 0, 23.66f, ""},
        // One converted value holds at most 79 characters.
        {"%99999999999C|", 0, 23.66f, spaces79 + "|"},
        {"%.90C|", 0, 23.66f, exact_digits + "|"},
        // The time-formatted line holds at most 1022.
        {"%1100Y", 0, 23.66f, std::string(1022, '0')},
        {"ab%99999999999Y", 0, 23.66f, "ab" + std::string(1020, '0')},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(line(c.format, c.sensor, c.celsius), c.expected + "\n") << c.format;
    }
}

TEST_F(Output, ExpansionFillsOnlyTheSpecialTokens) {
    struct {
        std::string format;
        std::string expected;
    } cases[] = {
        {"%-5C", "%-5C"},         // "-" ends the token: a lone "%" then text
        {"%N %12N", "%s %12s"},   // left for the time formatter
        {"%Rx %Cx %", "%Rx %Cx %"},
        {"%*C|%%C", "%%*C|%%%%C"},  // escaped for the time formatter
        {"%.3s %R", "007 280AB31F0400009C"},
    };
    for (const auto& c : cases) {
        char out[EXPANDED_FORMAT_SIZE];
        EXPECT_EQ(format_expand(out, c.format.c_str(), 7, 23.66f, 74.59f, ROM), 1);
        EXPECT_EQ(std::string(out), c.expected) << c.format;
    }
}

TEST_F(Output, ExpansionIsCutAt159Characters) {
    char out[EXPANDED_FORMAT_SIZE + 16];
    std::memset(out, '#', sizeof out);
    // Ten ROM ids and nine blanks make 169 characters.
    format_expand(out, "%R %R %R %R %R %R %R %R %R %R", 0, 0, 0, ROM);
    std::string ten;
    for (int i = 0; i < 10; ++i) ten += (i ? " " : "") + std::string("280AB31F0400009C");
    EXPECT_EQ(std::string(out), ten.substr(0, 159));
    EXPECT_EQ(out[EXPANDED_FORMAT_SIZE], '#');

    // An escaped percent sign is never split from its pair.
    const std::string prefix(156, 'a');
    format_expand(out, (prefix + "%%C").c_str(), 0, 0, 0, ROM);
    EXPECT_EQ(std::string(out), prefix + "%%");
}

// Layouts 2 and 3 take a column per reading: Celsius, or Fahrenheit worked
// out again from Celsius, with two decimals.
TEST_F(Output, ReadingsOfLayoutsTwoAndThreeAreTabbedColumns) {
    struct column_case {
        float celsius;
        const char* layout2;  // "a|b": halfway between two texts, the formatter picks one
        const char* layout3;
    };
    const column_case cases[] = {
        {25.0625f, "\t25.06", "\t77.11"},   {-10.0625f, "\t-10.06", "\t13.89"},
        {24.4375f, "\t24.44", "\t75.99"},   {-24.8125f, "\t-24.81", "\t-12.66"},
        {22.125f, "\t22.12|\t22.13", "\t71.83"}, {85.0f, "\t85.00", "\t185.00"},
    };
    for (const column_case& c : cases) {
        SCOPED_TRACE(c.celsius);
        for (int layout : {2, 3}) {
            log_type = layout;
            std::filesystem::remove(log_path);
            // A Fahrenheit figure that disagrees shows that layout 3 does not use it.
            log_reading(0, c.celsius, -1000.0f, ROM);
            const std::string got = read_text(log_path);
            const std::string want = layout == 2 ? c.layout2 : c.layout3;
            const std::size_t bar = want.find('|');
            if (bar == std::string::npos) EXPECT_EQ(got, want);
            else EXPECT_TRUE(got == want.substr(0, bar) || got == want.substr(bar + 1)) << got;
        }
    }
}

TEST_F(Output, ClockAtZeroWritesTimeError) {
    stand_in::clock_value = 0;
    EXPECT_EQ(line("%R"), "Time Error\n");
}

TEST_F(Output, EveryPieceIsAppendedToTheLogFileCreatedWith0644) {
    mode_t old_mask = umask(022);
    testing::internal::CaptureStdout();
    log_format = "%s %.1C";
    EXPECT_EQ(log_write("10"), 0);
    log_reading(0, 23.5f, 74.3f, ROM);
    EXPECT_EQ(log_write("\t22.75"), 0);
    log_reading(1, 22.75f, 72.95f, ROM);
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
    umask(old_mask);

    EXPECT_EQ(read_text(log_path), "100 23.5\n\t22.751 22.8\n");
    struct stat st {};
    ASSERT_EQ(stat(log_path.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0644u);
}

TEST_F(Output, WithoutALogFileTextGoesToStandardOutputAsData) {
    log_path.clear();
    testing::internal::CaptureStdout();
    EXPECT_EQ(log_write("%s %d %n\n"), 0);
    log_format = "%R";
    log_reading(0, 0, 0, ROM);
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "%s %d %n\n280AB31F0400009C\n");
}

TEST_F(Output, LogFileFailuresAreReported) {
    // Each piece that finds the log shut says so; why, only the first time.
    log_path = dir_ + "/missing/log";
    testing::internal::CaptureStdout();
    testing::internal::CaptureStderr();
    EXPECT_EQ(log_write("x"), -1);
    EXPECT_EQ(log_write("y"), -1);
    EXPECT_EQ(testing::internal::GetCapturedStderr(), log_path + ": No such file or directory\n");
    EXPECT_EQ(testing::internal::GetCapturedStdout(),
              "Error opening logfile: " + log_path + "\nError opening logfile: " + log_path + "\n");

    log_path = "/dev/full";
    testing::internal::CaptureStderr();
    EXPECT_EQ(log_write("x"), 0);
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "Error loging to logfile: No space left on device\n");

    // A file that takes only the first bytes of a piece keeps none of them.
    log_path = dir_ + "/log";
    const std::string before(4093, 'b');
    std::ofstream(log_path, std::ios::binary) << before;
    rlimit old_limit{};
    ASSERT_EQ(getrlimit(RLIMIT_FSIZE, &old_limit), 0);
    rlimit limit = old_limit;
    limit.rlim_cur = 4096;
    auto old_handler = signal(SIGXFSZ, SIG_IGN);
    ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &limit), 0);
    testing::internal::CaptureStderr();
    const int result = log_write("0 21.00\n");
    const std::string err = testing::internal::GetCapturedStderr();
    setrlimit(RLIMIT_FSIZE, &old_limit);
    signal(SIGXFSZ, old_handler);
    EXPECT_EQ(result, 0);
    EXPECT_EQ(err, "Error loging to logfile: File too large\n");
    const std::string after = read_text(log_path);
    EXPECT_EQ(after.size(), before.size());
    EXPECT_EQ(after.substr(4080), before.substr(4080));
}

// Bytes this process has read so far, by read and pread.
long long bytes_read_so_far() {
    std::ifstream io("/proc/self/io");
    std::string key;
    long long value = 0;
    while (io >> key >> value)
        if (key == "rchar:") return value;
    return -1;
}

// The last heading is the last line that starts "# ", wherever the blocks
// it is read in are cut.
TEST_F(Output, TheLogsLastHeadingIsItsLastHashSpaceLine) {
    const std::string block_edge(64 * 1024 - 3, 'x');
    const struct {
        std::string log;
        std::string heading;
    } cases[] = {
        {"", ""},
        {"1\t2.0\n", ""},
        {"# seconds\tA\n1\t2.0\n# seconds\tB\n2\t3.0\n", "# seconds\tB\n"},
        {"# seconds\tA\n#x\n #y\n1 # z\n", "# seconds\tA\n"},
        {"1\n# epoch\tA", "# epoch\tA"},
        {"# A\n" + block_edge + "\n# B\n1\n", "# B\n"},
        {"# A\n" + block_edge + "\n# B\n", "# B\n"},
        {"# A\n" + block_edge + "# B\n1\n", "# A\n"},
        {"# A\n" + std::string(3 * 64 * 1024, 'y') + "\n1\n", "# A\n"},
    };
    for (const auto& c : cases) {
        std::ofstream(log_path, std::ios::binary | std::ios::trunc) << c.log;
        EXPECT_EQ(log_last_heading(), c.heading) << c.log.substr(0, 40);
    }
    // A heading-like line longer than any heading is kept in part: it cannot
    // equal the run's, and it is not copied again for every block read.
    std::ofstream(log_path, std::ios::binary | std::ios::trunc) << "# A\n# " << std::string(8 << 20, 'z') << "\n";
    const std::string cut = log_last_heading();
    EXPECT_EQ(cut.substr(0, 4), "# zz");
    EXPECT_NE(cut.back(), '\n');
    EXPECT_LT(cut.size(), 2u << 20);
}

// A long log is read from its end: the run reads the lines since its last
// heading, not the gigabyte before it.
TEST_F(Output, TheHeadingOfALargeLogIsFoundWithoutReadingItWhole) {
    std::ofstream(log_path, std::ios::binary) << "# seconds\told\n";
    ASSERT_EQ(truncate(log_path.c_str(), 1LL << 30), 0);  // a hole, taking no room
    std::ofstream log(log_path, std::ios::binary | std::ios::app);
    log << "\n# seconds\tA\tB\n";
    for (int k = 0; k < 1000; ++k) log << k << "\t21.5\t22.5\n";
    log.close();
    const long long before = bytes_read_so_far();
    ASSERT_GE(before, 0);
    EXPECT_EQ(log_last_heading(), "# seconds\tA\tB\n");
    EXPECT_LT(bytes_read_so_far() - before, 1 << 20);
}

const std::string HEADING_A = "# seconds\tA\tB\n";

void append_lines(const std::string& path, int from, int count) {
    std::ofstream log(path, std::ios::binary | std::ios::app);
    for (int k = from; k < from + count; ++k) log << k << "\t21.5\t22.5\n";
}

// A log whose one heading is its first line, as cron's runs with the same
// sensors leave it: the run after one that wrote or confirmed the heading
// reads the lines since, not the log before them.
TEST_F(Output, TheHeadingAtTheTopOfALargeLogIsFoundFromWhereTheLastRunLeftIt) {
    std::ofstream(log_path, std::ios::binary) << HEADING_A;
    ASSERT_EQ(truncate(log_path.c_str(), 16LL << 20), 0);  // a hole, taking no room
    append_lines(log_path, 0, 1);
    append_lines(log_path, 1, 1000);
    log_write_heading(HEADING_A);  // no record yet: the whole log is read
    append_lines(log_path, 1001, 1000);
    const std::string before_run = read_text(log_path);

    const long long before = bytes_read_so_far();
    ASSERT_GE(before, 0);
    log_write_heading(HEADING_A);
    EXPECT_LT(bytes_read_so_far() - before, 1 << 20);
    EXPECT_EQ(read_text(log_path), before_run);
    // The rest of the run does as well.
    append_lines(log_path, 2001, 10);
    const long long again = bytes_read_so_far();
    EXPECT_EQ(log_last_heading(), HEADING_A);
    EXPECT_LT(bytes_read_so_far() - again, 1 << 20);
}

// A log changed since the last run by someone else still gives its real
// last heading: the record of where it was is checked before it is used.
TEST_F(Output, ALogChangedSinceTheLastRunGivesItsRealLastHeading) {
    const struct {
        const char* what;
        std::function<void(const std::string&)> edit;
        std::string heading;
    } cases[] = {
        {"a heading appended by another writer",
         [](const std::string& path) {
             std::ofstream(path, std::ios::binary | std::ios::app) << "# seconds\tC\n5\t1.0\n";
         },
         "# seconds\tC\n"},
        {"cut to its first lines",
         [](const std::string& path) {
             ASSERT_EQ(truncate(path.c_str(), std::strlen("# seconds\tOLD\n")), 0);
             append_lines(path, 0, 3);
         },
         "# seconds\tOLD\n"},
        {"written again as long, with a later heading",
         [](const std::string& path) {
             const auto size = std::filesystem::file_size(path);
             std::string text = "# seconds\tOLD\n1\t2.0\n" + HEADING_A + "# seconds\tE\n";
             text += std::string(size - text.size() - 1, 'x') + "\n";
             std::ofstream(path, std::ios::binary | std::ios::trunc) << text << "9\t1.0\n";
         },
         "# seconds\tE\n"},
        {"the heading it pointed at turned into a data line",
         [](const std::string& path) {
             const int fd = open(path.c_str(), O_WRONLY);
             ASSERT_GE(fd, 0);
             ASSERT_EQ(pwrite(fd, "1", 1, std::strlen("# seconds\tOLD\n1\t2.0\n")), 1);
             close(fd);
         },
         "# seconds\tOLD\n"},
        {"a heading begun where the last run stopped",
         [](const std::string& path) {
             std::ofstream(path, std::ios::binary | std::ios::app) << "#";
             log_write_heading(HEADING_A);
             std::ofstream(path, std::ios::binary | std::ios::app) << " seconds\tF\n";
         },
         "# seconds\tF\n"},
    };
    for (const auto& c : cases) {
        std::ofstream(log_path, std::ios::binary | std::ios::trunc) << "# seconds\tOLD\n1\t2.0\n";
        log_write_heading(HEADING_A);
        append_lines(log_path, 0, 500);
        log_write_heading(HEADING_A);  // confirmed: the next run starts from here
        ASSERT_EQ(log_last_heading(), HEADING_A);
        c.edit(log_path);
        EXPECT_EQ(log_last_heading(), c.heading) << c.what;
    }
}

// Where the log's file system keeps no attributes, every run reads the log
// from its end as before, and still keeps one heading.
TEST_F(Output, WithoutAttributesEachRunReadsTheLogFromItsEnd) {
    attributes_refused = true;
    log_write_heading(HEADING_A);
    append_lines(log_path, 0, 1);
    ASSERT_EQ(truncate(log_path.c_str(), 8LL << 20), 0);
    append_lines(log_path, 1, 10);
    log_write_heading(HEADING_A);
    const std::string before_run = read_text(log_path);
    const long long before = bytes_read_so_far();
    log_write_heading(HEADING_A);
    EXPECT_GT(bytes_read_so_far() - before, 8 << 20);
    attributes_refused = false;
    EXPECT_EQ(read_text(log_path), before_run);
    EXPECT_EQ(before_run.rfind(HEADING_A), 0u);
}

}  // namespace
