// The waits and the stop request: a request, made before a wait or by a
// signal handler while it runs, ends a wait at once; the adapters' short
// pauses still run whole.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/time.h>

#include <chrono>

#include "onewire/wire.h"

namespace {

using steady = std::chrono::steady_clock;

long ms_since(steady::time_point start) {
    return static_cast<long>(std::chrono::duration_cast<std::chrono::milliseconds>(steady::now() - start).count());
}

timespec monotonic_in(int seconds) {
    timespec t{};
    clock_gettime(CLOCK_MONOTONIC, &t);
    t.tv_sec += seconds;
    return t;
}

class StopWait : public ::testing::Test {
protected:
    void SetUp() override { onewire_reset_state(); }
    void TearDown() override {
        itimerval off{};
        setitimer(ITIMER_REAL, &off, nullptr);
        signal(SIGALRM, SIG_DFL);
        onewire_reset_state();
    }
    // SIGALRM in `ms`, its handler asking for the stop as the front end's does.
    static void stop_by_signal_in(int ms) {
        struct sigaction action {};
        action.sa_handler = [](int) { wire_request_stop(); };
        sigaction(SIGALRM, &action, nullptr);
        itimerval once{};
        once.it_value.tv_usec = ms * 1000;
        setitimer(ITIMER_REAL, &once, nullptr);
    }
};

TEST_F(StopWait, ARequestEndsTheWaitsAtOnce) {
    stop_by_signal_in(30);
    auto start = steady::now();
    delay_ms(10000);
    EXPECT_LT(ms_since(start), 1000);
    EXPECT_GE(ms_since(start), 25);
    EXPECT_TRUE(wire_stop_requested());

    // Once asked, a wait that starts later does not begin at all.
    start = steady::now();
    delay_ms(10000);
    EXPECT_FALSE(wire_sleep_until(monotonic_in(10)));
    EXPECT_LT(ms_since(start), 1000);

    // The adapter's own pauses run whole.
    start = steady::now();
    delay_ms(8);
    EXPECT_GE(ms_since(start), 8);
}

TEST_F(StopWait, TheSleepEndsByTheSignalItself) {
    stop_by_signal_in(30);
    const auto start = steady::now();
    EXPECT_FALSE(wire_sleep_until(monotonic_in(10)));
    EXPECT_LT(ms_since(start), 1000);

    onewire_reset_state();
    EXPECT_FALSE(wire_stop_requested());
    EXPECT_TRUE(wire_sleep_until(monotonic_in(0)));
}

}  // namespace
