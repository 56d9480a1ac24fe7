// The MQTT sink (--mqtt URL) against a real Mosquitto broker that each test
// starts on a free loopback port with a configuration of its own, watched by
// a subscriber made with libmosquitto, on the simulated example network.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <cstdlib>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "child.h"
#include "example_network.h"
#include "fault_support.h"
#include "loopback.h"
#include "sim/sim.h"
#include "sim_run.h"

#ifdef THERMLET_TEST_MQTT
#include <mosquitto.h>
#ifdef THERMLET_TEST_JSON
#include <nlohmann/json.hpp>
#endif
#endif

namespace {

using namespace std::chrono_literals;
using testsupport::child_result;
using testsupport::read_file;
using testsupport::temp_dir;
using testsupport::write_file;

#ifndef THERMLET_TEST_MQTT

// A build without libmosquitto refuses the option plainly.
TEST(Mqtt, ABuildWithoutLibmosquittoRefusesTheOption) {
    temp_dir dir;
    // /dev/null takes the adapter's place, and the message expected below is about the option, so
    // the refusal does not hang on a working device.
    const child_result r = testsupport::run_child(
        THERMLET_DS2480B, {THERMLET_DS2480B, "-q", "-s", "/dev/null", "-a", "--mqtt", "mqtt://127.0.0.1"}, dir.path());
    EXPECT_EQ(r.status, 3);
    EXPECT_EQ(r.err, "Error, --mqtt: this build has no MQTT (libmosquitto was not found when it was built)\n");
}

#else

// PATH is not consulted: the directories are tried in this order and the first executable match
// wins, so a broker in an sbin directory is found for users whose PATH leaves those out. An empty
// result means the tool is not installed, and callers test for that before they run it.
std::string find_tool(const std::string& name) {
    for (const char* dir : {"/usr/sbin", "/usr/bin", "/sbin", "/bin", "/usr/local/sbin", "/usr/local/bin"}) {
        const std::string candidate = std::string(dir) + "/" + name;
        if (access(candidate.c_str(), X_OK) == 0) return candidate;
    }
    return "";
}

// Waits for what() with a deadline, looking again every few milliseconds.
bool eventually(const std::function<bool()>& what, std::chrono::milliseconds deadline = 10s) {
    // The condition is tried at least once, even with a deadline of zero, and the clock is read
    // only between tries, so a slow condition can overrun the deadline by its own length.
    const auto end = std::chrono::steady_clock::now() + deadline;
    while (!what()) {
        if (std::chrono::steady_clock::now() >= end) return false;
        std::this_thread::sleep_for(5ms);
    }
    return true;
}

// A Mosquitto of the test's own on 127.0.0.1: the listener, then whatever
// the test adds to its configuration.
class broker {
public:
    broker(const temp_dir& dir, std::string extra = "") : dir_(dir), extra_(std::move(extra)) {
        // Started by root, Mosquitto reads its files as the user mosquitto.
        chmod(dir_.path().c_str(), 0755);
        // Picked once, here and not in start(), so that a broker started again after kill_now()
        // comes back on the port the programs already have in their URL.
        port_ = free_loopback_port();
        start();
    }
    int port() const { return port_; }
    bool up() const { return server_ && server_->running() && port_answers(port_); }
    void start() {
        // The configuration is written afresh at each start. What the test adds replaces the line
        // that allows anonymous clients, so a test that adds anything must also say who may
        // connect. Without persistence the retained messages live in the process alone: a broker
        // started again holds none of the old ones.
        write_file(dir_.file("mosquitto.conf"), "listener " + std::to_string(port_) +
                                                    " 127.0.0.1\npersistence false\n" +
                                                    (extra_.empty() ? "allow_anonymous true\n" : extra_));
        server_ = std::make_unique<fault::spawned>(
            std::vector<std::string>{find_tool("mosquitto"), "-c", dir_.file("mosquitto.conf")}, dir_.path(),
            out_dir());
        // An early exit ends the wait as well as an answering port does, so a broker that rejects
        // its configuration is reported at once with its own error text and not after the full
        // deadline.
        EXPECT_TRUE(eventually([&] { return !server_->running() || port_answers(port_); }));
        EXPECT_TRUE(server_->running()) << read_file(out_dir() + "/child.err");
    }
    // The port and the configuration text outlive the process, so start() may follow. Clearing
    // server_ also tells the destructor that there is nothing left to wake.
    void kill_now() {
        server_->kill_now();
        server_->finish(5s);
        server_.reset();
    }
    // SIGSTOP leaves the broker's sockets open, so its clients see a connection that has gone
    // quiet and no disconnect. kill_now() is the way to break the connections.
    void pause() { kill(server_->pid(), SIGSTOP); }
    void resume() { kill(server_->pid(), SIGCONT); }
    ~broker() {
        // A test that fails between pause() and resume() leaves the process stopped, and a stopped
        // process does not act on a SIGTERM until it is continued. This body runs before server_
        // is destroyed, so the broker is awake by then.
        if (server_) kill(server_->pid(), SIGCONT);
    }

private:
    // Called at every use: when the directory exists already mkdir fails, which does no harm. A
    // directory apart keeps the broker's child.err from mixing with that of the programs under
    // test.
    std::string out_dir() const {
        const std::string d = dir_.file("broker");
        mkdir(d.c_str(), 0755);
        return d;
    }
    // Held by reference: the directory must outlive the broker, which writes its configuration
    // there again at each start.
    const temp_dir& dir_;
    std::string extra_;
    int port_ = 0;
    std::unique_ptr<fault::spawned> server_;
};

struct message {
    std::string topic;
    std::string payload;
    // Set by the broker when it hands a stored message to a new subscription. A message that
    // reaches an existing subscription live arrives with it clear, even if it was published as
    // retained, so checks of this field need a subscriber that came later.
    bool retained;
};

// Every message on '#' (or the given filter), as the broker hands them over.
class subscriber {
public:
    // Returns only after the broker has acknowledged the subscription, or after a failure or 10 s
    // without that. Whatever is published once the constructor is through is therefore seen, so
    // tests create the subscriber first and start the program after it. connected() tells whether
    // it worked.
    explicit subscriber(int port, const std::string& filter = "#") {
        mosquitto_lib_init();
        // Without an id, and with a clean session, the library makes up a random one. Several
        // subscribers can then be on the same broker, where two clients with one id would push
        // each other off.
        mosq_ = mosquitto_new(nullptr, true, this);
        // Runs on the library's network thread. The message belongs to the library and is gone
        // after the callback, so topic and payload are copied. The payload has a length and no
        // terminating zero, hence the string built from both.
        mosquitto_message_callback_set(mosq_, [](mosquitto*, void* self, const mosquitto_message* m) {
            auto* s = static_cast<subscriber*>(self);
            std::lock_guard<std::mutex> hold(s->lock_);
            s->messages_.push_back({m->topic, std::string(static_cast<const char*>(m->payload),
                                                          static_cast<std::size_t>(m->payloadlen)),
                                    m->retain});
            s->changed_.notify_all();
        });
        mosquitto_subscribe_callback_set(mosq_, [](mosquitto*, void* self, int, int, const int*) {
            auto* s = static_cast<subscriber*>(self);
            std::lock_guard<std::mutex> hold(s->lock_);
            s->subscribed_ = true;
            s->changed_.notify_all();
        });
        connected_ = mosquitto_connect(mosq_, "127.0.0.1", port, 30) == MOSQ_ERR_SUCCESS &&
                     mosquitto_subscribe(mosq_, nullptr, filter.c_str(), 1) == MOSQ_ERR_SUCCESS &&
                     mosquitto_loop_start(mosq_) == MOSQ_ERR_SUCCESS;
        std::unique_lock<std::mutex> hold(lock_);
        // The acknowledgement may have come before the lock was taken. The wait looks at
        // subscribed_ before it sleeps, so that notification is not lost. If connecting failed
        // already, the && skips the wait and its 10 s.
        connected_ = connected_ && changed_.wait_for(hold, 10s, [&] { return subscribed_; });
    }
    // The network thread is stopped before the client is destroyed, and the members follow only
    // after this body, so no callback can reach a mutex or a vector that is gone.
    ~subscriber() {
        mosquitto_disconnect(mosq_);
        mosquitto_loop_stop(mosq_, true);
        mosquitto_destroy(mosq_);
    }
    bool connected() const { return connected_; }
    // Sent with QoS 1. A subscriber on '#' gets its own publications back, so they appear in
    // messages() and count in on(): a test that publishes a topic once starts from one message
    // there.
    void publish(const std::string& topic, const std::string& payload, bool retain) {
        mosquitto_publish(mosq_, nullptr, topic.c_str(), static_cast<int>(payload.size()), payload.data(), 1, retain);
    }
    // Hands out a copy, so a caller can go through it while the network thread adds more.
    std::vector<message> messages() {
        std::lock_guard<std::mutex> hold(lock_);
        return messages_;
    }
    std::vector<message> on(const std::string& topic) {
        std::vector<message> out;
        for (const message& m : messages()) {
            if (m.topic == topic) out.push_back(m);
        }
        return out;
    }
    // Waits until what(messages) holds, with a deadline.
    bool wait(const std::function<bool(const std::vector<message>&)>& what, std::chrono::milliseconds deadline = 15s) {
        // The condition runs with lock_ held, so it must look only at the vector it is given.
        // Calling messages(), on() or last() from it would lock the same mutex twice and hang;
        // conditions that need those go through eventually(). The whole history is looked at, so a
        // message that came before the call satisfies it at once.
        std::unique_lock<std::mutex> hold(lock_);
        return changed_.wait_for(hold, deadline, [&] { return what(messages_); });
    }
    bool wait_for_payload(const std::string& topic, const std::string& payload, std::chrono::milliseconds deadline = 15s) {
        // Since earlier messages count, this cannot wait for a payload to come a second time on a
        // topic. Tests that need the second one count the messages with on().
        return wait(
            [&](const std::vector<message>& all) {
                return std::any_of(all.begin(), all.end(),
                                   [&](const message& m) { return m.topic == topic && m.payload == payload; });
            },
            deadline);
    }
    // The last message on topic, or none.
    std::optional<message> last(const std::string& topic) {
        const std::vector<message> all = on(topic);
        if (all.empty()) return std::nullopt;
        return all.back();
    }

private:
    mosquitto* mosq_ = nullptr;
    // Guards messages_ and subscribed_, which the network thread writes. Messages are only ever
    // appended, in order of arrival, so a count taken earlier marks a point in the history.
    std::mutex lock_;
    std::condition_variable changed_;
    std::vector<message> messages_;
    bool subscribed_ = false;
    bool connected_ = false;
};

std::size_t count_of(const std::string& text, const std::string& part) {
    std::size_t n = 0;
    // The search goes on one character after each find, so overlapping finds count too: "aa" is in
    // "aaa" twice.
    for (std::size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) ++n;
    return n;
}

// Has to give the same word as the program does, since the expected topics are built from it.
// Letters, digits, '_' and '-' stay and the rest becomes '_', so a host called my.box gives
// my_box.
std::string host_topic_word() {
    char name[256] = {};
    // One byte less than the zeroed buffer, so the name ends in a zero even if it was cut short.
    gethostname(name, sizeof name - 1);
    std::string word = name;
    for (char& ch : word) {
        if (!std::isalnum(static_cast<unsigned char>(ch)) && ch != '_' && ch != '-') ch = '_';
    }
    return word;
}

// Sensors of the example network whose readings the cases look at.
const std::string BOILER = "2811623A0B000072";   // sensor 3, 35 degrees
const std::string FREEZER = "225B3F1C00000082";  // sensor 2, 18.25 degrees

// Each test gets a simulated network, a search of it by the real program, and the ROM ids found.
// An index in roms_ is the sensor's number, as -t takes it. The brokers and loggers are locals of
// the tests, so they are gone before the directory and the simulator here.
class Mqtt : public ::testing::Test {
protected:
    void SetUp() override {
        // A skip in SetUp() returns from it and keeps the test body from running, so the tests can
        // rely on a broker being there.
        if (find_tool("mosquitto").empty()) GTEST_SKIP() << "mosquitto (Debian package mosquitto) is not installed";
        sim::network net;
        ASSERT_TRUE(testsupport::load_example_network(net));
        sim_ = testsupport::make_simulator(net, sim::adapter_kind::ds2480b, 2);
        ASSERT_TRUE(sim_->ok()) << sim_->error();
        // The quotes are part of the sensor's name, so its discovery message is valid JSON only if
        // the program escapes them.
        write_file(dir_.file("names"), BOILER + " boiler \"flow\"\n");
        const child_result found = run({"-i", "-n", "0"});
        ASSERT_EQ(found.status, 0) << found.err;
        // The sensors by ROM id, in the order of their numbers.
        const std::regex rom_line("ROM #[0-9]+ : ([0-9A-F]{16})");
        for (std::sregex_iterator m(found.out.begin(), found.out.end(), rom_line), end; m != end; ++m) {
            roms_.push_back((*m)[1]);
        }
        ASSERT_GE(roms_.size(), 5u) << found.out;
        // Ties the two constants to the numbers 2 and 3. If the example network changes, the tests
        // fail here and not later with a puzzling value.
        ASSERT_EQ(roms_[2], FREEZER);
        ASSERT_EQ(roms_[3], BOILER);
        // Two spellings of one host. On a host called box, values go to
        // thermlet/box/ROM/temperature, while the discovery topic is
        // homeassistant/sensor/thermlet_box/ROM/config, where the node must be a single topic
        // level.
        prefix_ = "thermlet/" + host_topic_word();
        node_ = "thermlet_" + host_topic_word();
    }
    std::vector<std::string> command(std::vector<std::string> args) const {
        // The names file is given relative to the directory the program runs in, which is where
        // SetUp() wrote it. The simulator must exist by now, as its device path is read here.
        args.insert(args.begin(), {THERMLET_DS2480B, "-q", "-s", sim_->device_path(), "-r", "5", "--names", "names"});
        return args;
    }
    child_result run(std::vector<std::string> args, std::chrono::milliseconds deadline = 30s) {
        const std::vector<std::string> argv = command(std::move(args));
        return testsupport::run_child(THERMLET_DS2480B, argv, dir_.path(), deadline);
    }
    // A logger: one sample a second until it is stopped, its log with each
    // reading's ROM id and four decimals.
    std::unique_ptr<fault::spawned> logger(const std::string& url, std::vector<std::string> more = {}) {
        std::vector<std::string> args = {"-a", "-d", "1", "-n", "-1", "-o", "%R %.4C", "-l", "log", "--mqtt", url};
        // Put last, so that an option given twice takes the test's value: with {"-d", "3"} the
        // command holds -d 1 and then -d 3, and the logger samples every three seconds.
        args.insert(args.end(), more.begin(), more.end());
        const std::string out = dir_.file("logger");
        mkdir(out.c_str(), 0755);
        return std::make_unique<fault::spawned>(command(args), dir_.path(), out);
    }
    std::string logger_err() const { return read_file(dir_.file("logger/child.err")); }
    // The last value the log holds for each ROM id.
    std::map<std::string, std::string> last_logged() const {
        // Works on pairs of words, whatever the line breaks, and a later pair replaces an earlier
        // one for the same ROM id. It needs the logger's own "%R %.4C" format and makes no sense
        // of a log written with -o 2.
        std::map<std::string, std::string> last;
        std::istringstream in(read_file(dir_.file("log")));
        for (std::string rom, value; in >> rom >> value;) last[rom] = value;
        return last;
    }
    // Counts line ends, so a line still being written is left out. In the logger's own format each
    // sensor has a line, so five sensors give five lines a sample; with -o 2 a sample is one line,
    // and the count is the number of samples.
    std::size_t log_lines() const {
        const std::string log = read_file(dir_.file("log"));
        return static_cast<std::size_t>(std::count(log.begin(), log.end(), '\n'));
    }
    std::string url(const broker& b) const { return "mqtt://127.0.0.1:" + std::to_string(b.port()); }
    std::string config_topic(const std::string& rom) const { return "homeassistant/sensor/" + node_ + "/" + rom + "/config"; }

