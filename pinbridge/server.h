// The Modbus TCP side of the bridge: one context, one mapping of 1000
// entries per table, the listening socket, and the loop that mirrors the
// pin records into the bit tables between requests.
#ifndef PINBRIDGE_SERVER_H
#define PINBRIDGE_SERVER_H

#include <modbus.h>

#include <string>

#include "client_filter.h"
#include "gpio.h"
#include "service_notify.h"

extern modbus_t* ctx;
extern modbus_mapping_t* mb_mapping;
extern int server_socket;  // -1 while not listening

// Creates ctx for every IPv4 interface on port. Returns false after
// reporting.
bool serverCreate(int port);

// Allocates the mapping and opens the listening socket. Returns false after
// reporting, with port and the reason; what was made stays for
// serverRelease.
// address is an IPv4 or IPv6 literal; "::" takes IPv4 clients as well.
bool serverListen(int port, const std::string& address = "0.0.0.0");

// Whom serverRun serves.
struct ServeLimits {
    const ClientFilter* allow = nullptr;  // null: every address
    int maxClients = 0;                   // 0: as many as the socket set holds
    int idleTimeout = 0;                  // seconds; 0: a silent client stays
};

// Serves clients until SIGINT (kExitInterrupted), a select failure or a
// pin that cannot be read or driven any more (kExitBackend), refreshing
// the pins through gpio before every wait and the inputs after every
// wake-up. SIGINT must be set up (sigintInstall). Client sockets are
// closed before it returns. When the service manager watches through
// watchdog, every turn of the loop tells it the bridge is alive, and no
// wait outlasts the next keep-alive.
int serverRun(const Gpio& gpio, bool trace, const ServeLimits& limits = {}, ServiceWatchdog* watchdog = nullptr);

// Closes the listening socket, frees the context and the mapping. Safe to
// call on every way out, also twice.
void serverRelease();

#endif
