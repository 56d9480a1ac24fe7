// The MQTT sink: each finished sample to a broker, with the discovery
// messages Home Assistant creates its entities from. The connection lives in
// libmosquitto's own thread; the sampling loop only hands over readings and
// never waits on the broker. While the broker is away only each sensor's
// latest state is kept, and that (not a backlog) goes out on its return.
#include <mosquitto.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "frontend/clock.h"
#include "frontend/named_outputs.h"
#include "registry/config.h"

namespace {

constexpr int DEFAULT_PORT = 1883;
constexpr int DEFAULT_TLS_PORT = 8883;
constexpr int KEEPALIVE_SECONDS = 30;
constexpr int QOS = 1;
constexpr std::size_t CLIENT_ID_MAX = 23;  // what every broker must take

struct broker_address {
    bool tls = false;
    std::string user;
    std::string host;
    int port = 0;
};

enum class said { nothing, online, offline };

struct sensor_state {
    int number = 0;
    std::optional<float> latest;  // of the last sample that read it
    bool sampled = false;         // a sample has read (or missed) it yet
    said status = said::nothing;  // on this connection
};

struct sink_state {
    bool enabled = false;
    broker_address broker;
    std::string where;  // HOST:PORT, for the messages
    std::string password;
    std::string ca;
    std::string client_id;
    std::string prefix;
    std::string discovery;
    std::string node;  // thermlet_HOSTNAME
    std::string host_name;
    std::string model;
    std::string version;
    int expire = -1;
    bool single = true;
    int timeout = 5;

    mosquitto* mosq = nullptr;
    bool thread_running = false;
    std::map<std::string, sensor_state> sensors;  // by ROM id, those the samples read
    std::map<std::string, sampled_sensor> known;  // by ROM id, the configuration's

