// Taking connections off the listening socket: as many as wait, up to a
// burst per wake-up, each made non-blocking with TCP_NODELAY and, where
// asked, TCP keep-alive, and those the bridge cannot serve closed at once
// with a message, so that the listening socket never stays readable with
// nothing taken.
#ifndef PINBRIDGE_ACCEPT_H
#define PINBRIDGE_ACCEPT_H

#include <sys/select.h>

#include <vector>

#include "client_filter.h"
#include "request.h"

// Connections taken at one wake-up at most, so that a flood of them still
// leaves the clients their turn.
constexpr int kAcceptBurst = 64;

bool setNonBlocking(int socket);

// Opens the spare descriptor acceptWaiting falls back on when every other
// one is taken. Without it a connection beyond the limit is still refused,
// only less politely; so a failure here is no error.
void spareOpen();
void spareClose();

// Keep-alive probes sent to a silent client before it is given up on.
constexpr int kKeepAliveProbes = 6;

// Whom acceptWaiting serves beyond what the socket set allows, and how.
struct AcceptPolicy {
    const ClientFilter* allow = nullptr;  // null: every address
    int maxClients = 0;                   // 0: no limit of its own
    int connected = 0;                    // clients served now; the caller lowers it as it closes them
    // Seconds of silence before the first keep-alive probe; 0: none. The
    // probes then go every max(1, keepalive / 6) seconds, kKeepAliveProbes
    // of them, and data left unacknowledged is given up on after as long
    // (TCP_USER_TIMEOUT): a master gone without a word (its power or its
    // link lost) is dropped within about twice keepalive, the bridge itself
    // never sending anything unasked.
    int keepalive = 0;
};

// Takes up to kAcceptBurst connections waiting on listener. Each one taken
// is added to refset (fdmax raised) with a fresh frame buffer in clients,
// which has room for every socket number below FD_SETSIZE, and counted in
// policy.connected. The addresses policy does not allow and the clients
// beyond its limit are refused before a byte of theirs is read, each with
// a line (an address on standard output, the limit on standard error). A
// client taken starts with its last byte and its last request at now, the
// start of its idle time. Returns how many were taken or refused.
int acceptWaiting(int listener, fd_set& refset, int& fdmax, std::vector<ClientFrames>& clients,
                  AcceptPolicy& policy);

#endif
