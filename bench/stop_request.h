// Ctrl-C, SIGTERM and SIGHUP ask a benchmark to stop early. The handler
// only raises a flag; the loops look at it, so every child process and
// temporary file is still released by its owner on the way out.
#ifndef BENCH_STOP_REQUEST_H
#define BENCH_STOP_REQUEST_H

#include <chrono>

// Installs the handlers and ignores SIGPIPE (a server that closes a
// connection must not end the load generator). False after reporting.
bool installStopHandlers();

bool stopRequested();

// Sleeps for duration in short slices; false as soon as a stop is
// requested.
bool sleepUnlessStopped(std::chrono::milliseconds duration);

#endif