    // Shared with libmosquitto's thread.
    std::mutex lock;
    std::condition_variable changed;
    bool connected = false;
    bool ever_connected = false;
    bool refused = false;
    bool away = false;
    std::chrono::steady_clock::time_point away_since{};
    long sent = 0;
    long acknowledged = 0;
    std::string failure;               // a single run's, for its end
    // The thread's own restarts after a failed handshake, backing off.
    std::chrono::steady_clock::time_point restart_at{};
    std::chrono::seconds restart_delay{1};
    std::vector<std::string> notices;  // printed by the sampling loop's thread
};
std::unique_ptr<sink_state> sink;

// libmosquitto logs from whichever thread calls it: its last error is kept
// apart from the sink's lock, which a caller may hold.
std::mutex last_error_lock;
std::string last_error;
std::atomic<bool> tls_failed{false};

std::string topic_word(const std::string& text) {
    std::string out = text;
    for (char& ch : out) {
        const bool plain = (ch >= 'a' && ch <= 'z') || (ch >= 'A' && ch <= 'Z') || (ch >= '0' && ch <= '9') ||
                           ch == '_' || ch == '-';
        if (!plain) ch = '_';
    }
    return out;
}

std::string host_name() {
    char name[256] = {};
    if (gethostname(name, sizeof name - 1) != 0 || name[0] == 0) return "localhost";
    return name;
}

// thermlet, six hex digits of the host name's hash, the process id in hex:
// two runs on one host, or runs of two hosts, never take each other's
// connection; 23 characters at most from the set every broker takes.
std::string default_client_id(const std::string& host) {
    uint32_t hash = 2166136261u;  // FNV-1a
    for (unsigned char ch : host) hash = (hash ^ ch) * 16777619u;
    char id[32];
    std::snprintf(id, sizeof id, "thermlet%06x%lx", static_cast<unsigned>(hash & 0xffffff),
                  static_cast<unsigned long>(getpid()));
    return std::string(id).substr(0, CLIENT_ID_MAX);
}

bool parse_port(const std::string& text, int& port) {
    if (text.empty() || text.size() > 5) return false;
    for (char ch : text) {
        if (ch < '0' || ch > '9') return false;
    }
    port = std::atoi(text.c_str());
    return port >= 1 && port <= 65535;
}

// mqtt://[USER@]HOST[:PORT] or mqtts://..., HOST a name, an IPv4 address
// or an IPv6 one in brackets.
bool parse_url(const std::string& url, broker_address& out) {
    std::string rest;
    if (url.rfind("mqtt://", 0) == 0) {
        rest = url.substr(7);
    } else if (url.rfind("mqtts://", 0) == 0) {
        out.tls = true;
        rest = url.substr(8);
    } else {
        return false;
    }
    out.port = out.tls ? DEFAULT_TLS_PORT : DEFAULT_PORT;
    if (const std::size_t at = rest.rfind('@'); at != std::string::npos) {
        out.user = rest.substr(0, at);
        rest = rest.substr(at + 1);
        if (out.user.empty()) return false;
    }
    std::string port_text;
    bool port_given = false;
    if (!rest.empty() && rest[0] == '[') {
        const std::size_t close = rest.find(']');
        if (close == std::string::npos) return false;
        out.host = rest.substr(1, close - 1);
        if (close + 1 < rest.size()) {
            if (rest[close + 1] != ':') return false;
            port_text = rest.substr(close + 2);
            port_given = true;
        }
    } else {
        const std::size_t colon = rest.find(':');
        out.host = rest.substr(0, colon);
        if (colon != std::string::npos) {
            port_text = rest.substr(colon + 1);
            port_given = true;
        }
    }
    if (out.host.empty() || out.host.find_first_of("/?#@ ") != std::string::npos) return false;
    return !port_given || parse_port(port_text, out.port);
}

// The first line of the file, which only its owner and group may read: a
// password anybody on the box can read is no secret.
bool read_password_file(const std::string& path, std::string& password) {
    FILE* file = std::fopen(path.c_str(), "r");
    if (!file) {
        std::fprintf(stderr, "Error, cannot read the --mqtt-password-file %s: %s\n", path.c_str(), std::strerror(errno));
        return false;
    }
    struct stat st {};
    if (fstat(fileno(file), &st) != 0 || (st.st_mode & S_IRWXO) != 0) {
        std::fclose(file);
        std::fprintf(stderr,
                     "Error, the --mqtt-password-file %s may be read by other users: it must be readable only by its "
                     "owner and group (chmod o-rwx)\n",
                     path.c_str());
        return false;
    }
    char line[1024];
    password.clear();
    if (std::fgets(line, sizeof line, file)) password = line;
    std::fclose(file);
    while (!password.empty() && (password.back() == '\n' || password.back() == '\r')) password.pop_back();
    return true;
}

// Any control character or quote of a name is escaped; the rest of UTF-8
// passes as it is.
std::string json_string(const std::string& text) {
    std::string out = "\"";
    for (unsigned char ch : text) {
        if (ch == '"' || ch == '\\') {
            out += '\\';
            out += static_cast<char>(ch);
        } else if (ch < 0x20) {
            char escape[8];
            std::snprintf(escape, sizeof escape, "\\u%04x", ch);
            out += escape;
        } else {
            out += static_cast<char>(ch);
        }
    }
    return out + '"';
}

std::string status_topic() { return sink->prefix + "/status"; }
std::string sensor_topic(const std::string& rom, const char* what) { return sink->prefix + "/" + rom + "/" + what; }
std::string config_topic(const std::string& rom) {
    return sink->discovery + "/sensor/" + sink->node + "/" + rom + "/config";
}

std::string config_payload(const std::string& rom, const sampled_sensor& sensor) {
    const std::string* name = sensor_name(sensor.rom);
    std::string out = "{\"name\":" + json_string(name ? *name : "Sensor " + std::to_string(sensor.number));
    out += ",\"unique_id\":" + json_string("thermlet_" + rom);
    out += ",\"state_topic\":" + json_string(sensor_topic(rom, "temperature"));
    out += ",\"device_class\":\"temperature\",\"state_class\":\"measurement\",\"unit_of_measurement\":\"\u00b0C\"";
    out += ",\"availability\":[{\"topic\":" + json_string(status_topic()) + "},{\"topic\":" +
           json_string(sensor_topic(rom, "status")) + "}],\"availability_mode\":\"all\"";
    if (sink->expire >= 0) out += ",\"expire_after\":" + std::to_string(sink->expire);
    out += ",\"device\":{\"identifiers\":[" + json_string(sink->node) + "],\"name\":" + json_string(sink->host_name) +
           ",\"model\":" + json_string(sink->model) + ",\"sw_version\":" + json_string(sink->version) + "}}";
    return out;
}

// A retained config is this run's to clear only when it is what this run
// would have published for that ROM id: the same state topic under this
// run's prefix and the same adapter model. Another program on the box (the
// kernel's master beside a serial adapter, say) publishes under the same
// node, and its sensors must stay. Only those two keys are read; anything
// that does not parse is someone else's and stays.
class config_reader {
public:
    explicit config_reader(const std::string& text) : text_(text) {}

