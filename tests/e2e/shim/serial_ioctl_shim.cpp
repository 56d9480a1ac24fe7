// Preloaded into a program under test: plays a USB serial driver that knows
// TIOCGSERIAL / TIOCSSERIAL, and notes every such call in the file that
// THERMLET_SHIM_LOG names ("get FLAGS" / "set FLAGS", in hex).
#include <dlfcn.h>
#include <linux/serial.h>
#include <asm/ioctls.h>

#include <cstdarg>
#include <cstdio>
#include <cstdlib>

namespace {

int driver_flags = ASYNC_SKIP_TEST;  // a flag the program must keep

void note(const char* what, int flags) {
    const char* path = std::getenv("THERMLET_SHIM_LOG");
    if (!path) return;
    if (FILE* f = std::fopen(path, "a")) {
        std::fprintf(f, "%s %x\n", what, static_cast<unsigned>(flags));
        std::fclose(f);
    }
}

}  // namespace

extern "C" int ioctl(int fd, unsigned long request, ...) {
    va_list args;
    va_start(args, request);
    void* arg = va_arg(args, void*);
    va_end(args);
    if (request == TIOCGSERIAL) {
        auto* s = static_cast<serial_struct*>(arg);
        *s = serial_struct{};
        s->flags = driver_flags;
        note("get", driver_flags);
        return 0;
    }
    if (request == TIOCSSERIAL) {
        driver_flags = static_cast<const serial_struct*>(arg)->flags;
        note("set", driver_flags);
        return 0;
    }
    using real_ioctl = int (*)(int, unsigned long, ...);
    static real_ioctl next = reinterpret_cast<real_ioctl>(dlsym(RTLD_NEXT, "ioctl"));
    return next(fd, request, arg);
}
