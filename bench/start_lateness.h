// What the start stamps of the scheduler benchmark say. Each command of
// the table appends the moment its own program began, on the uptime clock,
// to a file of its own (see start_stamp.cpp).
//
// Due times: pacer's due times are whole seconds of the uptime clock
// (sysinfo's uptime, which pacer reads, is CLOCK_BOOTTIME rounded up to
// the second, so both step at the same moments), and a command of period 0
// is due at every sweep, that is at every whole second. The lateness of a
// start is how long after the latest whole second it came:
// start - floor(start). It includes the shell's start-up, the same for
// both schedulers. A second in which a command did not start at all is not
// lateness but a missed run, counted separately.
//
// A scheduler that sleeps a second after each sweep starts its commands a
// little more than a second apart, so the phase of its starts within the
// second, and with it the lateness, creeps forward sweep by sweep and
// wraps round (with one missed second) once every 1000 / drift sweeps. A
// window shorter than that sees only a stretch of the round: its lateness
// depends on the phase the scheduler happened to start at, which is why
// the mean interval is reported beside it, and why the starts are also
// taken sweep by sweep: the spread of a start is how long after the first
// start of its sweep it came, whatever the phase of the sweep. Starts
// belong to one sweep while each follows the one before within
// kSweepGapSeconds.
#ifndef BENCH_START_LATENESS_H
#define BENCH_START_LATENESS_H

#include <cstddef>
#include <string>
#include <vector>

#include "percentiles.h"

constexpr double kSweepGapSeconds = 0.3;

// Now on the uptime clock, in seconds.
double uptimeSeconds();

struct StartFigures {
    std::size_t starts = 0;         // in the window, all commands
    Spread latenessMillis;          // start - floor(start)
    Spread intervalMillis;          // between successive starts of one command
    double meanIntervalMillis = 0.0;
    // Whole seconds in which a command did not start though due, between
    // two of its starts.
    std::size_t missedSeconds = 0;
    double missedPerCommandPerMinute = 0.0;
    std::size_t sweeps = 0;
    Spread spreadMillis;            // start - first start of its sweep
    double firstPhaseMinMillis = 0.0; // lateness of the first start of a sweep, lowest
    double firstPhaseMaxMillis = 0.0; // and highest over the sweeps
    std::size_t unreadable = 0;     // stamp lines that were not a number
};

// Reads the stamp files and takes the starts from windowStart to before
// windowEnd (uptime seconds). An interval counts when its later start is
// in the window. A missing file counts as a command that never started.
StartFigures analyseStarts(const std::vector<std::string>& stampFiles, double windowStart, double windowEnd);

#endif
