// The device across the samples of a loop: let go while the loop sleeps long
// enough for another program to use it, and when it stops working; taken
// again, through the same path, before the next sample.
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>

#include "frontend/clock.h"
#include "frontend/command_line.h"
#include "measure/measure.h"
#include "onewire/wire.h"
#include "registry/config.h"

namespace {

constexpr int PORT = 0;

struct use_state {
    bool held = false;
    bool away = false;  // lost, and not yet back
    bool answered = false;
    std::time_t lost_at = 0;
    std::time_t taken_at = 0;
};
use_state use;

void forget_errors() {
    while (error_pending()) error_pop();
}

// Why an acquire failed, for the one message about it.
std::string acquire_failure() {
    std::string reason;
    if (const long holder = wire_device_lock_holder(); holder != 0) {
        char text[48];
        std::snprintf(text, sizeof text, "it is in use by process %ld", holder);
        reason = text;
    } else if (access(tty_device.c_str(), F_OK) != 0) {
        reason = std::strerror(errno);
    }
    if (error_pending()) {
        const int code = error_pop();
        if (reason.empty() && code > 0 && code < ERROR_MESSAGE_COUNT) reason = error_messages[code];
    }
    forget_errors();
    return reason.empty() ? "it cannot be set up" : reason;
}

void went_away(const std::string& reason) {
    if (use.away) return;
    use.away = true;
    use.lost_at = clock_steady();
    std::fprintf(stderr, "%s lost: %s; trying again before each sample\n",
                 wire_device_name(tty_device.c_str()).c_str(), reason.c_str());
}

}  // namespace

void device_use_start() {
    use = use_state{};
    use.held = true;
}

bool device_take() {
    use.answered = false;
    if (use.held) return true;
    if (!wire_acquire(PORT, tty_device.c_str())) {
        // A stop ended the wait for a device in use: nothing to report.
        if (wire_stop_requested()) {
            forget_errors();
            return false;
        }
        went_away(acquire_failure());
        return false;
    }
    use.held = true;
    use.taken_at = clock_steady();
    // Another program may have switched the couplers meanwhile: every
    // branch is switched on again before its first reading, as at the start.
    measure_device_taken_again();
    forget_errors();
    return true;
}

void device_sample_done(bool another_follows) {
    if (!use.held) return;
    const char* reason = wire_lost(PORT);
    use.answered = reason == nullptr;
    // The last sample's device is the run's end to deal with, as ever.
    if (!another_follows) return;
    if (reason) {
        const std::string why = reason;  // the release begins a new stretch
        went_away(why);
        wire_lost_told(PORT);
        wire_release(PORT);
        use.held = false;
        forget_errors();
        return;
    }
    if (use.away) {
        use.away = false;
        std::fprintf(stderr, "%s is back after %ld s\n", wire_device_name(tty_device.c_str()).c_str(),
                     static_cast<long>(use.taken_at - use.lost_at));
    }
}

void device_let_go() {
    if (!use.held) return;
    // As at the end of a run: a program that takes the bus meanwhile (a walk,
    // a discovery) must not find a branch joined to the main LAN.
    couplers_switch_off();
    wire_release(PORT);
    use.held = false;
}

bool device_held() { return use.held; }
bool device_answered() { return use.answered; }
