// SIGINT (Ctrl-C) ends the bridge with kExitInterrupted wherever it comes.
// It is blocked all the time except where the bridge looks for it: in the
// serving loop's pselect, in the ppoll that each read of the pin map waits
// in at start-up, and at the start-up checks. So a request being served is
// never cut short, and no SIGINT can slip in between a test of the flag
// and the wait that follows and leave the bridge asleep.
#ifndef PINBRIDGE_SIGNALS_H
#define PINBRIDGE_SIGNALS_H

#include <csignal>

// Blocks SIGINT and installs the handler, which only sets the flag.
void sigintInstall();

// The mask to wait with: the one from before sigintInstall, SIGINT open.
const sigset_t* sigintWaitMask();

// Whether the handler has run.
bool sigintReceived();

// For start-up, between its steps: lets a SIGINT that waits blocked reach
// the handler, then tells whether one has come.
bool sigintCheck();

// Puts back the handler and the mask from before sigintInstall and forgets
// the flag.
void sigintRestore();

#endif
