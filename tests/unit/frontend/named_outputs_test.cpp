// The %L token and the textfile's text, with names read from a names file.
#include <gtest/gtest.h>

#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "frontend/named_outputs.h"
#include "frontend/output.h"
#include "file_calls.h"
#include "log_file_test.h"
#include "registry/config.h"

namespace {

const rom_id NAMED = {0x28, 0xA2, 0xD9, 0x84, 0x0B, 0x00, 0x00, 0x97};
const rom_id ODD = {0x10, 0x6E, 0x41, 0x2C, 0x02, 0x08, 0x00, 0x54};
const rom_id UNNAMED = {0x22, 0x5B, 0x3F, 0x1C, 0x00, 0x00, 0x00, 0x82};

class NamedOutputs : public LogFileTest {
protected:
    void SetUp() override {
        LogFileTest::SetUp();
        if (HasFatalFailure()) return;
        names_reset();
        prometheus_reset();
        std::ofstream(dir_ + "/names") << "28A2D9840B000097 K\xC3\xBC" "che 100%\n"
                                       << "106E412C02080054 a \"b\" \\c\n";
        ASSERT_EQ(names_read(dir_ + "/names"), 0);
    }
    void TearDown() override {
        names_reset();
        prometheus_reset();
        LogFileTest::TearDown();
    }
    std::string line(const std::string& format, const rom_id& rom) {
        return written_line(format, 0, 1.0f, 33.8f, rom);
    }
};

// Width and precision count characters, as %s does for ASCII; a name's own
// percent sign comes out as it is; forms that are not a width and a
// precision are written as text.
TEST_F(NamedOutputs, NameTokenTakesWidthAndPrecision) {
    const struct {
        const char* format;
        const rom_id& rom;
        const char* line;
    } cases[] = {
        {"[%L]", NAMED, "[K\xC3\xBC" "che 100%]\n"},
        {"[%12L]", NAMED, "[  K\xC3\xBC" "che 100%]\n"},
        {"[%.3L]", NAMED, "[K\xC3\xBC" "c]\n"},
        {"[%6.2L]", NAMED, "[    K\xC3\xBC]\n"},
        {"[%L]", UNNAMED, "[225B3F1C00000082]\n"},
        {"[%.4L]", UNNAMED, "[225B]\n"},
        {"[%020L]", UNNAMED, "[    225B3F1C00000082]\n"},
        {"[%L]", ODD, "[a \"b\" \\c]\n"},
        {"[%1.2.3L]", NAMED, "[%1.2.3L]\n"},
        {"[%*L]", NAMED, "[%*L]\n"},
        {"[%Lx]", NAMED, "[%Lx]\n"},
        {"[%-4L]", NAMED, "[%-4L]\n"},
    };
    for (const auto& c : cases) EXPECT_EQ(line(c.format, c.rom), c.line) << c.format;
}

// Without a names file %L is no token of ours: the time formatter gets it as
// it stands, whatever the file names.
TEST_F(NamedOutputs, WithoutNamesTheNameTokenGoesToTheTimeFormatter) {
    names_reset();
    char expanded[EXPANDED_FORMAT_SIZE];
    format_expand(expanded, "[%L] [%12L] [%.3L] %s", 0, 1.0f, 33.8f, NAMED);
    EXPECT_STREQ(expanded, "[%L] [%12L] [%.3L] 0");
    EXPECT_EQ(line("[%L]", NAMED), "[%L]\n");
}

TEST_F(NamedOutputs, NameIsCutWithinOneValueAndNeverInsideACharacter) {
    // 79 bytes at most: the two-byte character that would straddle the cut goes.
    std::ofstream(dir_ + "/names") << "225B3F1C00000082 " << std::string(78, 'x') << "\xC3\xBC\n";
    ASSERT_EQ(names_read(dir_ + "/names"), 0);
    EXPECT_EQ(line("%L", UNNAMED), std::string(78, 'x') + "\n");
    EXPECT_EQ(line("%500L|", UNNAMED), std::string(79, ' ') + "|\n");
}

// A names line may be as long as a configuration line, its newline not
// counted; one character more stops the reading at that line.
TEST_F(NamedOutputs, ANamesLineHasTheConfigurationLinesLimit) {
    const std::string id = "225B3F1C00000082 ";
    const std::string longest = id + std::string(CONFIG_LINE_MAX - id.size(), 'x');
    std::ofstream(dir_ + "/names") << longest << "\n";
    EXPECT_EQ(names_read(dir_ + "/names"), 0);
    names_reset();
    std::ofstream(dir_ + "/names") << "28A2D9840B000097 K\n" << longest << "x\n";
    ::testing::internal::CaptureStderr();
    EXPECT_EQ(names_read(dir_ + "/names"), -1);
    EXPECT_EQ(::testing::internal::GetCapturedStderr(), dir_ + "/names:2: line too long\n");
}

TEST_F(NamedOutputs, TextfileHoldsEveryFamilyWithEscapedLabels) {
    prometheus_start(dir_ + "/t.prom", {{0, ODD}, {1, NAMED}, {2, UNNAMED}});
    log_reading(1, 21.0625f, 69.9125f, NAMED);
    log_no_reading(2);
    log_reading(0, -4.5f, 23.9f, ODD);
    log_no_reading(7);  // names no sensor: no series
    EXPECT_EQ(prometheus_text(sample_record(), true, 1716585943, 1.25),
              "# HELP thermlet_temperature_celsius Temperature read from the sensor in the last sample.\n"
              "# TYPE thermlet_temperature_celsius gauge\n"
              "thermlet_temperature_celsius{sensor=\"0\",rom=\"106E412C02080054\",name=\"a \\\"b\\\" \\\\c\"} -4.5\n"
              "thermlet_temperature_celsius{sensor=\"1\",rom=\"28A2D9840B000097\",name=\"K\xC3\xBC" "che 100%\"} 21.0625\n"
              "# HELP thermlet_reading_ok 1 when the sensor gave a reading in the last sample, 0 when not.\n"
              "# TYPE thermlet_reading_ok gauge\n"
              "thermlet_reading_ok{sensor=\"0\",rom=\"106E412C02080054\",name=\"a \\\"b\\\" \\\\c\"} 1\n"
              "thermlet_reading_ok{sensor=\"1\",rom=\"28A2D9840B000097\",name=\"K\xC3\xBC" "che 100%\"} 1\n"
              "thermlet_reading_ok{sensor=\"2\",rom=\"225B3F1C00000082\",name=\"225B3F1C00000082\"} 0\n"
              "# HELP thermlet_adapter_up 1 when the adapter answered in the last sample, 0 when not.\n"
              "# TYPE thermlet_adapter_up gauge\n"
              "thermlet_adapter_up 1\n"
              "# HELP thermlet_sample_timestamp_seconds Time the last sample began, in seconds since the Epoch.\n"
              "# TYPE thermlet_sample_timestamp_seconds gauge\n"
              "thermlet_sample_timestamp_seconds 1716585943\n"
              "# HELP thermlet_sample_duration_seconds Time the last sample took, in seconds.\n"
              "# TYPE thermlet_sample_duration_seconds gauge\n"
              "thermlet_sample_duration_seconds 1.250\n");

    // A sensor that was not heard from at all in a sample is not ok either,
    // and the next sample starts from nothing.
    prometheus_sample_begin();
    sample_record_begin();
    prometheus_sample_end(sample_record(), true);
    const std::string written = read_text(dir_ + "/t.prom");
    EXPECT_NE(written.find("sensor=\"2\",rom=\"225B3F1C00000082\",name=\"225B3F1C00000082\"} 0\n"), std::string::npos);
    EXPECT_EQ(prometheus_text(sample_record(), true, 1716585944, 0).find("thermlet_temperature_celsius{"), std::string::npos);
}

// The collector reads the textfile at any moment, and a crash must not leave
// it empty: each sample's text is on disk before it replaces the last, and the
// directory is synced after the rename.
TEST_F(NamedOutputs, TextfileIsOnDiskBeforeItReplacesTheLastOne) {
    const std::string path = dir_ + "/t.prom";
    prometheus_start(path, {{1, NAMED}});
    prometheus_sample_begin();
    sample_record_begin();
    log_reading(1, 21.0625f, 69.9125f, NAMED);
    file_calls::watch(dir_);
    prometheus_sample_end(sample_record(), true);
    const std::vector<std::string> seen = file_calls::stop();
    EXPECT_EQ(seen, file_calls::safe_replacement(seen, path));
    EXPECT_NE(read_text(path).find("thermlet_temperature_celsius{sensor=\"1\""), std::string::npos);
}

// A run killed while it wrote the textfile leaves its temporary file; the
// next run removes it, but never one whose writer still runs, and leaves
// none of its own.
TEST_F(NamedOutputs, TemporariesOfGoneWritersAreRemovedAtTheStart) {
    // Process ids above the kernel's largest are never running.
    const std::string gone = dir_ + "/.t.prom.99999999.676a1b2c.0.new";
    const std::string running_name = ".t.prom." + std::to_string(getppid()) + ".676a1b2c.0.new";
    const std::string running = dir_ + "/" + running_name;
    const std::string other = dir_ + "/.t.prom.99999999.backup";
    for (const std::string& file : {gone, running, other}) std::ofstream(file) << "x";

    prometheus_start(dir_ + "/t.prom", {{1, NAMED}});
    EXPECT_FALSE(std::filesystem::exists(gone));
    EXPECT_TRUE(std::filesystem::exists(running));
    EXPECT_TRUE(std::filesystem::exists(other));

    prometheus_sample_begin();
    sample_record_begin();
    log_reading(1, 21.0625f, 69.9125f, NAMED);
    prometheus_sample_end(sample_record(), true);
    std::vector<std::string> left;
    for (const auto& entry : std::filesystem::directory_iterator(dir_)) left.push_back(entry.path().filename());
    std::sort(left.begin(), left.end());
    EXPECT_EQ(left, (std::vector<std::string>{running_name, ".t.prom.99999999.backup", "log", "names", "t.prom"}));
}

}  // namespace
