// The metrics textfile (--prometheus FILE) against the simulated example
// network: checked by promtool and served by a real node_exporter; a failed
// sensor; a file that cannot be written; a reader that polls it during a run.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <ctime>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <regex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "child.h"
#include "example_network.h"
#include "fault_support.h"
#include "loopback.h"
#include "sim_run.h"
#include "programs.h"
#include "sim/sim.h"

namespace {

using testsupport::child_result;
using testsupport::read_file;
using testsupport::temp_dir;
using testsupport::write_file;

// Where a tool lies on PATH, or empty.
std::string find_tool(const std::string& name) {
    const char* path = std::getenv("PATH");
    // A PATH that is not set falls back to two usual directories. One that is set but empty does
    // not: it is searched as it stands.
    std::string dirs = path ? path : "/usr/bin:/bin";
    // Each pass takes one entry up to the next colon, or up to the end when no colon is left. With
    // "/usr/bin:/bin" (13 characters) the passes start at 0 and 9. The next start would be 14,
    // past the size, which ends the loop.
    for (std::size_t start = 0; start <= dirs.size();) {
        std::size_t end = dirs.find(':', start);
        if (end == std::string::npos) end = dirs.size();
        const std::string candidate = dirs.substr(start, end - start) + "/" + name;
        if (access(candidate.c_str(), X_OK) == 0) return candidate;
        start = end + 1;
    }
    return "";
}

// The body of GET path from 127.0.0.1:port, or empty when nothing answers.
std::string http_get(int port, const std::string& path) {
    const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(static_cast<uint16_t>(port));
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    std::string reply;
    if (connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0) {
        // HTTP/1.0 without keep-alive makes the server close the connection after its reply. The
        // read loop below needs that, as it ends at end of file and does not look at a content
        // length.
        const std::string request = "GET " + path + " HTTP/1.0\r\nHost: 127.0.0.1\r\n\r\n";
        // A short write counts as a failure: no reply is read, and the caller gets the empty
        // string it also gets when nothing listens.
        if (write(fd, request.data(), request.size()) == static_cast<ssize_t>(request.size())) {
            char buffer[4096];
            for (ssize_t n; (n = read(fd, buffer, sizeof buffer)) > 0;) reply.append(buffer, static_cast<std::size_t>(n));
        }
    }
    close(fd);
    // The first empty line ends the headers, and the 4 skips its two line ends. A reply cut off
    // before that line gives an empty body. The status code is not looked at, so an error page's
    // body is returned like any other.
    const std::size_t body = reply.find("\r\n\r\n");
    return body == std::string::npos ? "" : reply.substr(body + 4);
}

// One sensor per line: its ROM, a space, then the name up to the line end, spaces included. The
// freezer's name holds two double quotes and a backslash, which a label value must escape. Sensors
// not listed here are expected under their ROM as name.
const char* const NAMES =
    "28A2D9840B000097 living room\n"
    "225B3F1C00000082 freezer \"deep\" \\ 50%\n"
    "2811623A0B000072 boiler flow\n";

const char* const FREEZER = "225B3F1C00000082";

// Each test gets a fresh directory and simulator, and a first run that has already succeeded. The
// tests then start the program through run() and judge it by its exit status, its error output and
// the files it leaves in the directory.
class Prometheus : public ::testing::Test {
protected:
    void SetUp() override {
        sim::network net;
        // A failed ASSERT in SetUp keeps the test body from running, so the tests can use the
        // simulator without checking it again.
        ASSERT_TRUE(testsupport::load_example_network(net));
        sim_ = testsupport::make_simulator(net, sim::adapter_kind::ds2480b, 2);
        ASSERT_TRUE(sim_->ok()) << sim_->error();
        // The textfile has a directory to itself, so that a test can list it and find whatever a
        // run left beside the file.
        std::filesystem::create_directory(dir_.file("textfiles"));
        write_file(dir_.file("names"), NAMES);
        // The names file has to be written before this run, because run() passes --names every
        // time.
        ASSERT_EQ(run({"-i", "-q", "-n", "0"}).status, 0);
    }
    child_result run(std::vector<std::string> args) {
        // The program runs in the test's directory, so relative names such as "names" and "log"
        // land there. The test's own arguments come after these, and a test that names another
        // device counts on its later -s taking effect over this one.
        args.insert(args.begin(), {THERMLET_DS2480B, "-s", sim_->device_path(), "-r", "5", "--names", "names"});
        return testsupport::run_child(THERMLET_DS2480B, args, dir_.path());
    }
    std::string textfile() const { return dir_.file("textfiles/thermlet.prom"); }
    // Members are destroyed in reverse order: the simulator goes first, the directory after it.
    temp_dir dir_;
    std::unique_ptr<sim::simulator> sim_;
};

// One series line with its labels in the order the file writes them.
std::string series(const char* metric, int sensor, const std::string& rom, const std::string& name) {
    // The text ends in a space, so a caller adds the value and a line end to look for one exact
    // reading, or adds nothing to show that the series is absent at whatever value. The name is
    // put in as given and must already be escaped.
    return std::string(metric) + "{sensor=\"" + std::to_string(sensor) + "\",rom=\"" + rom + "\",name=\"" + name +
           "\"} ";
}

TEST_F(Prometheus, TextfileIsValidAndNodeExporterServesTheReadings) {
    const child_result r = run({"-a", "-q", "-o", "2", "-l", "log.tsv", "--prometheus", textfile()});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.err, "");
    const std::string text = read_file(textfile());
    const std::string freezer_name = "freezer \\\"deep\\\" \\\\ 50%";
    // The line end after the value is part of the search, so that 18.25 does not also match a
    // longer number such as 18.2512.
    EXPECT_NE(text.find(series("thermlet_temperature_celsius", 2, FREEZER, freezer_name) + "18.25\n"),
              std::string::npos)
        << text;
    EXPECT_NE(text.find(series("thermlet_temperature_celsius", 3, "2811623A0B000072", "boiler flow") + "35\n"),
              std::string::npos);
    // Sensor 4 has no entry in the names file, so its ROM stands in the name label too.
    EXPECT_NE(text.find(series("thermlet_reading_ok", 4, "287C019E0B000003", "287C019E0B000003") + "1\n"),
              std::string::npos);
    EXPECT_TRUE(std::regex_search(text, std::regex("\nthermlet_sample_timestamp_seconds [0-9]{10}\n")));
    // The duration has three decimals and its line is the last of the file. The reader test
    // further down relies on the same ending to tell a whole file.
    EXPECT_TRUE(std::regex_search(text, std::regex("\nthermlet_sample_duration_seconds [0-9]+\\.[0-9]{3}\n$")));
    EXPECT_EQ(std::filesystem::file_status(std::filesystem::status(textfile())).permissions() &
                  std::filesystem::perms::others_read,
              std::filesystem::perms::others_read);
    // The log is written as without the textfile.
    const std::string log = read_file(dir_.file("log.tsv"));
    // One sample of the eight sensors, with one tab for each.
    EXPECT_EQ(std::count(log.begin(), log.end(), '\t'), 8) << log;