    // Declared first and so destroyed last, after the simulator.
    temp_dir dir_;
    std::unique_ptr<sim::simulator> sim_;
    std::string prefix_, node_;
    std::vector<std::string> roms_;
};

TEST_F(Mqtt, ALoopPublishesTheLoggedValuesRetainedWithDiscoveryAndItsStatus) {
    broker b(dir_);
    subscriber watch(b.port());
    ASSERT_TRUE(watch.connected());
    auto run1 = logger(url(b), {"--mqtt-expire", "900"});
    ASSERT_TRUE(watch.wait_for_payload(prefix_ + "/status", "online")) << logger_err();
    for (const std::string& rom : roms_) {
        ASSERT_TRUE(watch.wait([&](const std::vector<message>& all) {
            return std::any_of(all.begin(), all.end(),
                               [&](const message& m) { return m.topic == prefix_ + "/" + rom + "/temperature"; });
        })) << rom;
    }
    // Killed: the broker says offline for it.
    run1->kill_now();
    run1->finish(5s);
    // A process killed with SIGKILL can publish nothing more, so this message can only be the will
    // it left with the broker when it connected.
    ASSERT_TRUE(watch.wait_for_payload(prefix_ + "/status", "offline"));

    // Started without --mqtt-expire, unlike the first. Its discovery messages replace the retained
    // ones, which is why expire_after is expected to be 3 below and not 900.
    auto run2 = logger(url(b));
    // Counts to three, for online, offline and online again. Waiting for the payload "online"
    // would be satisfied by the first logger's.
    ASSERT_TRUE(eventually([&] { return watch.on(prefix_ + "/status").size() >= 3; })) << logger_err();
    EXPECT_EQ(watch.last(prefix_ + "/status")->payload, "online");
    ASSERT_TRUE(eventually([&] { return log_lines() >= 10; }, 15s));
    kill(run2->pid(), SIGTERM);
    const child_result stopped = run2->finish(10s);
    EXPECT_EQ(stopped.signal, SIGTERM) << stopped.err;
    EXPECT_EQ(stopped.err, "");

    // What a newcomer finds retained: the log's last values, offline, and
    // the discovery messages.
    subscriber late(b.port());
    ASSERT_TRUE(late.connected());
    const std::map<std::string, std::string> logged = last_logged();
    // One status for the program, then a temperature, a status and a discovery message for each
    // sensor: five sensors make 1 + 3 * 5 = 16.
    ASSERT_TRUE(late.wait([&](const std::vector<message>& all) { return all.size() >= 1 + 3 * roms_.size(); }))
        << late.messages().size();
    ASSERT_EQ(logged.size(), roms_.size());
    for (const auto& [rom, value] : logged) {
        const auto temperature = late.last(prefix_ + "/" + rom + "/temperature");
        ASSERT_TRUE(temperature) << rom;
        // Compared as text, so the decimals have to agree as well. It also shows that the last
        // sample in the log reached the broker before the logger ended.
        EXPECT_EQ(temperature->payload, value) << rom;
        EXPECT_TRUE(temperature->retained);
        EXPECT_EQ(late.last(prefix_ + "/" + rom + "/status")->payload, "online");
    }
    EXPECT_EQ(late.last(prefix_ + "/status")->payload, "offline");
    EXPECT_TRUE(late.last(prefix_ + "/status")->retained);

#ifndef THERMLET_TEST_JSON
    // The checks above have run by now; only the content of the discovery messages goes unchecked.
    GTEST_SKIP() << "nlohmann-json (Debian package nlohmann-json3-dev) is not installed: discovery not parsed";
#else
    for (std::size_t number = 0; number < roms_.size(); ++number) {
        const std::string& rom = roms_[number];
        const auto config = late.last(config_topic(rom));
        ASSERT_TRUE(config) << rom;
        EXPECT_TRUE(config->retained);
        // Malformed JSON throws here, and at() throws for a missing key, so either fails the test.
        const nlohmann::json j = nlohmann::json::parse(config->payload);
        // A sensor without an entry in the names file is called by its number.
        EXPECT_EQ(j.at("name"), rom == BOILER ? "boiler \"flow\"" : "Sensor " + std::to_string(number));
        EXPECT_EQ(j.at("unique_id"), "thermlet_" + rom);
        EXPECT_EQ(j.at("state_topic"), prefix_ + "/" + rom + "/temperature");
        EXPECT_EQ(j.at("device_class"), "temperature");
        EXPECT_EQ(j.at("state_class"), "measurement");
        EXPECT_EQ(j.at("unit_of_measurement"), "\u00b0C");
        // Both topics are listed, and with the mode "all" a sensor counts as available only while
        // the program and the sensor itself are online.
        EXPECT_EQ(j.at("availability"), nlohmann::json::parse("[{\"topic\":\"" + prefix_ + "/status\"},{\"topic\":\"" +
                                                              prefix_ + "/" + rom + "/status\"}]"));
        EXPECT_EQ(j.at("availability_mode"), "all");
        // Not given: three sample intervals.
        EXPECT_EQ(j.at("expire_after"), 3);
        const nlohmann::json& device = j.at("device");
        EXPECT_EQ(device.at("identifiers"), nlohmann::json::array({node_}));
        EXPECT_EQ(device.at("model"), "DS2480B serial adapter");
        EXPECT_EQ(device.at("sw_version"), THERMLET_VERSION);
    }
#endif
}

TEST_F(Mqtt, ASingleRunBesideTheLoggerNeitherTakesItsConnectionNorMarksTheBoxOffline) {
    broker b(dir_);
    subscriber watch(b.port());
    ASSERT_TRUE(watch.connected());
    // Three seconds apart, the logger lets the device go between samples,
    // as the single run needs it.
    auto running = logger(url(b), {"-d", "3"});
    ASSERT_TRUE(watch.wait_for_payload(prefix_ + "/status", "online")) << logger_err();

    const child_result single = run({"-t", "3", "-o", "%R %.4C", "--mqtt", url(b)});
    ASSERT_EQ(single.status, 0) << single.err;
    EXPECT_EQ(single.err, "");
    EXPECT_EQ(single.out, BOILER + " 35.0000\n");
    // The single run's discovery leaves expire_after out.
    ASSERT_TRUE(watch.wait([&](const std::vector<message>& all) {
        // The logger's own message for this sensor carries expire_after, so a match can only be
        // the single run's.
        return std::any_of(all.begin(), all.end(), [&](const message& m) {
            return m.topic == config_topic(roms_[3]) && m.payload.find("expire_after") == std::string::npos;
        });
    }));

    // The logger is still connected: its next samples arrive, and it never
    // said it lost the broker.
    const std::size_t before = watch.on(prefix_ + "/" + roms_[0] + "/temperature").size();
    ASSERT_TRUE(
        eventually([&] { return watch.on(prefix_ + "/" + roms_[0] + "/temperature").size() >= before + 2; }, 20s));
    EXPECT_EQ(logger_err(), "");
    // Goes through the whole history. Had the single run connected under the logger's client id,
    // the broker would have dropped the logger and published its will, and an offline would show
    // here.
    for (const message& m : watch.on(prefix_ + "/status")) EXPECT_EQ(m.payload, "online");
}

TEST_F(Mqtt, ASensorWithoutAReadingIsOfflineUntilItReadsAgain) {
    broker b(dir_);
    subscriber watch(b.port());
    ASSERT_TRUE(watch.connected());
    const std::string freezer = FREEZER;
    sim::rom id{};
    ASSERT_TRUE(sim::rom_parse(freezer.c_str(), id));
    // The sensor still answers the search but its data is bad. The run is expected to end with
    // status 0 all the same: one sensor without a reading is not a failure of the run.
    sim_->corrupt_scratchpad(id, true);
    child_result r = run({"-a", "--mqtt", url(b)});
    ASSERT_EQ(r.status, 0) << r.err;
    ASSERT_TRUE(watch.wait_for_payload(prefix_ + "/" + freezer + "/status", "offline"));
    EXPECT_TRUE(watch.on(prefix_ + "/" + freezer + "/temperature").empty());
    EXPECT_EQ(watch.last(prefix_ + "/" + roms_[1] + "/status")->payload, "online");

    sim_->corrupt_scratchpad(id, false);
    // A new process, so nothing is remembered from the first run: the online has to replace the
    // offline the broker retained.
    r = run({"-a", "--mqtt", url(b)});
    ASSERT_EQ(r.status, 0) << r.err;
    ASSERT_TRUE(watch.wait_for_payload(prefix_ + "/" + freezer + "/status", "online"));
    EXPECT_EQ(watch.last(prefix_ + "/" + freezer + "/temperature")->payload, "18.2500");
}

TEST_F(Mqtt, APasswordBrokerTakesTheRightPasswordOnly) {
    const std::string passwd = find_tool("mosquitto_passwd");
    ASSERT_FALSE(passwd.empty());
    ASSERT_EQ(testsupport::run_child(passwd, {passwd, "-c", "-b", dir_.file("passwd"), "box", "s3cret"}).status, 0);
    chmod(dir_.file("passwd").c_str(), 0644);  // the broker reads it as any user
    broker b(dir_, "allow_anonymous false\npassword_file " + dir_.file("passwd") + "\n");
    // The URL names the user only; the password comes from a file or the environment.
    const std::string user_url = "mqtt://box@127.0.0.1:" + std::to_string(b.port());

    // The line end is not part of the password, or the broker would refuse it. The mode 0640 is
    // accepted too: reading by the group is allowed, and only other users are shut out.
    write_file(dir_.file("right"), "s3cret\n");
    chmod(dir_.file("right").c_str(), 0640);
    child_result r = run({"-a", "-l", "log", "--mqtt", user_url, "--mqtt-password-file", "right"});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.err, "");
    // Or from the environment.
    setenv("THERMLET_MQTT_PASSWORD", "s3cret", 1);
    // Writes no log, which keeps this run out of the line count further down.
    r = run({"-a", "-o", "%R", "--mqtt", user_url});
    // Taken away again before the next run, which must have nothing but the wrong password from
    // its file.
    unsetenv("THERMLET_MQTT_PASSWORD");
    EXPECT_EQ(r.status, 0) << r.err;

