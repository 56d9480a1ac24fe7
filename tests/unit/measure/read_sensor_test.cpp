/*
 * Drives read_sensor over the scripted bus and checks three results of a call: the readings that
 * reach the recorder, the text on stdout and stderr, and the bus operations in the fake's log. A
 * test puts ids in sensors_ and gives the matching fake devices a steady scratchpad, often with
 * one-time answers served before it, so that a retry can be told from a first success. Numbers
 * count the main LAN sensors first and then those on the coupler's branches. The outputs and the
 * bus log grow over several reads, while the captured text is that of the latest read alone.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <string>
#include <vector>

#include "measure_fixture.h"

namespace {

using fake::scratchpad;

class ReadSensor : public ::testing::Test {
protected:
    void SetUp() override {
        measure_test_reset();
        log_type = 1;
    }
    // add_coupler appends to a global list, so an entry left behind would add sensors to the
    // numbering of a later test.
    void TearDown() override {
        coupler_list.clear();
        registry_reset_state();
    }
    // Captures both streams around one call, so out_ and err_ are overwritten by the next read and
    // must be checked before it.
    int read(int number) {
        ::testing::internal::CaptureStdout();
        ::testing::internal::CaptureStderr();
        int result = read_sensor(sensors_, number);
        out_ = ::testing::internal::GetCapturedStdout();
        err_ = ::testing::internal::GetCapturedStderr();
        return result;
    }
    // One sensor on the main LAN, answering s.
    void one_sensor(const rom_id& rom, const scratchpad& s) {
        // The list decides which number the sensor has, the fake decides what answers on the bus;
        // a sensor in the list alone stays silent.
        sensors_.ids = {rom};
        fake::add(rom).steady = s;
    }
    // Gives the numbering the coupler tests rely on: 0 is DS18B20, 1 and 2 are MAIN_1 and MAIN_2,
    // 3 is AUX_1.
    void with_coupler() {
        sensors_.ids = {DS18B20};
        fake::add(DS18B20).steady = GOOD_18B20;
        add_coupler();
    }
    sensor_list sensors_;
    std::string out_, err_;
};

// A raw scratchpad, CRC included, with the reading it must give. The family only picks which of
// the shared ids answers with these bytes.
struct worked_example {
    const char* name;
    uint8_t family;
    scratchpad bytes;
    const char* layout1;  // C and F as handed to log_reading
};

class WorkedExamples : public ReadSensor, public ::testing::WithParamInterface<worked_example> {};

TEST_P(WorkedExamples, ReachTheOutputWhateverTheLayout) {
    const worked_example& w = GetParam();
    rom_id rom = w.family == 0x10 ? DS1820 : w.family == 0x22 ? DS1822 : DS18B20;
    one_sensor(rom, w.bytes);
    read_time = 750;  // long enough for every conversion: a power-up value is no short wait's
    // The columns of layouts 2 and 3 are the output layer's: every layout
    // hands the same reading over.
    for (int layout : {1, 2, 3}) {
        SCOPED_TRACE(layout);
        log_type = layout;
        // The whole vector is compared below, so the reading of the previous layout has to go
        // first.
        outputs.clear();
        ASSERT_EQ(read(0), 1) << err_;
        EXPECT_EQ(err_, "");
        EXPECT_EQ(outputs, std::vector<std::string>{std::string("reading 0 ") + w.layout1 + " " + fake::hex(rom)});
    }
}

// The DS18B20 rows count sixteenths: 0x0191 is 401, and 401 / 16 = 25.0625. The DS1820 rows refine
// a whole part: 0x31 is 49, halved to 24, then 24 - 0.25 + (16 - 5) / 16 = 24.4375. A power-up
// DS1820 gives 85 - 0.25 + (16 - 12) / 16 = 85, which is accepted only on its second sight within
// a read; the DS1822 row takes 85 at once.
INSTANTIATE_TEST_SUITE_P(
    Table, WorkedExamples,
    ::testing::Values(
        worked_example{"Ds18b20Positive", 0x28, {0x91, 0x01, 0x4B, 0x46, 0x7F, 0xFF, 0x0F, 0x10, 0x25},
                       "C=25.062500 F=77.112503"},
        worked_example{"Ds18b20Negative", 0x28, {0x5F, 0xFF, 0x4B, 0x46, 0x7F, 0xFF, 0x01, 0x10, 0xA0},
                       "C=-10.062500 F=13.887500"},
        worked_example{"Ds1820Positive", 0x10, {0x31, 0x00, 0x4B, 0x46, 0xFF, 0xFF, 0x05, 0x10, 0x1C},
                       "C=24.437500 F=75.987503"},
        worked_example{"Ds1820Negative", 0x10, {0xCE, 0xFF, 0x4B, 0x46, 0xFF, 0xFF, 0x09, 0x10, 0x8A},
                       "C=-24.812500 F=-12.662500"},
        worked_example{"HalfwayFahrenheit", 0x28, {0x62, 0x01, 0x4B, 0x46, 0x7F, 0xFF, 0x0E, 0x10, 0x03},
                       "C=22.125000 F=71.824997"},
        worked_example{"Ds1822NeverConverted", 0x22, {0x50, 0x05, 0x4B, 0x46, 0x7F, 0xFF, 0x0C, 0x10, 0x1C},
                       "C=85.000000 F=185.000000"},
        worked_example{"Ds1820PowerUpReadTwice", 0x10, {0xAA, 0x00, 0x4B, 0x46, 0xFF, 0xFF, 0x0C, 0x10, 0x87},
                       "C=85.000000 F=185.000000"}),
    [](const ::testing::TestParamInfo<worked_example>& p) { return std::string(p.param.name); });

// A DS1820 still at its power-up value after a wait shorter than its 750 ms
// conversion: said once a run, with the sensor, the wait and what it needs.
// A wait of 750 ms or more says nothing.
TEST_F(ReadSensor, ShortReadTimeThatLeavesThePowerUpValueIsToldOnce) {
    const scratchpad powerup = {0xAA, 0x00, 0x4B, 0x46, 0xFF, 0xFF, 0x0C, 0x10, 0x87};
    // 749 and 750 sit on either side of the limit, which itself counts as long enough.
    for (int wait : {20, 749, 750}) {
        SCOPED_TRACE(wait);
        // The warning is given once until the state is reset, so each wait needs a fresh start.
        // The reset also removes the fake devices and zeroes read_time, so both are set after it.
        measure_test_reset();
        one_sensor(DS1820, powerup);
        read_time = wait;
        ASSERT_EQ(read(0), 1);
        EXPECT_EQ(err_, wait < 750 ? "Warning: the read time (-r) of " + std::to_string(wait) +
                                         " ms is shorter than the 750 ms sensor 0 needs to convert: readings may be stale\n"
                                   : std::string());
        ASSERT_EQ(read(0), 1);
        EXPECT_EQ(err_, "");
    }
}

// The bus traffic of one good attempt, with one reset before the conversion and one before the
// read. The reset counts in the tests below build on these two.
TEST_F(ReadSensor, OneAttemptSelectsConvertsUnderPullupAndReads) {
    one_sensor(DS18B20, GOOD_18B20);
    ASSERT_EQ(read(0), 1);
    EXPECT_EQ(fake::log(), (std::vector<std::string>{"reset", "select 281234560700001B", "convert", "pullup", "normal",
                                                     "reset", "select 281234560700001B", "read 281234560700001B"}));
}

TEST_F(ReadSensor, PowerUpScratchpadIsRejectedOnceThenConvertedAgainAtOnce) {
    one_sensor(DS1820, GOOD_1820);
    // Adding an id that is already there returns the same device, so the steady scratchpad stays
    // and this one is served before it.
    fake::add(DS1820).once = {POWERUP_1820};
    ASSERT_EQ(read(0), 1);
    EXPECT_EQ(outputs, std::vector<std::string>{"reading 0 C=24.437500 F=75.987503 10496F25000800E1"});
    // No recovery reset between the two attempts: select, convert, select, read, twice.
    EXPECT_EQ(fake::log_of("reset").size(), 4u);
    EXPECT_EQ(fake::log_of("convert").size(), 2u);
}

// The first power-up value is rejected even when no attempt is left to confirm it, so the read
// fails although the next scratchpad would have been good.
TEST_F(ReadSensor, PowerUpSeenOnTheLastAttemptEndsWithoutReading) {
    one_sensor(DS1820, GOOD_1820);
    fake::add(DS1820).once = {BAD_CRC, BAD_CRC, POWERUP_1820};
    EXPECT_EQ(read(0), 0);
    EXPECT_EQ(outputs, std::vector<std::string>{"no reading 0"});
    EXPECT_EQ(fake::log_of("convert").size(), 3u);
}

TEST_F(ReadSensor, SilentSensorFailsItsCrcThreeTimes) {
    sensors_.ids = {DS18B20};
    fake::add(DS1820);  // something answers the resets, nobody the reads
    // A wait long enough to measure: three attempts with two waits each take at least 120 ms.
    read_time = 20;
    auto begin = std::chrono::steady_clock::now();
    EXPECT_EQ(read(0), 0);
    // Three conversion waits and three recovery waits.
    EXPECT_GE(std::chrono::steady_clock::now() - begin, std::chrono::milliseconds(6 * 20));
    // A silent bus reads as nine 0xFF bytes, whose CRC is 0x63.
    const std::string line = "CRC Failed. CRC is 63 instead of 0x00\n";
    EXPECT_EQ(err_, line + line + line);
    EXPECT_EQ(outputs, std::vector<std::string>{"no reading 0"});
    EXPECT_EQ(out_, "");
    // Each failed attempt is followed by a recovery reset.
    EXPECT_EQ(fake::log_of("reset").size(), 9u);
}

TEST_F(ReadSensor, FailedAttemptsAreRetriedUpToThree) {
    one_sensor(DS18B20, GOOD_18B20);
    fake::add(DS18B20).once = {BAD_CRC, BAD_CRC};
    EXPECT_EQ(read(0), 1);
    EXPECT_EQ(outputs.size(), 1u);
    // rfind from position 0 tests for a prefix; the two line ends counted next stand for the two
    // failed attempts.
    EXPECT_EQ(err_.rfind("CRC Failed. CRC is ", 0), 0u);
    EXPECT_EQ(std::count(err_.begin(), err_.end(), '\n'), 2);
}

TEST_F(ReadSensor, VerboseDumpNamesTheFieldsOnlyWithoutLogFile) {
    run_flags = run_verbose;
    // Row 0 holds the Read Scratchpad command 0xBE, so each data byte stands one place further on:
    // the temperature LSB is in row 1 and the CRC in row 9.
    const std::string rows =
        "scratchpad[0] = 0xBE\nscratchpad[1] = 0x91\nscratchpad[2] = 0x01\nscratchpad[3] = 0x4B\n"
        "scratchpad[4] = 0x46\nscratchpad[5] = 0x7F\nscratchpad[6] = 0xFF\nscratchpad[7] = 0x0F\n"
        "scratchpad[8] = 0x10\nscratchpad[9] = 0x25\n";
    one_sensor(DS18B20, GOOD_18B20);
    ASSERT_EQ(read(0), 1);
    EXPECT_EQ(out_,
              "  Temp. LSB     : 0x91\n  Temp. MSB     : 0x01\n  TH            : 0x4B\n  TL            : 0x46\n"
              "  Config Reg.   : 0x7F\n  CRC           : 0x25\n" +
                  rows);
    // With a log file set, the named fields disappear but the numbered rows remain.
    log_path = "/var/log/temperature";
    ASSERT_EQ(read(0), 1);
    EXPECT_EQ(out_, rows);
}

TEST_F(ReadSensor, VerboseDumpOfADs1820AndOfAFailedCrc) {
    run_flags = run_verbose;
    one_sensor(DS1820, GOOD_1820);
    ASSERT_EQ(read(0), 1);
    // Only the text before the numbered rows is compared. The labels depend on the family: the
    // second byte is a sign here, and the seventh and eighth are the counts.
    EXPECT_EQ(out_.substr(0, out_.find("scratchpad")),
              "  Temperature   : 0x31\n  Sign          : 0x00\n  TH            : 0x4B\n  TL            : 0x46\n"
              "  Remain        : 0x05\n  Count Per C   : 0x10\n  CRC           : 0x1C\n");
    fake::add(DS1820).once = {{0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF}};
    ASSERT_EQ(read(0), 1);
    // The failed attempt's dump comes first, then the good one's.
    EXPECT_EQ(out_.find("  Temperature   : 0xFF\n"), 0u);
    EXPECT_NE(out_.find("  Temperature   : 0x31\n"), std::string::npos);
}

// The first read on the branch switches it on; the later one finds it active and sends no command.
TEST_F(ReadSensor, SensorsOnOneBranchShareOneOnCommand) {
    with_coupler();
    EXPECT_EQ(read(1), 1);
    EXPECT_EQ(read(0), 1);  // a main-LAN sensor in between changes nothing
    EXPECT_EQ(read(2), 1);
    EXPECT_EQ(fake::log_of("coupler"), std::vector<std::string>{"coupler A5 1F1122330000006E"});
    EXPECT_TRUE(coupler_is_active(coupler_list[0].rom, BRANCH_MAIN));
    EXPECT_EQ(outputs.size(), 3u);
    EXPECT_EQ(outputs[0], "reading 1 C=25.062500 F=77.112503 2801010101010101");
}

TEST_F(ReadSensor, AuxAfterMainSendsSmartOnAuxiliary) {
    with_coupler();
    EXPECT_EQ(read(2), 1);
    EXPECT_EQ(read(3), 1);
    // The aux branch is already on, so this repeat adds no third command.
    EXPECT_EQ(read(3), 1);
    EXPECT_EQ(fake::log_of("coupler"),
              (std::vector<std::string>{"coupler A5 1F1122330000006E", "coupler 33 1F1122330000006E"}));
    EXPECT_EQ(active_coupler.coupler, COUPLER);
    EXPECT_EQ(active_coupler.branch, 1);
}

// A refused command must leave the record of the active branch as it was. Otherwise the next read
// on the old branch would send a needless command, or one on the new branch would skip the command
// it needs.
TEST_F(ReadSensor, RefusedOnCommandIsReportedAndTriedAgainNextTime) {
    with_coupler();
    ASSERT_EQ(read(3), 1);
    fake::add(COUPLER).confirms = false;
    fake::clear_log();
    EXPECT_EQ(read(1), 0);
    EXPECT_EQ(out_, "Setting Switch to Main ON state failed\n");
    // The refusal ends the read before any conversion is started.
    EXPECT_TRUE(fake::log_of("convert").empty());
    EXPECT_TRUE(coupler_is_active(coupler_list[0].rom, BRANCH_AUX));

    EXPECT_EQ(read(3), 1);  // the aux branch is still the one on
    // The one entry is the refused command of read(1); read(3) added none.
    EXPECT_EQ(fake::log_of("coupler"), std::vector<std::string>{"coupler A5 1F1122330000006E"});
    EXPECT_EQ(read(1), 0);
    fake::add(COUPLER).confirms = true;
    EXPECT_EQ(read(1), 1);
    // Two refused tries and the confirmed one, all for the main branch.
    EXPECT_EQ(fake::log_of("coupler").size(), 3u);
    EXPECT_TRUE(coupler_is_active(coupler_list[0].rom, BRANCH_MAIN));

    fake::add(COUPLER).confirms = false;
    EXPECT_EQ(read(3), 0);
    EXPECT_EQ(out_, "Setting Switch to Aux ON state failed\n");
}

TEST_F(ReadSensor, NumberNamingNoSensorTouchesNothing) {
    with_coupler();
    // Four sensors are known, so -1 and 4 lie just outside the range on either side.
    for (int number : {-1, 4, 1000}) {
        EXPECT_EQ(read(number), 0);
        EXPECT_EQ(err_, "Sensor " + std::to_string(number) + " does not exist: the sensors are numbered 0 to 3\n");
    }
    sensors_.ids.clear();
    coupler_list.clear();
    EXPECT_EQ(read(0), 0);
    EXPECT_EQ(err_, "Sensor 0 does not exist: no sensors are known\n");
    // Checked once at the end, this covers all four calls: a bad number is turned down before any
    // bus traffic.
    EXPECT_TRUE(fake::log().empty());
    EXPECT_EQ(outputs, (std::vector<std::string>{"no reading -1", "no reading 4", "no reading 1000", "no reading 0"}));
}

TEST_F(ReadSensor, OtherFamilyGivesNoReadingAndNoFurtherAttempt) {
    const rom_id other = fake::rom("2600000000000164");
    // The CRC is made valid so that the read gets past that check and fails on the family alone.
    // Another attempt could not change the family, hence the single conversion below.
    one_sensor(other, fake::with_crc({0x31, 0x00, 0x4B, 0x46, 0xFF, 0xFF, 0x05, 0x10}));
    EXPECT_EQ(read(0), 0);
    EXPECT_EQ(err_, "Sensor 0: family 26 has no temperature\n");
    EXPECT_EQ(fake::log_of("convert").size(), 1u);
    EXPECT_EQ(outputs, std::vector<std::string>{"no reading 0"});
}

TEST_F(ReadSensor, CountPerCOfZeroIsAFailedAttempt) {
    one_sensor(DS1820, GOOD_1820);
    // The count is the divisor of the fraction, so zero gives no temperature even under a valid
    // CRC.
    fake::add(DS1820).once = {fake::with_crc({0x31, 0x00, 0x4B, 0x46, 0xFF, 0xFF, 0x05, 0x00})};
    EXPECT_EQ(read(0), 1);
    EXPECT_EQ(err_, "Sensor 0: COUNT_PER_C is 0, no temperature\n");
    EXPECT_EQ(outputs, std::vector<std::string>{"reading 0 C=24.437500 F=75.987503 10496F25000800E1"});
    // Recovered like a CRC failure: a reset of its own before the next attempt.
    EXPECT_EQ(fake::log_of("reset").size(), 5u);

    // As the steady answer it spoils every attempt, so the read ends without a reading.
    fake::add(DS1820).steady = fake::with_crc({0x31, 0x00, 0x4B, 0x46, 0xFF, 0xFF, 0x05, 0x00});
    outputs.clear();
    EXPECT_EQ(read(0), 0);
    EXPECT_EQ(outputs, std::vector<std::string>{"no reading 0"});
}

}  // namespace
