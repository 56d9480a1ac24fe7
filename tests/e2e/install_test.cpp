// make install and make uninstall into a staging directory, and the manual
// pages they install.
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <string>
#include <vector>

#include "child.h"

namespace {

namespace fs = std::filesystem;

const std::string source_dir = THERMLET_SOURCE_DIR;

// Derived from the path of one built program: the directory that holds thermlet_ds2480b counts as
// the build directory. The install test also looks there for the other programs, so they must all
// be built side by side.
std::string build_dir() { return fs::path(THERMLET_DS2480B).parent_path().string(); }

// make, run from the source tree on the build directory these tests run in,
// so that no other build directory gets configured. The variables of an
// enclosing make (make check) would point the inner one at a job server it
// cannot reach.
testsupport::child_result make(const std::string& target, const std::string& destdir,
                               const std::string& prefix) {
    // The first string after the command is env's own argv[0]. The -u options take effect before
    // make starts, and DESTDIR, PREFIX and BUILD stand on make's command line, where they override
    // ordinary assignments in the makefile. The deadline is 120 seconds, as install may have to
    // build first.
    return testsupport::run_child(
        "/usr/bin/env",
        {"env", "-u", "MAKEFLAGS", "-u", "MFLAGS", "-u", "MAKELEVEL", "make",
         "--no-print-directory", "-C", source_dir, target, "DESTDIR=" + destdir, "PREFIX=" + prefix,
         "BUILD=" + build_dir()},
        "", std::chrono::seconds(120));
}

// The permission bits of what a path leads to. A missing file gives 0, so a comparison with 0755
// or 0644 also fails when nothing was installed.
unsigned mode_of(const std::string& path) {
    struct stat st {};
    if (stat(path.c_str(), &st) != 0) return 0;
    // The mask keeps the set-user-ID, set-group-ID and sticky bits: a program installed as 04755
    // does not pass for 0755.
    return st.st_mode & 07777;
}

// Every file and link under root, as paths below it, in order.
std::vector<std::string> files_under(const std::string& root) {
    // The iterator throws when root does not exist, so the staging directory itself has to outlive
    // make uninstall.
    std::vector<std::string> found;
    for (const auto& entry : fs::recursive_directory_iterator(root)) {
        // is_directory() follows links, so a link to a directory would be dropped without the
        // second condition. Plain directories are left out, which means that empty ones remaining
        // after an uninstall go unnoticed.
        if (!entry.is_directory() || entry.is_symlink()) {
            found.push_back("/" + entry.path().lexically_relative(root).string());
        }
    }
    // Directory iteration has no defined order, and the callers compare whole vectors.
    std::sort(found.begin(), found.end());
    return found;
}

// Tells a stripped program from an unstripped one by the .symtab section, which strip removes;
// .dynsym stays in a dynamically linked program and does not match the search. If readelf fails,
// the expectation records it and the answer means nothing.
bool has_symbols(const std::string& program) {
    auto r = testsupport::run_child("/usr/bin/env", {"env", "readelf", "-SW", program});
    EXPECT_EQ(r.status, 0) << r.err;
    return r.out.find(".symtab") != std::string::npos;
}

std::string replaced(std::string text, const std::string& from, const std::string& to) {
    // The search resumes behind the inserted text, so a replacement that contains the searched
    // text is not replaced again. The searched text must not be empty, or it would be found at
    // every position.
    for (std::size_t at = 0; (at = text.find(from, at)) != std::string::npos; at += to.size()) {
        text.replace(at, from.size(), to);
    }
    return text;
}

TEST(Install, PutsEveryFileUnderDestdirAndUninstallTakesThemAway) {
    // Configuration files go to /etc for the system's own prefixes, else under the prefix.
    struct {
        std::string prefix;
        std::string sysconfdir;
    } layouts[] = {{"/usr", "/etc"}, {"/usr/local", "/etc"}, {"/opt/thermlet", "/opt/thermlet/etc"}};
    for (const auto& layout : layouts) {
        SCOPED_TRACE(layout.prefix);
        testsupport::temp_dir tmp;
        const std::string stage = tmp.file("stage");
        const std::string p = layout.prefix;
        const std::string bin = stage + p + "/bin/";
        const std::string man1 = stage + p + "/share/man/man1/";

        auto installed = make("install", stage, p);
        ASSERT_EQ(installed.status, 0) << installed.out << installed.err;

        std::vector<std::string> expected = {
            p + "/bin/thermlet_ds2480b",
            p + "/bin/thermlet_passive",
            p + "/bin/thermlet_sim",
            p + "/bin/thermlet_w1",
            p + "/lib/systemd/system/thermlet-logger.service",
            p + "/lib/systemd/system/thermlet.service",
            p + "/lib/systemd/system/thermlet.timer",
            p + "/lib/sysusers.d/thermlet.conf",
            p + "/lib/thermlet/thermlet_sim_w1.so",
            p + "/share/bash-completion/completions/thermlet_ds2480b",
            p + "/share/bash-completion/completions/thermlet_passive",
            p + "/share/bash-completion/completions/thermlet_w1",
            p + "/share/man/man1/thermlet.1",
            p + "/share/man/man1/thermlet_ds2480b.1",
            p + "/share/man/man1/thermlet_passive.1",
            p + "/share/man/man1/thermlet_sim.1",
            p + "/share/man/man1/thermlet_w1.1",
            layout.sysconfdir + "/default/thermlet",
            layout.sysconfdir + "/logrotate.d/thermlet",
        };
        // The module --mqtt loads, where the build has MQTT.
        const bool mqtt = fs::exists(build_dir() + "/thermlet_mqtt.so");
        if (mqtt) expected.push_back(p + "/lib/thermlet/thermlet_mqtt.so");
        std::sort(expected.begin(), expected.end());
        EXPECT_EQ(files_under(stage), expected);

        for (const char* program : {"thermlet_ds2480b", "thermlet_passive", "thermlet_w1", "thermlet_sim"}) {
            SCOPED_TRACE(program);
            EXPECT_EQ(mode_of(bin + program), 0755u);
            EXPECT_TRUE(has_symbols(build_dir() + "/" + program));
            EXPECT_FALSE(has_symbols(bin + program)) << "not stripped";
        }
        // The simulator's preload library, for thermlet_w1 without hardware.
        const std::string library = stage + p + "/lib/thermlet/thermlet_sim_w1.so";
        EXPECT_EQ(mode_of(library), 0644u);
        EXPECT_FALSE(has_symbols(library)) << "not stripped";
        if (mqtt) {
            const std::string module = stage + p + "/lib/thermlet/thermlet_mqtt.so";
            EXPECT_EQ(mode_of(module), 0644u);
            EXPECT_FALSE(has_symbols(module)) << "not stripped";
            // The installed program finds its module from its own path: the
            // module's own answer to a bad URL, not a failure to load it.
            auto refused = testsupport::run_child(bin + "thermlet_passive",
                                                  {bin + "thermlet_passive", "-q", "-s", "/dev/null", "-a", "--mqtt", "http://host"});
            EXPECT_EQ(refused.status, 3);
            EXPECT_EQ(refused.err, "Error, --mqtt takes mqtt://[USER@]HOST[:PORT] or mqtts://[USER@]HOST[:PORT]: http://host\n");
        }
        const std::string page = testsupport::read_file(source_dir + "/docs/thermlet.1");
        ASSERT_FALSE(page.empty());
        EXPECT_EQ(mode_of(man1 + "thermlet.1"), 0644u);
        EXPECT_EQ(testsupport::read_file(man1 + "thermlet.1"), page);
        EXPECT_EQ(testsupport::read_file(man1 + "thermlet_sim.1"),
                  testsupport::read_file(source_dir + "/docs/thermlet_sim.1"));
        // Each program's name finds the shared page, and its completion.
        EXPECT_EQ(testsupport::read_file(man1 + "thermlet_ds2480b.1"), page);
        EXPECT_EQ(testsupport::read_file(man1 + "thermlet_passive.1"), page);
        EXPECT_EQ(testsupport::read_file(man1 + "thermlet_w1.1"), page);
        const std::string completions = stage + p + "/share/bash-completion/completions/";
        const std::string completion = testsupport::read_file(source_dir + "/packaging/bash-completion/thermlet");
        ASSERT_FALSE(completion.empty());
        EXPECT_EQ(testsupport::read_file(completions + "thermlet_ds2480b"), completion);
        EXPECT_EQ(testsupport::read_file(completions + "thermlet_passive"), completion);
        EXPECT_EQ(testsupport::read_file(completions + "thermlet_w1"), completion);

        // The units name the installed programs and configuration.
        for (const char* unit : {"thermlet.service", "thermlet.timer", "thermlet-logger.service"}) {
            SCOPED_TRACE(unit);
            std::string text = testsupport::read_file(source_dir + "/packaging/systemd/" + unit);
            ASSERT_FALSE(text.empty());
            text = replaced(replaced(text, "@BINDIR@", p + "/bin"), "@SYSCONFDIR@", layout.sysconfdir);
            const std::string path = stage + p + "/lib/systemd/system/" + unit;
            EXPECT_EQ(testsupport::read_file(path), text);
            EXPECT_EQ(mode_of(path), 0644u);
        }
        EXPECT_EQ(testsupport::read_file(stage + layout.sysconfdir + "/logrotate.d/thermlet"),
                  testsupport::read_file(source_dir + "/packaging/logrotate/thermlet"));
        EXPECT_EQ(testsupport::read_file(stage + layout.sysconfdir + "/default/thermlet"),
                  testsupport::read_file(source_dir + "/packaging/systemd/thermlet.default"));

        // The installed program runs on its own (no library of the build tree).
        auto usage = testsupport::run_child(bin + "thermlet_passive", {bin + "thermlet_passive", "-h"});
        EXPECT_EQ(usage.status, 3);
        EXPECT_NE(usage.out.find("Usage: thermlet"), std::string::npos) << usage.out;

        auto removed = make("uninstall", stage, p);
        ASSERT_EQ(removed.status, 0) << removed.out << removed.err;
        EXPECT_EQ(files_under(stage), std::vector<std::string>{});
    }
}

// man and groff point at every construct they cannot set; a page that renders
// with warnings renders wrongly somewhere.
TEST(Install, ManualPagesRenderWithoutWarnings) {
    for (const char* page : {"thermlet.1", "thermlet_sim.1"}) {
        SCOPED_TRACE(page);
        auto r = testsupport::run_child(
            "/usr/bin/env", {"env", "groff", "-man", "-ww", "-z", source_dir + "/docs/" + page});
        // env ends with 127 when it cannot find the command. The skip returns from the test at
        // once, so the second page is not tried either.
        if (r.status == 127) GTEST_SKIP() << "groff is not installed";
        EXPECT_EQ(r.status, 0);
        // groff can report warnings and still end with 0, so the status alone is not enough. With
        // -z it prints no formatted page, and -ww turns on all warnings, which go to standard
        // error.
        EXPECT_EQ(r.err, "");
    }
}

}  // namespace