    write_file(dir_.file("wrong"), "guess\n");
    chmod(dir_.file("wrong").c_str(), 0600);
    r = run({"-a", "-l", "log", "--mqtt", user_url, "--mqtt-password-file", "wrong"});
    EXPECT_EQ(r.status, 6);
    EXPECT_EQ(r.err, "MQTT broker 127.0.0.1:" + std::to_string(b.port()) +
                         " refused the connection: Connection Refused: not authorised.\n");
    EXPECT_EQ(log_lines(), 2 * roms_.size());  // the right password's run and this one

    // Readable by others: refused before the bus is touched.
    chmod(dir_.file("right").c_str(), 0644);
    const testsupport::sim_run_result open = [&] {
        testsupport::sim_run_result result;
        // SetUp() and the runs before this one left traffic in the trace. Cleared here, whatever
        // it holds afterwards belongs to this run.
        sim_->clear_trace();
        result.child = run({"-a", "--mqtt", user_url, "--mqtt-password-file", "right"});
        result.trace = sim_->trace();
        return result;
    }();
    EXPECT_EQ(open.child.status, 3);
    EXPECT_EQ(open.child.err, "Error, the --mqtt-password-file right may be read by other users: it must be readable "
                              "only by its owner and group (chmod o-rwx)\n");
    EXPECT_TRUE(open.trace.empty());
}