    bool read(std::string& state_topic, std::string& model) {
        const bool parsed = object(0, [&](const std::string& key, int depth) {
            if (key == "state_topic") return string(state_topic);
            if (key != "device") return skip(depth);
            return object(depth, [&](const std::string& inner, int deeper) {
                return inner == "model" ? string(model) : skip(deeper);
            });
        });
        blank();
        return parsed && at_ == text_.size();
    }

private:
    static constexpr int DEEPEST = 16;

    void blank() {
        while (at_ < text_.size() && (text_[at_] == ' ' || text_[at_] == '\t' || text_[at_] == '\n' || text_[at_] == '\r'))
            ++at_;
    }
    bool take(char ch) {
        blank();
        if (at_ >= text_.size() || text_[at_] != ch) return false;
        ++at_;
        return true;
    }
    static void utf8(uint32_t code, std::string& out) {
        if (code < 0x80) {
            out += static_cast<char>(code);
        } else if (code < 0x800) {
            out += static_cast<char>(0xC0 | (code >> 6));
            out += static_cast<char>(0x80 | (code & 0x3F));
        } else if (code < 0x10000) {
            out += static_cast<char>(0xE0 | (code >> 12));
            out += static_cast<char>(0x80 | ((code >> 6) & 0x3F));
            out += static_cast<char>(0x80 | (code & 0x3F));
        } else {
            out += static_cast<char>(0xF0 | (code >> 18));
            out += static_cast<char>(0x80 | ((code >> 12) & 0x3F));
            out += static_cast<char>(0x80 | ((code >> 6) & 0x3F));
            out += static_cast<char>(0x80 | (code & 0x3F));
        }
    }
    bool hex4(uint32_t& code) {
        if (text_.size() - at_ < 4) return false;
        code = 0;
        for (int i = 0; i < 4; ++i) {
            const char ch = text_[at_++];
            const int digit = ch >= '0' && ch <= '9'   ? ch - '0'
                              : ch >= 'a' && ch <= 'f' ? ch - 'a' + 10
                              : ch >= 'A' && ch <= 'F' ? ch - 'A' + 10
                                                       : -1;
            if (digit < 0) return false;
            code = code * 16 + static_cast<uint32_t>(digit);
        }
        return true;
    }
    bool string(std::string& out) {
        out.clear();
        if (!take('"')) return false;
        while (at_ < text_.size()) {
            const char ch = text_[at_++];
            if (ch == '"') return true;
            if (static_cast<unsigned char>(ch) < 0x20) return false;
            if (ch != '\\') {
                out += ch;
                continue;
            }
            if (at_ >= text_.size()) return false;
            const char escaped = text_[at_++];
            switch (escaped) {
            case '"': case '\\': case '/': out += escaped; break;
            case 'b': out += '\b'; break;
            case 'f': out += '\f'; break;
            case 'n': out += '\n'; break;
            case 'r': out += '\r'; break;
            case 't': out += '\t'; break;
            case 'u': {
                uint32_t code = 0;
                if (!hex4(code)) return false;
                if (code >= 0xD800 && code < 0xDC00) {
                    uint32_t low = 0;
                    if (text_.compare(at_, 2, "\\u") != 0) return false;
                    at_ += 2;
                    if (!hex4(low) || low < 0xDC00 || low >= 0xE000) return false;
                    code = 0x10000 + ((code - 0xD800) << 10) + (low - 0xDC00);
                } else if (code >= 0xDC00 && code < 0xE000) {
                    return false;
                }
                utf8(code, out);
                break;
            }
            default: return false;
            }
        }
        return false;
    }
    template <typename Member>
    bool object(int depth, Member member) {
        if (depth > DEEPEST || !take('{')) return false;
        if (take('}')) return true;
        do {
            std::string key;
            if (!string(key) || !take(':') || !member(key, depth + 1)) return false;
        } while (take(','));
        return take('}');
    }
    bool skip(int depth) {
        if (depth > DEEPEST) return false;
        blank();
        if (at_ >= text_.size()) return false;
        const char ch = text_[at_];
        std::string ignored;
        if (ch == '"') return string(ignored);
        if (ch == '{') return object(depth, [&](const std::string&, int deeper) { return skip(deeper); });
        if (ch == '[') {
            ++at_;
            if (take(']')) return true;
            do {
                if (!skip(depth + 1)) return false;
            } while (take(','));
            return take(']');
        }
        // A number, true, false or null: its characters up to what ends it.
        const std::size_t from = at_;
        while (at_ < text_.size() && std::strchr(",}] \t\r\n", text_[at_]) == nullptr) ++at_;
        return at_ > from;
    }

