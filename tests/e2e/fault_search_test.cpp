// A line that fails while the network is searched: discovery keeps the old
// configuration file, the walk says what went wrong after its listing, and
// every search ends.
#include <dirent.h>
#include <sys/inotify.h>

#include <filesystem>

#include "fault_support.h"

namespace fault {
namespace {

// What the directory held before discovery ran: a good file, to be kept.
const std::string GOOD_CONFIG = config(true);

class SearchFault : public ::testing::TestWithParam<program_under_test> {
protected:
    void start(const sim::network& net) {
        sim_ = fault_simulator(net, GetParam().adapter);
        ASSERT_TRUE(sim_->ok()) << sim_->error();
        write_file(rc(), GOOD_CONFIG);
    }
    std::vector<std::string> args(std::vector<std::string> more) const {
        more.insert(more.begin(), {GetParam().path, "-q", "-s", program_device(GetParam(), *sim_)});
        return program_command(GetParam(), *sim_, more);
    }
    child_result run(const std::vector<std::string>& more) {
        const std::vector<std::string> argv = args(more);
        return testsupport::run_child(argv[0], argv, dir_.path(), 60s);
    }
    // A run of thousands of search passes takes what the machine gives it: it
    // may last as long as it keeps sending, but must end before it has sent
    // so many bytes that the search went on past its limit, and may not stand
    // still for long. (The passive program's passes take many seconds in all,
    // more on a loaded machine; no fixed deadline suits both.)
    child_result run_searching(const std::vector<std::string>& more) {
        constexpr std::size_t STEP = 4096;
        // Both searches of a walk at their 1000 passes, three times over, in
        // the passive adapter's 201 characters a pass.
        constexpr std::size_t CAP = 3 * 2 * 1000 * 201;
        constexpr auto STILL = std::chrono::seconds(20);
        const std::string output = dir_.file("searching");
        mkdir(output.c_str(), 0755);
        spawned child(args(more), dir_.path(), output);
        std::size_t sent = 0;
        auto moved = std::chrono::steady_clock::now();
        while (child.running()) {
            if (sim_->wait_host_bytes(sent + STEP, 100ms)) {
                sent += STEP;
                moved = std::chrono::steady_clock::now();
                if (sent > CAP) {
                    ADD_FAILURE() << "the search went on past " << CAP << " bytes";
                    break;
                }
            } else if (std::chrono::steady_clock::now() - moved > STILL && child.running()) {
                ADD_FAILURE() << "the program sent nothing for 20 s";
                break;
            }
        }
        child_result r = child.finish(QUICK);
        std::filesystem::remove_all(output);
        return r;
    }
    bool passive() const { return GetParam().adapter == sim::adapter_kind::passive; }
    std::string rc() const { return dir_.file(".thermletrc"); }
    std::string stopped() const {
        return "Search of " + program_device(GetParam(), *sim_) +
               " stopped: the bus keeps answering with new ids (is a device faulty?)\n";
    }
    std::string failed() const {
        return "Search of " + program_device(GetParam(), *sim_) + " failed: .thermletrc was not written\n";
    }
    std::vector<std::string> entries() const {
        std::vector<std::string> names;
        if (DIR* d = opendir(dir_.path().c_str())) {
            while (dirent* e = readdir(d)) {
                std::string n = e->d_name;
                if (n != "." && n != "..") names.push_back(n);
            }
            closedir(d);
        }
        std::sort(names.begin(), names.end());
        return names;
    }