TEST_F(Mqtt, TlsWithTheTestsCaWorksAndAWrongCaOrHostNameIsRefused) {
    const std::string openssl = find_tool("openssl");
    if (openssl.empty()) GTEST_SKIP() << "openssl (Debian package openssl) is not installed";
    // Two CAs; the server's certificate from the first, for localhost only.
    const child_result made = testsupport::run_child(
        "/bin/sh",
        {"/bin/sh", "-c",
         "set -e; o=\"$0\"; cd \"$1\";"
         "for ca in ca other; do \"$o\" req -x509 -newkey rsa:2048 -nodes -keyout $ca.key -out $ca.pem -days 2 "
         "-subj /CN=test-$ca 2>/dev/null; done;"
         "\"$o\" req -newkey rsa:2048 -nodes -keyout server.key -out server.csr -subj /CN=localhost 2>/dev/null;"
         "printf 'subjectAltName=DNS:localhost\\n' > san;"
         "\"$o\" x509 -req -in server.csr -CA ca.pem -CAkey ca.key -CAcreateserial -out server.pem -days 2 "
         "-extfile san 2>/dev/null; chmod 644 server.key",
         openssl, dir_.path()});
    ASSERT_EQ(made.status, 0) << made.err;
    broker b(dir_, "allow_anonymous true\ncafile " + dir_.file("ca.pem") + "\ncertfile " + dir_.file("server.pem") +
                       "\nkeyfile " + dir_.file("server.key") + "\n");
    const std::string port = std::to_string(b.port());

    child_result r = run({"-a", "--mqtt", "mqtts://localhost:" + port, "--mqtt-ca", dir_.file("ca.pem")});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.err, "");

    // Each pair breaks one thing only. The first has the right host name but a CA that did not
    // sign the certificate; the second has the right CA but reaches the same broker by an address
    // the certificate does not name.
    for (const auto& [where, ca] : {std::pair<std::string, std::string>{"localhost", "other.pem"}, {"127.0.0.1", "ca.pem"}}) {
        r = run({"-a", "--mqtt", "mqtts://" + where + ":" + port, "--mqtt-ca", dir_.file(ca), "--mqtt-timeout", "3"});
        EXPECT_EQ(r.status, 6) << where;
        EXPECT_TRUE(std::regex_match(r.err, std::regex("MQTT broker " + where + ":" + port +
                                                       " cannot be reached: .*certificate verify failed\n")))
            << r.err;
        // The readings are still printed: a broker that cannot be used changes the exit status and
        // does not cost the sample.
        EXPECT_NE(r.out, "");
    }

    r = run({"-a", "--mqtt", "mqtts://localhost:" + port, "--mqtt-ca", dir_.file("none.pem")});
    // An option that cannot be used ends with status 3, as a bad URL does; status 6 is for a
    // broker that fails.
    EXPECT_EQ(r.status, 3);
    EXPECT_EQ(r.err, "Error, cannot read the --mqtt-ca file " + dir_.file("none.pem") + ": No such file or directory\n");
}

