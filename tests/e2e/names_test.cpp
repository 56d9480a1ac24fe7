// Names for ROM ids: through the walk, discovery, the %L token, the verbose
// dump and the column headings of layouts 2 and 3, for each program against
// the simulated example network.
#include <regex>
#include <gtest/gtest.h>

#include <unistd.h>

#include <cstdlib>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "child.h"
#include "example_network.h"
#include "sim_run.h"
#include "programs.h"
#include "sim/sim.h"

namespace {

using testsupport::child_result;
using testsupport::read_file;
using testsupport::temp_dir;
using testsupport::write_file;

// A load failure is recorded with EXPECT because ASSERT needs a void function. The caller still
// gets a network back and the test goes on, marked as failed.
sim::network example_network() {
    sim::network net;
    EXPECT_TRUE(testsupport::load_example_network(net));
    return net;
}

// Builds a device from its 16-digit ROM id, leaving its other fields at their defaults. An id that
// doesn't parse fails the test with the text that was given.
sim::device sensor(const char* hex) {
    sim::device d;
    EXPECT_TRUE(sim::rom_parse(hex, d.id)) << hex;
    return d;
}

// A comment, a blank line, leading blanks, a CR-LF line, a coupler's name and
// a name for a sensor the network does not have.
const char* const NAMES =
    "# sensors of the example network\n"
    "\n"
    "28A2D9840B000097 living room\n"
    "   225B3F1C00000082\tfreezer  \n"
    "106E412C02080054 outside \"north\" 50%\r\n"
    "1F3C7005000000C5 cellar coupler\n"
    "2811623A0B000072 boiler flow\n"
    "42C10B1A00000046 chest freezer\n"
    "3B8E620D00000054 smoker\n"
    "28FFFFFFFFFFFF00 not on the bus\n";

// Fixture for running one program against one simulated bus. start() must come before run(), which
// takes the device path from sim_. The runs of a test share dir_, so a names file, a log or the
// result of a discovery is still there for the next run. As sim_ is declared after dir_, it is
// destroyed first, while the directory still exists.
class Names : public ::testing::TestWithParam<program_under_test> {
protected:
    // Can be called again within a test: the new simulator replaces the old one, and later runs
    // use its device path. The ASSERT leaves only this function, so a test carries on after a
    // failed start.
    void start(const sim::network& net) {
        sim_ = testsupport::make_simulator(net, GetParam().adapter, 5);
        ASSERT_TRUE(sim_->ok()) << sim_->error();
    }
    // Puts the program's path, as argv[0], and the options common to all runs ahead of the test's
    // own. The child works in dir_, which is why tests can pass bare file names such as "names"
    // and "log.tsv".
    child_result run(std::vector<std::string> args) {
        args.insert(args.begin(), {GetParam().path, "-s", sim_->device_path(), "-r", "10"});
        return testsupport::run_child(GetParam().path, args, dir_.path());
    }
    temp_dir dir_;
    std::unique_ptr<sim::simulator> sim_;
};

TEST_P(Names, NamesFollowTheIdsEverywhereTheyArePrinted) {
    start(example_network());
    write_file(dir_.file("names"), NAMES);

    // The expected text also pins how the names file is read: the tab and blanks around "freezer"
    // and the CR after "50%" are gone, while inner quotes stay. An id without a name gets no
    // parentheses, and the name for the absent 28FFFFFFFFFFFF00 is not mentioned.
    child_result walk = run({"--names", "names", "-w", "-q"});
    EXPECT_EQ(walk.status, 0) << walk.err;
    EXPECT_EQ(walk.out,
              "106E412C02080054 (outside \"north\" 50%) : DS1820 Temperature Sensor\n"
              "28A2D9840B000097 (living room) : DS18B20 Temperature Sensor\n"
              "225B3F1C00000082 (freezer) : DS1822 Temperature Sensor\n"
              "01B84E6C12000057 : DS2401/DS1990A Serial Number iButton\n"
              "1F3C7005000000C5 (cellar coupler) : DS2409 MicroLAN Coupler\n"
              "2811623A0B000072 (boiler flow) : DS18B20 Temperature Sensor\n"
              "287C019E0B000003 : DS18B20 Temperature Sensor\n"
              "42C10B1A00000046 (chest freezer) : DS28EA00 Temperature Sensor\n"
              "3B5A1D0C000000C1 : DS1825/MAX31850 Temperature Sensor\n"
              "3B8E620D00000054 (smoker) : DS1825/MAX31850 Temperature Sensor\n");
    // Without -q the walk adds branch headings, and the coupler's id carries its name there too.
    // Only this stretch of the output is checked.
    walk = run({"--names", "names", "-w"});
    EXPECT_NE(walk.out.find("\nDevices on Main Branch of Coupler : 1F3C7005000000C5 (cellar coupler)\n"
                            "2811623A0B000072 (boiler flow) : DS18B20 Temperature Sensor\n"),
              std::string::npos)
        << walk.out;

    // This run has to precede the -a runs below, which use the sensor numbers it assigns. Its
    // device list leaves out the DS2401 that the walk shows, and the coupler is listed but gets no
    // ROM number, so ten devices on the bus become eight sensors, 0 to 7.
    const child_result discovery = run({"--names", "names", "-i", "-q", "-n", "0"});
    EXPECT_EQ(discovery.status, 0) << discovery.err;
    EXPECT_EQ(discovery.out,
              "106E412C02080054 (outside \"north\" 50%) : DS1820 Temperature Sensor\n"
              "28A2D9840B000097 (living room) : DS18B20 Temperature Sensor\n"
              "225B3F1C00000082 (freezer) : DS1822 Temperature Sensor\n"
              "1F3C7005000000C5 (cellar coupler) : DS2409 MicroLAN Coupler\n"
              "2811623A0B000072 (boiler flow) : DS18B20 Temperature Sensor\n"
              "287C019E0B000003 : DS18B20 Temperature Sensor\n"
              "42C10B1A00000046 (chest freezer) : DS28EA00 Temperature Sensor\n"
              "3B5A1D0C000000C1 : DS1825/MAX31850 Temperature Sensor\n"
              "3B8E620D00000054 (smoker) : DS1825/MAX31850 Temperature Sensor\n"
              "ROM #0 : 106E412C02080054 (outside \"north\" 50%)\n"
              "ROM #1 : 28A2D9840B000097 (living room)\n"
              "ROM #2 : 225B3F1C00000082 (freezer)\n"
              "ROM #3 : 2811623A0B000072 (boiler flow)\n"
              "ROM #4 : 287C019E0B000003\n"
              "ROM #5 : 42C10B1A00000046 (chest freezer)\n"
              "ROM #6 : 3B5A1D0C000000C1\n"
              "ROM #7 : 3B8E620D00000054 (smoker)\n");

    // %L falls back to the id where there is no name. In %9.7L the precision cuts before the width
    // pads: "living room" becomes the seven characters "living " with its blank, then two blanks
    // go in front, while the six of "smoker" get three. The percent sign in a name comes out as
    // plain text.
    const child_result layout1 = run({"--names", "names", "-a", "-q", "-o", "%s %L|%9.7L|%R"});
    EXPECT_EQ(layout1.status, 0) << layout1.err;
    EXPECT_EQ(layout1.out,
              "0 outside \"north\" 50%|  outside|106E412C02080054\n"
              "1 living room|  living |28A2D9840B000097\n"
              "2 freezer|  freezer|225B3F1C00000082\n"
              "3 boiler flow|  boiler |2811623A0B000072\n"
              "4 287C019E0B000003|  287C019|287C019E0B000003\n"
              "5 chest freezer|  chest f|42C10B1A00000046\n"
              "6 3B5A1D0C000000C1|  3B5A1D0|3B5A1D0C000000C1\n"
              "7 smoker|   smoker|3B8E620D00000054\n");

    // One tab-separated title for each sensor in number order, the name where there is one and the
    // id otherwise. Names stand unquoted, even those holding blanks or quotes.
    const char* const heading =
        "# seconds\toutside \"north\" 50%\tliving room\tfreezer\tboiler flow\t287C019E0B000003\tchest freezer\t"
        "3B5A1D0C000000C1\tsmoker\n";
    for (const char* layout : {"2", "3"}) {
        const child_result columns = run({"--names", "names", "-a", "-q", "-o", layout, "--header"});
        EXPECT_EQ(columns.status, 0) << columns.err;
        // rfind with position 0 can match only at the start, so this is a "starts with" test.
        EXPECT_EQ(columns.out.rfind(heading, 0), 0u) << layout << "\n" << columns.out;
        // The last "\n0\t" has to begin at the newline that ends the heading. So the row for
        // second 0 follows the heading directly, and no later row starts at 0 again.
        EXPECT_EQ(columns.out.rfind("\n0\t"), std::string(heading).size() - 1) << columns.out;
    }
    // One sensor's run has one column, named.
    EXPECT_EQ(run({"--names", "names", "-t", "2", "-q", "-o", "2", "--header"}).out.rfind("# seconds\tfreezer\n0\t", 0),
              0u);

    const child_result verbose = run({"--names", "names", "-t", "1", "-q", "-v"});
    EXPECT_NE(verbose.out.find("ROM : 28A2D9840B000097 (living room)\n  Temp. LSB     : 0x"), std::string::npos)
        << verbose.out;
}

INSTANTIATE_TEST_SUITE_P(Programs, Names, ::testing::ValuesIn(e2e_programs()), program_name());

// A suite of its own, so that the tests below can be instantiated for a single program while those
// of Names run for all of them.
class NamesOneProgram : public Names {};

// Sensor numbers follow the search, so a new sensor that sorts first moves
// every other one up; the names move with their ids.
TEST_P(NamesOneProgram, NamesStayWithTheirIdsAcrossARediscovery) {
    write_file(dir_.file("names"), NAMES);
    sim::network before;
    // The search compares ids from the lowest bit of the family code and takes 0 before 1. 0x28
    // has bit 1 clear and 0x22 has it set, so 28A2... becomes number 0 and 225B... number 1,
    // although 22 is the smaller number.
    before.main_lan = {sensor("28A2D9840B000097"), sensor("225B3F1C00000082")};
    start(before);
    ASSERT_EQ(run({"--names", "names", "-i", "-q", "-n", "0"}).status, 0);
    EXPECT_EQ(run({"--names", "names", "-a", "-q", "-o", "%s %L"}).out, "0 living room\n1 freezer\n");

    sim::network after = before;
    // Appended last, yet it becomes number 0: the first four bits of 0x10 are clear, while 0x28
    // has bit 3 set. The position in main_lan doesn't decide the number.
    after.main_lan.push_back(sensor("106E412C02080054"));
    // The same directory now faces a different bus, so the discovery that follows has to renumber
    // sensors already known there.
    start(after);
    ASSERT_EQ(run({"--names", "names", "-i", "-q", "-n", "0"}).status, 0);
    EXPECT_EQ(run({"--names", "names", "-a", "-q", "-o", "%s %L"}).out,
              "0 outside \"north\" 50%\n1 living room\n2 freezer\n");
    EXPECT_EQ(run({"--names", "names", "-a", "-q", "-o", "2", "--header"}).out.rfind(
                  "# seconds\toutside \"north\" 50%\tliving room\tfreezer\n", 0),
              0u);
}

// A log appended to by cron run after run gets one heading, at its top; and
// the heading is only for the column layouts.
TEST_P(NamesOneProgram, HeadingGoesOnceIntoALogAppendedToByThreeRuns) {
    start(example_network());
    // No names file is given in this test, so the heading asserted below consists of bare ids.
    ASSERT_EQ(run({"-i", "-q", "-n", "0"}).status, 0);
    for (int run_number = 0; run_number < 3; ++run_number) {
        const child_result r = run({"-a", "-q", "-o", "2", "--header", "-l", "log.tsv"});
        ASSERT_EQ(r.status, 0) << r.err;
        // With -l the rows go to the log, and nothing may reach standard output.
        EXPECT_EQ(r.out, "");
    }
    const std::string log = read_file(dir_.file("log.tsv"));
    const std::string heading =
        "# seconds\t106E412C02080054\t28A2D9840B000097\t225B3F1C00000082\t2811623A0B000072\t287C019E0B000003\t"
        "42C10B1A00000046\t3B5A1D0C000000C1\t3B8E620D00000054\n";
    ASSERT_EQ(log.rfind(heading, 0), 0u) << log;
    // Starting at 1 skips the heading's own '#'. The ids and readings hold none, so another one
    // would mean a second heading.
    EXPECT_EQ(log.find('#', 1), std::string::npos) << log;
    int lines = 0;
    // Steps from row to row, starting right after the heading; the newline of the last row brings
    // the position to the end of the log. Each run counts its seconds from 0, so three runs leave
    // three rows that begin with "0".
    for (std::size_t at = heading.size(); at < log.size(); at = log.find('\n', at) + 1) {
        EXPECT_EQ(log.compare(at, 2, "0\t"), 0) << log;
        ++lines;
    }
    EXPECT_EQ(lines, 3);

    // Layout 1 accepts --header but prints no heading: the output is just the eight sensor
    // numbers.
    const child_result layout1 = run({"-a", "-q", "--header", "-o", "%s"});
    EXPECT_EQ(layout1.out, "0\n1\n2\n3\n4\n5\n6\n7\n");
}

INSTANTIATE_TEST_SUITE_P(Programs, NamesOneProgram, ::testing::Values(e2e_programs()[0]), program_name());

// A names file that cannot be used stops the run before anything else,
// whatever the action, with status 2 and the line at fault.
TEST(NamesFile, AMalformedLineStopsTheRunWithItsNumber) {
    const struct {
        std::string text;
        const char* message;  // after "names:"
    } cases[] = {
        {"28A2D9840B000097 living room\n\nnot an id at all\n", "3: expected a ROM id of 16 hex digits and a name\n"},
        {"# only the id\n28A2D9840B000097   \n", "2: expected a name after the ROM id\n"},
        {"28A2D9840B00009 short\n", "1: expected a ROM id of 16 hex digits and a name\n"},
        {"28A2D9840B000097x glued\n", "1: expected a ROM id of 16 hex digits and a name\n"},
        {"28A2D9840B000097 tab\tinside\n", "1: the name holds a control character\n"},
        {"28A2D9840B000097 caf\xE9\n", "1: the name is not UTF-8 text\n"},
        {"28A2D9840B000097 next\xC2\x85line\n", "1: the name holds a control character\n"},  // U+0085
        {"28A2D9840B000097 \xE2\x80\xAEmoorf\n", "1: the name holds a control character\n"},  // U+202E
        {"28A2D9840B000097 a\xE2\x80\xAA\n", "1: the name holds a control character\n"},     // U+202A, last
        {"28A2D9840B000097 x\xE2\x81\xA6y\xE2\x81\xA9\n", "1: the name holds a control character\n"},  // U+2066
        {"# U+2069 alone\n28A2D9840B000097 z\xE2\x81\xA9\n", "2: the name holds a control character\n"},
        // The characters beside the refused ones pass: line 1 is taken.
        {"28A2D9840B000097 \xC2\xA0no-break\xE2\x80\xAFspaces\xE2\x81\xA5\xE2\x81\xAA\n28A2D9840B000098 " + std::string(8192, 'n') + "\n",
         "2: line too long\n"},
        {"28a2d9840b000097 one\n28A2D9840B000097 two\n", "2: a second name for the same ROM id\n"},
    };
    for (const auto& c : cases) {
        temp_dir dir;
        write_file(dir.file("names"), c.text);
        for (const char* action : {"-a", "-w", "-i"}) {
            // Nothing can be opened below /dev/null, as it is not a directory. Since the error
            // output must be exactly the names message, the file has to be checked before the port
            // is touched.
            const child_result r = testsupport::run_child(
                THERMLET_DS2480B, {THERMLET_DS2480B, "-s", "/dev/null/none", "--names", "names", action}, dir.path());
            EXPECT_EQ(r.status, 2) << c.text;
            EXPECT_EQ(r.err, std::string("names:") + c.message) << action;
            EXPECT_EQ(r.out, "");
        }
    }
    temp_dir dir;
    // A file that can't be opened ends with the same status, but the message gives the system's
    // reason instead of a line number.
    const child_result missing = testsupport::run_child(
        THERMLET_PASSIVE, {THERMLET_PASSIVE, "-s", "/dev/null/none", "--names", "nowhere", "-a"}, dir.path());
    EXPECT_EQ(missing.status, 2);
    EXPECT_EQ(missing.err, "Error opening names file nowhere: No such file or directory\n");
}

// The plot script takes its legend from a heading and draws a log without
// one as before; gnuplot says nothing about either, also in the C locale a
// cron job has (the SVG is drawn there). A log with two blocks (a heading
// where the columns changed) names each block's lines by its own heading,
// each name once in the key, in UTF-8 as the names file has it.
TEST(PlotScript, DrawsLogsWithAndWithoutAHeading) {
    if (std::system("command -v gnuplot >/dev/null 2>&1") != 0) {
        GTEST_SKIP() << "gnuplot (Debian package gnuplot-nox) is not installed";
    }
    const std::string data = "0\t35.00\t20.00\n5\t35.00\tNaN\n10\t35.00\t25.00\n";
    // In the third case the key follows first appearance: "boiler flow" occurs in both blocks but
    // is listed once, and the second block adds only its new name. The literal is split before
    // "che" because the hex escape would otherwise take in the "c".
    const struct {
        std::string log;
        const char* key;  // the titles of the lines, as the SVG holds them
    } cases[] = {
        {"# seconds\tboiler flow\tfreezer \"deep\"\n" + data, "boiler flow\nfreezer \"deep\"\n"},
        {data, "sensor 0\nsensor 1\n"},
        {"# seconds\tboiler flow\tfreezer\n" + data + "# seconds\tK\xC3\xBC" "che\tboiler flow\n" + data,
         "boiler flow\nfreezer\nK\xC3\xBC" "che\n"},
    };
    const std::string script = std::string(THERMLET_SOURCE_DIR) + "/examples/plot.gp";
    for (const auto& c : cases) {
        temp_dir dir;
        write_file(dir.file("log.tsv"), c.log);
        // An empty picture name makes the script write log.tsv.png, which is checked below.
        for (const char* picture : {"log.svg", ""}) {
            std::vector<std::string> args = {"/usr/bin/env", "gnuplot", "-c", script, "log.tsv", picture};
            // env takes assignments before the command, so this goes in right behind its own path.
            // Only the SVG run gets the C locale; the PNG run keeps that of the test.
            if (*picture) args.insert(args.begin() + 1, "LC_ALL=C");
            const child_result r = testsupport::run_child("/usr/bin/env", args, dir.path());
            EXPECT_EQ(r.status, 0) << r.err;
            EXPECT_EQ(r.out + r.err, "");
        }
        // The first eight bytes are the PNG signature, enough to show that a picture of the right
        // kind was written.
        EXPECT_EQ(read_file(dir.file("log.tsv.png")).substr(0, 8), "\x89PNG\r\n\x1a\n");
        const std::string svg = read_file(dir.file("log.svg"));
        // The titles of the lines come after this axis title in the SVG, so reading from here on
        // leaves out the tick labels.
        const std::size_t legend = svg.find("<text>time since the first sample (s)</text>");
        ASSERT_NE(legend, std::string::npos) << svg;
        EXPECT_NE(svg.find("<text>temperature (\xC2\xB0" "C)</text>"), std::string::npos) << svg;
        std::string key;
        const std::regex text("<text>([^<]*)</text>");
        for (auto m = std::sregex_iterator(svg.begin() + static_cast<long>(legend), svg.end(), text);
             m != std::sregex_iterator(); ++m) {
            std::string t = (*m)[1];
            // The SVG escapes quotes, so they are turned back before comparing. The replacement
            // holds no "&quot;" itself, so the loop ends.
            for (std::size_t at; (at = t.find("&quot;")) != std::string::npos;) t.replace(at, 6, "\"");
            // Drops the chart's title and the axis title the search started from; what remains is
            // the key, in drawing order.
            if (t.rfind("Temperatures in ", 0) != 0 && t.rfind("time since", 0) != 0) key += t + "\n";
        }
        EXPECT_EQ(key, c.key) << c.log;
    }
}

// An epoch log of any span gets a few clock-time labels as short as their
// step allows (not one long form crowded over the axis), and each of 14
// sensors its own colour.
TEST(PlotScript, EpochLabelsStayApartAndEverySensorHasItsOwnColour) {
    if (std::system("command -v gnuplot >/dev/null 2>&1") != 0) {
        GTEST_SKIP() << "gnuplot (Debian package gnuplot-nox) is not installed";
    }
    const long long day = 86400, noon = 1767225600 + 12 * 3600;  // 2026-01-01 12:00 UTC
    // The expected label gets coarser as the span grows: seconds at 40 s, minutes at 10 minutes,
    // days at three weeks, months at 800 days. The day and a half needs two lines, date and time,
    // so its pattern accepts either.
    const struct {
        const char* what;
        long long first, span;
        const char* label;  // each line of a tick label
    } cases[] = {
        {"40 s", noon, 40, "[0-9]{2}:[0-9]{2}:[0-9]{2}"},
        {"10 minutes", noon, 600, "[0-9]{2}:[0-9]{2}"},
        {"a day and a half", noon, day * 3 / 2, "[0-9]{2}-[0-9]{2}|[0-9]{2}:[0-9]{2}"},
        {"three weeks", noon, 21 * day, "[0-9]{4}-[0-9]{2}-[0-9]{2}"},
        {"two years", noon - 800 * day, 800 * day, "[0-9]{4}-[0-9]{2}"},
    };
    const int sensors = 14;
    const std::string script = std::string(THERMLET_SOURCE_DIR) + "/examples/plot.gp";
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        temp_dir dir;
        std::string log = "# epoch";
        for (int k = 0; k < sensors; ++k) log += "\tsensor " + std::to_string(k);
        log += "\n";
        // 41 rows spread evenly over the span. Multiplying before dividing keeps the integer steps
        // right: 40 s gives one row a second, 600 s one every 15 s, and row 40 falls exactly on
        // first + span.
        for (int i = 0; i <= 40; ++i) {
            log += std::to_string(c.first + c.span * i / 40);
            // Keeps the lines apart and moving: sensor 0 runs between 10 and 12, sensor 13 between
            // 23 and 25.
            for (int k = 0; k < sensors; ++k) log += "\t" + std::to_string(10 + k + (i % 3)) + ".00";
            log += "\n";
        }
        write_file(dir.file("log.tsv"), log);
        const child_result r = testsupport::run_child(
            "/usr/bin/env", {"/usr/bin/env", "gnuplot", "-c", script, "log.tsv", "log.svg"}, dir.path());
        ASSERT_EQ(r.status, 0) << r.err;
        EXPECT_EQ(r.out + r.err, "");
        const std::string svg = read_file(dir.file("log.svg"));
        // The tick labels come before the axis titles; the temperature's are
        // numbers with a blank before them.
        const std::size_t titles = svg.find("<text>temperature (");
        ASSERT_NE(titles, std::string::npos);
        const std::regex text("<text>([^<]*)</text>"), number(" -?[0-9.]+"), label(c.label);
        int time_lines = 0;
        for (auto m = std::sregex_iterator(svg.begin(), svg.begin() + static_cast<long>(titles), text);
             m != std::sregex_iterator(); ++m) {
            const std::string t = (*m)[1];
            // The leading blank is what tells a temperature from a time label; every other text
            // before the titles has to match the label pattern in full.
            if (std::regex_match(t, number)) continue;
            EXPECT_TRUE(std::regex_match(t, label)) << t;
            ++time_lines;
        }
        // Each line of a label is a text of its own in the SVG, so the two-line case counts
        // double: 8 texts are 4 labels. what is a char pointer, so it is made a string to compare
        // the contents.
        const int lines_per_label = std::string(c.what) == "a day and a half" ? 2 : 1;
        EXPECT_GE(time_lines / lines_per_label, 3) << svg;
        EXPECT_LE(time_lines / lines_per_label, 7) << svg;

        // A set keeps each stroke colour once, however many elements use it. Two sensors sharing a
        // colour would leave 13, and a further rgb stroke elsewhere in the drawing would make 15.
        std::set<std::string> colours;
        const std::regex stroke("stroke='(rgb\\([^)]*\\))'");
        for (auto m = std::sregex_iterator(svg.begin(), svg.end(), stroke); m != std::sregex_iterator(); ++m)
            colours.insert((*m)[1]);
        EXPECT_EQ(colours.size(), static_cast<std::size_t>(sensors));
    }
}

}  // namespace
