/*
 * Forks and execs a program, gathers its output through two pipes until both close or time runs
 * out, then reaps it and decodes the wait status. The parent alone fills the result; the child
 * reports its own setup failures only through exit codes. Scratch directories and whole-file reads
 * and writes complete the helpers.
 */
#include "child.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>

namespace testsupport {

namespace {

// Makes one read per call, so 10000 waiting bytes take at least three rounds of poll. End of file
// or a lasting error clears open; EINTR and EAGAIN leave it set for another try.
void drain(int fd, std::string& into, bool& open) {
    char buf[4096];
    ssize_t n = read(fd, buf, sizeof buf);
    if (n > 0) {
        into.append(buf, static_cast<size_t>(n));
    } else if (n == 0 || (errno != EINTR && errno != EAGAIN)) {
        open = false;
    }
}

}  // namespace

child_result run_child(const std::string& program, const std::vector<std::string>& args,
                       const std::string& cwd, std::chrono::milliseconds deadline) {
    int out_pipe[2], err_pipe[2];
    if (pipe2(out_pipe, O_CLOEXEC) != 0 || pipe2(err_pipe, O_CLOEXEC) != 0) {
        throw std::runtime_error("pipe failed");
    }
    std::vector<char*> argv;
    for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);

    auto start = std::chrono::steady_clock::now();
    // Taken before the fork: if the parent dies before prctl takes effect, no death signal comes,
    // but getppid no longer matches.
    const pid_t parent = getpid();
    pid_t pid = fork();
    if (pid < 0) throw std::runtime_error("fork failed");
    if (pid == 0) {
        // Ends with a test killed at its time limit, instead of living on.
        if (prctl(PR_SET_PDEATHSIG, SIGKILL) != 0 || getppid() != parent) _exit(124);
        int devnull = open("/dev/null", O_RDONLY);
        // The copies made by dup2 lose O_CLOEXEC and survive execv, while the original pipe ends
        // close there.
        dup2(devnull, 0);
        dup2(out_pipe[1], 1);
        dup2(err_pipe[1], 2);
        if (!cwd.empty() && chdir(cwd.c_str()) != 0) _exit(126);
        execv(program.c_str(), argv.data());
        _exit(127);
    }
    // While the parent held a write end, its reads would never see end of file.
    close(out_pipe[1]);
    close(err_pipe[1]);

    child_result r;
    bool out_open = true, err_open = true;
    auto limit = start + deadline;
    while (out_open || err_open) {
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
            limit - std::chrono::steady_clock::now());
        // Also keeps a negative timeout from poll, which would wait without limit.
        if (left.count() <= 0) {
            kill(pid, SIGKILL);
            r.timed_out = true;
            break;
        }
        pollfd fds[2] = {{out_pipe[0], POLLIN, 0}, {err_pipe[0], POLLIN, 0}};
        int n = poll(fds, 2, static_cast<int>(left.count()));
        if (n < 0 && errno != EINTR) break;
        // Any event counts, since a closed writer may raise POLLHUP without POLLIN; the read of 0
        // then ends the stream.
        if (out_open && fds[0].revents) drain(out_pipe[0], r.out, out_open);
        if (err_open && fds[1].revents) drain(err_pipe[0], r.err, err_open);
    }
    int wstatus = 0;
    while (waitpid(pid, &wstatus, 0) < 0 && errno == EINTR) {
    }
    r.elapsed = std::chrono::duration_cast<std::chrono::milliseconds>(
        std::chrono::steady_clock::now() - start);
    close(out_pipe[0]);
    close(err_pipe[0]);
    // Only one of these applies: a kill at the deadline leaves status at -1 and sets signal to 9.
    if (WIFEXITED(wstatus)) r.status = WEXITSTATUS(wstatus);
    if (WIFSIGNALED(wstatus)) r.signal = WTERMSIG(wstatus);
    return r;
}

temp_dir::temp_dir() {
    // mkdtemp overwrites the six X in place, so the string must be writable.
    std::string tmpl = (std::filesystem::temp_directory_path() / "thermlet-test-XXXXXX").string();
    if (mkdtemp(tmpl.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
    path_ = tmpl;
}

temp_dir::~temp_dir() {
    // With an error code, a failed removal does not throw out of the destructor.
    std::error_code ec;
    std::filesystem::remove_all(path_, ec);
}

// A file that cannot be opened reads as empty text.
std::string read_file(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream s;
    s << in.rdbuf();
    return s.str();
}

void write_file(const std::string& path, const std::string& text) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << text;
}

}  // namespace testsupport
