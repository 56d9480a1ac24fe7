// A scratchpad of nine zero bytes passes the CRC8 (it is 0) but is what a
// line held low reads: a failed attempt with its own message, recovered from
// like a CRC failure.
#include <gtest/gtest.h>

#include <string>

#include "measure_fixture.h"

namespace {

const std::string MESSAGE = "Sensor 0: the scratchpad reads all zeros: is the line shorted?\n";

struct zero_case {
    const char* name;
    std::deque<fake::scratchpad> once;
    int result;
    std::string err;
    std::size_t resets;  // two per attempt, one more after each failed one
};

TEST(AllZeroScratchpad, IsAFailedAttemptRecoveredFromLikeACrcFailure) {
    const zero_case cases[] = {
        {"once, then a reading", {ZEROS}, 1, MESSAGE, 2 + 1 + 2},
        {"three times: no reading", {ZEROS, ZEROS, ZEROS}, 0, MESSAGE + MESSAGE + MESSAGE, 3 * 3},
    };
    for (const zero_case& c : cases) {
        SCOPED_TRACE(c.name);
        measure_test_reset();
        sensor_list sensors;
        sensors.ids = {DS18B20};
        fake::device& d = fake::add(DS18B20);
        d.steady = GOOD_18B20;
        d.once = c.once;
        ::testing::internal::CaptureStderr();
        EXPECT_EQ(read_sensor(sensors, 0), c.result);
        EXPECT_EQ(::testing::internal::GetCapturedStderr(), c.err);
        EXPECT_EQ(fake::log_of("reset").size(), c.resets);
        EXPECT_EQ(fake::log_of("convert").size(), c.once.size() + (c.result ? 1 : 0));
    }
    registry_reset_state();
}

}  // namespace
