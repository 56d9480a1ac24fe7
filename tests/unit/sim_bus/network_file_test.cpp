// ROM id text, the CRC8, and the network file.
#include <gtest/gtest.h>

#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "bus_bytes.h"

namespace {

// The digits may leave out the CRC8, which rom_parse then fills in, so expected ids can be written
// with 14 digits. A bad literal is reported with EXPECT, since gtest's ASSERT macros cannot be
// used in a function that returns a value; the caller goes on with the returned id.
sim::rom id_of(const char* hex) {
    sim::rom r{};
    EXPECT_TRUE(sim::rom_parse(hex, r)) << hex;
    return r;
}

TEST(RomText, ParseFormatAndCrc) {
    const uint8_t digits[] = {'1', '2', '3', '4', '5', '6', '7', '8', '9'};
    // 0xA1 is the published check value of this CRC for the text "123456789", so the function is
    // pinned by something other than a ROM id.
    EXPECT_EQ(sim::crc8(digits, 9), 0xA1);
    const sim::rom known = {0x02, 0x1C, 0xB8, 0x01, 0x00, 0x00, 0x00, 0xA2};
    EXPECT_EQ(sim::crc8(known.data(), 7), 0xA2);
    // Running the CRC over data followed by its own CRC8 gives 0. A receiver can therefore check a
    // whole block without picking the last byte out.
    EXPECT_EQ(sim::crc8(known.data(), 8), 0);

    EXPECT_EQ(id_of("021CB801000000"), (sim::rom{0x02, 0x1C, 0xB8, 0x01, 0, 0, 0, 0xA2}))
        << "14 digits: the CRC8 is computed";
    // rom_parse does not compare the last byte: FF stays although the computed CRC8 is A2. The
    // mismatch is an error only in network_parse, as a case in ErrorsNameTheLine shows.
    EXPECT_EQ(id_of("021cb801000000FF")[7], 0xFF) << "16 digits are taken as given";
    EXPECT_EQ(sim::rom_hex(known), "021CB801000000A2");
    // The serial number is stored least significant byte first behind the family, so 0x0BD9A2
    // becomes A2 D9 0B 00 00 00.
    EXPECT_EQ(sim::rom_make(0x28, 0x0000000BD9A2), id_of("28A2D90B000000"));

    // The id starts out as a known value, so a parse that wrote some digits before failing would
    // show in the last check. The bad texts have 0, 12, 15 and 17 digits, then a non-hex digit at
    // a valid length of 14 and a space at a valid length of 16.
    sim::rom r = known;
    for (const char* bad : {"", "021CB8010000", "021CB80100000A2", "021CB801000000A2F",
                            "021CB80100000G", "021CB801 00000A2"})
        EXPECT_FALSE(sim::rom_parse(bad, r)) << bad;
    EXPECT_EQ(r, known) << "a failed parse leaves the id alone";
}

// The name given here is the prefix of the messages expected in ErrorsNameTheLine; no file of that
// name is opened.
bool parse(const std::string& text, sim::network& net, std::string& error) {
    return sim::network_parse(text, "net.txt", net, error);
}

TEST(NetworkFile, ReadsDevicesOptionsAndNestedCouplers) {
    // The text mixes what the format tolerates: lower-case digits, indentation, a CR before the
    // newline, blank and comment lines, ids with and without the CRC8, 'aux' before 'main', and a
    // branch with nothing in it.
    const std::string text =
        "# a comment line\n"
        "\n"
        "28A2D9840B000097 temp=21.5 amplitude=1.5 period=600   # trailing comment\n"
        "  10aa412c020800 parasite th=-10 tl=-20 conversion-ms=5\r\n"
        "01B84E6C120000\n"
        "1F1122330000AA\n"
        "coupler 1F3C7005000000\n"
        "  aux\n"
        "    22112233000000 resolution=9\n"
        "  main\n"
        "    coupler 1F4D7005000000\n"
        "      main\n"
        "      aux\n"
        "        28112233440000\n"
        "    end\n"
        "    28FF0000000000 temp=-55\n"
        "end\n"
        "28990000000000 temp=125";  // no newline after the last line
    sim::network net;
    std::string error;
    ASSERT_TRUE(parse(text, net, error)) << error;
    // Only top-level entries count here: four plain devices, the outer coupler and the device
    // after its 'end'. What lies inside the coupler is held in its branches.
    ASSERT_EQ(net.main_lan.size(), 6u);

    const sim::device& s = net.main_lan[0];
    EXPECT_EQ(s.id, id_of("28A2D9840B000097"));
    EXPECT_EQ(s.temperature.base_c, 21.5);
    EXPECT_EQ(s.temperature.amplitude_c, 1.5);
    EXPECT_EQ(s.temperature.period_s, 600.0);
    EXPECT_EQ(s.resolution_bits, 12);
    EXPECT_FALSE(s.parasite);
    // -1 stands for a conversion time that was not given. The option itself accepts 0 to 60000, so
    // no file can set this value.
    EXPECT_EQ(s.conversion_ms, -1);
    EXPECT_EQ(s.th, 0x4B);
    EXPECT_EQ(s.tl, 0x46);

    const sim::device& p = net.main_lan[1];
    EXPECT_EQ(p.id, id_of("10AA412C020800"));
    EXPECT_TRUE(p.parasite);
    // Alarm limits are kept as two's complement bytes: -10 is 256 - 10 = 246 = 0xF6, and -20 is
    // 236 = 0xEC.
    EXPECT_EQ(p.th, 0xF6);
    EXPECT_EQ(p.tl, 0xEC);
    EXPECT_EQ(p.conversion_ms, 5);
    EXPECT_EQ(p.temperature.base_c, 20.0);

    EXPECT_EQ(net.main_lan[2].id[0], 0x01);
    EXPECT_EQ(net.main_lan[3].id[0], 0x1F);
    // A family 1F id without the 'coupler' keyword is accepted as an ordinary line and has an
    // empty main branch.
    EXPECT_TRUE(net.main_lan[3].main_branch.empty());

    const sim::device& c = net.main_lan[4];
    EXPECT_EQ(c.id, id_of("1F3C7005000000"));
    ASSERT_EQ(c.aux_branch.size(), 1u);
    EXPECT_EQ(c.aux_branch[0].resolution_bits, 9);
    ASSERT_EQ(c.main_branch.size(), 2u);
    const sim::device& inner = c.main_branch[0];
    EXPECT_EQ(inner.id, id_of("1F4D7005000000"));
    EXPECT_TRUE(inner.main_branch.empty());
    ASSERT_EQ(inner.aux_branch.size(), 1u);
    EXPECT_EQ(inner.aux_branch[0].id, id_of("28112233440000"));
    EXPECT_EQ(c.main_branch[1].temperature.base_c, -55.0) << "after the inner 'end', back on main";

    EXPECT_EQ(net.main_lan[5].id, id_of("28990000000000"));
    EXPECT_EQ(net.main_lan[5].temperature.base_c, 125.0);
}

TEST(NetworkFile, ErrorsNameTheLine) {
    struct bad_case {
        std::string text;
        std::string error;
    };
    const bad_case cases[] = {
        {"28A2D9840B0000\n28A2D984\n",
         "net.txt:2: bad ROM id '28A2D984': 16 hex digits, family first, or 14 with the CRC8 left out"},
        {"28A2D9840B000096\n", "net.txt:1: ROM id 28A2D9840B000096 ends in 96, its CRC8 is 97"},
        {"28A2D9840B0000\n#\n28a2d9840b000097\n",
         "net.txt:3: ROM id 28A2D9840B000097 already given on line 1"},
        {"28A2D9840B0000 colour=red\n",
         "net.txt:1: unknown option 'colour' (temp, amplitude, period, resolution, th, tl, parasite, "
         "conversion-ms, address, max31850, cold-junction, fault)"},
        {"28A2D9840B0000 temp\n", "net.txt:1: option 'temp' needs a value: temp=..."},
        {"28A2D9840B0000 temp=warm\n", "net.txt:1: bad value 'warm' for option 'temp': degrees, -55 to 125"},
        {"28A2D9840B0000 temp=126\n", "net.txt:1: bad value '126' for option 'temp': degrees, -55 to 125"},
        {"28A2D9840B0000 resolution=13\n", "net.txt:1: bad value '13' for option 'resolution': bits, 9 to 12"},
        {"28A2D9840B0000 th=128\n",
         "net.txt:1: bad value '128' for option 'th': whole degrees, -128 to 127"},
        {"28A2D9840B0000 period=0\n", "net.txt:1: bad value '0' for option 'period': seconds, more than 0"},
        {"28A2D9840B0000 conversion-ms=1.5\n",
         "net.txt:1: bad value '1.5' for option 'conversion-ms': milliseconds, 0 to 60000"},
        {"28A2D9840B0000 parasite=yes\n", "net.txt:1: option 'parasite' takes no value"},
        {"28A2D9840B0000 temp=1 temp=2\n", "net.txt:1: option 'temp' given twice"},
        {"28A2D9840B0000 amplitude=2\n", "net.txt:1: option 'amplitude' needs a 'period'"},
        {"106E412C020800 resolution=12\n",
         "net.txt:1: option 'resolution' is for families 22, 28, 3B and 42; family 10 has 9 bits"},
        {"01B84E6C120000 temp=20\n",
         "net.txt:1: option 'temp' is for temperature sensors (families 10, 22, 28, 3B, 42), not family 01"},
        {"1F3C7005000000 parasite\n",
         "net.txt:1: option 'parasite' is for temperature sensors (families 10, 22, 28, 3B, 42), not family 1F"},
        {"28A2D9840B0000 address=1\n", "net.txt:1: option 'address' is for family 3B, not family 28"},
        {"3B010203040506 address=16\n",
         "net.txt:1: bad value '16' for option 'address': the address pins AD3-AD0, 0 to 15"},
        {"3B010203040506 temp=200\n", "net.txt:1: bad value for option 'temp': degrees, -55 to 125"},
        {"3B010203040506 fault=open\n", "net.txt:1: option 'fault' is for a max31850"},
        {"3B010203040506 max31850 fault=hot\n", "net.txt:1: bad value 'hot' for option 'fault': open, gnd or vdd"},
        {"3B010203040506 max31850 resolution=9\n",
         "net.txt:1: option 'resolution' is not for a max31850, which has none"},
        {"coupler\n", "net.txt:1: 'coupler' takes one ROM id and nothing else"},
        {"coupler 1F3C7005000000 main\n", "net.txt:1: 'coupler' takes one ROM id and nothing else"},
        {"coupler 28A2D9840B0000\n", "net.txt:1: coupler 28A2D9840B000097 has family code 28, not 1F"},
        {"main\n", "net.txt:1: 'main' outside a coupler"},
        {"coupler 1F3C7005000000\n aux\n main x\n", "net.txt:3: 'main' takes nothing after it"},
        {"coupler 1F3C7005000000\n aux\n aux\nend\n",
         "net.txt:3: 'aux' given twice for coupler 1F3C7005000000C5"},
        {"coupler 1F3C7005000000\n 28A2D9840B0000\nend\n",
         "net.txt:2: device 28A2D9840B000097 in coupler 1F3C7005000000C5 before 'main' or 'aux'"},
        {"coupler 1F3C7005000000\n coupler 1F4D7005000000\n",
         "net.txt:2: coupler 1F4D70050000006A in coupler 1F3C7005000000C5 before 'main' or 'aux'"},
        {"28A2D9840B0000\nend\n", "net.txt:2: 'end' without an open coupler"},
        {"coupler 1F3C7005000000\n main\n end now\n", "net.txt:3: 'end' takes nothing after it"},
        {"coupler 1F3C7005000000\n main\n  coupler 1F4D7005000000\n   aux\n end\n\n",
         "net.txt:1: coupler 1F3C7005000000C5 is not closed with 'end'"},
    };
    for (const auto& c : cases) {
        sim::network net;
        // One placeholder device makes the network non-empty, so a failed parse that cleared it
        // would be noticed below.
        net.main_lan.resize(1);
        std::string error;
        EXPECT_FALSE(parse(c.text, net, error)) << c.text;
        EXPECT_EQ(error, c.error) << c.text;
        EXPECT_EQ(net.main_lan.size(), 1u) << "a failed parse leaves the network alone";
    }
}

TEST(NetworkFile, TheExampleNetwork) {
    sim::network net;
    std::string error;
    ASSERT_TRUE(sim::network_load(THERMLET_SOURCE_DIR "/examples/network.txt", net, error)) << error;

    std::vector<uint8_t> lan_families;
    // This points into net.main_lan and is used down to the last loop, so net must not be reloaded
    // or resized before then.
    const sim::device* coupler = nullptr;
    for (const auto& d : net.main_lan) {
        lan_families.push_back(d.id[0]);
        if (d.id[0] == 0x1F) coupler = &d;
    }
    std::sort(lan_families.begin(), lan_families.end());
    // Sorting makes the check independent of the order of lines in the file. It also proves that
    // there is exactly one 1F, so the pointer set in the loop is unambiguous.
    EXPECT_EQ(lan_families, (std::vector<uint8_t>{0x01, 0x10, 0x1F, 0x22, 0x28}));
    ASSERT_NE(coupler, nullptr);
    ASSERT_EQ(coupler->main_branch.size(), 1u);
    ASSERT_EQ(coupler->aux_branch.size(), 4u);
    EXPECT_EQ(coupler->main_branch[0].id[0], 0x28);
    EXPECT_EQ(coupler->aux_branch[0].id[0], 0x28);

    // The example in the file's own description is a valid network too.
    std::FILE* f = std::fopen(THERMLET_SOURCE_DIR "/examples/network.txt", "r");
    ASSERT_NE(f, nullptr);
    std::string sample;
    bool in_sample = false;
    // fgets keeps the newline, which the comparisons below rely on.
    char line[256];
    while (std::fgets(line, sizeof line, f)) {
        const std::string l = line;
        if (l == "# Example:\n") {
            in_sample = true;
        } else if (in_sample && l.rfind("#   ", 0) == 0) {
            sample += l.substr(4);
        } else if (in_sample && l != "#\n") {
            break;
        }
    }
    std::fclose(f);
    sim::network described;
    EXPECT_TRUE(parse(sample, described, error)) << error << "\n" << sample;
    // This count also catches a missing "# Example:" heading, which would leave the sample empty.
    EXPECT_EQ(described.main_lan.size(), 3u) << sample;

    // Every device of it answers on the bus once its branch is on.
    sim::bus b(net, 0);
    // Both branches are off at first, so a search sees only the five devices of the main LAN.
    EXPECT_EQ(bus_bytes::search_all(b).size(), 5u);
    // Sent after Match ROM, 0xCC is a command to the coupler and not Skip ROM. It connects the
    // main branch, and 0x33 connects the auxiliary one.
    for (uint8_t command : {0xCC, 0x33}) {
        bus_bytes::select(b, coupler->id);
        bus_bytes::write(b, {command});
        EXPECT_EQ(bus_bytes::read(b, 3), (std::vector<uint8_t>{0xFF, 0x00, command}));
        // The main branch adds 1 device to the 5, the auxiliary branch adds 4. The second count is
        // 9 and not 10 because switching to one branch disconnects the other. The resets inside
        // search_all leave the chosen branch on.
        EXPECT_EQ(bus_bytes::search_all(b).size(), command == 0xCC ? 6u : 9u);
    }
}

TEST(NetworkFile, LoadNamesAFileItCannotRead) {
    sim::network net;
    std::string error;
    EXPECT_FALSE(sim::network_load("/nonexistent/network.txt", net, error));
    EXPECT_EQ(error, "/nonexistent/network.txt: No such file or directory");

    // mkstemp writes the generated name over the six X characters, so this must be a writable
    // array and not a pointer to a literal.
    char path[] = "/tmp/sim_bus_network_XXXXXX";
    const int fd = mkstemp(path);
    ASSERT_GE(fd, 0);
    const char text[] = "28A2D9840B0000\nbogus\n";
    // This is the POSIX write; the one for the bus is reached only as bus_bytes::write in this
    // file. The length leaves out the terminating null of the literal.
    ASSERT_EQ(write(fd, text, sizeof text - 1), static_cast<ssize_t>(sizeof text - 1));
    close(fd);
    EXPECT_FALSE(sim::network_load(path, net, error));
    EXPECT_EQ(error, std::string(path) +
                         ":2: bad ROM id 'bogus': 16 hex digits, family first, or 14 with the CRC8 left out");
    std::remove(path);
}

}  // namespace