    const std::string& text_;
    std::size_t at_ = 0;
};

bool is_own_config(const std::string& rom, const std::string& payload) {
    std::string state_topic, model;
    if (!config_reader(payload).read(state_topic, model)) return false;
    return state_topic == sensor_topic(rom, "temperature") && model == sink->model;
}

// With the sink's lock held. Every message is retained.
void publish(const std::string& topic, const std::string& payload) {
    int mid = 0;
    const int rc = mosquitto_publish(sink->mosq, &mid, topic.c_str(), static_cast<int>(payload.size()),
                                     payload.data(), QOS, true);
    if (rc == MOSQ_ERR_SUCCESS) ++sink->sent;
}

void publish_discovery() {
    if (sink->discovery.empty()) return;
    for (const auto& [rom, sensor] : sink->known) publish(config_topic(rom), config_payload(rom, sensor));
}

// With the sink's lock held: the sensor's state, the status only when it
// changed on this connection.
void publish_sensor(const std::string& rom, sensor_state& s) {
    if (s.latest) {
        char value[32];
        std::snprintf(value, sizeof value, "%.4f", static_cast<double>(*s.latest));
        publish(sensor_topic(rom, "temperature"), value);
        if (s.status != said::online) publish(sensor_topic(rom, "status"), "online");
        s.status = said::online;
    } else {
        if (s.status != said::offline) publish(sensor_topic(rom, "status"), "offline");
        s.status = said::offline;
    }
}

std::string reason_text(int rc) {
    std::string reason;
    {
        std::lock_guard<std::mutex> hold(last_error_lock);
        reason = last_error;
        last_error.clear();
    }
    if (reason.empty()) reason = rc == MOSQ_ERR_ERRNO ? std::strerror(errno) : mosquitto_strerror(rc);
    while (!reason.empty() && (reason.back() == '.' || reason.back() == '\n')) reason.pop_back();
    return reason;
}

void on_log(mosquitto*, void*, int level, const char* text) {
    if (level != MOSQ_LOG_ERR || !text) return;
    std::lock_guard<std::mutex> hold(last_error_lock);
    last_error = text;
    // A failed TLS handshake ends libmosquitto's thread without a callback:
    // the sampling loop starts it again.
    if (std::strncmp(text, "OpenSSL Error", 13) == 0) tls_failed = true;
}

void on_connect(mosquitto*, void*, int rc) {
    std::lock_guard<std::mutex> hold(sink->lock);
    if (rc != 0) {
        sink->refused = true;
        if (!sink->away) {
            sink->away = true;
            sink->away_since = std::chrono::steady_clock::now();
            sink->failure = "MQTT broker " + sink->where + " refused the connection: " + mosquitto_connack_string(rc);
            sink->notices.push_back(sink->failure + (sink->single ? "" : "; trying again"));
        }
        sink->changed.notify_all();
        return;
    }
    if (sink->away) {
        const auto gone = std::chrono::steady_clock::now() - sink->away_since;
        sink->notices.push_back("MQTT broker " + sink->where + " is back after " +
                                std::to_string(std::chrono::duration_cast<std::chrono::seconds>(gone).count()) + " s");
    }
    sink->away = false;
    sink->refused = false;
    sink->connected = true;
    sink->ever_connected = true;
    {
        std::lock_guard<std::mutex> forget(last_error_lock);
        last_error.clear();
    }
    publish(status_topic(), "online");
    if (!sink->discovery.empty()) {
        // Home Assistant's own birth message, and the configs this host left
        // on the broker, to clear those of sensors no longer configured.
        mosquitto_subscribe(sink->mosq, nullptr, (sink->discovery + "/status").c_str(), QOS);
        mosquitto_subscribe(sink->mosq, nullptr, (sink->discovery + "/sensor/" + sink->node + "/+/config").c_str(), QOS);
    }
    publish_discovery();
    for (auto& [rom, s] : sink->sensors) {
        s.status = said::nothing;
        if (s.sampled) publish_sensor(rom, s);
    }
    sink->changed.notify_all();
}

void on_disconnect(mosquitto*, void*, int rc) {
    std::lock_guard<std::mutex> hold(sink->lock);
    const bool was_connected = sink->connected;
    sink->connected = false;
    sink->changed.notify_all();
    if (rc == 0 || sink->away) return;
    sink->away = true;
    sink->away_since = std::chrono::steady_clock::now();
    const std::string reason = reason_text(rc);
    const char* what = was_connected || sink->ever_connected ? " lost: " : " cannot be reached: ";
    sink->failure = "MQTT broker " + sink->where + what + reason;
    sink->notices.push_back(sink->failure + (sink->single ? "" : "; trying again"));
}

void on_publish(mosquitto*, void*, int) {
    std::lock_guard<std::mutex> hold(sink->lock);
    ++sink->acknowledged;
    sink->changed.notify_all();
}

void on_message(mosquitto*, void*, const mosquitto_message* message) {
    if (!message || !message->topic) return;
    std::lock_guard<std::mutex> hold(sink->lock);
    const std::string topic = message->topic;
    const std::string payload(static_cast<const char*>(message->payload),
                              static_cast<std::size_t>(message->payloadlen > 0 ? message->payloadlen : 0));
    if (topic == sink->discovery + "/status") {
        if (payload == "online") publish_discovery();
        return;
    }
    // DPREFIX/sensor/NODE/ROMID/config of a sensor that left this run's
    // configuration; a config of another program on this host stays.
    const std::string head = sink->discovery + "/sensor/" + sink->node + "/";
    const std::string tail = "/config";
    if (payload.empty() || topic.rfind(head, 0) != 0 || topic.size() < head.size() + tail.size()) return;
    const std::string rom = topic.substr(head.size(), topic.size() - head.size() - tail.size());
    if (sink->known.count(rom) == 0 && is_own_config(rom, payload)) publish(topic, "");
}

// From the sampling loop's thread: a thread that a failed handshake ended
// is said once and started again when its turn comes.
void restart_after_tls_failure(bool restart) {
    if (!tls_failed) return;
    const auto now = std::chrono::steady_clock::now();
    {
        std::lock_guard<std::mutex> hold(sink->lock);
        if (!sink->away) {
            sink->away = true;
            sink->away_since = now;
            sink->restart_at = now + sink->restart_delay;
            const char* what = sink->ever_connected ? " lost: " : " cannot be reached: ";
            sink->failure = "MQTT broker " + sink->where + what + reason_text(MOSQ_ERR_TLS);
            sink->notices.push_back(sink->failure + (sink->single ? "" : "; trying again"));
        }
        if (!restart || now < sink->restart_at) return;
        sink->restart_delay = std::min(sink->restart_delay * 2, std::chrono::seconds(60));
        sink->restart_at = now + sink->restart_delay;
    }
    tls_failed = false;
    mosquitto_loop_stop(sink->mosq, true);
    mosquitto_loop_start(sink->mosq);
    mosquitto_reconnect_async(sink->mosq);
}

void print_notices() {
    std::vector<std::string> notices;
    {
        std::lock_guard<std::mutex> hold(sink->lock);
        notices.swap(sink->notices);
    }
    for (const std::string& n : notices) std::fprintf(stderr, "%s\n", n.c_str());
}

const char* adapter_model(const char* program) {
    const std::string name = program;
    if (name == "thermlet_ds2480b") return "DS2480B serial adapter";
    if (name == "thermlet_passive") return "passive serial adapter";
    if (name == "thermlet_w1") return "kernel w1 bus master";
    return program;
}

}  // namespace

