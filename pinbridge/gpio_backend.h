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

// An edge of a line watched for them, as the kernel stamped it.
struct EdgeEvent {
    bool rising = false;
    long long timestampNs = 0;  // the kernel's clock of the event, in nanoseconds
};

// Which edges a watched line reports.
enum class EdgeKinds { Rising, Falling, Both };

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

    // The rest are optional: null where a backend has no such thing.
    //
    // Called once after the start-up's setMode calls: a backend that
    // requests its lines together requests them here, so that a line
    // another consumer holds still ends the start-up. false after
    // reporting.
    bool (*commitModes)(void* context);
    // The levels of count input pins into levels, in one go where the
    // backend can. false after reporting.
    bool (*readMany)(void* context, const int* pins, int* levels, int count);
    // Drives count output pins to their values in one go. false after
    // reporting.
    bool (*writeMany)(void* context, const int* pins, const int* values, int count);
    // Requests pin, an input, with the edges it reports, in place of a
    // plain input; its level can still be read. Returns the descriptor
    // that is readable while events wait, or -1 after reporting. Only a
    // backend that sees the edges between two reads has it.
    int (*watchEdges)(void* context, int pin, EdgeKinds kinds);
    // Takes up to max events that wait for pin without blocking; the
    // count, 0 for none, or -1 after reporting.
    int (*readEdges)(void* context, int pin, EdgeEvent* events, int max);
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