    const std::string promtool = find_tool("promtool");
    // The checks above have run by now, and a failure among them still fails the test. Without
    // promtool the node_exporter part below is left out as well.
    if (promtool.empty()) GTEST_SKIP() << "promtool (Debian package prometheus) is not installed";
    // promtool reads the metrics from its standard input, hence the shell. The arguments after the
    // script become $0 and $1, and the quotes around them keep paths with spaces in one piece.
    const child_result check =
        testsupport::run_child("/bin/sh", {"/bin/sh", "-c", "\"$0\" check metrics < \"$1\"", promtool, textfile()});
    EXPECT_EQ(check.status, 0) << check.out << check.err;
    // Remarks about style are printed too, so a file that is valid but draws a remark fails here.
    EXPECT_EQ(check.out + check.err, "");

    const std::string exporter = find_tool("prometheus-node-exporter");
    if (exporter.empty()) GTEST_SKIP() << "node_exporter (Debian package prometheus-node-exporter) is not installed";
    const int port = free_loopback_port();
    ASSERT_NE(port, 0);
    // A server: killed and reaped when the test ends.
    fault::spawned node_exporter({exporter, "--web.listen-address=127.0.0.1:" + std::to_string(port),
                                  "--collector.disable-defaults", "--collector.textfile",
                                  "--collector.textfile.directory=" + dir_.file("textfiles")},
                                 dir_.path(), dir_.path());
    ASSERT_GT(node_exporter.pid(), 0);
    std::string metrics;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    // An exporter that has exited ends the wait at once instead of using up the 20 seconds.
    while (node_exporter.running() && std::chrono::steady_clock::now() < deadline) {
        metrics = http_get(port, "/metrics");
        // An empty body means that the server is not listening yet. A page without these series is
        // not enough either, so the loop asks again.
        if (metrics.find("thermlet_") != std::string::npos) break;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));  // polling a server that is starting
    }
    // The exporter was given the test's directory for its output as well, which is why its error
    // text is found here.
    ASSERT_NE(metrics.find("thermlet_"), std::string::npos) << read_file(dir_.file("child.err"));
    // node_exporter writes the labels sorted by name.
    EXPECT_NE(metrics.find("thermlet_temperature_celsius{name=\"" + freezer_name + "\",rom=\"" + FREEZER +
                           "\",sensor=\"2\"} 18.25\n"),
              std::string::npos)
        << metrics;
    EXPECT_NE(metrics.find("thermlet_temperature_celsius{name=\"boiler flow\",rom=\"2811623A0B000072\",sensor=\"3\"} 35\n"),
              std::string::npos);
    EXPECT_NE(metrics.find("thermlet_temperature_celsius{name=\"287C019E0B000003\",rom=\"287C019E0B000003\",sensor=\"4\"} 5.0625\n"),
              std::string::npos);
    // The exporter sets this to 1 when it cannot read or parse a textfile, so 0 covers the whole
    // file and not just the series looked for above.
    EXPECT_NE(metrics.find("node_textfile_scrape_error 0\n"), std::string::npos);
}

