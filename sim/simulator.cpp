// The pseudo-terminal, the serving thread, the trace and the pacing of the
// answers; the adapter behaviour itself is in the models.
#include <fcntl.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <termios.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <thread>

#include "sim/bus.h"
#include "sim/models.h"
#include "sim/sim.h"
#include "sim/w1.h"

namespace sim {

namespace {

unsigned baud_of(speed_t s) {
    switch (s) {
        case B1200: return 1200;
        case B2400: return 2400;
        case B4800: return 4800;
        case B9600: return 9600;
        case B19200: return 19200;
        case B38400: return 38400;
        case B57600: return 57600;
        case B115200: return 115200;
        case B230400: return 230400;
        default: return 0;
    }
}

void set_cloexec(int fd) {
    int flags = fcntl(fd, F_GETFD);
    if (flags >= 0) fcntl(fd, F_SETFD, flags | FD_CLOEXEC);
}

struct pending_answer {
    sim_clock::time_point due;
    uint8_t byte;
};

}  // namespace

struct simulator::impl {
    options opt;
    std::string error;
    std::string path;
    int master = -1;
    int slave = -1;  // held so the master never sees a hang-up between programs
    int wake[2] = {-1, -1};
    std::thread thread;
    std::atomic<bool> stop{false};

    mutable std::mutex mu;
    mutable std::condition_variable host_wrote;
    std::unique_ptr<bus> net;
    adapter_faults faults;
    std::unique_ptr<adapter_model> model;
    std::vector<trace_event> events;
    std::size_t host_count = 0;
    std::size_t largest_write = 0;
    std::vector<std::size_t> writes;
    bool keep_events = true;
    std::uint64_t idle_asked = 0;  // wait_idle requests, and how many are answered
    std::uint64_t idle_done = 0;
    bool hang_up_asked = false;
    bool hung_up = false;
    FILE* trace_file = nullptr;
    sim_clock::time_point start = sim_clock::now();
    // Packet mode on the master: only the DS2480B needs the restart sign.
    bool packet = false;
    // Timing mode: when the last character was in, when the bus is free
    // again, and when the last answer is out.
    sim_clock::time_point rx_clock{};
    sim_clock::time_point bus_clock{};
    sim_clock::time_point tx_clock{};
    // The kernel's bus master on its socket, in place of the pseudo-terminal.
    std::unique_ptr<w1_server> w1;

