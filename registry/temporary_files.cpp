// Files written whole beside the file they replace: each writer's temporary
// file carries its process id, so that one a killed writer left can be told
// from one still being written.
#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <ctime>
#include <string>
#include <string_view>

#include "registry/config.h"

namespace {

// The temporary files are named ".BASE.PID.TIME.N.new" (TIME in hex).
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

int temporary_create(const std::string& target, std::string& temp) {
    std::string dir = directory_of(target);
    std::string base = base_of(target);
    for (unsigned attempt = 0; attempt < 100; ++attempt) {
        char suffix[48];
        std::snprintf(suffix, sizeof suffix, ".%ld.%lx.%u.new", static_cast<long>(getpid()),
                      static_cast<unsigned long>(std::time(nullptr)), attempt);
        temp = dir + "/." + base + suffix;
        int fd = open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
        if (fd >= 0 || errno != EEXIST) return fd;
    }
    return -1;
}

void temporary_remove_stale(const std::string& target) {
    const std::string dir = directory_of(target);
    const std::string base = base_of(target);
    DIR* d = opendir(dir.c_str());
    if (!d) return;
    while (dirent* e = readdir(d)) {
        long pid = 0;
        if (!temporary_writer(e->d_name, base, pid) || pid == static_cast<long>(getpid())) continue;
        // ESRCH: no such process. EPERM means it runs under another user.
        if (kill(static_cast<pid_t>(pid), 0) == 0 || errno != ESRCH) continue;
        unlink((dir + "/" + e->d_name).c_str());
    }
    closedir(d);
}