TEST_F(Prometheus, AFailedSensorIsNotOkAndHasNoTemperature) {
    sim::rom freezer{};
    ASSERT_TRUE(sim::rom_parse(FREEZER, freezer));
    sim_->corrupt_scratchpad(freezer, true);
    const child_result r = run({"-a", "-q", "--prometheus", textfile()});
    // One sensor that fails does not fail the run: the status stays 0, and only the textfile tells
    // of it.
    ASSERT_EQ(r.status, 0) << r.err;
    const std::string text = read_file(textfile());
    const std::string name = "freezer \\\"deep\\\" \\\\ 50%";
    EXPECT_NE(text.find(series("thermlet_reading_ok", 2, FREEZER, name) + "0\n"), std::string::npos) << text;
    // No value is added to the search, so a stale or made-up temperature would be found whatever
    // its number.
    EXPECT_EQ(text.find(series("thermlet_temperature_celsius", 2, FREEZER, name)), std::string::npos) << text;
    EXPECT_NE(text.find(series("thermlet_reading_ok", 1, "28A2D9840B000097", "living room") + "1\n"), std::string::npos);
    EXPECT_NE(text.find(series("thermlet_temperature_celsius", 1, "28A2D9840B000097", "living room")),
              std::string::npos);
}

// The example network's MAX31850 with its thermocouple broken: no reading,
// the fault that it reports, its cold junction, and promtool takes the file.
TEST_F(Prometheus, AFaultedThermocoupleShowsItsFaultAndColdJunction) {
    const std::string smoker = "3B8E620D00000054";
    sim::rom id{};
    ASSERT_TRUE(sim::rom_parse(smoker, id));
    // The second field is the fault label expected to be 1. The empty string equals none of the
    // three labels, so without a fault all three are expected at 0.
    const struct {
        sim::thermocouple_fault fault;
        const char* set;
    } cases[] = {
        {sim::thermocouple_fault::none, ""},
        {sim::thermocouple_fault::open_circuit, "open_circuit"},
        {sim::thermocouple_fault::short_to_gnd, "short_to_gnd"},
        {sim::thermocouple_fault::short_to_vdd, "short_to_vdd"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.set);
        sim_->set_thermocouple_fault(id, c.fault);
        const child_result r = run({"-a", "-q", "-o", "%s", "--prometheus", textfile()});
        ASSERT_EQ(r.status, 0) << r.err;
        const std::string text = read_file(textfile());
        const bool faulted = c.fault != sim::thermocouple_fault::none;
        EXPECT_NE(text.find(series("thermlet_reading_ok", 7, smoker, smoker) + (faulted ? "0\n" : "1\n")), std::string::npos)
            << text;
        // The temperature must be there exactly when there is no fault. The cold junction below is
        // expected in all four cases, as a broken thermocouple does not affect it.
        EXPECT_EQ(text.find(series("thermlet_temperature_celsius", 7, smoker, smoker)) != std::string::npos, !faulted);
        EXPECT_NE(text.find(series("thermlet_cold_junction_celsius", 7, smoker, smoker) + "24.0625\n"), std::string::npos)
            << text;
        // All three fault series are expected each time, not just the one that is set. With
        // open_circuit set, its line ends in 1 and the lines of the two shorts end in 0.
        for (const char* fault : {"open_circuit", "short_to_gnd", "short_to_vdd"}) {
            const std::string line = "thermlet_sensor_fault{sensor=\"7\",rom=\"" + smoker + "\",name=\"" + smoker +
                                     "\",fault=\"" + fault + "\"} " + (std::string(fault) == c.set ? "1\n" : "0\n");
            EXPECT_NE(text.find(line), std::string::npos) << line << text;
        }
        // Only the thermocouple interface has these series.
        EXPECT_EQ(text.find("thermlet_cold_junction_celsius{sensor=\"6\""), std::string::npos);
        const std::string promtool = find_tool("promtool");
        // This goes on with the next case where a skip would leave the test, so the checks above
        // run for every case without promtool too.
        if (promtool.empty()) continue;
        const child_result check = testsupport::run_child(
            "/bin/sh", {"/bin/sh", "-c", "\"$0\" check metrics < \"$1\"", promtool, textfile()});
        EXPECT_EQ(check.status, 0) << check.out << check.err;
        EXPECT_EQ(check.out + check.err, "");
    }
}

