// The command line. Without options the bridge serves the fixed pin map on
// port 502 through wiringPi or the GPIO character device, whichever the
// board has.
#ifndef PINBRIDGE_OPTIONS_H
#define PINBRIDGE_OPTIONS_H

#include <string>

#include "client_filter.h"
#include "exit_status.h"
#include "gpio.h"
#include "pinmap.h"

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
};

// Fills options from argv. Returns kOptionsRun, or the status to exit with
// once the usage or the version has been printed: kExitOk for --help and
// --version, kExitUsage for bad usage (with the reason on standard error).
// Beside --check the options of serving are read and checked all the
// same, so that the service's own options can be tried with it.
int parseOptions(int argc, char* argv[], Options& options);

#endif
