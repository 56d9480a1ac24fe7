// Preloaded into a program by the tests of a killed discovery: fsync of a
// temporary file (its name ends in ".new") first makes the file named by
// THERMLET_HELD_FILE, then never returns. The writer is held with its new
// text written and the old file not yet replaced, so that a kill lands
// there every time instead of racing the rename.
#include <dlfcn.h>
#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

extern "C" int fsync(int fd) {
    static const auto real = reinterpret_cast<int (*)(int)>(dlsym(RTLD_NEXT, "fsync"));
    char link[64];
    std::snprintf(link, sizeof link, "/proc/self/fd/%d", fd);
    char target[4096];
    const ssize_t n = readlink(link, target, sizeof target - 1);
    const char* held = std::getenv("THERMLET_HELD_FILE");
    if (held != nullptr && n > 4 && std::memcmp(target + n - 4, ".new", 4) == 0) {
        const int mark = open(held, O_WRONLY | O_CREAT | O_CLOEXEC, 0644);
        if (mark >= 0) close(mark);
        for (;;) pause();
    }
    return real(fd);
}
