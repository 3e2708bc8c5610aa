// The command line. Without options the bridge serves the fixed pin map on
// port 502 through wiringPi or the GPIO character device, whichever the
// board has.
#ifndef PINBRIDGE_OPTIONS_H
#define PINBRIDGE_OPTIONS_H

#include <string>
#include <vector>

#include "client_filter.h"
#include "exit_status.h"
#include "gpio.h"
#include "pinmap.h"
#include "tls.h"

// What feeds the communication watchdog: every request answered normally,
// or only the writes among them (05, 06, 0F, 10, 16, 17), for a plant
// whose read-only monitor keeps polling while the controlling master is
// gone.
enum class FailsafeFeed { Requests, Writes };

// parseOptions' result when the bridge is to run.
constexpr int kOptionsRun = -1;

struct Options {
    std::string config = kDefaultPinMapPath;
    int port = 502;
    GpioChoice gpio;  // auto
    bool quiet = false;  // leaves out the refresh trace
    std::string listen = "0.0.0.0";  // an IPv4 or IPv6 literal, a link-local one with its zone; "::" takes both
    bool filtered = false;  // whether allow holds the only clients served
    ClientFilter allow;
    int maxClients = 0;   // 0: as many as the socket set holds
    int idleTimeout = 0;  // seconds without a whole request; 0: a silent client stays
    int keepalive = 60;   // seconds of silence before the first keep-alive probe; 0: none
    bool check = false;   // --check: list the map and warn, serve nothing
    // The communication watchdog: seconds without a feeding request before
    // every output falls to its safe level; 0: off.
    int failsafe = 0;
    FailsafeFeed failsafeFeed = FailsafeFeed::Requests;
    std::vector<int> safeHigh;  // physical pins of the map whose safe level is 1, not 0
    std::vector<int> safeHold;  // pins a trip leaves where they are
    // Counted inputs (the character device only): the pins named, or with
    // countAll every input of the map.
    std::vector<int> countPins;
    bool countAll = false;
    EdgeKinds countEdge = EdgeKinds::Rising;  // the edges that count
    int debounceMs = 0;  // an edge closer than this to the last one counted is not counted
    // Modbus over TLS beside (or with tlsOnly instead of) the plain port:
    // none unless tls.cert is given.
    TlsSettings tls;
    int tlsPort = 802;
    bool tlsOnly = false;
};

// Whether the fail-safe or the counters are asked for: then the input
// registers reach past the bit tables' size, to hold the counts and the
// watchdog's state.
bool usesExtraRegisters(const Options& options);

// Whether pins names pin.
bool pinNamed(const std::vector<int>& pins, int pin);

// The pin options against the map that was read and the backend in use:
// a pin named in both safe lists, a safe-level pin that is not an output
// of the map, counting without the edge events of the character device
// (edgesAvailable false), a counted pin that is not an input of the map.
// Each as one line, in that order; none when all is well.
std::vector<std::string> pinOptionProblems(const Options& options, const std::vector<_gpio>& gpios,
                                           bool edgesAvailable);

// As the daemon checks them before it serves: false with the first of
// pinOptionProblems in why, for status 64.
bool checkPinOptions(const Options& options, const std::vector<_gpio>& gpios, bool edgesAvailable,
                     std::string& why);

// Fills options from argv. Returns kOptionsRun, or the status to exit with
// once the usage or the version has been printed: kExitOk for --help and
// --version, kExitUsage for bad usage (with the reason on standard error).
// Beside --check the options of serving are read and checked all the
// same, so that the service's own options can be tried with it.
int parseOptions(int argc, char* argv[], Options& options);

#endif