// node_exporter reads the file under an account of its own: a umask that
// keeps the run's other files private does not reach it.
TEST_F(Prometheus, TextfileIsMode0644WhateverTheUmask) {
    // The child inherits this mask. A file created with mode 0666 would come out as 0600 under it,
    // so 0644 shows that the program sets the mode itself. Two samples are taken, so the file
    // checked is one that replaced another.
    const mode_t old_mask = umask(077);
    const child_result r = run({"-a", "-q", "-n", "2", "-o", "%s", "--prometheus", textfile()});
    // The mask belongs to the whole test process. It is put back before the first ASSERT, which
    // could leave the function and pass the mask on to later tests.
    umask(old_mask);
    ASSERT_EQ(r.status, 0) << r.err;
    struct stat st {};
    ASSERT_EQ(stat(textfile().c_str(), &st), 0);
    // The mask 07777 takes in the set-id and sticky bits, which must be clear as well.
    EXPECT_EQ(st.st_mode & 07777, 0644u);
}

TEST_F(Prometheus, AnUnwritableFileIsReportedOnceAndTheLogGoesOn) {
    const std::string missing = dir_.file("no-such-dir/thermlet.prom");
    const child_result r = run({"-a", "-q", "-n", "3", "-o", "%s", "-l", "log", "--prometheus", missing});
    EXPECT_EQ(r.status, 0);
    // The whole error output is compared, so a second message from one of the three samples would
    // fail the test.
    EXPECT_EQ(r.err, "Error writing " + missing + ": No such file or directory\n");
    // Three samples of sensors 0 to 7: the failed textfile costs the log no line.
    EXPECT_EQ(read_file(dir_.file("log")), "0\n1\n2\n3\n4\n5\n6\n7\n0\n1\n2\n3\n4\n5\n6\n7\n0\n1\n2\n3\n4\n5\n6\n7\n");
}

