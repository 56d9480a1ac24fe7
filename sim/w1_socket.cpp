// The netlink connector as a local socket: a SOCK_SEQPACKET listener in a
// private temporary directory, one connection per client socket, a packet
// per netlink send. One thread serves every connection, one request at a
// time, as the kernel holds the bus for a message; the kernel's own search
// runs between requests.
#include <dirent.h>
#include <fcntl.h>
#include <linux/connector.h>
#include <linux/netlink.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <thread>

#include "sim/w1.h"

namespace sim {

namespace {

// A request larger than this is no netlink message the connector takes.
constexpr std::size_t MAX_PACKET = 65536;

// A number no other simulator on this machine has at the same time: the
// process id and a count of the simulators this process made.
int unique_master_number() {
    static std::atomic<unsigned> made{0};
    const unsigned n = made++ % 256;
    return static_cast<int>((static_cast<unsigned>(getpid()) << 8) | n);
}

std::string temporary_base() {
    const char* t = std::getenv("TMPDIR");
    std::string base = t && *t ? t : "/tmp";
    // The socket's path must fit sockaddr_un.
    if (base.size() > 60) base = "/tmp";
    return base;
}

}  // namespace

struct w1_server::impl {
    explicit impl(w1_context c) : ctx(std::move(c)) {}

    w1_context ctx;
    options opt;
    std::string error;
    std::string dir;
    std::string path;
    std::string master_dir, search_file;
    int listener = -1;
    int wake[2] = {-1, -1};
    std::vector<int> clients;
    std::thread thread;
    std::atomic<bool> stop{false};
    std::optional<w1_master> master;

    // Guarded by ctx.mu.
    std::uint64_t idle_asked = 0;
    std::uint64_t idle_done = 0;
    sim_clock::time_point next_search{};
    sim_clock::time_point bus_free{};  // timing mode: when the bus is done with the last request

