// The simulator's pseudo-terminal, trace and timing mode.
#include <dirent.h>
#include <stdlib.h>

#include <algorithm>
#include <fstream>
#include <regex>
#include <set>
#include <sstream>

#include "host_line.h"
#include "sim/sim.h"

namespace {

using namespace std::chrono_literals;

// Exercises the simulator from the host's side: the descriptors it opens, the trace it keeps in
// memory and in a file, and the time its answers take. Each test starts its own simulator on the
// one-device network built here, requires ok() before going on and, but for the descriptor test,
// talks through a host_line opened on device_path(). On the default adapter the tests send the
// timing byte 0xC1, which gets no answer, before a reset 0xC5 is expected to return 0xCD.
sim::network one_sensor() {
    sim::network n;
    sim::device d;
    d.id = sim::rom_make(0x28, 0x0A0B0C0D0E);
    n.main_lan.push_back(d);
    return n;
}

std::set<int> open_descriptors() {
    std::set<int> fds;
    DIR* dir = opendir("/proc/self/fd");
    if (!dir) return fds;
    int own = dirfd(dir);
    while (dirent* e = readdir(dir)) {
        if (e->d_name[0] == '.') continue;
        int fd = std::atoi(e->d_name);
        // The listing also shows the descriptor that reads it. closedir() ends that one before the
        // caller sees the set, so it is left out.
        if (fd != own) fds.insert(fd);
    }
    closedir(dir);
    return fds;
}

// Only builds a name and creates nothing. The process id at the end keeps test processes running
// side by side off each other's files.
std::string temp_path(const char* name) {
    std::string dir = ::testing::TempDir();
    if (!dir.empty() && dir.back() != '/') dir += '/';
    return dir + name + std::to_string(getpid());
}

TEST(simulator, every_descriptor_is_closed_on_exec) {
    std::string trace = temp_path("sim-cloexec-trace-");
    auto before = open_descriptors();
    sim::options opt;
    opt.trace_path = trace;
    sim::simulator s(one_sensor(), opt);
    ASSERT_TRUE(s.ok()) << s.error();
    auto after = open_descriptors();
    int added = 0;
    for (int fd : after) {
        if (before.count(fd)) continue;
        ++added;
        int flags = fcntl(fd, F_GETFD);
        // A failed fcntl returns -1, which has every bit set and would pass the FD_CLOEXEC test
        // alone, hence the sign check first.
        EXPECT_TRUE(flags >= 0 && (flags & FD_CLOEXEC)) << "descriptor " << fd;
    }
    EXPECT_GE(added, 5);  // master, slave, two wake-up pipe ends, trace file
    unlink(trace.c_str());
}

TEST(simulator, programs_open_the_device_one_after_another_and_the_trace_file_shows_it) {
    std::string path = temp_path("sim-trace-");
    // A file left by an earlier process with the same id must not be there when the simulator
    // opens the path.
    unlink(path.c_str());
    sim::options opt;
    opt.trace_path = path;
    sim::simulator s(one_sensor(), opt);
    ASSERT_TRUE(s.ok()) << s.error();
    for (int run = 0; run < 2; ++run) {
        host_line host(s.device_path());
        host.write_bytes({0xC1});
        EXPECT_EQ(host.exchange({0xC5}, 1), bytes{0xCD}) << "run " << run;
    }
    ASSERT_TRUE(s.wait_host_bytes(4, 3s));

    std::ifstream in(path);
    std::string line, bytes_seen;
    int notes = 0;
    // Accepts a line such as "0.001234 to_host C CD": six decimals, one mode letter, two
    // upper-case hex digits.
    std::regex byte_line(R"(^\d+\.\d{6} (to_adapter|to_host) ([CDTRS?]) ([0-9A-F]{2})$)");
    while (std::getline(in, line)) {
        std::smatch m;
        if (line.rfind("# ", 0) == 0) {
            ++notes;
            continue;
        }
        ASSERT_TRUE(std::regex_match(line, m, byte_line)) << line;
        // The time is dropped because it differs from run to run; direction, mode and byte must
        // match exactly.
        bytes_seen += m[1].str() + " " + m[2].str() + " " + m[3].str() + "\n";
    }
    EXPECT_EQ(bytes_seen,
              "to_adapter T C1\nto_adapter C C5\nto_host C CD\n"
              "to_adapter T C1\nto_adapter C C5\nto_host C CD\n");
    EXPECT_GE(notes, 2);  // a settings change at each open
    unlink(path.c_str());
}

TEST(simulator, wait_host_bytes_counts_from_the_last_clear) {
    sim::simulator s(one_sensor(), {});
    ASSERT_TRUE(s.ok()) << s.error();
    EXPECT_FALSE(s.wait_host_bytes(1, 20ms));
    host_line host(s.device_path());
    host.write_bytes({0xC1, 0xC5});
    EXPECT_TRUE(s.wait_host_bytes(2, 3s));
    // With the answer read, both bytes sent have been worked off before the trace is cleared.
    ASSERT_EQ(host.read_bytes(1), bytes{0xCD});
    s.clear_trace();
    EXPECT_TRUE(s.trace().empty());
    EXPECT_FALSE(s.wait_host_bytes(1, 20ms));
    host.write_bytes({0xC5});
    EXPECT_TRUE(s.wait_host_bytes(1, 3s));
    EXPECT_EQ(s.host_bytes(), bytes{0xC5});
    ASSERT_EQ(host.read_bytes(1), bytes{0xCD});

    s.keep_trace_in_memory(false);
    host.write_bytes({0xC5});
    // The count goes on without the stored trace: one byte since the clear plus this one makes 2.
    EXPECT_TRUE(s.wait_host_bytes(2, 3s));
    EXPECT_TRUE(s.trace().empty());
}

TEST(simulator, timing_mode_answers_at_the_pace_of_the_line) {
    sim::options opt;
    opt.timing = true;
    {
        sim::simulator s(one_sensor(), opt);
        ASSERT_TRUE(s.ok()) << s.error();
        host_line host(s.device_path());
        host.write_bytes({0xC1});
        auto t0 = std::chrono::steady_clock::now();
        ASSERT_EQ(host.exchange({0xC5}, 1), bytes{0xCD});
        bytes read_rom = {0xE1, 0x33};
        read_rom.insert(read_rom.end(), 8, 0xFF);
        // Ten bytes go out but nine come back, since 0xE1 only switches the mode and has no
        // answer.
        ASSERT_EQ(host.exchange(read_rom, 9).size(), 9u);
        auto took = std::chrono::steady_clock::now() - t0;
        // Reset: 2 bytes on the line and 1 ms on the bus; the block: 10 bytes
        // in, the slots of the last one (560 us), its answer out.
        EXPECT_GE(took, 3ms + 11ms + 560us);
        EXPECT_LT(took, 500ms);

        // The chip takes in the next byte while it works the bus for this
        // one: a long block costs its characters, not characters plus slots.
        // A loaded machine can only make an exchange slower, never faster, so
        // the quickest of up to three shows the model's own pace.
        bytes block(96, 0xFF);
        // Characters plus slots for 96 bytes come to 153.7 ms, which an overlapping model must
        // beat.
        const auto serial = 96 * (1041us + 560us);
        auto quickest = std::chrono::steady_clock::duration::max();
        for (int trial = 0; trial < 3 && quickest >= serial; ++trial) {
            t0 = std::chrono::steady_clock::now();
            ASSERT_EQ(host.exchange(block, block.size()).size(), block.size());
            quickest = std::min(quickest, std::chrono::steady_clock::now() - t0);
        }
        // 96 characters in, the last one's slots and its answer out: 101.5 ms at the least.
        EXPECT_GE(quickest, 97 * 1041us + 560us);
        EXPECT_LT(quickest, serial);
    }
    opt.adapter = sim::adapter_kind::passive;
    sim::simulator s(one_sensor(), opt);
    ASSERT_TRUE(s.ok()) << s.error();
    host_line host(s.device_path(), B115200);
    auto t0 = std::chrono::steady_clock::now();
    for (int i = 0; i < 64; ++i) ASSERT_EQ(host.exchange({0xFF}, 1).size(), 1u);
    auto took = std::chrono::steady_clock::now() - t0;
    // Ten bits at 115200 baud take about 86.8 us, so 64 exchanges need at least 5.5 ms.
    EXPECT_GE(took, 64 * 86us);
    EXPECT_LT(took, 500ms);
}

}  // namespace