TEST_F(Mqtt, ABrokerAwayCostsTheLogNothingAndOnlyTheLatestValuesFollowItsReturn) {
    broker b(dir_);
    // The later -o wins, so each sample is one line that begins with the elapsed seconds, which
    // the check for gaps below reads.
    auto running = logger(url(b), {"-o", "2"});
    subscriber first(b.port());
    ASSERT_TRUE(first.wait_for_payload(prefix_ + "/status", "online")) << logger_err();
    ASSERT_TRUE(eventually([&] { return log_lines() >= 2; }));

    // Away for four samples.
    b.kill_now();
    const std::size_t lines_at_loss = log_lines();
    ASSERT_TRUE(eventually([&] { return log_lines() >= lines_at_loss + 4; }, 15s));
    b.start();
    // The new broker starts with nothing retained, so what this subscriber counts was published
    // after the return.
    subscriber back(b.port());
    ASSERT_TRUE(back.connected());
    ASSERT_TRUE(back.wait_for_payload(prefix_ + "/status", "online", 20s)) << logger_err();
    const std::size_t lines_at_return = log_lines();
    ASSERT_TRUE(eventually([&] { return log_lines() >= lines_at_return + 2; }));
    kill(running->pid(), SIGTERM);
    const child_result stopped = running->finish(10s);
    const std::size_t samples_after_return = log_lines() - lines_at_return;

    const std::string where = "MQTT broker 127.0.0.1:" + std::to_string(b.port());
    EXPECT_EQ(count_of(stopped.err, where + " lost: "), 1u) << stopped.err;
    EXPECT_EQ(count_of(stopped.err, where + " is back after "), 1u) << stopped.err;
    EXPECT_TRUE(std::regex_search(stopped.err, std::regex(where + " lost: [^\n]+; trying again\n")));
    EXPECT_EQ(count_of(stopped.err, "Warning: delay"), 0u);

    // One line a second, none missing, none late.
    std::istringstream log(read_file(dir_.file("log")));
    long previous = -1;
    for (std::string line; std::getline(log, line);) {
        // std::stol stops at the first character that is not part of the number, so the readings
        // after the seconds are ignored.
        const long elapsed = std::stol(line);
        if (previous >= 0) {
            EXPECT_EQ(elapsed, previous + 1) << line;
        }
        previous = elapsed;
    }
    // Each sensor's latest value when the broker came back, then one a
    // sample: the four samples it missed are not sent after it.
    for (const std::string& rom : roms_) {
        const std::size_t sent = back.on(prefix_ + "/" + rom + "/temperature").size();
        EXPECT_GE(sent, 1u) << rom;
        // The two extra allow for the latest value sent on reconnecting and for a sample that
        // falls between the return and the count. With two samples after the return the limit is
        // 4; sending the four missed ones as well would make at least 6.
        EXPECT_LE(sent, samples_after_return + 2) << rom;
    }
}

