// --help and --version: they answer before any action, configuration or
// device is looked at, on standard output, with status 0.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "child.h"
#include "programs.h"

namespace {

using testsupport::run_child;

class HelpVersion : public testing::TestWithParam<program_under_test> {
protected:
    testsupport::child_result run(std::vector<std::string> args) {
        args.insert(args.begin(), GetParam().path);
        auto r = run_child(GetParam().path, args, dir.path(), std::chrono::seconds(10));
        EXPECT_FALSE(r.timed_out);
        return r;
    }

    testsupport::temp_dir dir;
};

TEST_P(HelpVersion, HelpPrintsWhatDashHPrintsButEndsWithZero) {
    auto h = run({"-h"});
    ASSERT_EQ(h.status, 3);
    ASSERT_NE(h.out.find("Usage: thermlet -s<device>"), std::string::npos) << h.out;
    ASSERT_NE(h.out.find("        --version          The program's name and version\n"), std::string::npos)
        << h.out;

    const std::string version = "thermlet_" + GetParam().name + " " + THERMLET_VERSION + "\n";
    struct {
        std::vector<std::string> args;
        int status;
        std::string out;
        std::string err;
    } cases[] = {
        {{"--help"}, 0, h.out, ""},
        // No action is needed, and neither -q nor a device changes the text.
        {{"-q", "--help"}, 0, h.out, ""},
        {{"-a", "-s", "/nonexistent/tty", "-c", "/nonexistent/conf", "--help"}, 0, h.out, ""},
        {{"--version"}, 0, version, ""},
        {{"-w", "-s", "/nonexistent/tty", "--version"}, 0, version, ""},
        {{"--version", "--help"}, 0, h.out, ""},
        // A fault on the command line still ends it as before.
        {{"--help", "-x"}, 3, h.out, GetParam().path + ": invalid option -- 'x'\n"},
        {{"--version", "-h"}, 3, h.out, ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.args.back());
        auto r = run(c.args);
        EXPECT_EQ(r.status, c.status);
        EXPECT_EQ(r.out, c.out);
        EXPECT_EQ(r.err, c.err);
    }
    // Nothing was read or written in the working directory.
    EXPECT_TRUE(std::filesystem::is_empty(dir.path()));
}

INSTANTIATE_TEST_SUITE_P(Programs, HelpVersion, testing::ValuesIn(e2e_programs()), program_name());

}  // namespace
