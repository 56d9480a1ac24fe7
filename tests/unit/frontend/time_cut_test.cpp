// The time-formatted line is cut at 1022 characters however long the
// expansion would be: a zone name as long as TZ, wide fields, many of both.
#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include "frontend/output.h"
#include "stand_ins.h"

namespace {

const std::string ZONE(100000, 'A');  // a zone name of 100 000 letters

class TimeCut : public testing::Test {
protected:
    void SetUp() override {
        stand_in::reset();
        stand_in::use_fake_clock();
        stand_in::clock_value = 1716585943;  // May 24 2024 21:25:43 at offset 0
        setenv("TZ", (ZONE + "0").c_str(), 1);
        tzset();
        char tmpl[] = "/tmp/thermlet-cut-XXXXXX";
        ASSERT_NE(mkdtemp(tmpl), nullptr);
        dir_ = tmpl;
        log_path = dir_ + "/log";
        log_type = 1;
    }
    void TearDown() override {
        setenv("TZ", "UTC0", 1);
        tzset();
        std::filesystem::remove_all(dir_);
        stand_in::reset();
    }
    std::string line(const std::string& format) {
        log_format = format;
        std::filesystem::remove(log_path);
        log_reading(0, 23.5f, 74.3f, rom_id{});
        std::ifstream in(log_path, std::ios::binary);
        std::ostringstream s;
        s << in.rdbuf();
        return s.str();
    }
    std::string dir_;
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
