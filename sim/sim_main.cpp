// thermlet_sim: a simulated adapter and 1-Wire network on a pseudo-terminal,
// or a kernel bus master on a local socket that stands for w1 netlink.
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "sim/sim.h"

namespace {

// Printed in two places: on stderr after the message of every usage error, and on stdout as the
// first part of the help.
const char kUsage[] =
    "Usage: thermlet_sim --adapter ds2480b|passive|w1 --network FILE [--link PATH] [--timing]\n"
    "                    [--trace FILE] [--conversion-ms N] [--latency-ms N]\n"
    "                    [--w1-master N] [--w1-search-ms N] [--w1-silent] [--w1-reply-ids N]\n";

// Only --help prints this, right after kUsage. The default of 1 given here for --w1-master comes
// from the assignment at the top of main, not from sim::options, whose own default is 0; the two
// texts must change together.
const char kOptions[] =
    "\n"
    "  --adapter ds2480b|passive|w1  the adapter to simulate (w1: a kernel bus master)\n"
    "  --network FILE             the network to simulate, one device a line (see thermlet_sim(1))\n"
    "  --link PATH                a symbolic link to the device, removed at the end\n"
    "  --timing                   answer at the pace of the real line\n"
    "  --trace FILE               write every byte on the line to FILE\n"
    "  --conversion-ms N          every sensor converts in N ms (default: its datasheet's time)\n"
    "  --latency-ms N             answers reach the program only at ticks N ms apart, as\n"
    "                             behind a USB serial converter\n"
    "  --w1-master N              w1: the master's number (default 1)\n"
    "  --w1-search-ms N           w1: the kernel's own search every N ms between messages\n"
    "  --w1-silent                w1: a connector without the w1 module, answering nothing\n"
    "  --w1-reply-ids N           w1: a search's reply split after N ids a message\n"
    "  --help                     this text\n"
    "  --version                  the program's name and version\n"
    "\n"
    "It prints the path of the device it serves on a line of its own (w1: its socket),\n"
    "then serves it until SIGINT, SIGTERM or SIGHUP; for w1, SIGUSR1 removes the\n"
    "master and SIGUSR2 brings it back.\n";

// Returns the exit status so that main can print and leave in one statement. Status 2 marks a bad
// command line; a network file, simulator or link that fails gives 1.
int usage_error(const std::string& message) {
    std::fprintf(stderr, "thermlet_sim: %s\n%s", message.c_str(), kUsage);
    return 2;
}

// Takes a whole decimal number from 0 to INT_MAX and writes out only on success, so a refused
// value leaves the option as it was. "250" gives 250; "250ms" fails because end stops at the m,
// and "-1" fails the sign test.
bool parse_count(const char* text, int& out) {
    // For an empty string strtol returns 0 with end at the terminator, which the checks below
    // would take for a valid 0.
    if (*text == '\0') return false;
    char* end = nullptr;
    // strtol reports overflow through errno but never clears it, so a value left by an earlier
    // call would look like a failure.
    errno = 0;
    long v = std::strtol(text, &end, 10);
    // Where long is wider than int, 3000000000 parses without an error, and only the INT_MAX test
    // keeps the cast from changing it.
    if (errno != 0 || *end != '\0' || v < 0 || v > INT_MAX) return false;
    out = static_cast<int>(v);
    return true;
}

// The link goes only where nothing but an older symbolic link stands.
bool make_link(const std::string& link, const std::string& target, std::string& error) {
    struct stat st {};
    // lstat looks at the link itself, so a link left dangling by an earlier run is still found. If
    // lstat fails for a reason other than a missing name, symlink below meets the trouble and
    // reports it.
    if (lstat(link.c_str(), &st) == 0) {
        if (!S_ISLNK(st.st_mode)) {
            error = link + ": exists and is not a symbolic link; not replaced";
            return false;
        }
        // symlink never replaces an existing name, so the old link has to go first.
        if (unlink(link.c_str()) != 0) {
            error = link + ": " + std::strerror(errno);
            return false;
        }
    }
    if (symlink(target.c_str(), link.c_str()) != 0) {
        error = link + ": " + std::strerror(errno);
        return false;
    }
    return true;
}

// Removes the link only while it still points at this run's device.
void remove_link(const std::string& link, const std::string& target) {
    char buf[PATH_MAX];
    ssize_t n = readlink(link.c_str(), buf, sizeof buf - 1);
    if (n < 0) return;
    // readlink writes no terminator; the size passed to it left one byte free for this.
    buf[n] = '\0';
    // A later run may have pointed the same link at its own device, and that link must survive
    // this run's end.
    if (target == buf) unlink(link.c_str());
}

}  // namespace

