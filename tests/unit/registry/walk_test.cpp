#include <gtest/gtest.h>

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

}  // namespace