bool mqtt_configure(const command_line& cl, const char* program, const char* version) {
    sink.reset();
    if (cl.mqtt_url.empty()) return true;
    auto s = std::make_unique<sink_state>();
    if (!parse_url(cl.mqtt_url, s->broker)) {
        std::fprintf(stderr, "Error, --mqtt takes mqtt://[USER@]HOST[:PORT] or mqtts://[USER@]HOST[:PORT]: %s\n",
                     cl.mqtt_url.c_str());
        return false;
    }
    if (!cl.mqtt_ca.empty()) {
        if (!s->broker.tls) {
            std::fprintf(stderr, "Error, --mqtt-ca is for an mqtts:// broker: %s\n", cl.mqtt_url.c_str());
            return false;
        }
        FILE* ca = std::fopen(cl.mqtt_ca.c_str(), "r");
        if (!ca) {
            std::fprintf(stderr, "Error, cannot read the --mqtt-ca file %s: %s\n", cl.mqtt_ca.c_str(), std::strerror(errno));
            return false;
        }
        std::fclose(ca);
        s->ca = cl.mqtt_ca;
    }
    if (!cl.mqtt_password_file.empty()) {
        if (!read_password_file(cl.mqtt_password_file, s->password)) return false;
    } else if (const char* env = std::getenv("THERMLET_MQTT_PASSWORD")) {
        s->password = env;
    }
    if (!cl.mqtt_password_file.empty() && s->broker.user.empty()) {
        std::fprintf(stderr, "Error, a password needs a user: --mqtt mqtt://USER@HOST\n");
        return false;
    }
    s->enabled = true;
    s->host_name = host_name();
    s->client_id = cl.mqtt_client_id.empty() ? default_client_id(s->host_name) : cl.mqtt_client_id;
    s->prefix = cl.mqtt_topic.empty() ? "thermlet/" + topic_word(s->host_name) : cl.mqtt_topic;
    s->discovery = cl.mqtt_discovery;
    s->node = "thermlet_" + topic_word(s->host_name);
    s->model = adapter_model(program);
    s->version = version;
    s->single = cl.sample_count == 1;
    s->timeout = cl.mqtt_timeout;
    if (cl.mqtt_expire >= 0) s->expire = cl.mqtt_expire;
    else if (!s->single && cl.sample_delay > 0) s->expire = 3 * cl.sample_delay;
    const bool bracketed = s->broker.host.find(':') != std::string::npos;
    s->where = (bracketed ? "[" + s->broker.host + "]" : s->broker.host) + ":" + std::to_string(s->broker.port);
    sink = std::move(s);
    return true;
}