// Stopped, the broker keeps the connection and acknowledges nothing.
TEST_F(Mqtt, ABrokerThatStopsAnsweringCostsTheLogNothingAndQueuesOnlyAFewSamples) {
    broker b(dir_);
    subscriber watch(b.port());
    ASSERT_TRUE(watch.connected());
    auto running = logger(url(b), {"-o", "2"});
    ASSERT_TRUE(watch.wait_for_payload(prefix_ + "/status", "online")) << logger_err();
    const std::string topic = prefix_ + "/" + roms_[0] + "/temperature";
    ASSERT_TRUE(eventually([&] { return !watch.on(topic).empty(); }));

    b.pause();
    const std::size_t lines_at_pause = log_lines();
    const std::size_t sent_before = watch.on(topic).size();
    // Eight samples without an acknowledgement, more than the logger may queue for the last check
    // to hold.
    ASSERT_TRUE(eventually([&] { return log_lines() >= lines_at_pause + 8; }, 15s));
    b.resume();
    const std::size_t lines_at_resume = log_lines();
    ASSERT_TRUE(eventually([&] { return log_lines() >= lines_at_resume + 2; }));
    kill(running->pid(), SIGTERM);
    const child_result stopped = running->finish(10s);
    EXPECT_EQ(stopped.err, "");
    std::istringstream log(read_file(dir_.file("log")));
    long previous = -1;
    for (std::string line; std::getline(log, line);) {
        const long elapsed = std::stol(line);
        if (previous >= 0) {
            EXPECT_EQ(elapsed, previous + 1) << line;
        }
        previous = elapsed;
    }
    // What the broker got after the pause: a few samples queued while it
    // was stopped, then the samples after it went on, not every sample.
    ASSERT_TRUE(watch.wait_for_payload(prefix_ + "/status", "offline"));
    // At least ten, from the eight waited for during the pause and the two after it.
    const std::size_t samples = log_lines() - lines_at_pause;
    const std::size_t sent = watch.on(topic).size() - sent_before;
    EXPECT_GE(sent, 2u);
    // At least three samples must be missing: of ten, no more than seven may have been sent. A
    // logger that queued everything would send all ten.
    EXPECT_LE(sent + 3, samples) << sent << " of " << samples;
}