    temp_dir dir_;
    std::unique_ptr<sim::simulator> sim_;
};

// The output ends with the error stack: from its first error line on, every
// line is one.
::testing::AssertionResult error_stack(const std::string& out) {
    static const std::regex line("Error [0-9]+: [^\r\n]*\r");
    std::size_t first = out.rfind("Error ", 0) == 0 ? 0 : out.find("\nError ");
    if (first == std::string::npos) return ::testing::AssertionFailure() << "no error stack";
    for (const std::string& l : lines(out.substr(first == 0 ? 0 : first + 1))) {
        if (!std::regex_match(l, line)) return ::testing::AssertionFailure() << "not an error line: " << l;
    }
    return ::testing::AssertionSuccess();
}

// The DS2480B stops answering at points spread over a discovery of the main
// LAN and a coupler's branches: each discovery ends with 1, prints the error
// stack the failed exchange left, and leaves the good file byte for byte.
TEST_P(SearchFault, DiscoveryOnAnAdapterThatStopsAnsweringKeepsTheFile) {
    if (passive()) GTEST_SKIP() << "the passive adapter's lost echoes are the dead-line case";
    if (!GetParam().serial_line) GTEST_SKIP() << "a kernel bus master's answers are whole messages";
    start(with_coupler());
    sim_->clear_trace();
    child_result clean = run({"-i"});
    ASSERT_EQ(clean.status, 0) << clean.err;
    std::size_t answers = sim_->adapter_bytes().size();
    ASSERT_GT(answers, 100u);
    for (std::size_t n = 40; n < answers; n += answers / 9) {
        SCOPED_TRACE(n);
        write_file(rc(), GOOD_CONFIG);
        sim_->cut_answers_after(static_cast<int>(n));
        child_result r = run({"-i"});
        sim_->cut_answers_after(-1);
        EXPECT_EQ(r.status, 1);
        EXPECT_TRUE(error_stack(r.out)) << r.out;
        EXPECT_EQ(r.err.find("Wrote"), std::string::npos) << r.err;
        EXPECT_EQ(read_file(rc()), GOOD_CONFIG);
        EXPECT_LT(r.elapsed, QUICK);
    }
}

// A share of the answer bytes corrupted, each seed a run of its own: a
// discovery that ends with 0 wrote the whole network; every other one kept
// the good file and said why.
TEST_P(SearchFault, DiscoveryWithCorruptedAnswersWritesTheWholeNetworkOrNothing) {
    start(with_coupler());
    child_result clean = run({"-i"});
    ASSERT_EQ(clean.status, 0) << clean.err;
    const std::string complete = read_file(rc());
    int kept = 0, written = 0;
    for (uint64_t seed = 1; seed <= 24; ++seed) {
        SCOPED_TRACE(seed);
        write_file(rc(), GOOD_CONFIG);
        sim_->corrupt_answers(0.005, seed);
        child_result r = run({"-i"});
        sim_->corrupt_answers(0, 0);
        EXPECT_FALSE(r.timed_out);
        if (r.status == 0 && read_file(rc()) == GOOD_CONFIG) {
            // The first reset read as no presence: an empty bus, and nothing written.
            EXPECT_EQ(r.err, "No sensors found: .thermletrc was not written\n");
        } else if (r.status == 0) {
            ++written;
            EXPECT_EQ(read_file(rc()), complete);
        } else {
            ++kept;
            EXPECT_EQ(r.status, 1);
            EXPECT_EQ(read_file(rc()), GOOD_CONFIG);
            EXPECT_FALSE(r.out.empty() && r.err.empty()) << "a failure that says nothing";
        }
    }
    std::printf("0.5%% of the answers corrupted, 24 seeds: %d discoveries wrote the whole network, %d kept the file\n",
                written, kept);
    EXPECT_GT(kept, 0);
    EXPECT_GT(written, 0);
}

// A faulty device that shows a new id in every pass: the walk lists the
// first thousand and ends with 0, discovery stops as the walk does and keeps
// the file; both say so. (Two cases, so that the passive program's slow
// thousands of passes run side by side.)
TEST_P(SearchFault, AWalkWhoseSearchNeverSettlesEnds) {
    start(two_sensors());
    sim_->set_endless_search(true);
    child_result walk = run_searching({"-w"});
    EXPECT_EQ(walk.status, 0);
    EXPECT_FALSE(walk.timed_out);
    if (!GetParam().serial_line) {
        // The kernel's search ends by itself at its own limit of ids (64 by
        // default): a listing like any other, at once.
        EXPECT_EQ(walk.err, "");
        EXPECT_LE(std::count(walk.out.begin(), walk.out.end(), '\n'), 2 * 64);
        EXPECT_LT(walk.elapsed, QUICK);
        return;
    }
    // The switch-off pass stops first, then the listing of the main LAN.
    EXPECT_EQ(walk.err, stopped());
    std::vector<std::string> listed;
    static const std::regex device_line("[0-9A-F]{16} : .*");
    for (const std::string& l : lines(walk.out)) {
        if (std::regex_match(l, device_line)) listed.push_back(l);
    }
    EXPECT_EQ(listed.size(), 1000u);
    std::sort(listed.begin(), listed.end());
    EXPECT_EQ(std::unique(listed.begin(), listed.end()), listed.end());
    std::printf("endless search, %s: the walk ended after %lld ms\n", GetParam().name.c_str(),
                static_cast<long long>(walk.elapsed.count()));
}

TEST_P(SearchFault, ADiscoveryWhoseSearchNeverSettlesEnds) {
    if (!GetParam().serial_line) GTEST_SKIP() << "the kernel bounds its own search: see the walk";
    start(two_sensors());
    sim_->set_endless_search(true);
    child_result discovery = run_searching({"-i"});
    EXPECT_EQ(discovery.status, 1);
    EXPECT_FALSE(discovery.timed_out);
    EXPECT_EQ(discovery.err, stopped());
    EXPECT_EQ(read_file(rc()), GOOD_CONFIG);
    std::printf("endless search, %s: discovery ended after %lld ms\n", GetParam().name.c_str(),
                static_cast<long long>(discovery.elapsed.count()));
}

// A discovery killed while it writes may leave its temporary file; the next
// discovery removes every one whose writer is gone, and none of a writer
// still running.
TEST_P(SearchFault, TemporaryFilesOfAKilledDiscoveryAreRemovedByTheNext) {
    if (GetParam().adapter != sim::adapter_kind::ds2480b) GTEST_SKIP() << "the file is written the same way by every program";
    start(two_sensors());
    pid_t gone = fork();
    if (gone == 0) _exit(0);
    ASSERT_EQ(waitpid(gone, nullptr, 0), gone);
    const std::string stale = "..thermletrc." + std::to_string(gone) + ".676a1b2c.0.new";
    const std::string running = "..thermletrc." + std::to_string(getpid()) + ".676a1b2c.0.new";
    write_file(dir_.file(stale), "TTY /dev/ttyS0\nSENS");
    write_file(dir_.file(running), "TTY /dev/ttyS0\n");

    // Killed while held in the fsync of its temporary file: that file is
    // left behind every time.
    const std::string output = dir_.file("output");
    ASSERT_EQ(mkdir(output.c_str(), 0755), 0);
    const std::string held = output + "/held";
    {
        spawned child(held_in_fsync(args({"-i"}), held), dir_.path(), output);
        ASSERT_TRUE(wait_for_text(output, held, [](const std::string&) { return true; }, 30s))
            << "discovery wrote no new file";
        child.kill_now();
        EXPECT_EQ(child.finish(QUICK).signal, SIGKILL);
    }
    std::remove(held.c_str());
    std::vector<std::string> left;
    for (const std::string& name : entries()) {
        if (name.find(".new") != std::string::npos && name != stale && name != running) left.push_back(name);
    }
    EXPECT_EQ(left.size(), 1u) << "the killed discovery's own temporary file";
    EXPECT_EQ(read_file(rc()), GOOD_CONFIG);

    child_result r = run({"-i"});
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(entries(), (std::vector<std::string>{running, ".thermletrc", "output"}));
}

INSTANTIATE_TEST_SUITE_P(Programs, SearchFault, ::testing::ValuesIn(e2e_programs(true)), program_name());

}  // namespace
}  // namespace fault
