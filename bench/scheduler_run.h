// One measured run of a scheduler in the scheduler benchmark: the
// scheduler gets a table of commands that each append their start time to
// a stamp file, runs until every command has started at least once and a
// little longer, then is measured for a window of whole sweeping and
// stopped the way pacer must be stopped, with SIGINT until it ends.
#ifndef BENCH_SCHEDULER_RUN_H
#define BENCH_SCHEDULER_RUN_H

#include <chrono>
#include <string>

#include "scratch_dir.h"
#include "start_lateness.h"

enum class SchedulerKind {
    Pacer,      // pacer TABLE, every line "0;start_stamp FILE"
    Reference,  // reference_scheduler FILE, every line "start_stamp FILE"
};

struct SchedulerPrograms {
    std::string pacer;
    std::string reference;
    std::string startStamp;
};

struct SchedulerFigures {
    bool measured = false;
    std::string note;               // why not measured, or what went wrong around the window
    double windowSeconds = 0.0;     // on the uptime clock
    double ownCpuPerMinute = 0.0;   // CPU seconds of the scheduler itself per minute of the window
    double commandsCpuPerMinute = 0.0; // CPU seconds of the commands it ran and reaped, per minute
    StartFigures starts;
    std::string ending;             // how the scheduler ended after SIGINT
};

std::string schedulerName(SchedulerKind kind);

SchedulerFigures measureScheduler(SchedulerKind kind, const SchedulerPrograms& programs, int commandCount,
                                  std::chrono::milliseconds window, const ScratchDir& scratch);

#endif
