/*
 * Checks how sensors are numbered across the main LAN and the coupler branches, how the coupler
 * list is freed, and how family names and ids are printed. The fixture fills a sensor list and the
 * global coupler_list by hand, without a search, and the fake stack's log shows which commands
 * were sent.
 */
#include <gtest/gtest.h>

#include <string>

#include "registry_state.h"

namespace {

// Each test gets a fresh fixture and so a fresh sensors_, but coupler_list is global, which is why
// state is reset both before and after.
class Lists : public ::testing::Test {
protected:
    void SetUp() override {
        fake::clear();
        set_front_end_defaults();
        sensors_.ids = {fake::rom("10496F25000800E1"), fake::rom("281234560700001B")};
        coupler_list.push_back({fake::rom("1F1122330000006E"),
                                {fake::rom("22AABBCC00000012")},
                                {fake::rom("10010203000800B1"), fake::rom("2801010101010101")}});
        coupler_list.push_back({fake::rom("1F000000000001C8"), {}, {fake::rom("2802020202020202")}});
        // Only the couplers go on the fake bus: it confirms commands just for ids it holds, while
        // the sensors are needed only as list entries.
        fake::add(coupler_list[0].rom);
        fake::add(coupler_list[1].rom);
    }
    void TearDown() override { registry_reset_state(); }
    // "<id>" on the main LAN, "<id> via <coupler> M|A", or "none".
    std::string lookup(int number) {
        sensor_location where{};
        if (!sensor_lookup(sensors_, number, where)) return "none";
        std::string text = fake::hex(*where.rom);
        if (where.via) text += " via " + fake::hex(where.via->rom) + (where.branch == BRANCH_MAIN ? " M" : " A");
        return text;
    }
    sensor_list sensors_;
};

TEST_F(Lists, NumbersRunMainLanThenEachCouplersMainAndAuxBranches) {
    // Two main LAN ids take 0 and 1, the first coupler 2 to 4. The second has an empty main
    // branch, so its aux sensor comes next, at 5. The extreme values check that the range test
    // holds at the limits of int.
    const std::vector<std::pair<int, std::string>> cases = {
        {-1, "none"},
        {0, "10496F25000800E1"},
        {1, "281234560700001B"},
        {2, "22AABBCC00000012 via 1F1122330000006E M"},
        {3, "10010203000800B1 via 1F1122330000006E A"},
        {4, "2801010101010101 via 1F1122330000006E A"},
        {5, "2802020202020202 via 1F000000000001C8 A"},
        {6, "none"},
        {INT32_MAX, "none"},
        {INT32_MIN, "none"},
    };
    for (const auto& [number, expected] : cases) EXPECT_EQ(lookup(number), expected) << number;
    EXPECT_EQ(sensors_held(sensors_), 6);
}

TEST_F(Lists, FreeSwitchesEveryCouplerOffAndKeepsTheSensorIds) {
    // One 0x66 command is expected per coupler, in list order. The main LAN ids live in sensors_,
    // outside the freed list.
    coupler_list_free();
    EXPECT_TRUE(coupler_list.empty());
    EXPECT_EQ(sensors_.count(), 2);
    EXPECT_EQ(fake::log_of("coupler"),
              (std::vector<std::string>{"coupler 66 1F1122330000006E", "coupler 66 1F000000000001C8"}));
    // An empty list sends nothing.
    fake::clear_log();
    coupler_list_free();
    EXPECT_TRUE(fake::log().empty());
}

TEST(Family, NamesByCode) {
    EXPECT_STREQ(family_name(0x10), "DS1820 Temperature Sensor");
    EXPECT_STREQ(family_name(0x1A), "DS1963L 4kBit MONETARYiButton");
    EXPECT_STREQ(family_name(0x1F), "DS2409 MicroLAN Coupler");
    EXPECT_STREQ(family_name(0x28), "DS18B20 Temperature Sensor");
    EXPECT_STREQ(family_name(0x8F), "DS2506/1986 64Kbit UniqueWare Add Only Memory");
    // Codes without an entry, even one right after a known code, get the fallback text rather than
    // a null pointer.
    EXPECT_STREQ(family_name(0x00), "Unknown Family Code");
    EXPECT_STREQ(family_name(0x29), "Unknown Family Code");
}

TEST(RomPrint, SixteenUpperCaseDigitsFamilyFirst) {
    ::testing::internal::CaptureStdout();
    // The second argument decides the line end: 0 leaves the line open, so both ids land on one
    // line.
    rom_print(fake::rom("1F1122330000006E"), 0);
    rom_print(fake::rom("0a0b0c0d0e0f10ff"), 1);
    EXPECT_EQ(::testing::internal::GetCapturedStdout(), "1F1122330000006E0A0B0C0D0E0F10FF\n");
}

}  // namespace