void mqtt_start(const std::vector<sampled_sensor>& sampled, const std::vector<sampled_sensor>& known) {
    if (!sink || !sink->enabled || sink->mosq) return;
    for (const sampled_sensor& s : known) sink->known.emplace(rom_hex(s.rom), s);
    for (const sampled_sensor& s : sampled) sink->sensors[rom_hex(s.rom)].number = s.number;

    tls_failed = false;
    mosquitto_lib_init();
    sink->mosq = mosquitto_new(sink->client_id.c_str(), true, nullptr);
    if (!sink->mosq) {
        std::fprintf(stderr, "MQTT: cannot set up a client: %s\n", std::strerror(errno));
        return;
    }
    mosquitto* m = sink->mosq;
    mosquitto_int_option(m, MOSQ_OPT_PROTOCOL_VERSION, MQTT_PROTOCOL_V311);
    // Reconnects back off from 1 s to 60 s.
    mosquitto_reconnect_delay_set(m, 1, 60, true);
    mosquitto_log_callback_set(m, on_log);
    mosquitto_connect_callback_set(m, on_connect);
    mosquitto_disconnect_callback_set(m, on_disconnect);
    mosquitto_publish_callback_set(m, on_publish);
    mosquitto_message_callback_set(m, on_message);
    if (!sink->broker.user.empty()) {
        mosquitto_username_pw_set(m, sink->broker.user.c_str(), sink->password.empty() ? nullptr : sink->password.c_str());
    }
    if (sink->broker.tls) {
        if (sink->ca.empty()) mosquitto_int_option(m, MOSQ_OPT_TLS_USE_OS_CERTS, 1);
        mosquitto_tls_set(m, sink->ca.empty() ? nullptr : sink->ca.c_str(), nullptr, nullptr, nullptr, nullptr);
    }
    // Only the long-running logger marks the box offline when it dies: a
    // single run beside it must never do so.
    if (!sink->single) {
        const char* offline = "offline";
        mosquitto_will_set(m, status_topic().c_str(), static_cast<int>(std::strlen(offline)), offline, QOS, true);
    }
    // The thread first: a connection that fails at once is then tried again
    // by it, as a lost one is.
    if (mosquitto_loop_start(m) != MOSQ_ERR_SUCCESS) {
        std::fprintf(stderr, "MQTT: cannot start the client's thread\n");
        return;
    }
    sink->thread_running = true;
    const int rc = mosquitto_connect_async(m, sink->broker.host.c_str(), sink->broker.port, KEEPALIVE_SECONDS);
    if (rc != MOSQ_ERR_SUCCESS) on_disconnect(m, nullptr, rc);
    print_notices();
}

