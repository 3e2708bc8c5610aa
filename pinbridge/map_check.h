// pinbridge --check: the pin map read as the daemon reads it, listed record
// by record with the Modbus table and bit it is served at, with what is
// probably a mistake in it. Nothing is served, no port bound, no GPIO line
// requested and no GPIO device opened for writing.
#ifndef PINBRIDGE_MAP_CHECK_H
#define PINBRIDGE_MAP_CHECK_H

#include <cstdio>
#include <string>

#include "gpio.h"

// The status of a check that warned; one without a warning ends with
// kExitOk.
constexpr int kExitCheckWarned = 1;

// The pins a backend can drive, as far as the check can tell without
// opening anything for writing.
struct DrivablePins {
    // Physical pins of the 40-pin header (wiringpi, chardev, auto);
    // otherwise pins 0 to count - 1.
    bool header = false;
    int count = 0;
    // They are the line offsets of a chip (chardev:CHIP), not the pins of
    // the simulated header.
    bool lines = false;
    // What the pins are of, for the messages: "the simulated header",
    // "gpiochip2 [gpio-sim.0-node0]".
    std::string text;
    // False when there is nothing to check them against: a chip that could
    // not be looked at.
    bool known = true;
};

// The pins choice drives. A chip named with chardev:CHIP is opened
// read-only for its number of lines; when that cannot be done, unknown says
// why and the result has known false.
DrivablePins drivablePins(const GpioChoice& choice, std::string& unknown);

// Lists each record of the map at path on out and writes a warning per
// probable mistake on err, the reader's own messages among them, judging
// the pins against pins. Returns the number of warnings.
int checkPinMap(const std::string& path, const DrivablePins& pins, std::FILE* out, std::FILE* err);

// The same for the pins of the backend choice names; a chip that cannot be
// looked at is one warning more.
int checkPinMap(const std::string& path, const GpioChoice& choice, std::FILE* out, std::FILE* err);

#endif
