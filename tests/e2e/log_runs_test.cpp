// Logs that plot across runs: three runs into one log with --header and
// --epoch, a new discovery between them (one sensor removed, one added) and
// the packaged log rotation during the third; then the plot script on it.
#include <cstdlib>
#include <iostream>

#include "fault_support.h"

namespace fault {
namespace {

const sim::rom S2 = id("28430000000001");  // added for the second run; found after S0

const std::string NAMES_FILE = sim::rom_hex(S0) + " greenhouse air\n" + sim::rom_hex(S1) + " greenhouse soil\n" +
                               sim::rom_hex(S2) + " cold frame\n";

bool have(const char* tool) {
    return std::system((std::string("command -v ") + tool + " >/dev/null 2>&1").c_str()) == 0;
}

class LogRuns : public ::testing::TestWithParam<program_under_test> {
protected:
    std::unique_ptr<sim::simulator> adapter(std::vector<sim::rom> sensors) {
        sim::network net;
        for (const sim::rom& r : sensors) net.main_lan.push_back(dev(r));
        auto s = fault_simulator(net, GetParam().adapter);
        EXPECT_TRUE(s->ok()) << s->error();
        return s;
    }
    std::vector<std::string> args(const sim::simulator& s, std::vector<std::string> extra) const {
        std::vector<std::string> a = {GetParam().path, "-q", "-s", s.device_path(), "-r", "20", "--names", "names", "-o", "2",
                                      "--header", "--epoch", "-l", log()};
        a.insert(a.end(), extra.begin(), extra.end());
        return a;
    }
    // The packaged rotation, pointed at this test's directory and run as
    // the user running the test.
    std::string rotation_rules() const {
        std::string rules = read_file(std::string(THERMLET_SOURCE_DIR) + "/packaging/logrotate/thermlet");
        std::string out;
        for (const std::string& line : lines(rules)) {
            if (line.find("su thermlet") != std::string::npos) continue;
            std::string l = line;
            if (auto at = l.find("/var/log/thermlet/"); at != std::string::npos) l.replace(at, 18, dir_.path() + "/");
            if (auto at = l.find("create 0644 thermlet thermlet"); at != std::string::npos) l = "\tcreate 0644";
            out += l + "\n";
        }
        return out;
    }
    std::string log() const { return dir_.file("temperature.log"); }

