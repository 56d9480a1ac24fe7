// Opening the files the run reads: the configuration and the names.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "registry/config.h"

std::FILE* regular_file_open(const std::string& path, bool& not_regular) {
    not_regular = false;
    // Without blocking: a FIFO with no writer would hold the run, deaf to a
    // stop, until one came. Nothing but a regular file holds settings.
    const int fd = open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC | O_NOCTTY);
    if (fd < 0) return nullptr;
    struct stat st {};
    int reason = 0;
    if (fstat(fd, &st) != 0) {
        reason = errno;
    } else if (S_ISDIR(st.st_mode)) {
        reason = EISDIR;
    } else if (!S_ISREG(st.st_mode)) {
        not_regular = true;
        reason = EINVAL;
    } else if (std::FILE* file = fdopen(fd, "r")) {
        return file;
    } else {
        reason = errno;
    }
    close(fd);
    errno = reason;
    return nullptr;
}
