// The registry of GPIO backends: the --gpio text parsed into a choice, and
// the backend it names opened, or probed without holding anything. The
// backend is chosen once at start-up by gpioOpen, and goes with gpioClose
// (gpio_backend.h). Only this knows every backend; they know only the
// interface.
#ifndef PINBRIDGE_GPIO_H
#define PINBRIDGE_GPIO_H

#include <string>

#include "gpio_backend.h"

enum class GpioKind {
    Auto,      // wiringPi where its library loads, else the header's chip
    WiringPi,  // the board's wiringPi library, physical pin numbers
    Chardev,   // /dev/gpiochipN through libgpiod
    Sim,       // the simulated header in a file
};

// What --gpio names.
struct GpioChoice {
    GpioKind kind = GpioKind::Auto;
    // Sim: the file. Chardev: the chip (a path, a name or a label), or
    // empty for the board's 40-pin header.
    std::string target;
};

// The text of --gpio: "auto", "wiringpi", "chardev", "chardev:CHIP" or
// "sim:FILE". Returns false, and leaves choice as it was, for anything else.
bool gpioParseChoice(const std::string& text, GpioChoice& choice);

// The forms gpioParseChoice takes, for the message of a bad --gpio.
constexpr const char* kGpioChoiceForms = "auto, wiringpi, chardev, chardev:CHIP or sim:FILE";

// Opens the backend that choice names into gpio, closing what it held. On
// failure the reason has been written to standard error and gpio holds
// none.
bool gpioOpen(const GpioChoice& choice, Gpio& gpio);

// What gpioOpen would make of a choice, found by gpioProbe.
struct GpioProbe {
    // The backend it takes; for auto, the one it comes to.
    GpioKind kind = GpioKind::Auto;
    bool opens = false;
    // When it would not: what gpioOpen says on standard error, without
    // "pinbridge: "; empty when the reason has gone there already (a /dev
    // that cannot be listed).
    std::string refusal;
    // Chardev: the device of the chip found.
    std::string chip;
};

// Tells whether gpioOpen would open the backend that choice names, going
// the same way, and so giving the same reason for a refusal, but holding
// nothing: a sim file is looked at, not created or mapped; wiringPi is
// loaded and set up, then unloaded; the chip is found and opened, then
// closed. No line is requested, no mode set, no pin driven.
GpioProbe gpioProbe(const GpioChoice& choice);

#endif