void mqtt_sample_end(const sample_readings& readings) {
    if (!sink || !sink->mosq) return;
    {
        std::lock_guard<std::mutex> hold(sink->lock);
        // A broker that keeps the connection but acknowledges nothing would
        // have libmosquitto queue every sample: beyond as many messages as a
        // connect sends (status, discovery, each sensor's value and status),
        // a few samples' worth, only the latest state is kept, as for a
        // broker that is away.
        const long backlog_max = static_cast<long>(1 + sink->known.size() + 2 * sink->sensors.size());
        const bool keeping_up = sink->sent - sink->acknowledged <= backlog_max;
        for (const auto& [number, reading] : readings) {
            std::string rom;
            if (reading) {
                rom = rom_hex(reading->rom);
            } else {
                for (const auto& [id, s] : sink->sensors) {
                    if (s.number == number) rom = id;
                }
            }
            auto found = sink->sensors.find(rom);
            if (found == sink->sensors.end()) continue;  // a number that names no sensor
            sensor_state& s = found->second;
            s.sampled = true;
            s.latest = reading ? std::optional<float>(reading->celsius) : std::nullopt;
            // Away, the state waits for the broker's return.
            if (sink->connected && keeping_up) publish_sensor(rom, s);
        }
    }
    restart_after_tls_failure(true);
    print_notices();
}

bool mqtt_finish() {
    if (!sink || !sink->mosq) return true;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(sink->timeout);
    bool delivered = false;
    {
        std::unique_lock<std::mutex> hold(sink->lock);
        if (!sink->single && sink->connected) publish(status_topic(), "offline");
        // A single run waits for the broker and then for every
        // acknowledgement; a loop only for those of a broker that is there.
        auto done = [] {
            if ((sink->refused || tls_failed) && sink->single) return true;
            if (!sink->connected) return !sink->single;
            return sink->acknowledged >= sink->sent;
        };
        // A failed handshake wakes nobody: looked at again now and then.
        while (!done() && std::chrono::steady_clock::now() < deadline) {
            const auto look_again = std::chrono::steady_clock::now() + std::chrono::milliseconds(50);
            sink->changed.wait_until(hold, std::min(deadline, look_again));
        }
        delivered = sink->connected && sink->acknowledged >= sink->sent;
    }
    restart_after_tls_failure(false);
    {
        std::unique_lock<std::mutex> hold(sink->lock);
        if (sink->single && !delivered) {
            if (sink->refused || !sink->ever_connected) {
                if (sink->failure.empty()) {
                    sink->failure = "MQTT broker " + sink->where + " did not answer within " +
                                    std::to_string(sink->timeout) + " s";
                }
                if (!sink->away) sink->notices.push_back(sink->failure);
            } else {
                sink->notices.push_back("MQTT broker " + sink->where + ": " +
                                        std::to_string(sink->sent - sink->acknowledged) + " of " +
                                        std::to_string(sink->sent) + " messages not acknowledged within " +
                                        std::to_string(sink->timeout) + " s");
            }
        }
    }
    bool closed = false;
    {
        std::unique_lock<std::mutex> hold(sink->lock);
        const bool was_connected = sink->connected;
        mosquitto_disconnect(sink->mosq);
        closed = was_connected &&
                 sink->changed.wait_for(hold, std::chrono::seconds(1), [] { return !sink->connected; });
    }
    // Unless the connection closed, the thread may sit in a connect to a
    // broker that never answers.
    if (sink->thread_running) mosquitto_loop_stop(sink->mosq, !closed);
    print_notices();
    mosquitto_destroy(sink->mosq);
    sink->mosq = nullptr;
    mosquitto_lib_cleanup();
    return !sink->single || delivered;
}
