#include <gtest/gtest.h>

#include <unistd.h>

#include <cstdio>
#include <string>

#include "registry_state.h"

namespace {

// The switch-off pass and the listing of the main LAN each send All Lines
// Off; each failure has its own message.
TEST(Walk, CouplerRefusingTheSecondOffCommandIsASwitchFailure) {
    fake::clear();
    set_front_end_defaults();
    onewire_reset_state();
    fake::add(fake::rom("1F1122330000006E")).confirms_left = 1;
    fake::add(fake::rom("281234560700001B"));
    ::testing::internal::CaptureStdout();
    ::testing::internal::CaptureStderr();
    EXPECT_EQ(walk_network(), -1);
    std::string out = ::testing::internal::GetCapturedStdout();
    EXPECT_EQ(::testing::internal::GetCapturedStderr(), "Setting Switch to OFF state failed\n");
    EXPECT_EQ(out,
              "Turning off all DS2409 Couplers\n"
              "..\n"
              "Devices on the Main LAN\n"
              "1F1122330000006E : DS2409 MicroLAN Coupler\n");
    EXPECT_EQ(fake::log_of("coupler"),
              (std::vector<std::string>{"coupler 66 1F1122330000006E", "coupler 66 1F1122330000006E"}));
    registry_reset_state();
}

// A search whose pass returns an id it found already would never end: it
// stops there. The walk lists the id once and reports after its output;
// discovery reports and writes nothing.
TEST(Walk, ASearchThatFindsAnIdAgainStops) {
    fake::clear();
    set_front_end_defaults();
    onewire_reset_state();
    tty_device = "/dev/ttyUSB7";
    rc_path = ::testing::TempDir() + "walk_stuck_thermletrc";
    std::remove(rc_path.c_str());
    run_flags = run_quiet;
    fake::add(fake::rom("281234560700001B"));
    fake::set_stuck_search(true);
    const std::string stopped =
        "Search of /dev/ttyUSB7 stopped: the bus keeps answering with new ids (is a device faulty?)\n";

    ::testing::internal::CaptureStdout();
    ::testing::internal::CaptureStderr();
    EXPECT_EQ(walk_network(), 0);
    EXPECT_EQ(::testing::internal::GetCapturedStdout(), "281234560700001B : DS18B20 Temperature Sensor\n");
    EXPECT_EQ(::testing::internal::GetCapturedStderr(), stopped);

    sensor_list sensors;
    ::testing::internal::CaptureStdout();
    ::testing::internal::CaptureStderr();
    EXPECT_EQ(discover_network(sensors), -1);
    EXPECT_EQ(::testing::internal::GetCapturedStdout(), "");
    EXPECT_EQ(::testing::internal::GetCapturedStderr(), stopped);
    EXPECT_NE(access(rc_path.c_str(), F_OK), 0);
    registry_reset_state();
}

}  // namespace
