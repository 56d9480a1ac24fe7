// The simultaneous strategy over the scripted stack: in every case the same
// readings, in the same order, with the same messages as one read_sensor per
// number, and no conversion of its own for a sensor the segment's reached.
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <string>
#include <vector>

#include "measure_fixture.h"

namespace {

struct sample {
    std::vector<std::string> outputs;
    std::string out, err;
    std::size_t own_conversions;
};

// Sensors 0, 1 on the main LAN, 2 and 3 on the coupler's main branch, 4 on
// its aux branch.
sample take(bool simultaneous, const std::function<void()>& fault) {
    measure_test_reset();
    sensor_list sensors;
    sensors.ids = {DS18B20, DS1822};
    fake::add(DS18B20).steady = GOOD_18B20;
    fake::add(DS1822).steady = GOOD_18B20;
    add_coupler();
    branch_sensor_count = 3;
    fault();
    ::testing::internal::CaptureStdout();
    ::testing::internal::CaptureStderr();
    if (simultaneous) {
        read_all_simultaneous(sensors);
    } else {
        for (int number = 0; number < sensors.count() + branch_sensor_count; ++number) read_sensor(sensors, number);
    }
    sample s{outputs, ::testing::internal::GetCapturedStdout(), ::testing::internal::GetCapturedStderr(),
             fake::log_of("convert").size()};
    coupler_list.clear();
    registry_reset_state();
    return s;
}

struct fault_case {
    const char* name;
    std::function<void()> fault;
    std::size_t own_conversions;  // of the simultaneous sample
    std::string pass_err = "";    // the failed read of the pass, before the sensor's own three
};

TEST(ReadSimultaneous, SameReadingsAndMessagesAsOneReadPerSensor) {
    const fault_case cases[] = {
        {"no fault", [] {}, 0},
        {"a CRC failure on a branch", [] { fake::add(MAIN_2).once = {BAD_CRC}; }, 1},
        {"an all-zero scratchpad on the main LAN", [] { fake::add(DS1822).once = {ZEROS}; }, 1},
        {"a DS1820 that missed the conversion", [] { fake::add(AUX_1).once = {POWERUP_1820}; }, 1},
        {"a coupler that refuses", [] { fake::add(COUPLER).confirms = false; }, 0},
        {"a coupler that takes one command only", [] { fake::add(COUPLER).confirms_left = 1; }, 0},
        {"a branch number that names no sensor", [] { branch_sensor_count = 4; }, 0},
        {"a sensor that does not answer", [] { fake::add(MAIN_1).steady.fill(0xFF); }, 3,
         "CRC Failed. CRC is 63 instead of 0x00\n"},
    };
    for (const fault_case& c : cases) {
        SCOPED_TRACE(c.name);
        const sample ordinary = take(false, c.fault);
        const sample simultaneous = take(true, c.fault);
        EXPECT_EQ(simultaneous.outputs, ordinary.outputs);
        EXPECT_EQ(simultaneous.out, ordinary.out);
        EXPECT_EQ(simultaneous.err, c.pass_err + ordinary.err);
        EXPECT_EQ(simultaneous.own_conversions, c.own_conversions);
    }
}

// Every branch is switched on to start its conversion before the first
// scratchpad is read, then once more to read it.
TEST(ReadSimultaneous, StartsEveryBranchBeforeTheFirstRead) {
    take(true, [] {});
    const std::string on_main = "coupler A5 " + fake::hex(COUPLER), on_aux = "coupler 33 " + fake::hex(COUPLER);
    EXPECT_EQ(fake::log_of("coupler"), (std::vector<std::string>{on_main, on_aux, on_main, on_aux}));
    const auto& log = fake::log();
    const auto first_read = std::find_if(log.begin(), log.end(), [](const std::string& e) { return e.rfind("read ", 0) == 0; });
    EXPECT_LT(std::find(log.begin(), log.end(), on_aux), first_read);
    EXPECT_EQ(active_coupler.coupler, COUPLER);
    EXPECT_EQ(active_coupler.branch, BRANCH_AUX);
    EXPECT_EQ(outputs.size(), 5u);
}

}  // namespace
