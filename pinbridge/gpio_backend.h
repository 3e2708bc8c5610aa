// What every GPIO backend is to the bridge: the few operations it needs of
// the pins as a table of functions, so that one binary drives the board's
// pins through wiringPi or the kernel's GPIO character device, or a
// simulated header kept in a file. A backend's state lives in the context
// its open made, which every other operation is given. The backends know
// only this; choosing one by name is the registry's (gpio.h).
#ifndef PINBRIDGE_GPIO_BACKEND_H
#define PINBRIDGE_GPIO_BACKEND_H

#include <string>

// The modes a pin is set to; wiringPi's own values, passed to it as they
// are.
constexpr int kModeInput = 0;
constexpr int kModeOutput = 1;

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
    // Makes the context from the target the backend was chosen with. For
    // Absent, absence says what was looked for and not found.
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

// Releases the backend's library, lines or mapping; safe to call when none
// is open. Here rather than with the registry: closing needs only the
// table, whichever backend opened, and a Gpio filled by hand (a test's
// backend) closes the same way.
void gpioClose(Gpio& gpio);

#endif
