// The DS2480B program's start-up when the adapter cannot be acquired: the
// error stack printed newest first, exit status 1.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <stdlib.h>
#include <termios.h>
#include <unistd.h>

#include <string>

#include "sim/sim.h"
#include "support/child.h"

namespace {

using testsupport::run_child;
using testsupport::temp_dir;

// The option -w supplies the action the program insists on before it tries the adapter, and -q
// drops the banner, so the tests can compare the whole of standard output.
testsupport::child_result run_ds2480b(const temp_dir& dir, const std::string& device) {
    return run_child(THERMLET_DS2480B, {THERMLET_DS2480B, "-q", "-w", "-s", device}, dir.path());
}

TEST(Ds2480bAcquire, ARegularFileIsNoTerminal) {
    temp_dir dir;
    std::string file = dir.file("not-a-tty");
    // The file has to exist: a missing path ends the program with status 4 before it reaches the
    // acquire.
    testsupport::write_file(file, "");
    auto r = run_ds2480b(dir, file);
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out,
              "Error 8: Open COM Failed\r\n"
              "Error 24: Failed to initialize system resource\r\n");
    EXPECT_EQ(r.err, "");
}

TEST(Ds2480bAcquire, ATerminalWithNobodyBehindItIsPutBackAsItWas) {
    temp_dir dir;
    int master = posix_openpt(O_RDWR | O_NOCTTY | O_NONBLOCK);
    ASSERT_GE(master, 0);
    ASSERT_EQ(grantpt(master), 0);
    ASSERT_EQ(unlockpt(master), 0);
    std::string slave_path = ptsname(master);
    // This descriptor stays open across the child's run, so both tcgetattr calls look at the same
    // terminal.
    int slave = open(slave_path.c_str(), O_RDWR | O_NOCTTY);
    ASSERT_GE(slave, 0);
    termios before{};
    ASSERT_EQ(tcgetattr(slave, &before), 0);

    auto r = run_ds2480b(dir, slave_path);
    EXPECT_EQ(r.status, 1);
    // Nothing answers on the master side, so the read fails first; error 10 is pushed before error
    // 5 and therefore prints below it.
    EXPECT_EQ(r.out,
              "Error 5: DS2480B Adapter Not Detected\r\n"
              "Error 10: Read COM Failed\r\n");
    EXPECT_EQ(r.err, "");

    termios after{};
    ASSERT_EQ(tcgetattr(slave, &after), 0);
    // The comparison covers the four flag words; the control characters in c_cc are outside it.
    EXPECT_EQ(after.c_iflag, before.c_iflag);
    EXPECT_EQ(after.c_oflag, before.c_oflag);
    EXPECT_EQ(after.c_cflag, before.c_cflag);
    EXPECT_EQ(after.c_lflag, before.c_lflag);
    close(slave);
    close(master);
}

TEST(Ds2480bAcquire, AnAdapterAtAnotherBaudRateIsABadResponse) {
    temp_dir dir;
    sim::network net;
    sim::device sensor;
    sensor.id = sim::rom_make(0x28, 1);
    net.main_lan.push_back(sensor);
    sim::simulator s(net, sim::options{});
    ASSERT_TRUE(s.ok()) << s.error();
    // Set before the child starts, because detection is part of its start-up. Here a reply does
    // arrive, so error 7 takes the place of the read failure under error 5.
    s.set_detect_baud_answer(0x02);
    auto r = run_ds2480b(dir, s.device_path());
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out,
              "Error 5: DS2480B Adapter Not Detected\r\n"
              "Error 7: DS2480B: Bad Response\r\n");
    EXPECT_EQ(r.err, "");
}

}  // namespace
