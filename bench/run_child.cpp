// thermlet_bench_run RESULT PROGRAM [ARG...]
//
// Runs PROGRAM and writes "wall_ns user_us system_us maxrss_kib status" to
// RESULT. The bench starts every measured program through this small
// launcher: a child's peak resident size includes the process it was forked
// from, so the fork must come from something small, not from the bench with
// its simulator.
#include <sys/resource.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <cstdio>

int main(int argc, char** argv) {
    if (argc < 3) {
        std::fputs("usage: thermlet_bench_run RESULT PROGRAM [ARG...]\n", stderr);
        return 2;
    }
    timespec t0{}, t1{};
    clock_gettime(CLOCK_MONOTONIC, &t0);
    pid_t pid = fork();
    if (pid < 0) return 2;
    if (pid == 0) {
        execv(argv[2], argv + 2);
        _exit(127);
    }
    int status = 0;
    rusage ru{};
    while (wait4(pid, &status, 0, &ru) < 0) {
    }
    clock_gettime(CLOCK_MONOTONIC, &t1);
    long long wall = (t1.tv_sec - t0.tv_sec) * 1000000000LL + (t1.tv_nsec - t0.tv_nsec);
    long long user = ru.ru_utime.tv_sec * 1000000LL + ru.ru_utime.tv_usec;
    long long sys = ru.ru_stime.tv_sec * 1000000LL + ru.ru_stime.tv_usec;
    FILE* f = std::fopen(argv[1], "w");
    if (!f) return 2;
    std::fprintf(f, "%lld %lld %lld %ld %d\n", wall, user, sys, ru.ru_maxrss, status);
    std::fclose(f);
    return 0;
}