TEST_F(Mqtt, HomeAssistantComingOnlineGetsTheDiscoveryAgainAndAGoneSensorIsCleared) {
    broker b(dir_);
    subscriber watch(b.port());
    ASSERT_TRUE(watch.connected());
    // A sensor of an earlier discovery that the configuration no longer
    // holds, as this program published it; beside it configs this run did
    // not publish: another program's on this host, another prefix's, and
    // one that does not parse. Those stay.
    const std::string gone = config_topic("28FFFFFFFFFFFF00");
    // Builds a discovery message as the program writes it, with the prefix and the model left
    // open, since these are what tells this program's messages from another's under the same node.
    const auto former = [&](const std::string& rom, const std::string& prefix, const std::string& model) {
        return "{\"name\":\"gone\",\"unique_id\":\"thermlet_" + rom + "\",\"state_topic\":\"" + prefix + "/" + rom +
               "/temperature\",\"availability\":[{\"topic\":\"" + prefix + "/status\"}],\"expire_after\":3,\"device\":{" +
               "\"identifiers\":[\"" + node_ + "\"],\"model\":\"" + model + "\",\"sw_version\":\"0\"}}";
    };
    // Retained and published before the logger starts, so the logger gets it as soon as it
    // subscribes.
    watch.publish(gone, former("28FFFFFFFFFFFF00", prefix_, "DS2480B serial adapter"), true);
    // The first differs in the model only. The second has a prefix that begins with this program's
    // own, so comparing the leading text alone would take it for one of ours. The third lacks its
    // closing brace.
    const std::map<std::string, std::string> kept = {
        {config_topic("28FFFFFFFFFFFF01"), former("28FFFFFFFFFFFF01", prefix_, "kernel w1 bus master")},
        {config_topic("28FFFFFFFFFFFF02"), former("28FFFFFFFFFFFF02", prefix_ + "/cellar", "DS2480B serial adapter")},
        {config_topic("28FFFFFFFFFFFF03"), "{\"state_topic\":\"" + prefix_ + "/28FFFFFFFFFFFF03/temperature\""},
    };
    for (const auto& [topic, payload] : kept) watch.publish(topic, payload, true);
    auto running = logger(url(b));
    // An empty retained payload is how MQTT removes a retained message.
    ASSERT_TRUE(watch.wait_for_payload(gone, "")) << logger_err();
    ASSERT_TRUE(eventually([&] { return watch.on(config_topic(roms_[0])).size() == 1; }));

    // Home Assistant's announcement that it has started. It is not retained, so it asks once for
    // the discovery and does not reach clients that connect later.
    watch.publish("homeassistant/status", "online", false);
    for (const std::string& rom : roms_) {
        EXPECT_TRUE(eventually([&] { return watch.on(config_topic(rom)).size() == 2; })) << rom;
    }
    // No third message: the discovery sent again leaves the cleared sensor alone.
    EXPECT_EQ(watch.on(gone).size(), 2u);  // the test's and the clearing
    for (const auto& [topic, payload] : kept) {
        // The one message is the test's own, handed back by the broker. A clearing would have
        // added a second.
        ASSERT_EQ(watch.on(topic).size(), 1u) << topic;
        EXPECT_EQ(watch.on(topic)[0].payload, payload);
    }
}

