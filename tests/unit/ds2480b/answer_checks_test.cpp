// Answers a working simulator never gives, from an adapter scripted in the
// test on a bare pseudo-terminal: each is refused without a code of its own,
// and the adapter is reinitialised.
#include <gtest/gtest.h>

#include <poll.h>

#include <atomic>
#include <mutex>
#include <thread>
#include <utility>

#include "adapter_ds2480b/protocol.h"
#include "fixture.h"

namespace {

using bytes = std::vector<uint8_t>;

const bytes detection_answer = {0x16, 0x44, 0x5A, 0x00, 0x90};

// Answers each request when its last byte arrives; other bytes are taken in
// silence.
class scripted_adapter {
public:
    explicit scripted_adapter(std::vector<std::pair<uint8_t, bytes>> steps)
        : steps_(std::move(steps)), thread_([this] { serve(); }) {}
    ~scripted_adapter() {
        stop_ = true;
        thread_.join();
    }
    const std::string& path() const { return pty_.slave_path; }
    std::size_t answered() {
        std::lock_guard<std::mutex> lock(mu_);
        return next_;
    }

private:
    void serve() {
        while (!stop_) {
            pollfd p{pty_.master, POLLIN, 0};
            if (poll(&p, 1, 5) <= 0) continue;
            for (uint8_t b : pty_.pending_from_host()) {
                std::lock_guard<std::mutex> lock(mu_);
                if (next_ < steps_.size() && b == steps_[next_].first) {
                    const bytes& a = steps_[next_++].second;
                    ssize_t ignored = write(pty_.master, a.data(), a.size());
                    (void)ignored;
                }
            }
        }
    }

    pty_pair pty_;
    std::vector<std::pair<uint8_t, bytes>> steps_;
    std::mutex mu_;
    std::size_t next_ = 0;
    std::atomic<bool> stop_{false};
    std::thread thread_;
};

class Ds2480bAnswerChecks : public ::testing::Test {
protected:
    void SetUp() override { onewire_reset_state(); }
    void TearDown() override { wire_release(0); }
};

constexpr uint8_t DETECT_LAST = 0x91;

TEST_F(Ds2480bAnswerChecks, RefusedAnswersReinitialiseAndKeepTheRecordedLevel) {
    struct {
        const char* what;
        std::vector<std::pair<uint8_t, bytes>> exchange;  // after the detection
        int (*operation)();
        int result;
        int level_after;
    } cases[] = {
        {"pull-up duration answered with bit 0 set",
         {{0x87, {0x3F, 0x84, 0x84, 0x97, 0x84, 0x84, 0x84, 0x97, 0x84}}},
         [] { return wire_write_byte_power(0, 0x44); }, 0, LEVEL_NORMAL},
        {"byte read back differently: the pull-up is on all the same",
         {{0x87, {0x3E, 0x87, 0x87, 0x97, 0x87, 0x87, 0x87, 0x97, 0x87}}},
         [] { return wire_write_byte_power(0, 0x44); }, 0, LEVEL_STRONG_PULLUP},
        {"strong pull-up request answered with bit 7 set",
         {{0xED, {0xBE}}},
         [] { return wire_set_level(0, LEVEL_STRONG_PULLUP); }, LEVEL_NORMAL, LEVEL_NORMAL},
        {"end of the pulse answered without bits 7-5",
         {{0xED, {0x3E}}, {0xF1, {0x0C}}},
         [] {
             wire_set_level(0, LEVEL_STRONG_PULLUP);
             return wire_set_level(0, LEVEL_NORMAL);
         },
         LEVEL_STRONG_PULLUP, LEVEL_STRONG_PULLUP},
    };
    for (auto& c : cases) {
        auto steps = c.exchange;
        steps.insert(steps.begin(), std::make_pair(DETECT_LAST, detection_answer));
        steps.push_back(std::make_pair(DETECT_LAST, detection_answer));  // the reinitialisation
        scripted_adapter adapter(steps);
        ASSERT_EQ(wire_acquire(0, adapter.path().c_str()), 1) << c.what;
        EXPECT_EQ(c.operation(), c.result) << c.what;
        EXPECT_EQ(adapter.answered(), steps.size()) << c.what << ": reinitialised";
        EXPECT_TRUE(drain_error_stack().empty()) << c.what;
        EXPECT_EQ(ds2480b_power_level(0), c.level_after) << c.what;
        wire_release(0);
        // The recorded level outlives the port: put it back for the next case.
        if (ds2480b_power_level(0) != LEVEL_NORMAL) {
            scripted_adapter normal({{DETECT_LAST, detection_answer}, {0xF1, {0xF0}}});
            ASSERT_EQ(wire_acquire(0, normal.path().c_str()), 1);
            EXPECT_EQ(wire_set_level(0, LEVEL_NORMAL), LEVEL_NORMAL);
            wire_release(0);
        }
    }
    EXPECT_EQ(ds2480b_read_timeout_ms(), 10) << "every answer came in time";
}

// A pass that reports its highest 0-resolved conflict again at the fork it
// started from ends the search rather than running it in a circle.
TEST_F(Ds2480bAnswerChecks, AForkReportedAgainEndsTheSearch) {
    const rom_id id = {0x10, 0x5C, 0x8E, 0x4A, 0x00, 0x08, 0x00, 0x4C};
    // Each id bit as taken; id bit 3 (fork 4) flagged as a conflict taken 0.
    bytes area(16, 0);
    for (int i = 0; i < 64; ++i) {
        if ((id[i / 8] >> (i % 8)) & 1) area[(2 * i + 1) / 8] |= 1 << ((2 * i + 1) % 8);
    }
    area[0] |= 1 << 6;
    bytes answer = {0xF0};
    answer.insert(answer.end(), area.begin(), area.end());
    scripted_adapter adapter({{DETECT_LAST, detection_answer}, {0xC5, {0xCD}}, {0xA5, answer}});
    ASSERT_EQ(wire_acquire(0, adapter.path().c_str()), 1);
    wire_search(0).search_fork = 4;
    EXPECT_EQ(wire_next(0, 1, 0), 1);
    EXPECT_EQ(wire_search(0).search_done, 1);
    rom_id found;
    wire_rom(0, found, 1);
    EXPECT_EQ(found, id);
    EXPECT_EQ(wire_next(0, 1, 0), 0);
    EXPECT_TRUE(drain_error_stack().empty());
}

}  // namespace
