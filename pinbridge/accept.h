// How the bridge takes its clients: whom it serves beyond what the socket
// set allows, the socket options a client is served with, and which
// failures of accept only mean that the connection waiting has gone. The
// taking itself is the client table's (client_table.h).
#ifndef PINBRIDGE_ACCEPT_H
#define PINBRIDGE_ACCEPT_H

#include "client_filter.h"

// Connections taken at one wake-up at most, so that a flood of them still
// leaves the clients their turn.
constexpr int kAcceptBurst = 64;

bool setNonBlocking(int socket);

// Keep-alive probes sent to a silent client before it is given up on.
constexpr int kKeepAliveProbes = 6;

// Whom the client table serves beyond what the socket set allows, and how.
struct AcceptPolicy {
    const ClientFilter* allow = nullptr;  // null: every address
    int maxClients = 0;                   // 0: no limit of its own
    // Seconds of silence before the first keep-alive probe; 0: none. The
    // probes then go every max(1, keepalive / 6) seconds, kKeepAliveProbes
    // of them, and data left unacknowledged is given up on after as long
    // (TCP_USER_TIMEOUT): a master gone without a word (its power or its
    // link lost) is dropped within about twice keepalive, the bridge itself
    // never sending anything unasked.
    int keepalive = 0;
};

// Turns on keep-alive with idle seconds before the first probe, as
// AcceptPolicy says. A socket the kernel refuses an option on is reported
// once on standard error and served without.
void setKeepAlive(int socket, int idle);

// Whether accept's errno only says that the connection that made the
// listening socket readable is gone, or has a network error of its own
// pending: the bridge goes on without a word. Any other (EMFILE, ENFILE,
// EBADF, ...) is the bridge's own trouble, and worth a line.
bool acceptAgain(int error);

#endif