    bool open_pty();
    void serve();
    void handle_data(const uint8_t* data, std::size_t n, sim_clock::time_point arrival);
    void handle_status(uint8_t status);
    void keep_extproc();
    void handle_deadline();
    bool read_master();
    void answer_idle_requests();
    unsigned line_baud() const;
    void record(direction d, uint8_t byte, char mode);
    void note(const char* text);
    void queue_answers(const model_step& step, char mode, sim_clock::time_point done,
                       unsigned baud, std::vector<pending_answer>& out);
    unsigned adapter_baud() const;
    void send(const std::vector<pending_answer>& answers);
    void send_at_ticks(const std::vector<pending_answer>& answers);
    bool write_all(const uint8_t* bytes, std::size_t n);
    bool hang_up_if_asked();
};

bool simulator::impl::open_pty() {
    master = posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
    if (master < 0) {
        error = std::string("posix_openpt: ") + std::strerror(errno);
        return false;
    }
    set_cloexec(master);
    if (grantpt(master) != 0 || unlockpt(master) != 0) {
        error = std::string("grantpt/unlockpt: ") + std::strerror(errno);
        return false;
    }
    char name[128];
    if (ptsname_r(master, name, sizeof name) != 0) {
        error = std::string("ptsname: ") + std::strerror(errno);
        return false;
    }
    path = name;
    slave = open(name, O_RDWR | O_NOCTTY | O_CLOEXEC);
    if (slave < 0) {
        error = "open " + path + ": " + std::strerror(errno);
        return false;
    }
    termios t{};
    if (tcgetattr(slave, &t) != 0) {
        error = std::string("tcgetattr: ") + std::strerror(errno);
        return false;
    }
    cfmakeraw(&t);
    // With EXTPROC on the slave, every change of its settings is reported to
    // the master in packet mode: the only sign of a host restarting the
    // adapter, since a pseudo-terminal carries no break. The passive adapter
    // reads the speed of each character instead and gets plain data: in
    // packet mode every discard of the queues, which its host makes before
    // each slot, would wake the simulator as well, at a cost a serial port
    // does not have.
    packet = opt.adapter == adapter_kind::ds2480b;
    if (packet) t.c_lflag |= EXTPROC;
    if (tcsetattr(slave, TCSANOW, &t) != 0) {
        error = std::string("tcsetattr: ") + std::strerror(errno);
        return false;
    }
    int on = 1;
    if (packet && ioctl(master, TIOCPKT, &on) != 0) {
        error = std::string("TIOCPKT: ") + std::strerror(errno);
        return false;
    }
    int fl = fcntl(master, F_GETFL);
    if (fl < 0 || fcntl(master, F_SETFL, fl | O_NONBLOCK) != 0) {
        error = std::string("fcntl: ") + std::strerror(errno);
        return false;
    }
    if (pipe2(wake, O_CLOEXEC | O_NONBLOCK) != 0) {
        error = std::string("pipe: ") + std::strerror(errno);
        return false;
    }
    return true;
}

unsigned simulator::impl::line_baud() const {
    termios t{};
    // Terminal ioctls on the master act on the slave's settings.
    if (tcgetattr(master, &t) != 0) return 0;
    return baud_of(cfgetospeed(&t));
}

// The trace file, one line per byte, appended:
//   SECONDS DIRECTION MODE HEX     e.g. "0.012345 to_adapter C C5"
// SECONDS since the simulator started (6 decimals), DIRECTION to_adapter or
// to_host, MODE the trace mode character, HEX two upper-case digits. Lines
// starting with "# " are notes, such as a change of the line settings.
void simulator::impl::record(direction d, uint8_t byte, char mode) {
    if (keep_events) events.push_back({d, byte, mode});
    // The kernel's own search is no byte of the host's.
    if (d == direction::to_adapter && mode != 'K') ++host_count;
    if (trace_file) {
        double t = std::chrono::duration<double>(sim_clock::now() - start).count();
        std::fprintf(trace_file, "%.6f %s %c %02X\n", t,
                     d == direction::to_adapter ? "to_adapter" : "to_host", mode, byte);
    }
}

void simulator::impl::note(const char* text) {
    if (!trace_file) return;
    double t = std::chrono::duration<double>(sim_clock::now() - start).count();
    std::fprintf(trace_file, "# %.6f %s\n", t, text);
}

void simulator::impl::queue_answers(const model_step& step, char mode,
                                    sim_clock::time_point done, unsigned baud,
                                    std::vector<pending_answer>& out) {
    const unsigned sent_at = step.answer_baud ? step.answer_baud : baud;
    auto ct = character_time(sent_at);
    for (uint8_t b : step.answer) {
        if (faults.silent || faults.answers_left == 0) continue;
        if (faults.answers_left > 0) --faults.answers_left;
        corrupt_answer(faults, b);
        record(direction::to_host, b, mode);
        // A frame at another speed than the host's is nothing it can use. It
        // comes as 0x00 rather than not at all, so that a host that waits
        // for it knows when the adapter has taken the byte before.
        if (sent_at != baud) b = 0x00;
        sim_clock::time_point due{};
        if (opt.timing) {
            if (step.echo) {
                due = std::max(done, tx_clock);
            } else {
                due = std::max(done, tx_clock) + ct;
            }
            tx_clock = due;
        }
        out.push_back({due, b});
    }
    if (step.reset && faults.stray_after_reset >= 0) {
        const auto b = static_cast<uint8_t>(faults.stray_after_reset);
        faults.stray_after_reset = -1;
        record(direction::to_host, b, '!');
        sim_clock::time_point due{};
        if (opt.timing) due = tx_clock = std::max(done, tx_clock) + ct;
        out.push_back({due, b});
    }
}

void simulator::impl::handle_data(const uint8_t* data, std::size_t n,
                                  sim_clock::time_point arrival) {
    std::vector<pending_answer> answers;
    {
        std::lock_guard<std::mutex> lock(mu);
        largest_write = std::max(largest_write, n);
        if (keep_events) writes.push_back(n);
        for (std::size_t i = 0; i < n; ++i) {
            unsigned baud = line_baud();
            model_step step = model->receive(data[i], baud);
            record(direction::to_adapter, data[i], step.mode);
            if (faults.together_answered >= 0 && n > 1 && i >= static_cast<std::size_t>(faults.together_answered))
                step.answer.clear();
            sim_clock::time_point done{};
            if (opt.timing) {
                // The adapter takes in the next character while it works
                // the bus for this one; the bus works one byte at a time.
                auto received = std::max(arrival, rx_clock) + character_time(baud);
                rx_clock = received;
                done = std::max(received, bus_clock) + step.bus_time;
                bus_clock = done;
            }
            queue_answers(step, step.mode, done, baud, answers);
        }
    }
    host_wrote.notify_all();
    send(answers);
}

unsigned simulator::impl::adapter_baud() const { return model->adapter_baud(); }

void simulator::impl::handle_status(uint8_t status) {
    if (!(status & TIOCPKT_IOCTL)) return;
    std::lock_guard<std::mutex> lock(mu);
    unsigned baud = line_baud();
    model->line_changed(baud);
    char text[64];
    std::snprintf(text, sizeof text, "line settings changed: %u baud", baud);
    note(text);
    // Only the DS2480B needs the restart sign; the passive adapter goes by
    // the speed of each character.
    if (opt.adapter == adapter_kind::ds2480b) keep_extproc();
}

// A host that clears every local mode flag (one written for another adapter)
// takes EXTPROC with it, and the master would see no later settings change:
// no restart by the next host. The change that cleared it is still reported,
// so it is set back here, before any byte written after that change is read:
// the report of this change comes first and restarts the model at the same
// point. The settings are read again right before, and only that bit is
// touched, so that a speed the host has just set stands.
void simulator::impl::keep_extproc() {
    termios t{};
    if (tcgetattr(master, &t) != 0 || (t.c_lflag & EXTPROC)) return;
    t.c_lflag |= EXTPROC;
    if (tcsetattr(master, TCSANOW, &t) == 0) note("EXTPROC set again: the host had cleared it");
}

void simulator::impl::handle_deadline() {
    std::vector<pending_answer> answers;
    {
        std::lock_guard<std::mutex> lock(mu);
        auto d = model->deadline();
        auto now = sim_clock::now();
        if (!d || now < *d) return;
        model_step step = model->tick(now);
        queue_answers(step, step.mode, now, line_baud(), answers);
    }
    send(answers);
}

// False when the line is gone.
bool simulator::impl::write_all(const uint8_t* bytes, std::size_t n) {
    std::size_t done = 0;
    while (done < n && !stop) {
        ssize_t w = write(master, bytes + done, n - done);
        if (w > 0) {
            done += static_cast<std::size_t>(w);
            continue;
        }
        if (w < 0 && errno != EAGAIN && errno != EINTR) return false;
        // The host is not reading: wait for room, but stay stoppable.
        pollfd p[2] = {{master, POLLOUT, 0}, {wake[0], POLLIN, 0}};
        poll(p, 2, 100);
    }
    return true;
}

void simulator::impl::send(const std::vector<pending_answer>& answers) {
    if (opt.latency_ms > 0) {
        send_at_ticks(answers);
        return;
    }
    for (const auto& a : answers) {
        if (opt.timing) std::this_thread::sleep_until(a.due);
        if (!write_all(&a.byte, 1)) return;
    }
}

// A USB serial chip holds what it received until its latency timer ticks,
// or until its buffer holds a packet's worth, then hands it all over at once.
void simulator::impl::send_at_ticks(const std::vector<pending_answer>& answers) {
    constexpr std::size_t CHIP_PACKET = 62;
    const auto tick = std::chrono::duration_cast<sim_clock::duration>(
        std::chrono::milliseconds(opt.latency_ms));
    const auto now = sim_clock::now();
    auto ready = [&](std::size_t i) { return opt.timing ? std::max(answers[i].due, now) : now; };
    std::size_t k = 0;
    while (k < answers.size() && !stop) {
        const auto since = ready(k) - start;
        auto release = start + ((since + tick - sim_clock::duration(1)) / tick) * tick;
        std::size_t j = k;
        while (j < answers.size() && j - k < CHIP_PACKET && ready(j) <= release) ++j;
        if (j - k == CHIP_PACKET) release = ready(j - 1);
        std::this_thread::sleep_until(release);
        uint8_t bytes[CHIP_PACKET];
        for (std::size_t i = k; i < j; ++i) bytes[i - k] = answers[i].byte;
        if (!write_all(bytes, j - k)) return;
        k = j;
    }
}

bool simulator::impl::hang_up_if_asked() {
    {
        std::lock_guard<std::mutex> lock(mu);
        if (!hang_up_asked) return false;
    }
    // Closing the master hangs the slave up, as a pulled converter does its
    // device; the slave this simulator holds goes too.
    close(master);
    close(slave);
    master = slave = -1;
    {
        std::lock_guard<std::mutex> lock(mu);
        note("hung up");
        hung_up = true;
    }
    host_wrote.notify_all();
    return true;
}

// One read from the master: false when nothing was there.
bool simulator::impl::read_master() {
    uint8_t buf[4097];
    ssize_t n = read(master, buf, sizeof buf);
    auto arrival = sim_clock::now();
    if (n <= 0) return false;
    if (!packet) {
        handle_data(buf, static_cast<std::size_t>(n), arrival);
    } else if (buf[0] == TIOCPKT_DATA) {
        handle_data(buf + 1, static_cast<std::size_t>(n - 1), arrival);
    } else {
        handle_status(buf[0]);
    }
    return true;
}

void simulator::impl::answer_idle_requests() {
    char drain[64];
    while (read(wake[0], drain, sizeof drain) > 0) {
    }
    std::uint64_t target;
    {
        std::lock_guard<std::mutex> lock(mu);
        target = idle_asked;
        if (target == idle_done) return;
    }
    // The host's writes so far are all queued on the master by now.
    while (!stop && read_master()) {
    }
    {
        std::lock_guard<std::mutex> lock(mu);
        idle_done = target;
    }
    host_wrote.notify_all();
}

void simulator::impl::serve() {
    while (!stop) {
        int timeout = -1;
        {
            std::lock_guard<std::mutex> lock(mu);
            if (auto d = model->deadline()) {
                auto left = std::chrono::ceil<std::chrono::milliseconds>(*d - sim_clock::now());
                timeout = static_cast<int>(std::max<long long>(0, left.count()));
            }
        }
        pollfd p[2] = {{master, POLLIN | POLLPRI, 0}, {wake[0], POLLIN, 0}};
        int r = poll(p, 2, timeout);
        if (stop || hang_up_if_asked()) break;
        if (r < 0 && errno != EINTR) break;
        if (r > 0 && (p[0].revents & (POLLIN | POLLPRI))) {
            if (!read_master() && errno != EAGAIN && errno != EINTR) {
                // Should not happen while the slave is held; do not spin.
                poll(&p[1], 1, 10);
            }
        } else if (r > 0 && (p[0].revents & (POLLHUP | POLLERR))) {
            poll(&p[1], 1, 10);
        }
        if (r > 0 && (p[1].revents & POLLIN)) answer_idle_requests();
        handle_deadline();
    }
}

simulator::simulator(network net, options opt) : impl_(std::make_unique<impl>()) {
    impl& s = *impl_;
    s.opt = std::move(opt);
    s.net = std::make_unique<bus>(std::move(net), s.opt.conversion_ms);
    if (s.opt.adapter != adapter_kind::w1)
        s.model = s.opt.adapter == adapter_kind::ds2480b ? make_ds2480b_model(*s.net, s.faults)
                                                         : make_passive_model(*s.net, s.faults);
    if (!s.opt.trace_path.empty()) {
        s.trace_file = std::fopen(s.opt.trace_path.c_str(), "ae");
        if (!s.trace_file) {
            s.error = s.opt.trace_path + ": " + std::strerror(errno);
            return;
        }
        setvbuf(s.trace_file, nullptr, _IOLBF, 0);
    }
    if (s.opt.adapter == adapter_kind::w1) {
        w1_context ctx{s.mu, s.host_wrote, *s.net, s.faults,
                       [&s](direction d, uint8_t b, char mode) { s.record(d, b, mode); }};
        s.w1 = std::make_unique<w1_server>(std::move(ctx), s.opt);
        if (!s.w1->ok()) {
            s.error = s.w1->error();
            return;
        }
        s.path = s.w1->path();
        return;
    }
    if (!s.open_pty()) return;
    s.thread = std::thread([&s] { s.serve(); });
}

simulator::~simulator() {
    impl& s = *impl_;
    s.w1.reset();
    s.stop = true;
    if (s.wake[1] >= 0) {
        char c = 1;
        [[maybe_unused]] ssize_t w = write(s.wake[1], &c, 1);
    }
    if (s.thread.joinable()) s.thread.join();
    for (int fd : {s.master, s.slave, s.wake[0], s.wake[1]}) {
        if (fd >= 0) close(fd);
    }
    if (s.trace_file) std::fclose(s.trace_file);
}

void simulator::hang_up() {
    impl& s = *impl_;
    if (s.w1) {
        s.w1->set_master_present(false);
        return;
    }
    std::unique_lock<std::mutex> lock(s.mu);
    if (!s.thread.joinable() || s.hung_up) return;
    s.hang_up_asked = true;
    char c = 1;
    [[maybe_unused]] ssize_t w = write(s.wake[1], &c, 1);
    s.host_wrote.wait_for(lock, std::chrono::seconds(5), [&] { return s.hung_up; });
}

bool simulator::ok() const {
    if (impl_->w1) return impl_->error.empty() && impl_->w1->ok();
    return impl_->error.empty() && impl_->thread.joinable();
}

int simulator::w1_master() const { return impl_->w1 ? impl_->w1->master_number() : -1; }

void simulator::set_w1_master_present(bool present) {
    if (impl_->w1) impl_->w1->set_master_present(present);
}
const std::string& simulator::error() const { return impl_->error; }
const std::string& simulator::device_path() const { return impl_->path; }

std::vector<trace_event> simulator::trace() const {
    std::lock_guard<std::mutex> lock(impl_->mu);
    return impl_->events;
}

std::vector<uint8_t> simulator::host_bytes() const {
    std::lock_guard<std::mutex> lock(impl_->mu);
    std::vector<uint8_t> out;
    for (const auto& e : impl_->events) {
        if (e.dir == direction::to_adapter) out.push_back(e.byte);
    }
    return out;
}

std::vector<uint8_t> simulator::adapter_bytes() const {
    std::lock_guard<std::mutex> lock(impl_->mu);
    std::vector<uint8_t> out;
    for (const auto& e : impl_->events) {
        if (e.dir == direction::to_host) out.push_back(e.byte);
    }
    return out;
}

void simulator::clear_trace() {
    std::lock_guard<std::mutex> lock(impl_->mu);
    impl_->events.clear();
    impl_->host_count = 0;
    impl_->largest_write = 0;
    impl_->writes.clear();
}

void simulator::keep_trace_in_memory(bool on) {
    std::lock_guard<std::mutex> lock(impl_->mu);
    impl_->keep_events = on;
    if (!on) impl_->events.clear();
}

bool simulator::wait_idle(std::chrono::milliseconds deadline) const {
    impl& s = *impl_;
    if (s.w1) return s.w1->wait_idle(deadline);
    std::unique_lock<std::mutex> lock(s.mu);
    if (!s.thread.joinable()) return false;
    std::uint64_t mine = ++s.idle_asked;
    char c = 1;
    [[maybe_unused]] ssize_t w = write(s.wake[1], &c, 1);
    return s.host_wrote.wait_for(lock, deadline, [&] { return s.idle_done >= mine; });
}

bool simulator::wait_host_bytes(std::size_t n, std::chrono::milliseconds deadline) const {
    std::unique_lock<std::mutex> lock(impl_->mu);
    return impl_->host_wrote.wait_for(lock, deadline, [&] { return impl_->host_count >= n; });
}

coupler_state simulator::coupler(const rom& id) const {
    std::lock_guard<std::mutex> lock(impl_->mu);
    return impl_->net->coupler(id);
}

sensor_state simulator::sensor(const rom& id) const {
    std::lock_guard<std::mutex> lock(impl_->mu);
    return impl_->net->sensor(id);
}

void simulator::set_temperature(const rom& id, double celsius) {
    std::lock_guard<std::mutex> lock(impl_->mu);
    impl_->net->set_temperature(id, celsius);
}

void simulator::set_silent(bool on) {
    std::lock_guard<std::mutex> lock(impl_->mu);
    impl_->faults.silent = on;
}

void simulator::set_detect_baud_answer(int answer) {
    std::lock_guard<std::mutex> lock(impl_->mu);
    impl_->faults.detect_baud_answer = answer;
}

void simulator::send_stray(uint8_t byte) {
    std::lock_guard<std::mutex> lock(impl_->mu);
    impl_->record(direction::to_host, byte, '!');
    [[maybe_unused]] ssize_t n = write(impl_->master, &byte, 1);
}

void simulator::stray_after_next_reset(uint8_t byte) {
    std::lock_guard<std::mutex> lock(impl_->mu);
    impl_->faults.stray_after_reset = byte;
}

void simulator::set_refuses_baud(bool on) {
    std::lock_guard<std::mutex> lock(impl_->mu);
    impl_->faults.refuses_baud = on;
}

unsigned simulator::adapter_baud() const {
    std::lock_guard<std::mutex> lock(impl_->mu);
    return impl_->adapter_baud();
}

void simulator::set_detect_bit_answer(int answer) {
    std::lock_guard<std::mutex> lock(impl_->mu);
    impl_->faults.detect_bit_answer = answer;
}

std::size_t simulator::largest_host_write() const {
    std::lock_guard<std::mutex> lock(impl_->mu);
    return impl_->largest_write;
}

std::vector<std::size_t> simulator::host_writes() const {
    std::lock_guard<std::mutex> lock(impl_->mu);
    return impl_->writes;
}

void simulator::answer_only_first_of_together(int count) {
    std::lock_guard<std::mutex> lock(impl_->mu);
    impl_->faults.together_answered = count;
}

void simulator::cut_answers_after(int bytes) {
    std::lock_guard<std::mutex> lock(impl_->mu);
    impl_->faults.answers_left = bytes < 0 ? -1 : bytes;
}

void simulator::corrupt_answers(double fraction, uint64_t seed) {
    std::lock_guard<std::mutex> lock(impl_->mu);
    impl_->faults.corrupt_fraction = fraction < 0 ? 0 : fraction > 1 ? 1 : fraction;
    impl_->faults.corrupt_state = seed;
}

void simulator::set_w1_commands_answered(int messages) {
    std::lock_guard<std::mutex> lock(impl_->mu);
    impl_->faults.w1_commands_left = messages < 0 ? -1 : messages;
}

void simulator::set_w1_search_reply_cut(int bytes) {
    std::lock_guard<std::mutex> lock(impl_->mu);
    impl_->faults.w1_search_cut = std::max(bytes, 0);
}

void simulator::set_w1_extra_replies(bool stale_copy, bool unrelated) {
    std::lock_guard<std::mutex> lock(impl_->mu);
    impl_->faults.w1_stale_copy = stale_copy;
    impl_->faults.w1_unrelated = unrelated;
}

void simulator::set_endless_search(bool on) {
    std::lock_guard<std::mutex> lock(impl_->mu);
    impl_->faults.endless_search = on;
}

void simulator::set_shorted(bool on) {
    std::lock_guard<std::mutex> lock(impl_->mu);
    impl_->faults.shorted = on;
    impl_->net->set_shorted(on);
}

void simulator::set_no_presence(bool on) {
    std::lock_guard<std::mutex> lock(impl_->mu);
    impl_->net->set_no_presence(on);
}

void simulator::set_alarming_presence(bool on) {
    std::lock_guard<std::mutex> lock(impl_->mu);
    impl_->net->set_alarming_presence(on);
}

void simulator::leave_in_search(const rom& id, int bit) {
    std::lock_guard<std::mutex> lock(impl_->mu);
    impl_->net->leave_in_search(id, bit);
}

void simulator::corrupt_scratchpad(const rom& id, bool always) {
    std::lock_guard<std::mutex> lock(impl_->mu);
    impl_->net->corrupt_scratchpad(id, always);
}

void simulator::clear_corruption(const rom& id) {
    std::lock_guard<std::mutex> lock(impl_->mu);
    impl_->net->clear_corruption(id);
}

void simulator::hold_line_low(const rom& id, bool always) {
    std::lock_guard<std::mutex> lock(impl_->mu);
    impl_->net->hold_line_low(id, always);
}

void simulator::set_coupler_confirms(const rom& id, bool confirms) {
    std::lock_guard<std::mutex> lock(impl_->mu);
    impl_->net->set_coupler_confirms(id, confirms);
}

void simulator::set_stuck_at_powerup(const rom& id, bool on) {
    std::lock_guard<std::mutex> lock(impl_->mu);
    impl_->net->set_stuck_at_powerup(id, on);
}

void simulator::hold_at_powerup(const rom& id, int conversions) {
    std::lock_guard<std::mutex> lock(impl_->mu);
    impl_->net->hold_at_powerup(id, conversions);
}

void simulator::set_thermocouple_fault(const rom& id, thermocouple_fault fault) {
    std::lock_guard<std::mutex> lock(impl_->mu);
    impl_->net->set_thermocouple_fault(id, fault);
}

void simulator::lose_readback(const rom& id) {
    std::lock_guard<std::mutex> lock(impl_->mu);
    impl_->net->lose_readback(id);
}

}  // namespace sim
