// The statuses the bridge ends with; the table of them in docs/pinbridge.md
// says the same for whoever starts it (an operator, systemd, the tests).
#ifndef PINBRIDGE_EXIT_STATUS_H
#define PINBRIDGE_EXIT_STATUS_H

// --help or --version printed; or SIGTERM, at start-up or while serving,
// the service manager's stop: everything has been released.
constexpr int kExitOk = 0;

// No GPIO backend can be opened (neither wiringPi nor the header's chip, a
// bad sim file), a pin of the map cannot have its line (a power pin, a
// line another consumer holds), or while serving a pin can no longer be
// read or driven or select failed: either way no pin is served any more.
// Also: no descriptor for the stop signals.
constexpr int kExitBackend = 1;

// SIGINT, at start-up or while serving; everything has been released and
// nothing reported.
constexpr int kExitInterrupted = 2;

// Bad usage: sysexits.h's EX_USAGE.
constexpr int kExitUsage = 64;

// The Modbus context or mapping cannot be made, or the port cannot be
// listened on.
constexpr int kExitListen = 255;

#endif