    temp_dir dir_;
    temp_dir out_;
};

TEST_P(LogRuns, ThreeRunsADiscoveryAndARotationKeepEveryBlockUnderItsHeading) {
    if (!have("logrotate")) GTEST_SKIP() << "logrotate is not installed";
    write_file(dir_.file("names"), NAMES_FILE);
    write_file(dir_.file("rotate.conf"), rotation_rules());
    const long long began = std::time(nullptr);

    auto first = adapter({S0, S1});
    child_result r1 = testsupport::run_child(GetParam().path, args(*first, {"-i", "-a", "-n", "2"}), dir_.path(), 30s);
    ASSERT_EQ(r1.status, 0) << r1.err;
    first.reset();

    // S1 taken away, S2 put in: the new discovery numbers S0, then S2.
    auto second = adapter({S0, S2});
    child_result r2 = testsupport::run_child(GetParam().path, args(*second, {"-i", "-a", "-n", "2"}), dir_.path(), 30s);
    ASSERT_EQ(r2.status, 0) << r2.err;

    spawned third(args(*second, {"-a", "-n", "4", "-d", "1"}), dir_.path(), out_.path());
    ASSERT_TRUE(wait_for_text(
        dir_.path(), log(), [](const std::string& text) { return lines(text).size() >= 7 && text.back() == '\n'; },
        10s));
    const child_result rotated = testsupport::run_child(
        "/usr/sbin/logrotate", {"/usr/sbin/logrotate", "-f", "-s", dir_.file("rotate.state"), dir_.file("rotate.conf")},
        dir_.path());
    ASSERT_EQ(rotated.status, 0) << rotated.out << rotated.err;
    const child_result r3 = third.finish(20s);
    ASSERT_EQ(r3.status, 0) << r3.err;
    const long long ended = std::time(nullptr);

    const std::string old_heading = "# epoch\tgreenhouse soil\tgreenhouse air";  // S1 is found first
    const std::string new_heading = "# epoch\tgreenhouse air\tcold frame";
    const std::vector<std::string> old_log = lines(read_file(log() + ".1"));
    const std::vector<std::string> new_log = lines(read_file(log()));
    ASSERT_GE(old_log.size(), 7u);
    ASSERT_GE(new_log.size(), 2u);
    EXPECT_EQ(old_log[0], old_heading);
    EXPECT_EQ(old_log[3], new_heading);
    EXPECT_EQ(new_log[0], new_heading);  // the new file's first line
    const std::regex old_line("[0-9]+\t24\\.44\t25\\.06");
    const std::regex new_line("[0-9]+\t25\\.06\t20\\.00");
    for (std::size_t i : {1u, 2u}) EXPECT_TRUE(std::regex_match(old_log[i], old_line)) << old_log[i];
    for (std::size_t i = 4; i < old_log.size(); ++i) EXPECT_TRUE(std::regex_match(old_log[i], new_line)) << old_log[i];
    for (std::size_t i = 1; i < new_log.size(); ++i) EXPECT_TRUE(std::regex_match(new_log[i], new_line)) << new_log[i];
    EXPECT_EQ(old_log.size() - 4 + new_log.size() - 1, 6u);  // the third run's four and the second's two

    // One time series: the Unix times of all lines rise across the runs.
    long long previous = began;
    for (const auto* part : {&old_log, &new_log}) {
        for (const std::string& line : *part) {
            if (line[0] == '#') continue;
            const long long t = std::stoll(line);
            EXPECT_GE(t, previous) << line;
            previous = t;
        }
    }
    EXPECT_LE(previous, ended);

    if (!have("gnuplot")) GTEST_SKIP() << "gnuplot (Debian package gnuplot-nox) is not installed";
    write_file(dir_.file("all.log"), read_file(log() + ".1") + read_file(log()));
    const std::string script = std::string(THERMLET_SOURCE_DIR) + "/examples/plot.gp";
    for (const char* picture : {"all.svg", "all.png"}) {
        const child_result plot = testsupport::run_child(
            "/usr/bin/env", {"/usr/bin/env", "gnuplot", "-c", script, "all.log", picture}, dir_.path());
        EXPECT_EQ(plot.status, 0) << plot.err;
        EXPECT_EQ(plot.out + plot.err, "");
    }
    // To look at the picture: THERMLET_PLOT_COPY=FILE keeps a copy.
    if (const char* keep = std::getenv("THERMLET_PLOT_COPY")) {
        write_file(std::string(keep) + "." + GetParam().name + ".png", read_file(dir_.file("all.png")));
        write_file(std::string(keep) + "." + GetParam().name + ".log", read_file(dir_.file("all.log")));
    }
    const std::string svg = read_file(dir_.file("all.svg"));
    // Each name once in the key, in the order the names first come.
    std::string key;
    const std::regex text("<text>([^<]*)</text>");
    for (auto m = std::sregex_iterator(svg.begin(), svg.end(), text); m != std::sregex_iterator(); ++m) {
        const std::string t = (*m)[1];
        if (t.rfind("greenhouse", 0) == 0 || t == "cold frame") key += t + "\n";
    }
    EXPECT_EQ(key, "greenhouse soil\ngreenhouse air\ncold frame\n");
    EXPECT_NE(svg.find("time (UTC)"), std::string::npos);  // a clock-time axis
    EXPECT_EQ(read_file(dir_.file("all.png")).substr(0, 8), "\x89PNG\r\n\x1a\n");
}

INSTANTIATE_TEST_SUITE_P(Programs, LogRuns, ::testing::ValuesIn(e2e_programs()), program_name());

}  // namespace
}  // namespace fault