// Through a symbolic link the file it leads to gets the sample, replaced in
// its own directory; the link stays a link and nothing is left beside either.
TEST_F(Prometheus, ALinkedTextfileIsReplacedWhereTheLinkLeads) {
    std::filesystem::create_directory(dir_.file("metrics"));
    // The old text makes the difference visible between a file that was replaced and one that was
    // added to.
    write_file(dir_.file("metrics/thermlet.prom"), "thermlet_adapter_up 1\n# an old sample\n");
    // A relative target is resolved from the link's own directory, textfiles, and not from the
    // directory the program runs in.
    std::filesystem::create_symlink("../metrics/thermlet.prom", textfile());
    const child_result r = run({"-a", "-q", "-o", "%s", "--prometheus", textfile()});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.err, "");
    // A rename onto the link's own name would have put a regular file in its place. This is an
    // ASSERT because read_symlink throws on anything that is not a link.
    ASSERT_TRUE(std::filesystem::is_symlink(textfile()));
    EXPECT_EQ(std::filesystem::read_symlink(textfile()), "../metrics/thermlet.prom");
    const std::string text = read_file(dir_.file("metrics/thermlet.prom"));
    EXPECT_NE(text.find(series("thermlet_temperature_celsius", 3, "2811623A0B000072", "boiler flow") + "35\n"),
              std::string::npos)
        << text;
    EXPECT_EQ(text.find("an old sample"), std::string::npos);
    for (const char* directory : {"textfiles", "metrics"}) {
        std::vector<std::string> left;
        for (const auto& entry : std::filesystem::directory_iterator(dir_.file(directory)))
            left.push_back(entry.path().filename().string());
        EXPECT_EQ(left, std::vector<std::string>{"thermlet.prom"}) << directory;
    }
}

