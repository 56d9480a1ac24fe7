// --resolution over the scripted stack, whose sensors never take a Write
// Scratchpad: such a sensor is named once and keeps the read time; one that
// already holds the bits is not written and is read at them, masked.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "measure_fixture.h"

namespace {

TEST(Resolution, WrittenOnlyWhereItDiffersAndTrustedOnlyWhereItHolds) {
    struct resolution_case {
        const char* name;
        fake::scratchpad scratchpad;
        std::string err;  // of the first of two readings
        int wait_ms;      // after them
        std::string reading;
    };
    const resolution_case cases[] = {
        {"at 12 bits, does not take 9", GOOD_18B20, "Sensor 0: its resolution could not be set to 9 bits\n", 7,
         "reading 0 C=25.062500"},
        {"already at 9 bits, undefined bits set",
         fake::with_crc({0x97, 0x01, 0x4B, 0x46, 0x1F, 0xFF, 0x09, 0x10}), "", 94, "reading 0 C=25.000000"},
    };
    for (const resolution_case& c : cases) {
        SCOPED_TRACE(c.name);
        measure_test_reset();
        log_type = 1;
        read_time = 7;
        sensor_list sensors;
        sensors.ids = {DS18B20};
        fake::add(DS18B20).steady = c.scratchpad;
        resolution_request(9, false);
        EXPECT_EQ(conversion_wait_ms(DS18B20), 7) << "not known yet";
        for (int pass = 0; pass < 2; ++pass) {
            ::testing::internal::CaptureStderr();
            EXPECT_EQ(read_sensor(sensors, 0), 1);
            EXPECT_EQ(::testing::internal::GetCapturedStderr(), pass == 0 ? c.err : "");
        }
        EXPECT_EQ(conversion_wait_ms(DS18B20), c.wait_ms);
        ASSERT_EQ(outputs.size(), 2u);
        EXPECT_EQ(outputs[1].rfind(c.reading, 0), 0u) << outputs[1];
        // No Copy Scratchpad: the one did not read back the bits, the other had them.
        EXPECT_TRUE(fake::log_of("write").empty());
        registry_reset_state();
        measure_reset_state();
    }
}

}  // namespace
