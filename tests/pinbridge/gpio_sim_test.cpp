// The simulated header: a 130-byte file shared with whoever else maps or
// reads it.
#include <gtest/gtest.h>

#include "gpio.h"
#include "gpio_backend.h"
#include "gpio_sim.h"
#include "bridge_support.h"

namespace {

class SimHeader : public testing::Test {
protected:
    void TearDown() override { gpioClose(gpio); }

    std::string file() const { return dir.file("gpio.sim"); }
    std::string content() const { return ReadWholeFile(file()); }
    bool open(const std::string& path) { return gpioOpen({GpioKind::Sim, path}, gpio); }
    bool open() { return open(file()); }
    int read(int pin) { return gpio.backend->read(gpio.context, pin); }
    bool write(int pin, int value) { return gpio.backend->write(gpio.context, pin, value); }
    bool setMode(int pin, int mode) { return gpio.backend->setMode(gpio.context, pin, mode); }

    TempDir dir;
    Gpio gpio;
};

TEST_F(SimHeader, MissingFileIsCreatedAllLowWithNoModes)
{
    ASSERT_TRUE(open());
    EXPECT_EQ(content(), std::string(64, '0') + "\n" + std::string(64, '-') + "\n");
}

TEST_F(SimHeader, ExistingFileIsKeptAndItsLevelsRead)
{
    std::string sim = blankSim();
    sim[3] = '1';   // reads 1
    sim[4] = 'x';   // anything but '1' reads 0
    sim[5] = '0';
    sim[65 + 3] = 'I';
    WriteWholeFile(file(), sim);

    ASSERT_TRUE(open());

    EXPECT_EQ(content(), sim);
    EXPECT_EQ(read(3), 1);
    EXPECT_EQ(read(4), 0);
    EXPECT_EQ(read(5), 0);
}

TEST_F(SimHeader, WritesAndModesReachTheFileAtOnce)
{
    ASSERT_TRUE(open());
    EXPECT_TRUE(setMode(5, kModeInput));
    EXPECT_TRUE(setMode(6, kModeOutput));
    EXPECT_TRUE(write(7, 1));
    EXPECT_TRUE(write(8, 5));  // any level but 0 is high
    EXPECT_TRUE(write(9, 1));
    EXPECT_TRUE(write(9, 0));

    // Read through the file, not the mapping: what another process sees.
    const std::string now = content();
    EXPECT_EQ(now.substr(65 + 5, 2), "IO");
    EXPECT_EQ(now.substr(7, 3), "110");
}

TEST_F(SimHeader, LevelsWrittenByAnotherProcessAreReadWithoutReopening)
{
    ASSERT_TRUE(open());
    ASSERT_EQ(read(63), 0);

    writeByte(file(), 63, '1');

    EXPECT_EQ(read(63), 1);
}

TEST_F(SimHeader, PinsOffTheHeaderReadLowAndChangeNothing)
{
    std::string allHigh = std::string(64, '1') + "\n" + std::string(64, '-') + "\n";
    WriteWholeFile(file(), allHigh);
    ASSERT_TRUE(open());

    for (int pin : {-1, 64, 65, 129, 1000}) {
        EXPECT_EQ(read(pin), 0) << pin;
        EXPECT_TRUE(write(pin, 0)) << pin;
        EXPECT_TRUE(setMode(pin, kModeOutput)) << pin;
    }

    EXPECT_EQ(content(), allHigh);
}

TEST_F(SimHeader, FileOfAnotherSizeOrKindIsRefused)
{
    for (std::size_t size : {0, 129, 131, 260}) {
        WriteWholeFile(file(), std::string(size, '0'));
        testing::internal::CaptureStderr();
        EXPECT_FALSE(open()) << size;
        const std::string err = testing::internal::GetCapturedStderr();
        EXPECT_NE(err.find(file()), std::string::npos) << err;
        EXPECT_NE(err.find("130"), std::string::npos) << err;
        EXPECT_EQ(gpio.backend, nullptr);
        EXPECT_EQ(content().size(), size) << "a refused file is left as it was";
    }

    testing::internal::CaptureStderr();
    EXPECT_FALSE(open(dir.path()));  // the directory itself
    EXPECT_FALSE(open(dir.file("no-such-dir/gpio.sim")));
    const std::string err = testing::internal::GetCapturedStderr();
    EXPECT_NE(err.find("no-such-dir/gpio.sim"), std::string::npos) << err;
}

}  // namespace
