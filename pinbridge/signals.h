// SIGINT (Ctrl-C) and SIGTERM (systemctl stop) end the bridge in order
// wherever they come. Both are blocked from the start and read from a
// signalfd: the serving loop waits on it beside its sockets, each read of
// the pin map at start-up beside the map, and the start-up steps look at
// it between them. A request being served is never cut short, no handler
// runs at an odd moment, and a signal cannot slip in between a test and
// the wait that follows and leave the bridge asleep.
#ifndef PINBRIDGE_SIGNALS_H
#define PINBRIDGE_SIGNALS_H

#include <csignal>

#include "file_handles.h"

// The daemon's own: what it waits on, and what has come of it.
struct StopSignals {
    FileDescriptor fd;  // readable once a signal waits to be taken
    int signal = 0;     // the first that came, SIGINT or SIGTERM; 0 for none yet
    sigset_t oldMask;   // from before stopSignalsOpen
};

// Blocks SIGINT and SIGTERM and opens stop's descriptor, close-on-exec and
// non-blocking. Returns false after reporting; the mask is then as it was.
// Opened before anything else, the descriptor comes below the listening
// socket, which has to fit the serving loop's fd_set.
bool stopSignalsOpen(StopSignals& stop);

// Takes what waits on the descriptor without waiting itself; whether a
// signal has come, now or before (stop.signal says which).
bool stopSignalsCheck(StopSignals& stop);

// The status the bridge ends with for stop.signal: kExitInterrupted for
// SIGINT, kExitOk for SIGTERM, a service manager's ordinary stop.
int stopSignalsStatus(const StopSignals& stop);

// For whoever goes on running: drops what has come unread, closes the
// descriptor and puts back the mask from before stopSignalsOpen, and
// forgets the signal. The daemon leaves both blocked to its end, so that a
// second signal cannot cut its teardown short.
void stopSignalsRestore(StopSignals& stop);

#endif
