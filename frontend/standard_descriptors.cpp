// Standard input, output and error as the program starts: one that the
// caller closed would hand its number to the next file opened (the serial
// device, the log), which would then receive the console output.
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

#include "frontend/command_line.h"

void standard_descriptors_open() {
    for (int fd = STDIN_FILENO; fd <= STDERR_FILENO; ++fd) {
        if (fcntl(fd, F_GETFD) != -1 || errno != EBADF) continue;
        // Opened for reading only, a write to it fails with EBADF as it did
        // on the closed descriptor: readings sent there count as not written.
        // The lowest free number is this one, as the lower ones are open.
        int held = open("/dev/null", O_RDONLY | O_NOCTTY);
        if (held < 0) held = open("/", O_RDONLY | O_DIRECTORY);
        if (held >= 0 && held != fd) close(held);
    }
}
