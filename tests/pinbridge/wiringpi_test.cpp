// The wiringpi backend, loaded through the dynamic loader's search path:
// against the stand-in library, and with no library to be found.
#include <gtest/gtest.h>

#include <signal.h>

#include <sstream>

#include "bridge_support.h"

namespace {

std::vector<std::string> linesOf(const std::string& text)
{
    std::vector<std::string> lines;
    std::istringstream stream(text);
    for (std::string line; std::getline(stream, line);)
        lines.push_back(line);
    return lines;
}

TEST(WiringPi, TheLoadedLibraryIsSetUpAndDrivesThePins)
{
    Bridge bridge;
    const std::string log = bridge.dir.file("calls.log");
    BridgeSetup setup;
    setup.sim = false;
    setup.spawn.env = {"LD_LIBRARY_PATH=" WIRINGPI_STANDIN_DIR, "WIRINGPI_STANDIN_LOG=" + log,
                       "WIRINGPI_STANDIN_HIGH=11"};
    ASSERT_TRUE(bridge.start("11,I,0\n12,O,1\n7,N,2\n9,x,3\n", setup)) << bridge.process.err();
    EXPECT_NE(bridge.process.out().find("Input pin 11 change to 1\n"), std::string::npos);

    ModbusClient client = connectClient(bridge.port);
    ASSERT_TRUE(client);
    ASSERT_EQ(modbus_write_bit(client.get(), 1, 1), 1);
    uint8_t input = 0;
    ASSERT_EQ(modbus_read_input_bits(client.get(), 0, 1, &input), 1);
    EXPECT_EQ(input, 1);
    bridge.process.signal(SIGINT);
    EXPECT_EQ(bridge.process.exitCode(), 2);
    EXPECT_EQ(bridge.process.err(), "");

    const std::vector<std::string> calls = linesOf(ReadWholeFile(log));
    // Set-up and modes first, in map order, before any pin is touched.
    ASSERT_GE(calls.size(), 4u);
    EXPECT_EQ(std::vector<std::string>(calls.begin(), calls.begin() + 4),
              (std::vector<std::string>{"wiringPiSetupPhys", "pinMode 11 0", "pinMode 12 1", "pinMode 9 1"}));
    std::vector<std::string> touched;
    for (auto call = calls.begin() + 4; call != calls.end(); ++call) {
        EXPECT_TRUE(call->rfind("digitalRead 11", 0) == 0 || call->rfind("digitalWrite ", 0) == 0) << *call;
        if (call->rfind("digitalWrite ", 0) == 0)
            touched.push_back(*call);
    }
    EXPECT_EQ(touched, std::vector<std::string>{"digitalWrite 12 1"});
}

TEST(WiringPi, MissingLibraryEndsAtOnceNamingTheAlternative)
{
    TempDir dir;
    dir.write("pinmap.conf", "12,O,0\n");
    ChildProcess process;
    SpawnOptions spawn;
    spawn.env = {"LD_LIBRARY_PATH=" + dir.path()};
    ASSERT_TRUE(process.start(PINBRIDGE_PATH, {"-c", dir.file("pinmap.conf"), "-p", std::to_string(freePort())},
                              spawn));
    EXPECT_EQ(process.exitCode(), 1);
    EXPECT_EQ(process.out(), "");
    EXPECT_NE(process.err().find("libwiringPi.so"), std::string::npos) << process.err();
    EXPECT_NE(process.err().find("--gpio sim:FILE"), std::string::npos) << process.err();
}

}  // namespace