    bool open_socket();
    void serve();
    void accept_clients();
    bool read_one(int fd);
    void handle(int fd, const uint8_t* data, std::size_t n);
    void search_if_due();
    void kernel_search_locked();
    void answer_idle_requests();
    bool silent() const { return opt.w1_silent || ctx.faults.silent; }
    void pause_until(sim_clock::time_point t);
    void answer_faults(const uint8_t* data, std::size_t n, std::vector<std::vector<uint8_t>>& replies);
    std::vector<uint8_t> last_reply;  // of the request before, for a stale copy
};

// A message of another connector user (the process events' index), which
// a w1 client must pass over.
static std::vector<uint8_t> unrelated_message() {
    const std::size_t length = NLMSG_LENGTH(sizeof(cn_msg) + 4);
    std::vector<uint8_t> out(NLMSG_ALIGN(length), 0);
    nlmsghdr h{};
    h.nlmsg_len = static_cast<uint32_t>(length);
    h.nlmsg_type = NLMSG_DONE;
    cn_msg c{};
    c.id.idx = CN_IDX_PROC;
    c.id.val = CN_VAL_PROC;
    c.len = 4;
    std::memcpy(out.data(), &h, sizeof h);
    std::memcpy(out.data() + NLMSG_HDRLEN, &c, sizeof c);
    return out;
}

// Faults on the way back, under the lock: commands no longer answered
// (list masters still is), and extra messages before the replies.
void w1_server::impl::answer_faults(const uint8_t* data, std::size_t n,
                                     std::vector<std::vector<uint8_t>>& replies) {
    adapter_faults& f = ctx.faults;
    const std::size_t type_at = NLMSG_HDRLEN + sizeof(cn_msg);
    const bool lists = n > type_at && data[type_at] == w1::LIST_MASTERS;
    if (!lists && f.w1_commands_left >= 0) {
        if (f.w1_commands_left == 0)
            replies.clear();
        else
            --f.w1_commands_left;
    }
    if (replies.empty()) return;
    std::vector<std::vector<uint8_t>> before;
    if (f.w1_unrelated) before.push_back(unrelated_message());
    if (f.w1_stale_copy && !last_reply.empty()) before.push_back(last_reply);
    last_reply = replies.back();
    replies.insert(replies.begin(), before.begin(), before.end());
}

bool w1_server::impl::open_socket() {
    std::string templ = temporary_base() + "/thermlet-w1-XXXXXX";
    std::vector<char> buf(templ.begin(), templ.end());
    buf.push_back('\0');
    if (!mkdtemp(buf.data())) {
        error = templ + ": " + std::strerror(errno);
        return false;
    }
    dir = buf.data();
    path = dir + "/connector";
    // The master's sysfs attribute of the kernel's own search beside the
    // socket: 0 when it is off, -1 (search for ever) when on.
    master_dir = dir + "/w1_bus_master" + std::to_string(master->number());
    search_file = master_dir + "/w1_master_search";
    if (mkdir(master_dir.c_str(), 0755) != 0) {
        error = master_dir + ": " + std::strerror(errno);
        return false;
    }
    const std::string setting = opt.w1_search_ms > 0 ? "-1\n" : "0\n";
    const int sf = open(search_file.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
    if (sf < 0 || write(sf, setting.data(), setting.size()) != static_cast<ssize_t>(setting.size())) {
        error = search_file + ": " + std::strerror(errno);
        if (sf >= 0) close(sf);
        return false;
    }
    close(sf);
    listener = socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (listener < 0) {
        error = std::string("socket: ") + std::strerror(errno);
        return false;
    }
    sockaddr_un a{};
    a.sun_family = AF_UNIX;
    std::memcpy(a.sun_path, path.c_str(), path.size() + 1);
    if (bind(listener, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || listen(listener, 64) != 0) {
        error = path + ": " + std::strerror(errno);
        return false;
    }
    if (pipe2(wake, O_CLOEXEC | O_NONBLOCK) != 0) {
        error = std::string("pipe: ") + std::strerror(errno);
        return false;
    }
    return true;
}

void w1_server::impl::accept_clients() {
    for (;;) {
        int fd = accept4(listener, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
        if (fd < 0) return;
        clients.push_back(fd);
    }
}

// Sleeps, but stays stoppable. A wait_idle that wakes it is answered by the
// serving loop, which looks at the requests' count, not at the pipe.
void w1_server::impl::pause_until(sim_clock::time_point t) {
    while (!stop) {
        auto left = std::chrono::ceil<std::chrono::milliseconds>(t - sim_clock::now());
        if (left.count() <= 0) return;
        pollfd p{wake[0], POLLIN, 0};
        if (poll(&p, 1, static_cast<int>(left.count())) > 0) {
            char drain[64];
            while (read(wake[0], drain, sizeof drain) > 0) {
            }
        }
    }
}

void w1_server::impl::kernel_search_locked() {
    const auto spent = master->kernel_search();
    const auto now = sim_clock::now();
    if (opt.timing) bus_free = std::max(bus_free, now) + spent;
    next_search = now + std::chrono::milliseconds(opt.w1_search_ms);
}

void w1_server::impl::search_if_due() {
    if (opt.w1_search_ms <= 0) return;
    std::lock_guard<std::mutex> lock(ctx.mu);
    if (silent() || !master->present() || sim_clock::now() < next_search) return;
    kernel_search_locked();
}

void w1_server::impl::handle(int fd, const uint8_t* data, std::size_t n) {
    std::vector<std::vector<uint8_t>> replies;
    sim_clock::time_point due{};
    {
        std::lock_guard<std::mutex> lock(ctx.mu);
        if (silent()) return;
        const auto start = sim_clock::now();
        // The search's bus time counts in the request's own.
        const std::function<void()> between = [&] {
            if (opt.w1_search_ms <= 0 || !master->present() || sim_clock::now() < next_search) return;
            master->kernel_search();
            next_search = sim_clock::now() + std::chrono::milliseconds(opt.w1_search_ms);
        };
        const auto spent = master->handle({data, n}, replies, between);
        answer_faults(data, n, replies);
        if (opt.timing) {
            due = std::max(start, bus_free) + spent;
            bus_free = due;
        }
        if (ctx.faults.answers_left >= 0) {
            const std::size_t left = static_cast<std::size_t>(ctx.faults.answers_left);
            if (replies.size() > left) replies.resize(left);
            ctx.faults.answers_left -= static_cast<int>(replies.size());
        }
    }
    ctx.changed.notify_all();
    if (opt.timing) pause_until(due);
    for (const auto& r : replies) {
        // As netlink does, a reply that finds the client's queue full is lost.
        [[maybe_unused]] ssize_t w = send(fd, r.data(), r.size(), MSG_DONTWAIT | MSG_NOSIGNAL);
    }
}

// One packet from a client; false when none was waiting. A client that
// closed its socket is dropped.
bool w1_server::impl::read_one(int fd) {
    static thread_local std::vector<uint8_t> buf(MAX_PACKET);
    ssize_t n = recv(fd, buf.data(), buf.size(), MSG_DONTWAIT | MSG_TRUNC);
    if (n > 0 && static_cast<std::size_t>(n) <= buf.size()) {
        handle(fd, buf.data(), static_cast<std::size_t>(n));
        return true;
    }
    if (n > 0) return true;  // too large: dropped
    if (n == 0 || (errno != EAGAIN && errno != EINTR)) {
        close(fd);
        clients.erase(std::find(clients.begin(), clients.end(), fd));
    }
    return false;
}

void w1_server::impl::answer_idle_requests() {
    char drain[64];
    while (read(wake[0], drain, sizeof drain) > 0) {
    }
    std::uint64_t target;
    {
        std::lock_guard<std::mutex> lock(ctx.mu);
        target = idle_asked;
        if (target == idle_done) return;
    }
    // Everything the clients sent so far is queued on their connections.
    accept_clients();
    bool more = true;
    while (more && !stop) {
        more = false;
        const auto fds = clients;
        for (int fd : fds) more = read_one(fd) || more;
    }
    {
        std::lock_guard<std::mutex> lock(ctx.mu);
        idle_done = target;
    }
    ctx.changed.notify_all();
}

void w1_server::impl::serve() {
    while (!stop) {
        int timeout = -1;
        {
            std::lock_guard<std::mutex> lock(ctx.mu);
            if (opt.w1_search_ms > 0) {
                auto left = std::chrono::ceil<std::chrono::milliseconds>(next_search - sim_clock::now());
                timeout = static_cast<int>(std::max<long long>(0, left.count()));
            }
            if (idle_asked != idle_done) timeout = 0;
        }
        std::vector<pollfd> p;
        p.push_back({wake[0], POLLIN, 0});
        p.push_back({listener, POLLIN, 0});
        for (int fd : clients) p.push_back({fd, POLLIN, 0});
        int r = poll(p.data(), p.size(), timeout);
        if (stop) break;
        if (r < 0 && errno != EINTR) break;
        if (r > 0) {
            if (p[1].revents & POLLIN) accept_clients();
            // One request from each client that has one, in turn.
            for (std::size_t i = 2; i < p.size(); ++i) {
                if (p[i].revents & (POLLIN | POLLHUP | POLLERR)) read_one(p[i].fd);
            }
        }
        answer_idle_requests();
        search_if_due();
    }
}

w1_server::w1_server(w1_context ctx, const options& opt) : impl_(std::make_unique<impl>(std::move(ctx))) {
    impl& s = *impl_;
    s.opt = opt;
    const int number = opt.w1_master > 0 ? opt.w1_master : unique_master_number();
    s.master.emplace(s.ctx.net, s.ctx.faults, number, opt.w1_reply_ids, s.ctx.record);
    s.next_search = sim_clock::now() + std::chrono::milliseconds(opt.w1_search_ms);
    if (!s.open_socket()) return;
    s.thread = std::thread([&s] { s.serve(); });
}

w1_server::~w1_server() {
    impl& s = *impl_;
    s.stop = true;
    if (s.wake[1] >= 0) {
        char c = 1;
        [[maybe_unused]] ssize_t w = write(s.wake[1], &c, 1);
    }
    if (s.thread.joinable()) s.thread.join();
    for (int fd : s.clients) close(fd);
    for (int fd : {s.listener, s.wake[0], s.wake[1]}) {
        if (fd >= 0) close(fd);
    }
    if (!s.path.empty()) unlink(s.path.c_str());
    if (!s.search_file.empty()) unlink(s.search_file.c_str());
    if (!s.master_dir.empty()) rmdir(s.master_dir.c_str());
    if (!s.dir.empty()) {
        // What the programs left in it (a test's lock files), then itself.
        if (DIR* d = opendir(s.dir.c_str())) {
            while (dirent* e = readdir(d))
                if (e->d_type == DT_REG) unlinkat(dirfd(d), e->d_name, 0);
            closedir(d);
        }
        rmdir(s.dir.c_str());
    }
}

bool w1_server::ok() const { return impl_->error.empty() && impl_->thread.joinable(); }
const std::string& w1_server::error() const { return impl_->error; }
const std::string& w1_server::path() const { return impl_->path; }
int w1_server::master_number() const { return impl_->master->number(); }

void w1_server::set_master_present(bool present) {
    std::lock_guard<std::mutex> lock(impl_->ctx.mu);
    impl_->master->set_present(present);
}

bool w1_server::wait_idle(std::chrono::milliseconds deadline) {
    impl& s = *impl_;
    std::unique_lock<std::mutex> lock(s.ctx.mu);
    if (!s.thread.joinable()) return false;
    std::uint64_t mine = ++s.idle_asked;
    char c = 1;
    [[maybe_unused]] ssize_t w = write(s.wake[1], &c, 1);
    return s.ctx.changed.wait_for(lock, deadline, [&] { return s.idle_done >= mine; });
}

}  // namespace sim
