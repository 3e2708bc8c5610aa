// pinbridge --check: the pin map read as the daemon reads it, listed record
// by record with the Modbus table and bit it is served at, with what is
// probably a mistake in it, and what would make the daemon refuse to start
// with the same options: the GPIO backend looked at as the daemon opens
// it, the listen address tried. Nothing is served, no port held, no GPIO
// line requested and no pin set or driven.
#ifndef PINBRIDGE_MAP_CHECK_H
#define PINBRIDGE_MAP_CHECK_H

#include <cstdio>
#include <map>
#include <string>

#include "gpio.h"
#include "options.h"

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
    // count and text are those of a chip, with lines 0 to count - 1: the
    // one of chardev:CHIP, or the header's (header true) that chardev
    // found.
    bool chip = false;
    // The chip's lines that another consumer holds, by offset, with its
    // name (empty when it has none): a pin on one of them is refused. The
    // lines of a running bridge are not among them: it gives them up when
    // it is restarted.
    std::map<int, std::string> held;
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

// Why the daemon could not listen on address, an IPv4 or IPv6 literal;
// empty when it could. Tried with a bind to port 0 on it, so that a
// running bridge that holds the port does not count against it, nor a
// port kept for root when a user checks.
std::string listenRefusal(const std::string& address);

// What pinbridge --check does with options: the backend of --gpio probed
// as the daemon opens it (gpioProbe), the listen address tried, then the
// map of --config checked as checkPinMap does, against the pins of that
// backend, and the pin options against the map. Every start-up refusal of
// the daemon is a warning that gives the daemon's own reason; a fail-safe
// time-out shorter than kShortestFailsafe is one more. With the fail-safe
// or the counters asked for, their settings are listed before the
// summary, one line each. Returns the number of warnings.
int checkStartUp(const Options& options, std::FILE* out, std::FILE* err);

// A shorter fail-safe time-out trips on a master's single late answer or
// retry.
constexpr int kShortestFailsafe = 2;

#endif