int main(int argc, char** argv) {
    sim::options opt;
    opt.w1_master = 1;  // as the first master the kernel registers
    std::string adapter, network_path, link_path;
    // As the programs do: answered once every argument has been read, the
    // help first, whatever else was given.
    bool help = false, version = false;
    for (int i = 1; i < argc; ++i) {
        std::string a = argv[i];
        // Takes the next argument as the option's value, whatever it looks like, and moves i past
        // it so that the loop does not read it as an option. False only when the command line ends
        // here.
        auto value = [&](std::string& out) {
            if (i + 1 >= argc) return false;
            out = argv[++i];
            return true;
        };
        std::string v;
        if (a == "--help" || a == "-h") {
            help = true;
        } else if (a == "--version") {
            version = true;
        } else if (a == "--adapter") {
            if (!value(adapter)) return usage_error("--adapter needs a value");
        } else if (a == "--network") {
            if (!value(network_path)) return usage_error("--network needs a file");
        } else if (a == "--link") {
            // An empty path is refused because further down an empty link_path means that no link
            // was asked for.
            if (!value(link_path) || link_path.empty())
                return usage_error("--link needs a path");
        } else if (a == "--timing") {
            opt.timing = true;
        } else if (a == "--trace") {
            if (!value(opt.trace_path) || opt.trace_path.empty())
                return usage_error("--trace needs a file");
        } else if (a == "--conversion-ms") {
            if (!value(v)) return usage_error("--conversion-ms needs a number");
            if (!parse_count(v.c_str(), opt.conversion_ms))
                return usage_error("--conversion-ms: not a number of milliseconds: " + v);
        } else if (a == "--latency-ms") {
            if (!value(v)) return usage_error("--latency-ms needs a number");
            if (!parse_count(v.c_str(), opt.latency_ms))
                return usage_error("--latency-ms: not a number of milliseconds: " + v);
        } else if (a == "--w1-master") {
            if (!value(v)) return usage_error("--w1-master needs a number");
            // Zero is refused because in sim::options it asks for a number unique to this
            // simulator, not for a master numbered 0.
            if (!parse_count(v.c_str(), opt.w1_master) || opt.w1_master == 0)
                return usage_error("--w1-master: not a master number: " + v);
        } else if (a == "--w1-search-ms") {
            if (!value(v)) return usage_error("--w1-search-ms needs a number");
            if (!parse_count(v.c_str(), opt.w1_search_ms))
                return usage_error("--w1-search-ms: not a number of milliseconds: " + v);
        } else if (a == "--w1-silent") {
            opt.w1_silent = true;
        } else if (a == "--w1-reply-ids") {
            if (!value(v)) return usage_error("--w1-reply-ids needs a number");
            if (!parse_count(v.c_str(), opt.w1_reply_ids))
                return usage_error("--w1-reply-ids: not a number of ids: " + v);
        } else {
            return usage_error("unknown argument: " + a);
        }
    }
    if (help) {
        std::fputs(kUsage, stdout);
        std::fputs(kOptions, stdout);
        return 0;
    }
    if (version) {
        // THERMLET_VERSION must be defined as a string literal, since it is joined to its
        // neighbours at compile time.
        std::fputs("thermlet_sim " THERMLET_VERSION "\n", stdout);
        return 0;
    }
    if (adapter == "ds2480b") {
        opt.adapter = sim::adapter_kind::ds2480b;
    } else if (adapter == "passive") {
        opt.adapter = sim::adapter_kind::passive;
    } else if (adapter == "w1") {
        opt.adapter = sim::adapter_kind::w1;
    } else if (adapter.empty()) {
        return usage_error("--adapter is required");
    } else {
        return usage_error("unknown adapter: " + adapter + " (ds2480b, passive or w1)");
    }
    if (network_path.empty()) return usage_error("--network is required");

    sim::network net;
    std::string error;
    if (!sim::network_load(network_path, net, error)) {
        std::fprintf(stderr, "thermlet_sim: %s\n", error.c_str());
        return 1;
    }

    // Blocked before the serving thread starts, so that only sigwait sees them.
    sigset_t stop_signals;
    sigemptyset(&stop_signals);
    sigaddset(&stop_signals, SIGINT);
    sigaddset(&stop_signals, SIGTERM);
    sigaddset(&stop_signals, SIGHUP);  // the terminal it ran in went away
    // w1: the bus master goes (module unloaded, adapter unplugged) and comes back.
    sigaddset(&stop_signals, SIGUSR1);
    sigaddset(&stop_signals, SIGUSR2);
    // A new thread inherits this mask. A signal that arrives during the setup below stays pending
    // until sigwait takes it, instead of ending the process with the link left behind.
    pthread_sigmask(SIG_BLOCK, &stop_signals, nullptr);

    sim::simulator simulator(std::move(net), opt);
    if (!simulator.ok()) {
        std::fprintf(stderr, "thermlet_sim: %s\n", simulator.error().c_str());
        return 1;
    }
    simulator.keep_trace_in_memory(false);  // a person's run may last for days
    // The link is made before the path is printed, so whoever waits for that line finds the link
    // already in place.
    if (!link_path.empty() && !make_link(link_path, simulator.device_path(), error)) {
        std::fprintf(stderr, "thermlet_sim: %s\n", error.c_str());
        return 1;
    }
    std::printf("%s\n", simulator.device_path().c_str());
    // Into a pipe or file stdout is fully buffered, and a reader would otherwise not get the path
    // until the program ends.
    std::fflush(stdout);

    int sig = 0;
    for (;;) {
        if (sigwait(&stop_signals, &sig) != 0) continue;
        if (sig == SIGUSR1 || sig == SIGUSR2) {
            // SIGUSR1 passes false and removes the master, SIGUSR2 passes true and brings it back.
            // With the other adapters the call does nothing, so these signals never end the run.
            simulator.set_w1_master_present(sig == SIGUSR2);
            continue;
        }
        break;
    }
    // Done while the simulator still exists, as its device path is needed for the comparison; its
    // destructor closes the device after the return.
    if (!link_path.empty()) remove_link(link_path, simulator.device_path());
    return 0;
}
