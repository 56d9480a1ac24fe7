// The time-formatted line is cut at 1022 characters however long the
// expansion would be: a zone name as long as TZ, wide fields, many of both.
#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>
#include <string>

#include "log_file_test.h"

namespace {

const std::string ZONE(100000, 'A');  // a zone name of 100 000 letters

class TimeCut : public LogFileTest {
protected:
    void SetUp() override {
        LogFileTest::SetUp();
        setenv("TZ", (ZONE + "0").c_str(), 1);  // the zone at offset 0
        tzset();
        log_type = 1;
    }
    void TearDown() override {
        setenv("TZ", "UTC0", 1);
        tzset();
        LogFileTest::TearDown();
    }
    std::string line(const std::string& format) { return written_line(format, 0, 23.5f, 74.3f, rom_id{}); }
};

TEST_F(TimeCut, AnyLengthGivesTheLineCutAt1022) {
    const struct {
        std::string format;
        std::string expected;
    } cases[] = {
        {"%Z", ZONE.substr(0, 1022)},
        {"%H:%M %Z", "21:25 " + ZONE.substr(0, 1016)},
        {"%Z%Z%Z%Z%Z%Z%Z%Z%Z%Z%Z%Z", ZONE.substr(0, 1022)},  // over a megabyte in all
        {"%#Z", std::string(1022, 'a')},                     // the case swapped, still cut
        {"%s C %.1C %2000Y", "0 C 23.5 " + std::string(1013, '0')},
        {"%Y-%m-%d %z", "2024-05-24 +0000"},  // a short line is whole
    };
    for (const auto& c : cases) {
        EXPECT_EQ(line(c.format), c.expected + "\n") << c.format.substr(0, 40);
    }
}

}  // namespace
