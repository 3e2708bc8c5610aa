// The wiringpi backend, loaded through the dynamic loader's search path:
// against the stand-in library, and with no library to be found; and auto,
// the default, which takes wiringPi wherever its library loads.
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

// The backend as the command line chooses it: by default, as auto, or by
// name.
class WiringPi : public testing::TestWithParam<std::vector<std::string>> {};

TEST_P(WiringPi, TheLoadedLibraryIsSetUpAndDrivesThePins)
{
    BridgeProcess bridge;
    const std::string log = bridge.dir.file("calls.log");
    BridgeSetup setup;
    setup.sim = false;
    setup.args = GetParam();
    setup.spawn.env = {"LD_LIBRARY_PATH=" WIRINGPI_STANDIN_DIR, "WIRINGPI_STANDIN_LOG=" + log,
                       "WIRINGPI_STANDIN_HIGH=11"};
    ASSERT_TRUE(bridge.start("11,I,0\n12,O,1\n7,N,2\n9,x,3\n", setup)) << bridge.process.err();
    EXPECT_EQ(bridge.process.out().rfind("Valdor pinbridge slave\nMapping:\n", 0), 0u) << bridge.process.out();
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

TEST_P(WiringPi, ASetUpThatFailsEndsWithStatusOneBeforeTheBanner)
{
    TempDir dir;
    dir.write("pinmap.conf", "12,O,0\n");
    std::vector<std::string> args = {"-c", dir.file("pinmap.conf"), "-p", std::to_string(freePort())};
    args.insert(args.end(), GetParam().begin(), GetParam().end());
    ChildProcess process;
    SpawnOptions spawn;
    spawn.env = {"LD_LIBRARY_PATH=" WIRINGPI_STANDIN_DIR, "WIRINGPI_STANDIN_SETUP=-1"};
    ASSERT_TRUE(process.start(PINBRIDGE_PATH, args, spawn));
    EXPECT_EQ(process.exitCode(), 1);
    EXPECT_EQ(process.out(), "");
    EXPECT_EQ(process.err(), "pinbridge: wiringPiSetupPhys of libwiringPi.so failed with -1\n");
}

INSTANTIATE_TEST_SUITE_P(Gpio, WiringPi,
                         testing::Values(std::vector<std::string>{}, std::vector<std::string>{"-g", "auto"},
                                         std::vector<std::string>{"--gpio", "wiringpi"}),
                         [](const testing::TestParamInfo<std::vector<std::string>>& info) {
                             return info.param.empty() ? std::string("Default") : info.param[1];
                         });

// A bridge started without wiringPi to be found: the map is never read.
ChildProcess& startWithoutLibrary(ChildProcess& process, const TempDir& dir, const std::vector<std::string>& gpio)
{
    dir.write("pinmap.conf", "12,O,0\n");
    std::vector<std::string> args = {"-c", dir.file("pinmap.conf"), "-p", std::to_string(freePort())};
    args.insert(args.end(), gpio.begin(), gpio.end());
    SpawnOptions spawn;
    spawn.env = {"LD_LIBRARY_PATH=" + dir.path()};
    EXPECT_TRUE(process.start(PINBRIDGE_PATH, args, spawn));
    return process;
}

TEST(WiringPiMissing, NamedItEndsAtOnceNamingTheAlternative)
{
    TempDir dir;
    ChildProcess process;
    startWithoutLibrary(process, dir, {"-g", "wiringpi"});
    EXPECT_EQ(process.exitCode(), 1);
    EXPECT_EQ(process.out(), "");
    const std::string& err = process.err();
    EXPECT_EQ(err.rfind("pinbridge: cannot load the wiringPi library libwiringPi.so (libwiringPi.so: ", 0), 0u) << err;
    EXPECT_NE(err.find("); on a machine without a board use --gpio sim:FILE\n"), std::string::npos) << err;
    EXPECT_EQ(CountOf(err, "\n"), 1) << err;
}

// Without a GPIO chip here, auto has neither backend.
TEST(WiringPiMissing, AutoWithoutTheHeadersChipEndsNamingBothAndTheAlternatives)
{
    if (hasGpioChips())
        GTEST_SKIP() << "this machine has GPIO chips; auto may find the header's among them";
    for (const std::vector<std::string>& gpio : {std::vector<std::string>{}, std::vector<std::string>{"-g", "auto"}}) {
        TempDir dir;
        ChildProcess process;
        startWithoutLibrary(process, dir, gpio);
        EXPECT_EQ(process.exitCode(), 1);
        EXPECT_EQ(process.out(), "");
        const std::string& err = process.err();
        EXPECT_EQ(err.rfind("pinbridge: no GPIO to drive: cannot load the wiringPi library libwiringPi.so (", 0), 0u)
            << err;
        for (const char* part : {"no GPIO chip of the 40-pin header",
                                 "pinctrl-bcm2835, pinctrl-bcm2711 or pinctrl-rp1", "there is no GPIO chip",
                                 "--gpio chardev:CHIP", "--gpio sim:FILE"})
            EXPECT_NE(err.find(part), std::string::npos) << part << " not in: " << err;
        EXPECT_EQ(CountOf(err, "\n"), 1) << err;
    }
}

}  // namespace
