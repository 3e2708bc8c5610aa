// The 40-pin header: the SoC GPIO of each physical pin, by the board
// family's published layout, and the pin controllers whose line offsets
// those numbers are.
#include <gtest/gtest.h>

#include <climits>
#include <map>
#include <set>

#include "gpio_header.h"

namespace {

// Written from the published pinout, not from the table under test.
const std::map<int, int> kPublishedGpio = {
    {3, 2},   {5, 3},   {7, 4},   {8, 14},  {10, 15}, {11, 17}, {12, 18}, {13, 27}, {15, 22}, {16, 23},
    {18, 24}, {19, 10}, {21, 9},  {22, 25}, {23, 11}, {24, 8},  {26, 7},  {27, 0},  {28, 1},  {29, 5},
    {31, 6},  {32, 12}, {33, 13}, {35, 19}, {36, 16}, {37, 26}, {38, 20}, {40, 21},
};
const std::map<int, std::string> kPublishedPower = {
    {1, "3V3"},  {2, "5V"},   {4, "5V"},   {6, "GND"},  {9, "GND"},  {14, "GND"},
    {17, "3V3"}, {20, "GND"}, {25, "GND"}, {30, "GND"}, {34, "GND"}, {39, "GND"},
};

TEST(Header, EveryPinCarriesItsPublishedGpioOrPower)
{
    for (int pin = 1; pin <= kHeaderPins; pin++) {
        const auto gpio = kPublishedGpio.find(pin);
        if (gpio != kPublishedGpio.end()) {
            EXPECT_EQ(headerGpio(pin), gpio->second) << "pin " << pin;
            EXPECT_EQ(headerPowerName(pin), nullptr) << "pin " << pin;
        } else {
            ASSERT_EQ(kPublishedPower.count(pin), 1u) << "pin " << pin << " is in neither list";
            EXPECT_EQ(headerGpio(pin), kHeaderPower) << "pin " << pin;
            ASSERT_NE(headerPowerName(pin), nullptr) << "pin " << pin;
            EXPECT_EQ(headerPowerName(pin), kPublishedPower.at(pin)) << "pin " << pin;
        }
    }
}

TEST(Header, GpiosZeroToTwentySevenAreEachOnOnePin)
{
    std::multiset<int> carried;
    for (int pin = 1; pin <= kHeaderPins; pin++)
        if (headerGpio(pin) >= 0)
            carried.insert(headerGpio(pin));
    for (int gpio = 0; gpio <= 27; gpio++)
        EXPECT_EQ(carried.count(gpio), 1u) << "GPIO " << gpio;
    EXPECT_EQ(carried.size(), 28u);
}

TEST(Header, PinsOutsideOneToFortyAreNotOnIt)
{
    for (int pin : {0, -1, 41, 64, 1000, INT_MAX, INT_MIN}) {
        EXPECT_EQ(headerGpio(pin), kHeaderOffPins) << pin;
        EXPECT_EQ(headerPowerName(pin), nullptr) << pin;
    }
}

TEST(Header, OnlyTheFamilysPinControllersAreTheHeadersChip)
{
    for (const char* label : {"pinctrl-bcm2835", "pinctrl-bcm2711", "pinctrl-rp1"})
        EXPECT_TRUE(isHeaderController(label)) << label;
    // The Pi 5's own SoC banks, the firmware's expander and look-alikes.
    for (const char* label : {"pinctrl-bcm2712", "gpio-brcmstb@107d508500", "raspberrypi-exp-gpio",
                              "brcmvirt-gpio", "pinctrl-bcm2835 ", "PINCTRL-RP1", "", "gpio-sim.0-node0"})
        EXPECT_FALSE(isHeaderController(label)) << label;
    EXPECT_EQ(headerControllers(), "pinctrl-bcm2835, pinctrl-bcm2711 or pinctrl-rp1");
}

}  // namespace