// The kernel's master on one pin and a serial adapter on a long cable, say:
// two programs on one host with configurations of their own publish under
// the same node and prefix, and neither clears the other's sensors.
TEST_F(Mqtt, TwoProgramsOnOneHostKeepEachOthersDiscoveryRetained) {
    sim::network other;
    other.main_lan = {testsupport::sensor(0x28, 0x00000A0B0C0D), testsupport::sensor(0x10, 0x000001020304)};
    auto passive = testsupport::make_simulator(other, sim::adapter_kind::passive, 2);
    ASSERT_TRUE(passive->ok()) << passive->error();
    // A configuration file of its own, as both programs run in the same directory.
    const std::vector<std::string> base = {THERMLET_PASSIVE, "-q", "-s", passive->device_path(), "-c", "passive.conf"};
    auto with = [&](std::vector<std::string> args) {
        args.insert(args.begin(), base.begin(), base.end());
        return args;
    };
    const child_result found = testsupport::run_child(THERMLET_PASSIVE, with({"-i", "-n", "0"}), dir_.path(), 30s);
    ASSERT_EQ(found.status, 0) << found.err;
    std::vector<std::string> others;
    const std::regex rom_line("ROM #[0-9]+ : ([0-9A-F]{16})");
    for (std::sregex_iterator m(found.out.begin(), found.out.end(), rom_line), end; m != end; ++m) others.push_back((*m)[1]);
    ASSERT_EQ(others.size(), 2u) << found.out;

    broker b(dir_);
    subscriber watch(b.port());
    ASSERT_TRUE(watch.connected());
    auto first = logger(url(b));
    // The first program's messages are all with the broker before the second starts, so the second
    // is sure to find them when it connects.
    for (const std::string& rom : roms_) ASSERT_TRUE(eventually([&] { return !watch.on(config_topic(rom)).empty(); })) << rom;
    const std::string out = dir_.file("passive");
    mkdir(out.c_str(), 0755);
    fault::spawned second(with({"-a", "-d", "1", "-n", "-1", "-l", "passive.log", "--mqtt", url(b)}), dir_.path(), out);
    for (const std::string& rom : others) {
        ASSERT_TRUE(eventually([&] { return !watch.on(config_topic(rom)).empty(); }))
            << rom << read_file(dir_.file("passive/child.err"));
    }
    // Each connects again, as after a broker's restart, and finds the
    // other's configs retained.
    first->kill_now();
    first->finish(5s);
    auto again = logger(url(b));
    // The second message shows that the restarted logger has connected and published, and so has
    // had the other program's messages to deal with.
    ASSERT_TRUE(eventually([&] { return watch.on(config_topic(roms_[0])).size() == 2; })) << logger_err();
    watch.publish("homeassistant/status", "online", false);
    // Makes the other program publish again too, so both have acted with the other's sensors
    // retained.
    for (const std::string& rom : others) ASSERT_TRUE(eventually([&] { return watch.on(config_topic(rom)).size() == 2; }));

    subscriber late(b.port());
    ASSERT_TRUE(late.connected());
    std::vector<std::string> all = roms_;
    all.insert(all.end(), others.begin(), others.end());
    for (const std::string& rom : all) {
        ASSERT_TRUE(late.wait([&](const std::vector<message>& got) {
            return std::any_of(got.begin(), got.end(), [&](const message& m) { return m.topic == config_topic(rom); });
        })) << rom;
        EXPECT_NE(late.last(config_topic(rom))->payload, "") << rom;
    }
    // The late subscriber sees only the end state. This goes through everything that was sent, and
    // so also finds a message that was cleared and then published again.
    for (const std::string& rom : all) {
        for (const message& m : watch.on(config_topic(rom))) EXPECT_NE(m.payload, "") << rom << " was cleared";
    }
}

TEST_F(Mqtt, ASingleRunAgainstABrokerThatNeverAnswersEndsWithStatus6WithinTheTimeout) {
    // A listener that accepts connections and never answers one.
    const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    // The port stays zero, so the kernel picks a free one, and getsockname() below tells which.
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof addr;
    ASSERT_EQ(bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    // The kernel completes connections to a listening socket without accept() being called. The
    // program therefore gets its TCP connection, and then no reply to its MQTT greeting.
    ASSERT_EQ(listen(fd, 8), 0);
    ASSERT_EQ(getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &length), 0);
    const std::string port = std::to_string(ntohs(addr.sin_port));

    const child_result r = run({"-a", "-l", "log", "--mqtt", "mqtt://127.0.0.1:" + port, "--mqtt-timeout", "2"}, 20s);
    close(fd);
    EXPECT_EQ(r.status, 6);
    EXPECT_EQ(r.err, "MQTT broker 127.0.0.1:" + port + " did not answer within 2 s\n");
    EXPECT_LT(r.elapsed, 6s);
    // The whole sample is in the log, one line a sensor, although the broker never answered.
    EXPECT_EQ(log_lines(), roms_.size());
}

TEST_F(Mqtt, ABadUrlIsRefusedBeforeTheBusIsTouched) {
    // In order: another scheme, no host, a port of zero, one above 65535, an empty user name, a
    // path, and a port followed by a stray letter.
    for (const char* bad : {"http://host", "mqtt://", "mqtt://host:0", "mqtt://host:99999", "mqtt://@host",
                            "mqtt://host/path", "mqtt://host:1883x"}) {
        // Cleared for each URL, as the search in SetUp() has already left traffic in the trace.
        sim_->clear_trace();
        const child_result r = run({"-a", "--mqtt", bad});
        EXPECT_EQ(r.status, 3) << bad;
        EXPECT_EQ(r.err, std::string("Error, --mqtt takes mqtt://[USER@]HOST[:PORT] or mqtts://[USER@]HOST[:PORT]: ") +
                             bad + "\n");
        EXPECT_TRUE(sim_->trace().empty()) << bad;
    }
}

// The module is looked for only beside the program's own path: one planted in
// the current directory is never loaded, and a missing one is named.
TEST(MqttModule, AMissingModuleIsNamedAndOneInTheCurrentDirectoryIsNotLoaded) {
    namespace fs = std::filesystem;
    temp_dir dir;
    // The error message is compared with the full path of the module, so symbolic links in the
    // temporary directory's path are resolved first.
    const std::string root = fs::canonical(dir.path()).string();
    fs::create_directory(root + "/bin");
    const std::string program = root + "/bin/thermlet_ds2480b";
    fs::copy_file(THERMLET_DS2480B, program);
    // A real module, put in the directory the program is started in, while bin/ beside the program
    // has none.
    fs::copy_file(fs::path(THERMLET_DS2480B).parent_path() / "thermlet_mqtt.so", root + "/thermlet_mqtt.so");
    // Loaded, the module would refuse this URL with its own message.
    const child_result r = testsupport::run_child(program, {program, "-q", "-s", "/dev/null", "-a", "--mqtt", "http://host"}, root);
    EXPECT_EQ(r.status, 3);
    const std::string module = root + "/bin/thermlet_mqtt.so";
    // Searching backwards from position 0 can match only at the start, so this checks how the
    // message begins. The loader's own text after it varies, and only its reason is looked for
    // below.
    EXPECT_EQ(r.err.rfind("Error, --mqtt: cannot load the MQTT module " + module + ": ", 0), 0u) << r.err;
    EXPECT_NE(r.err.find("No such file"), std::string::npos) << r.err;
}

#endif

}  // namespace