// A run that cannot use the device (it is missing, or the adapter does not
// answer) rewrites the last good textfile: every known sensor not ok and
// without a temperature, the adapter down, the time of this attempt.
TEST_F(Prometheus, ARunWithoutTheDeviceTellsTheTextfileSo) {
    const struct {
        const char* what;
        const char* device;  // null: the simulator's, silent
        int status;
    } cases[] = {
        {"missing", "/dev/serial/by-id/none-such-adapter", 4},
        {"silent", nullptr, 1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // A case that follows a silent one needs the adapter answering again, or the good run
        // below would fail.
        sim_->set_silent(false);
        // This good sample holds temperatures and an adapter that is up, so the checks further
        // down can only pass if the second run rewrote the file.
        ASSERT_EQ(run({"-a", "-q", "-o", "%s", "--prometheus", textfile()}).status, 0);
        ASSERT_NE(read_file(textfile()).find("thermlet_adapter_up 1\n"), std::string::npos);

        sim_->set_silent(c.device == nullptr);
        // The timestamp is in whole seconds, so it may equal either bound: a run within one second
        // gives the same number three times.
        const long long before = std::time(nullptr);
        std::vector<std::string> args = {"-a", "-q", "-o", "%s", "--prometheus", textfile()};
        if (c.device) args.insert(args.end(), {"-s", c.device});
        const child_result r = run(args);
        const long long after = std::time(nullptr);
        EXPECT_EQ(r.status, c.status) << r.err;
        const std::string text = read_file(textfile());
        EXPECT_EQ(text.find("\nthermlet_temperature_celsius{"), std::string::npos) << text;
        EXPECT_NE(text.find("\nthermlet_adapter_up 0\n"), std::string::npos) << text;
        // The pattern starts with a line end but does not take the one after the 0. If it did, the
        // next line would lack its leading line end, and eight lines in a row would count as four.
        const std::regex not_ok("\nthermlet_reading_ok\\{[^}]*\\} 0");
        EXPECT_EQ(std::distance(std::sregex_iterator(text.begin(), text.end(), not_ok), std::sregex_iterator()), 8)
            << text;
        // No labelled series may be 1, which covers the fault series as well as the readings.
        EXPECT_EQ(text.find("} 1\n"), std::string::npos) << text;
        std::smatch when;
        // The match keeps iterators into the text, so the text has to stay alive and unchanged
        // while it is used below.
        ASSERT_TRUE(std::regex_search(text, when, std::regex("\nthermlet_sample_timestamp_seconds ([0-9]+)\n")));
        EXPECT_GE(std::stoll(when[1]), before);
        EXPECT_LE(std::stoll(when[1]), after);
    }
    sim_->set_silent(false);
}

// The adapter falls silent between two samples of a loop: the run holds the
// device all along, yet the adapter is down in the second sample.
TEST_F(Prometheus, AnAdapterThatFallsSilentAfterItWasTakenIsDown) {
    child_result r;
    // run() returns only when the program has ended, so it gets a thread of its own while this one
    // silences the adapter between the samples.
    std::thread loop([&] { r = run({"-a", "-q", "-n", "2", "-d", "1", "-o", "%s", "--prometheus", textfile()}); });
    // The first sample must be in the file before the line goes silent. Otherwise the adapter
    // would be down from the start, which is the case of the test above.
    const bool first = fault::wait_for_text(
        dir_.file("textfiles"), textfile(),
        [](const std::string& text) { return text.find("\nthermlet_adapter_up 1\n") != std::string::npos; },
        std::chrono::seconds(20));
    sim_->set_silent(true);
    // The join comes before the ASSERT: leaving the function with a thread still joinable would
    // end the whole test process.
    loop.join();
    sim_->set_silent(false);
    ASSERT_TRUE(first);
    const std::string text = read_file(textfile());
    EXPECT_NE(text.find("\nthermlet_adapter_up 0\n"), std::string::npos) << text;
    EXPECT_EQ(text.find("\nthermlet_temperature_celsius{"), std::string::npos) << text;
}

// The shipped alerting rules are valid, and their tests (a failed sensor, a
// textfile whose timestamp stopped, an adapter gone, a textfile gone) pass.
TEST(PrometheusRules, TheExampleRulesCheckAndPassTheirTests) {
    const std::string promtool = find_tool("promtool");
    if (promtool.empty()) GTEST_SKIP() << "promtool (Debian package prometheus) is not installed";
    const std::string source = THERMLET_SOURCE_DIR;
    const child_result check =
        testsupport::run_child(promtool, {promtool, "check", "rules", source + "/examples/thermlet.rules.yml"});
    EXPECT_EQ(check.status, 0) << check.out << check.err;
    // The number follows the example file: adding or removing a rule there means changing it here.
    EXPECT_NE(check.out.find("SUCCESS: 4 rules found"), std::string::npos) << check.out;
    const child_result test = testsupport::run_child(
        promtool, {promtool, "test", "rules", source + "/tests/prometheus/thermlet_rules_test.yml"});
    EXPECT_EQ(test.status, 0) << test.out << test.err;
    EXPECT_NE(test.out.find("SUCCESS"), std::string::npos) << test.out;
}

// The file is replaced by a rename: a reader sees one whole sample or the
// one before, never a part, and no temporary file is left behind.
TEST_F(Prometheus, AReaderPollingDuringARunNeverSeesAPartialFile) {
    // This flag is the only thing both threads use at the same time. The other variables belong to
    // the reader until it is joined, so they need no lock.
    std::atomic<bool> done{false};
    std::set<std::string> seen;
    int partial = 0;
    std::string first_partial;
    std::thread reader([&] {
        while (!done.load()) {
            // The file is opened anew in each pass. An open descriptor stays on the file it was
            // opened on, even when a rename puts another in its place, so one pass reads one
            // sample to its end.
            const int fd = open(textfile().c_str(), O_RDONLY | O_CLOEXEC);
            // Before the first sample there is no file yet, which is not counted as partial.
            if (fd < 0) continue;
            std::string text;
            char buffer[4096];
            for (ssize_t n; (n = read(fd, buffer, sizeof buffer)) > 0;) text.append(buffer, static_cast<std::size_t>(n));
            close(fd);
            // Beginning, line count and last line must all fit. The 37 holds for this network and
            // this set of metrics, so a new series or sensor changes it.
            const bool whole = text.rfind("# HELP thermlet_temperature_celsius ", 0) == 0 &&
                               std::count(text.begin(), text.end(), '\n') == 37 &&
                               std::regex_search(text, std::regex("\nthermlet_sample_duration_seconds [0-9.]+\n$"));
            // Each partial text is counted but only the first is kept for the message: the old
            // count is 0 just once. For a whole text the count is not touched.
            if (!whole && partial++ == 0) first_partial = text;
            seen.insert(text);
        }
    });
    // Nothing between the start of the reader and its join may leave the function, so the checks
    // wait until after the join.
    const child_result r = run({"-a", "-q", "-n", "20", "-o", "2", "-l", "log", "--prometheus", textfile()});
    done = true;
    reader.join();
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(partial, 0) << first_partial;
    // Two different texts show that the reader saw the file being replaced. With one alone, the
    // absence of partial reads would prove little.
    EXPECT_GE(seen.size(), 2u);
    std::vector<std::string> left;
    for (const auto& entry : std::filesystem::directory_iterator(dir_.file("textfiles")))
        left.push_back(entry.path().filename().string());
    EXPECT_EQ(left, std::vector<std::string>{"thermlet.prom"});
}

}  // namespace
