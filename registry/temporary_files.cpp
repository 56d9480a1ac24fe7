// Files written whole beside the file they replace: each writer's temporary
// file carries its process id, so that one a killed writer left can be told
// from one still being written.
#include <dirent.h>
#include <fcntl.h>
#include <limits.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <ctime>
#include <string>
#include <string_view>

#include "registry/config.h"

namespace {

// The temporary files are named ".BASE.PID.TIME.N.new" (TIME in hex); where
// that name would pass the system's limit for one name (a long BASE),
// ".thermlet.PID.TIME.N.new".
constexpr std::string_view SHORT_BASE = "thermlet";

bool temporary_writer(std::string_view name, std::string_view base, long& pid) {
    if (name.size() <= base.size() + 2 || name[0] != '.' || name.substr(1, base.size()) != base) return false;
    std::string rest(name.substr(base.size() + 1));
    long writer = 0;
    unsigned long stamp = 0;
    unsigned attempt = 0;
    int used = 0;
    if (std::sscanf(rest.c_str(), ".%ld.%lx.%u.new%n", &writer, &stamp, &attempt, &used) != 3) return false;
    if (static_cast<std::size_t>(used) != rest.size() || writer <= 0) return false;
    // Digits only: sscanf would also take signs and blanks.
    for (char c : rest.substr(1, rest.find('.', 1) - 1)) {
        if (c < '0' || c > '9') return false;
    }
    pid = writer;
    return true;
}

std::string temporary_name(const std::string& base, unsigned attempt) {
    char suffix[64];
    std::snprintf(suffix, sizeof suffix, ".%ld.%lx.%u.new", static_cast<long>(getpid()),
                  static_cast<unsigned long>(std::time(nullptr)), attempt);
    std::string name = "." + base + suffix;
    if (name.size() > NAME_MAX) name = "." + std::string(SHORT_BASE) + suffix;
    return name;
}

// Keeps errno across a clean-up whose own failures do not matter.
class errno_kept {
public:
    errno_kept() : saved_(errno) {}
    ~errno_kept() { errno = saved_; }

private:
    int saved_;
};

}  // namespace

std::string directory_of(const std::string& path) {
    std::size_t slash = path.rfind('/');
    if (slash == std::string::npos) return ".";
    if (slash == 0) return "/";
    return path.substr(0, slash);
}

std::string base_of(const std::string& path) {
    std::size_t slash = path.rfind('/');
    return slash == std::string::npos ? path : path.substr(slash + 1);
}

bool resolve_links(const std::string& path, std::string& target) {
    target = path;
    for (int hops = 0; hops < 40; ++hops) {
        struct stat st;
        if (lstat(target.c_str(), &st) != 0) return errno == ENOENT;
        if (!S_ISLNK(st.st_mode)) return true;
        std::string link(static_cast<std::size_t>(st.st_size > 0 ? st.st_size : PATH_MAX) + 1, '\0');
        ssize_t n = readlink(target.c_str(), link.data(), link.size());
        if (n < 0) return false;
        if (n == 0) {
            errno = ENOENT;
            return false;
        }
        if (static_cast<std::size_t>(n) >= link.size()) {
            errno = ENAMETOOLONG;
            return false;
        }
        link.resize(static_cast<std::size_t>(n));
        target = link.front() == '/' ? link : directory_of(target) + "/" + link;
    }
    errno = ELOOP;
    return false;
}

temporary_file::~temporary_file() {
    errno_kept keep;
    if (fd_ >= 0) close(fd_);
    if (!name_.empty() && !placed_) unlinkat(dir_, name_.c_str(), 0);
    if (dir_ >= 0) close(dir_);
}

int temporary_file::create(const std::string& target) {
    // The directory is held open and the files named in it: beside a target
    // of any path length the system takes, the temporary file's own path
    // could be too long.
    dir_ = open(directory_of(target).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (dir_ < 0) return -1;
    base_ = base_of(target);
    for (unsigned attempt = 0; attempt < 100; ++attempt) {
        const std::string name = temporary_name(base_, attempt);
        fd_ = openat(dir_, name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
        if (fd_ >= 0) name_ = name;
        if (fd_ >= 0 || errno != EEXIST) return fd_;
    }
    return -1;
}

bool temporary_file::replace_target_with(std::string_view text, std::optional<mode_t> mode) {
    bool ok = (!mode || fchmod(fd_, *mode) == 0) && write_whole(fd_, text) == text.size() && fsync(fd_) == 0;
    int reason = errno;
    const int fd = fd_;
    fd_ = -1;
    if (close(fd) != 0 && ok) {
        ok = false;
        reason = errno;
    }
    if (ok && renameat(dir_, name_.c_str(), dir_, base_.c_str()) != 0) {
        ok = false;
        reason = errno;
    }
    if (!ok) {
        errno = reason;
        return false;
    }
    placed_ = true;
    // The rename lives in the directory: a crash before that reaches the
    // disk could bring back the old file, or none.
    fsync(dir_);
    return true;
}

void temporary_remove_stale(const std::string& target) {
    const std::string base = base_of(target);
    const int dir = open(directory_of(target).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (dir < 0) return;
    // The listing gets a descriptor of its own; dir names the files.
    const int listed = dup(dir);
    DIR* d = listed >= 0 ? fdopendir(listed) : nullptr;
    if (!d) {
        if (listed >= 0) close(listed);
        close(dir);
        return;
    }
    while (dirent* e = readdir(d)) {
        long pid = 0;
        if (!temporary_writer(e->d_name, base, pid) && !temporary_writer(e->d_name, SHORT_BASE, pid)) continue;
        if (pid == static_cast<long>(getpid())) continue;
        // ESRCH: no such process. EPERM means it runs under another user.
        if (kill(static_cast<pid_t>(pid), 0) == 0 || errno != ESRCH) continue;
        unlinkat(dir, e->d_name, 0);
    }
    closedir(d);
    close(dir);
}
