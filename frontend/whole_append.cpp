// Pieces of output appended whole, or not at all.
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <string_view>

#include "frontend/log_lines.h"
#include "registry/config.h"

// One append-mode write keeps a piece whole next to other writers. When the
// file takes only part of it (a full disk, a size limit), the rest is tried
// again so that the reason comes back; when that fails, the part that went
// in is cut off again: a torn piece would glue the next line onto it.
bool append_whole(int fd, const char* text, std::size_t length) {
    const std::size_t done = write_whole(fd, std::string_view(text, length));
    if (done == length) return true;
    const int reason = errno;
    const off_t end = lseek(fd, 0, SEEK_CUR);
    struct stat st {};
    // Cut the torn piece only while it is still the file's tail: a line
    // another writer appended after it must not go with it. Best effort:
    // when the cut fails too, the message still goes out.
    if (done > 0 && end >= static_cast<off_t>(done) && fstat(fd, &st) == 0 && st.st_size == end) {
        [[maybe_unused]] const int cut = ftruncate(fd, end - static_cast<off_t>(done));
    }
    errno = reason;
    return false;
}
