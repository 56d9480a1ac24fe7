// Preloaded into a program by the clock-step test: once the file named by
// THERMLET_CLOCK_STEP_FILE exists, the wall clock reads an hour earlier, as
// after NTP set the time of a board without a battery-backed clock. The
// steady clock is left alone.
#include <dlfcn.h>
#include <time.h>
#include <unistd.h>

#include <cstdlib>

namespace {

constexpr time_t STEP_SECONDS = 3600;

using clock_gettime_fn = int (*)(clockid_t, timespec*);

clock_gettime_fn real_clock_gettime() {
    static auto real = reinterpret_cast<clock_gettime_fn>(dlsym(RTLD_NEXT, "clock_gettime"));
    return real;
}

bool stepped() {
    const char* file = std::getenv("THERMLET_CLOCK_STEP_FILE");
    return file != nullptr && access(file, F_OK) == 0;
}

bool is_wall_clock(clockid_t id) { return id == CLOCK_REALTIME || id == CLOCK_REALTIME_COARSE; }

}  // namespace

extern "C" int clock_gettime(clockid_t id, timespec* t) {
    const int result = real_clock_gettime()(id, t);
    if (result == 0 && is_wall_clock(id) && stepped()) t->tv_sec -= STEP_SECONDS;
    return result;
}

extern "C" time_t time(time_t* out) {
    timespec t{};
    clock_gettime(CLOCK_REALTIME, &t);
    if (out != nullptr) *out = t.tv_sec;
    return t.tv_sec;
}
