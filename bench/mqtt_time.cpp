// The time a sample spends in the MQTT sink, with the broker up, down and
// slow: the sink as the sampling loop calls it, against a Mosquitto this
// program starts on a free loopback port. Slow is a broker stopped with
// SIGSTOP after the connection is made: the connection stays open and
// nothing is acknowledged. Target: no sample waits 100 ms or more.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <string>
#include <thread>
#include <vector>

#include "frontend/command_line.h"
#include "frontend/named_outputs.h"
#include "loopback.h"

namespace {

using namespace std::chrono_literals;

constexpr int SAMPLES = 300;
// Long enough for the unacknowledged messages to reach the sink's bound.
constexpr int SLOW_SAMPLES = 3000;
constexpr double TARGET_MS = 100.0;

pid_t start_broker(const std::string& conf, int port) {
    std::fflush(stdout);
    const pid_t pid = fork();
    if (pid == 0) {
        std::freopen("/dev/null", "w", stdout);
        std::freopen("/dev/null", "w", stderr);
        execlp("mosquitto", "mosquitto", "-c", conf.c_str(), static_cast<char*>(nullptr));
        _exit(127);
    }
    for (int i = 0; i < 400 && !port_answers(port); ++i) std::this_thread::sleep_for(5ms);
    return pid;
}

void stop_broker(pid_t pid) {
    kill(pid, SIGCONT);
    kill(pid, SIGKILL);
    waitpid(pid, nullptr, 0);
}

// Five sensors, as the example network has, with a value each.
sample_readings readings(int round) {
    sample_readings r;
    for (int n = 0; n < 5; ++n) {
        rom_id rom{};
        rom[0] = 0x28;
        rom[1] = static_cast<uint8_t>(n + 1);
        r[n] = sample_reading{rom, 20.0f + static_cast<float>((round + n) % 16) / 16.0f};
    }
    return r;
}

bool row(const char* what, std::vector<double> ms) {
    std::sort(ms.begin(), ms.end());
    const double median = ms[ms.size() / 2];
    const double worst = ms.back();
    const bool ok = worst < TARGET_MS;
    std::printf("%-40s %9.3f %9.3f  %s\n", what, median, worst, ok ? "" : "!");
    return ok;
}

std::vector<double> samples(int first, int count = SAMPLES) {
    std::vector<double> ms;
    for (int i = 0; i < count; ++i) {
        const sample_readings r = readings(first + i);
        const auto start = std::chrono::steady_clock::now();
        mqtt_sample_end(r);
        ms.push_back(std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count());
        std::this_thread::sleep_for(2ms);
    }
    return ms;
}

}  // namespace

int main() {
    char dir_template[] = "/tmp/thermlet-mqtt-bench.XXXXXX";
    const char* dir = mkdtemp(dir_template);
    if (!dir) return 2;
    const int port = free_loopback_port();
    const std::string conf = std::string(dir) + "/mosquitto.conf";
    if (FILE* f = std::fopen(conf.c_str(), "w")) {
        std::fprintf(f, "listener %d 127.0.0.1\nallow_anonymous true\npersistence false\n", port);
        std::fclose(f);
    }
    pid_t broker = start_broker(conf, port);
    if (!port_answers(port)) {
        std::printf("mosquitto did not start (Debian package mosquitto): MQTT table skipped\n");
        stop_broker(broker);
        return 0;
    }

    command_line cl;
    cl.mqtt_url = "mqtt://127.0.0.1:" + std::to_string(port);
    cl.sample_count = -1;
    cl.sample_delay = 1;
    if (!mqtt_configure(cl, "thermlet_bench", "bench")) return 2;
    std::vector<sampled_sensor> sensors;
    for (const auto& [number, reading] : readings(0)) sensors.push_back({number, reading->rom});
    mqtt_start(sensors, sensors);
    std::this_thread::sleep_for(500ms);  // connected: the bench has no event to wait on

    std::printf("MQTT sink, %d samples (slow: %d) of 5 readings each, ms per sample (target: worst < %.0f ms)\n",
                SAMPLES, SLOW_SAMPLES, TARGET_MS);
    std::printf("%-40s %9s %9s\n", "broker", "median", "worst");
    bool ok = row("up", samples(0));
    stop_broker(broker);
    ok = row("down (killed)", samples(SAMPLES)) && ok;
    broker = start_broker(conf, port);
    std::this_thread::sleep_for(3s);  // the reconnect, 1 to 2 s after the loss
    kill(broker, SIGSTOP);
    ok = row("slow (stopped with SIGSTOP, connected)", samples(2 * SAMPLES, SLOW_SAMPLES)) && ok;
    stop_broker(broker);
    mqtt_finish();
    std::remove(conf.c_str());
    rmdir(dir);
    return ok ? 0 : 1;
}
