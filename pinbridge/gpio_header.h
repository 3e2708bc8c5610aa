// The board family's 40-pin header: which SoC GPIO each physical pin
// carries, and the pin controllers whose line offsets are those GPIO
// numbers (the BCM2835 of the first boards to the Pi 3, the BCM2711 of the
// Pi 4, the RP1 of the Pi 5). The chip is found by its label, never by its
// gpiochipN number, which follows the order the drivers probed in.
#ifndef PINBRIDGE_GPIO_HEADER_H
#define PINBRIDGE_GPIO_HEADER_H

#include <string>

constexpr int kHeaderPins = 40;

// headerGpio's answers for a pin that carries no GPIO.
constexpr int kHeaderPower = -1;     // 3V3, 5V or GND
constexpr int kHeaderOffPins = -2;   // not 1 to 40

// The SoC GPIO number of physical header pin, or one of the two above.
int headerGpio(int pin);

// What a power pin is ("5V", "GND"); null for pins that are not.
const char* headerPowerName(int pin);

// Why physical header pin carries no GPIO, "pin 41 is not on the 40-pin
// header (pins 1 to 40)" or "header pin 6 is GND"; empty when it carries
// one.
std::string headerPinWithoutGpio(int pin);

// Whether label is one of the family's pin controllers.
bool isHeaderController(const std::string& label);

// Their labels for a message: "pinctrl-bcm2835, pinctrl-bcm2711 or
// pinctrl-rp1".
std::string headerControllers();

#endif
