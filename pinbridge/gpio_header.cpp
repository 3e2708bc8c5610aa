#include "gpio_header.h"

namespace {

struct HeaderPin {
    int gpio;           // kHeaderPower for a power pin
    const char* power;  // its name, null for a GPIO pin
};

constexpr HeaderPin gpio(int number)
{
    return {number, nullptr};
}

constexpr HeaderPin power(const char* name)
{
    return {kHeaderPower, name};
}

// Index 0 is unused: header pins count from 1, odd pins on the inner row.
// 27 and 28 are ID_SD and ID_SC, meant for a HAT's EEPROM, GPIOs all the
// same.
const HeaderPin kHeader[kHeaderPins + 1] = {
    {kHeaderOffPins, nullptr},
    power("3V3"), power("5V"),   //  1  2
    gpio(2),      power("5V"),   //  3  4
    gpio(3),      power("GND"),  //  5  6
    gpio(4),      gpio(14),      //  7  8
    power("GND"), gpio(15),      //  9 10
    gpio(17),     gpio(18),      // 11 12
    gpio(27),     power("GND"),  // 13 14
    gpio(22),     gpio(23),      // 15 16
    power("3V3"), gpio(24),      // 17 18
    gpio(10),     power("GND"),  // 19 20
    gpio(9),      gpio(25),      // 21 22
    gpio(11),     gpio(8),       // 23 24
    power("GND"), gpio(7),       // 25 26
    gpio(0),      gpio(1),       // 27 28
    gpio(5),      power("GND"),  // 29 30
    gpio(6),      gpio(12),      // 31 32
    gpio(13),     power("GND"),  // 33 34
    gpio(19),     gpio(16),      // 35 36
    gpio(26),     gpio(20),      // 37 38
    power("GND"), gpio(21),      // 39 40
};

const char* const kControllers[] = {"pinctrl-bcm2835", "pinctrl-bcm2711", "pinctrl-rp1"};

}  // namespace

int headerGpio(int pin)
{
    if (pin < 1 || pin > kHeaderPins)
        return kHeaderOffPins;
    return kHeader[pin].gpio;
}

const char* headerPowerName(int pin)
{
    if (pin < 1 || pin > kHeaderPins)
        return nullptr;
    return kHeader[pin].power;
}

std::string headerPinWithoutGpio(int pin)
{
    const std::string number = std::to_string(pin);
    const int gpio = headerGpio(pin);
    if (gpio == kHeaderOffPins)
        return "pin " + number + " is not on the 40-pin header (pins 1 to 40)";
    if (gpio == kHeaderPower) {
        std::string why = "header pin ";
        why += number;
        why += " is ";
        why += headerPowerName(pin);
        return why;
    }
    return "";
}

bool isHeaderController(const std::string& label)
{
    for (const char* controller : kControllers)
        if (label == controller)
            return true;
    return false;
}

std::string headerControllers()
{
    std::string list;
    const std::size_t count = sizeof(kControllers) / sizeof(kControllers[0]);
    for (std::size_t i = 0; i < count; i++) {
        if (i > 0)
            list += i + 1 == count ? " or " : ", ";
        list += kControllers[i];
    }
    return list;
}
