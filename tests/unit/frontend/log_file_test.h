// The base of the front-end tests that write the log: stand-ins reset, the
// zone UTC, the fake clock at May 24 2024 21:25:43, and log_path in a
// directory of the test's own, removed when the test ends.
#pragma once

#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include "frontend/output.h"
#include "stand_ins.h"

inline constexpr std::time_t MAY_24_2024_21_25_43 = 1716585943;

inline std::string read_text(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream s;
    s << in.rdbuf();
    return s.str();
}

class LogFileTest : public testing::Test {
protected:
    void SetUp() override {
        stand_in::reset();
        setenv("TZ", "UTC0", 1);
        tzset();
        stand_in::use_fake_clock();
        stand_in::clock_value = MAY_24_2024_21_25_43;
        char tmpl[] = "/tmp/thermlet-frontend-XXXXXX";
        ASSERT_NE(mkdtemp(tmpl), nullptr);
        dir_ = tmpl;
        log_path = dir_ + "/log";
    }
    void TearDown() override {
        std::filesystem::remove_all(dir_);
        stand_in::reset();
    }

    // The line one reading writes with the given format.
    std::string written_line(const std::string& format, int sensor, float c, float f, const rom_id& rom) {
        log_format = format;
        std::filesystem::remove(log_path);
        log_reading(sensor, c, f, rom);
        return read_text(log_path);
    }

    std::string dir_;
};
