// thermlet_sim on network files at the limits it holds: a nesting far too
// deep is refused at its line, quickly and without a crash; a network of
// 10 000 devices is parsed and served in well under a second.
#include "fault_support.h"

namespace fault {
namespace {

const std::string SIM = THERMLET_SIM;

TEST(SimNetworkFile, ACouplerTreeTooDeepIsRefusedAtItsLine) {
    temp_dir dir;
    std::string text;
    const int depth = 20000;
    for (int i = 1; i <= depth; ++i) text += "coupler " + sim::rom_hex(sim::rom_make(0x1F, i)) + "\nmain\n";
    for (int i = 0; i < depth; ++i) text += "end\n";
    write_file(dir.file("deep.txt"), text);
    child_result r = testsupport::run_child(SIM, {SIM, "--adapter", "ds2480b", "--network", dir.file("deep.txt")},
                                            dir.path(), 10s);
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.signal, 0);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, "thermlet_sim: " + dir.file("deep.txt") + ":129: couplers nested deeper than 64\n");
    EXPECT_LT(r.elapsed, 1000ms);
}

TEST(SimNetworkFile, TenThousandDevicesAreServedWithinASecond) {
    temp_dir dir;
    std::string text;
    for (uint64_t i = 1; i <= 10000; ++i) text += sim::rom_hex(sim::rom_make(0x28, i)) + "\n";
    write_file(dir.file("large.txt"), text);
    const auto start = std::chrono::steady_clock::now();
    spawned simulator({SIM, "--adapter", "ds2480b", "--network", dir.file("large.txt")}, dir.path(), dir.path());
    const bool serving = wait_for_text(
        dir.path(), dir.file("child.out"), [](const std::string& out) { return out.find('\n') != std::string::npos; },
        5000ms);
    const auto took = std::chrono::steady_clock::now() - start;
    ASSERT_TRUE(serving) << read_file(dir.file("child.err"));
    EXPECT_EQ(read_file(dir.file("child.out")).rfind("/dev/pts/", 0), 0u);
    std::printf("thermlet_sim served 10000 devices after %.0f ms\n",
                std::chrono::duration<double, std::milli>(took).count());
    EXPECT_LT(took, 1000ms);
}

}  // namespace
}  // namespace fault
