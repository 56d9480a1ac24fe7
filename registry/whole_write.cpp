// One loop that puts a whole text out on a descriptor, for every file the
// program writes: logs, the configuration file and the metrics textfile.
#include <poll.h>
#include <unistd.h>

#include <cerrno>

#include "registry/config.h"

std::size_t write_whole(int fd, std::string_view text) {
    std::size_t done = 0;
    while (done < text.size()) {
        const ssize_t n = write(fd, text.data() + done, text.size() - done);
        if (n < 0 && errno == EINTR) continue;  // a stop is looked at once the text is out
        // A log that is a pipe is opened without blocking: wait for room in
        // it, unless the run is being stopped.
        if (n < 0 && errno == EAGAIN) {
            if (wire_wait_ready(fd, POLLOUT)) continue;
            errno = EINTR;
        }
        if (n <= 0) {
            // A write that takes nothing would be tried for ever.
            if (n == 0) errno = EIO;
            return done;
        }
        done += static_cast<std::size_t>(n);
    }
    return done;
}
