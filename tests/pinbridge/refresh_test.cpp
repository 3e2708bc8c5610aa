// The pin modes and the GPIO refresh between the pin records, the bit
// tables and the pins, on the simulated header.
#include <gtest/gtest.h>

#include "bridge_support.h"
#include "gpio.h"
#include "gpio_backend.h"
#include "gpio_sim.h"
#include "pinmap.h"
#include "refresh.h"

namespace {

class Refresh : public testing::Test {
protected:
    void SetUp() override
    {
        WriteWholeFile(file(), blankSim());
        ASSERT_TRUE(gpioOpen({GpioKind::Sim, file()}, gpio));
        mapping = modbus_mapping_new(kTableSize, kTableSize, kTableSize, kTableSize);
        ASSERT_NE(mapping, nullptr);
    }
    void TearDown() override
    {
        if (mapping != nullptr)
            modbus_mapping_free(mapping);
        gpioClose(gpio);
    }

    std::string file() const { return dir.file("gpio.sim"); }
    char level(int pin) const { return ReadWholeFile(file())[pin]; }
    void setLevel(int pin, char value) const { writeByte(file(), pin, value); }

    // What one refresh prints.
    std::string refresh(bool trace = false)
    {
        testing::internal::CaptureStdout();
        const bool refreshed = gpioRefresh(gpio, gpios, mapping, trace);
        const std::string out = testing::internal::GetCapturedStdout();
        EXPECT_TRUE(refreshed) << "the sim header never fails";
        return out;
    }

    TempDir dir;
    Gpio gpio;
    std::vector<_gpio> gpios;
    modbus_mapping_t* mapping = nullptr;
};

TEST_F(Refresh, InputsFollowTheirPinsAndOnlyChangesAreReported)
{
    gpios = {{11, "I", 0, 0}, {13, "I", 1, 0}};
    setLevel(13, '1');

    EXPECT_EQ(refresh(), "Input pin 13 change to 1\n");
    EXPECT_EQ(mapping->tab_input_bits[0], 0);
    EXPECT_EQ(mapping->tab_input_bits[1], 1);
    EXPECT_EQ(refresh(), "");

    setLevel(13, '0');
    EXPECT_EQ(refresh(), "Input pin 13 change to 0\n");
    EXPECT_EQ(mapping->tab_input_bits[1], 0);
}

TEST_F(Refresh, OutputsAreDrivenOnlyWhenTheirCoilDiffersFromTheLastLevel)
{
    gpios = {{12, "O", 7, 0}};
    // A level set by someone else shows whether the bridge writes the pin.
    setLevel(12, '1');
    EXPECT_EQ(refresh(), "");
    EXPECT_EQ(level(12), '1') << "not driven at start while the coil is 0";

    mapping->tab_bits[7] = 1;
    EXPECT_EQ(refresh(), "Output pin 12 change to 1 (bit 7)\n");
    setLevel(12, '0');
    EXPECT_EQ(refresh(), "");
    EXPECT_EQ(level(12), '0') << "the same coil again writes nothing";

    mapping->tab_bits[7] = 0;
    EXPECT_EQ(refresh(), "Output pin 12 change to 0 (bit 7)\n");
}

TEST_F(Refresh, OtherDirectionsAreListedButNeverReadOrWritten)
{
    gpios = {{5, "i", 0, 0}, {6, " I ", 1, 0}, {7, "x", 2, 0}};
    setLevel(5, '1');
    setLevel(6, '1');
    for (int bit : {0, 1, 2})
        mapping->tab_bits[bit] = 1;

    EXPECT_EQ(refresh(true), "Readings gpios...\ni:0 = 0\n I :1 = 0\nx:2 = 0\nReading finish\n");
    for (int bit : {0, 1, 2})
        EXPECT_EQ(mapping->tab_input_bits[bit], 0) << bit;
    EXPECT_EQ(level(7), '0');
}

TEST_F(Refresh, TraceShowsTheValueStoredBeforeTheRefresh)
{
    gpios = {{11, "I", 3, 0}, {12, "O", 4, 0}};
    setLevel(11, '1');
    mapping->tab_bits[4] = 1;

    EXPECT_EQ(refresh(true),
              "Readings gpios...\nI:3 = 0\nInput pin 11 change to 1\n"
              "O:4 = 0\nOutput pin 12 change to 1 (bit 4)\nReading finish\n");
    EXPECT_EQ(refresh(true), "Readings gpios...\nI:3 = 1\nO:4 = 1\nReading finish\n");
}

TEST_F(Refresh, InputRefreshReadsInputsOnlyAndWithoutTrace)
{
    gpios = {{11, "I", 0, 0}, {12, "O", 0, 0}};
    setLevel(11, '1');
    mapping->tab_bits[0] = 1;

    testing::internal::CaptureStdout();
    EXPECT_TRUE(gpioRefreshInputs(gpio, gpios, mapping));
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "Input pin 11 change to 1\n");
    EXPECT_EQ(mapping->tab_input_bits[0], 1);
    EXPECT_EQ(level(12), '0');
}

TEST_F(Refresh, APinMappedBothWaysIsRefreshedByBothRecords)
{
    gpios = {{15, "I", 0, 0}, {15, "O", 1, 0}};
    mapping->tab_bits[1] = 1;

    // The input is read before the output record drives the pin...
    EXPECT_EQ(refresh(), "Output pin 15 change to 1 (bit 1)\n");
    // ...and sees the new level on the next pass.
    EXPECT_EQ(refresh(), "Input pin 15 change to 1\n");
}

TEST_F(Refresh, ModesFollowTheDirectionAndTheLastEntryOfAPinWins)
{
    gpios = {{11, "I", 0, 0}, {12, "O", 1, 0}, {14, "i", 3, 0}, {15, "I", 4, 0},
             {15, "O", 5, 0}, {16, "O", 6, 0}, {16, "I", 7, 0}};

    EXPECT_TRUE(setPinModes(gpio, gpios));

    // 11 input, 12 output, 13 untouched, 14 not "I" so output, 15 output, 16 input
    EXPECT_EQ(ReadWholeFile(file()).substr(kSimModeOffset + 11, 6), "IO-OOI");
}

}  // namespace
