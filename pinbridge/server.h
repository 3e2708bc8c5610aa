// The Modbus TCP side of the bridge: the reply context, the mapping of
// 1000 entries per table, the listening socket, and the loop that mirrors
// the pin records into the bit tables between requests, all of a Bridge.
#ifndef PINBRIDGE_SERVER_H
#define PINBRIDGE_SERVER_H

#include <modbus.h>
#include <sys/socket.h>

#include <string>

#include "bridge.h"
#include "client_filter.h"
#include "pinmap.h"
#include "service_notify.h"
#include "signals.h"

// Creates the bridge's reply context. Returns false after reporting.
bool serverCreate(Bridge& bridge, int port);

// The address text names, port aside: an IPv4 or IPv6 literal, a
// link-local IPv6 one (fe80::/10) with the zone that says whose link it is
// on, an interface's name or number (fe80::1%eth0, fe80::1%2). The kernel
// refuses a link-local address without one, and ignores a zone on any
// other: both are refused here, and a zone of no interface there is. false
// with the reason in why.
bool listenAddress(const std::string& text, sockaddr_storage& address, std::string& why);

// Allocates the bridge's mapping, opens its listening socket, then the
// client table's spare descriptor. Returns false after reporting, with
// port and the reason; what was made stays in the bridge until it goes.
// address is what listenAddress takes; "::" takes IPv4 clients as well.
// port 0: no plain listener (--tls-only), the mapping all the same.
// inputRegisters: the input register table's size, the bit tables' unless
// the fail-safe or the counters need more (registers.h).
bool serverListen(Bridge& bridge, int port, const std::string& address = "0.0.0.0",
                  int inputRegisters = kTableSize);

// As serverListen for the TLS clients' socket on port: the bridge's tls
// must be loaded (tlsOpen), and its mapping allocated by serverListen.
bool serverListenTls(Bridge& bridge, int port, const std::string& address = "0.0.0.0");

// Whom serverRun serves.
struct ServeLimits {
    const ClientFilter* allow = nullptr;  // null: every address
    int maxClients = 0;                   // 0: as many as the socket set holds
    int idleTimeout = 0;                  // seconds without a whole request; 0: a silent client stays
    int keepalive = 0;                    // seconds of silence before the first probe; 0: none
};

// Serves clients until a stop signal (stopSignalsStatus of it), a select
// failure or a pin that cannot be read or driven any more (kExitBackend),
// refreshing the bridge's pins before every wait and the inputs after
// every wake-up, and driving the pins of a write of coils before it is
// answered. The signals are waited for beside the sockets (stopSignalsOpen
// has opened them), and one that comes while a request is served is taken
// once it is answered. The counted inputs' lines are waited on too, their
// edges taken as they come (counters.h), not only when a master asks; a
// line whose events cannot be read ends it as a pin that cannot be read
// does. Client sockets are closed before it returns. When
// the service manager watches through watchdog, every turn of the loop
// tells it the bridge is alive, and no wait outlasts the next keep-alive.
// With the bridge's fail-safe on, no wait outlasts its trip either: every
// request answered normally feeds it, a trip is checked after every
// wake-up, told on standard output and, with the service manager, in its
// status, which goes back to serving (the status it was given at start)
// once a request feeds it again; a pin failure while tripping ends it
// with kExitBackend. On a stop signal the outputs are driven to their safe
// levels before it returns.
int serverRun(Bridge& bridge, StopSignals& stop, bool trace, const ServeLimits& limits = {},
              ServiceWatchdog* watchdog = nullptr, const std::string& serving = "");

#endif
