// make install and make uninstall into a staging directory, and the manual
// pages they install.
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "child.h"

namespace {

namespace fs = std::filesystem;

const std::string source_dir = THERMLET_SOURCE_DIR;

std::string build_dir() { return fs::path(THERMLET_DS2480B).parent_path().string(); }

// make, run from the source tree on the build directory these tests run in,
// so that no other build directory gets configured. The variables of an
// enclosing make (make check) would point the inner one at a job server it
// cannot reach.
testsupport::child_result make(const std::string& target, const std::string& destdir) {
    return testsupport::run_child(
        "/usr/bin/env",
        {"env", "-u", "MAKEFLAGS", "-u", "MFLAGS", "-u", "MAKELEVEL", "make",
         "--no-print-directory", "-C", source_dir, target, "DESTDIR=" + destdir, "PREFIX=/usr",
         "BUILD=" + build_dir()},
        "", std::chrono::seconds(120));
}

unsigned mode_of(const std::string& path) {
    struct stat st {};
    if (stat(path.c_str(), &st) != 0) return 0;
    return st.st_mode & 07777;
}

TEST(Install, PutsProgramsAndManualPagesUnderDestdirAndUninstallTakesThemAway) {
    testsupport::temp_dir tmp;
    const std::string stage = tmp.file("stage");
    const std::string bin = stage + "/usr/bin/";
    const std::string man1 = stage + "/usr/share/man/man1/";

    auto installed = make("install", stage);
    ASSERT_EQ(installed.status, 0) << installed.out << installed.err;

    for (const char* program : {"thermlet_ds2480b", "thermlet_passive", "thermlet_sim"}) {
        SCOPED_TRACE(program);
        EXPECT_EQ(mode_of(bin + program), 0755u);
        EXPECT_EQ(testsupport::read_file(bin + program),
                  testsupport::read_file(build_dir() + "/" + program));
    }
    const std::string page = testsupport::read_file(source_dir + "/docs/thermlet.1");
    ASSERT_FALSE(page.empty());
    EXPECT_EQ(mode_of(man1 + "thermlet.1"), 0644u);
    EXPECT_EQ(testsupport::read_file(man1 + "thermlet.1"), page);
    EXPECT_EQ(testsupport::read_file(man1 + "thermlet_sim.1"),
              testsupport::read_file(source_dir + "/docs/thermlet_sim.1"));
    // Either program's name finds the shared page.
    EXPECT_EQ(testsupport::read_file(man1 + "thermlet_ds2480b.1"), page);
    EXPECT_EQ(testsupport::read_file(man1 + "thermlet_passive.1"), page);

    // The installed program runs on its own (no library of the build tree).
    auto usage = testsupport::run_child(bin + "thermlet_passive", {bin + "thermlet_passive", "-h"});
    EXPECT_EQ(usage.status, 3);
    EXPECT_NE(usage.out.find("Usage: thermlet"), std::string::npos) << usage.out;

    auto removed = make("uninstall", stage);
    ASSERT_EQ(removed.status, 0) << removed.out << removed.err;
    std::vector<std::string> left;
    for (const auto& entry : fs::recursive_directory_iterator(stage)) {
        if (!entry.is_directory()) left.push_back(entry.path().string());
    }
    EXPECT_EQ(left, std::vector<std::string>{});
}

// man and groff point at every construct they cannot set; a page that renders
// with warnings renders wrongly somewhere.
TEST(Install, ManualPagesRenderWithoutWarnings) {
    for (const char* page : {"thermlet.1", "thermlet_sim.1"}) {
        SCOPED_TRACE(page);
        auto r = testsupport::run_child(
            "/usr/bin/env", {"env", "groff", "-man", "-ww", "-z", source_dir + "/docs/" + page});
        if (r.status == 127) GTEST_SKIP() << "groff is not installed";
        EXPECT_EQ(r.status, 0);
        EXPECT_EQ(r.err, "");
    }
}

}  // namespace
