// The GPIO layer: the few operations the bridge needs of the pins, as a
// table of functions per backend, so that one binary drives the board's
// pins through wiringPi or the kernel's GPIO character device, or a
// simulated header kept in a file. The backend is chosen once at start-up
// by gpioOpen; its state lives in the context its open made, which every
// other operation is given, and goes with gpioClose.
#ifndef PINBRIDGE_GPIO_H
#define PINBRIDGE_GPIO_H

#include <string>

// The modes a pin is set to; wiringPi's own values, passed to it as they
// are.
constexpr int kModeInput = 0;
constexpr int kModeOutput = 1;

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

enum class GpioOpened {
    Yes,
    Absent,  // nothing to open here (no library, no chip): not reported
    Failed,  // there, but unusable: reported on standard error
};

// One backend. Pins are what the pin map says: physical header pins,
// except on a chip named with chardev:CHIP, where they are line offsets.
struct GpioBackend {
    // Setting a pin's mode requests its line, which another consumer may
    // hold: the bridge then sets its modes before it announces itself, so
    // that a refusal ends it before the banner.
    bool requestsLines;
    // Makes the context from the choice's target. For Absent, absence says
    // what was looked for and not found.
    GpioOpened (*open)(const std::string& target, void** context, std::string& absence);
    // false after reporting.
    bool (*setMode)(void* context, int pin, int mode);
    // The level, 0 or 1; -1 after reporting.
    int (*read)(void* context, int pin);
    // Any value but 0 drives the pin high. false after reporting.
    bool (*write)(void* context, int pin, int value);
    // Frees the context and everything it holds.
    void (*close)(void* context);
};

// The backend in use and its context; both null while none is open.
// Closes the backend when it goes.
struct Gpio {
    Gpio() = default;
    ~Gpio();
    Gpio(const Gpio&) = delete;
    Gpio& operator=(const Gpio&) = delete;

    const GpioBackend* backend = nullptr;
    void* context = nullptr;
};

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

// Releases the backend's library, lines or mapping; safe to call when none
// is open.
void gpioClose(Gpio& gpio);

#endif
