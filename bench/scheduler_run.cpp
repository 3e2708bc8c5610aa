/*
 * Runs one scheduler as a child process over a generated table and measures the CPU time it uses
 * and how punctually its commands start. measureScheduler goes through fixed stages: write the
 * table, start the child, wait for the stamp files, settle, read CPU times and clock at both ends
 * of the window, stop the child, analyse the stamps. An early return leaves measured false, with
 * the reason in note unless a sleep was cut short.
 */
#include "scheduler_run.h"

#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <optional>
#include <thread>
#include <vector>

#include "child_process.h"
#include "process_cpu.h"
#include "stop_request.h"

namespace {

// pacer's start-up pass starts one command every 100 ms; beyond that the
// bound only keeps a broken scheduler from hanging the benchmark.
constexpr std::chrono::milliseconds kPerCommandStartUp{100};
constexpr std::chrono::milliseconds kStartUpSlack{30000};
// A couple of full sweeps between the start-up and the window, so that the
// window holds the steady state only.
constexpr std::chrono::milliseconds kSettle{2000};
constexpr std::chrono::milliseconds kInterruptInterval{200};
constexpr std::chrono::milliseconds kStopTimeout{30000};

bool allExist(const std::vector<std::string>& paths)
{
    struct stat status;
    for (const std::string& path : paths)
        if (stat(path.c_str(), &status) != 0)
            return false;
    return true;
}

// The table's fields are separated by ';' and its lines by newlines.
bool fitsTable(const std::string& text)
{
    return text.find_first_of(";\n\r") == std::string::npos;
}

}  // namespace

std::string schedulerName(SchedulerKind kind)
{
    return kind == SchedulerKind::Pacer ? "pacer" : "reference";
}

SchedulerFigures measureScheduler(SchedulerKind kind, const SchedulerPrograms& programs, int commandCount,
                                  std::chrono::milliseconds window, const ScratchDir& scratch)
{
    SchedulerFigures figures;
    const std::string name = schedulerName(kind);
    const std::string stampDir = scratch.file(name + "-starts");
    // mkdir fails on an existing directory, so one scratch directory serves a single run of each
    // kind, and stamps of an earlier run cannot mix in.
    if (mkdir(stampDir.c_str(), 0755) != 0) {
        figures.note = "mkdir " + stampDir + ": " + std::strerror(errno);
        return figures;
    }

    std::vector<std::string> stampFiles;
    std::string table;
    for (int n = 1; n <= commandCount; n++) {
        stampFiles.push_back(stampDir + "/" + std::to_string(n));
        const std::string command = programs.startStamp + " " + stampFiles.back();
        if (!fitsTable(command)) {
            figures.note = "the command line '" + command + "' cannot go into a table";
            return figures;
        }
        // Period 0: due at every sweep.
        table += (kind == SchedulerKind::Pacer ? "0;" : "") + command + "\n";
    }
    const std::string tableName = name + "-table";
    const std::string tablePath = scratch.file(tableName);
    if (!scratch.write(tableName, table)) {
        figures.note = "cannot write the table";
        return figures;
    }

    ChildProcess scheduler;
    const std::string& program = kind == SchedulerKind::Pacer ? programs.pacer : programs.reference;
    // Its own lines and those of the commands go nowhere; the trace pacer
    // writes for each start counts in what it costs.
    if (!scheduler.start({program, tablePath}, "/dev/null")) {
        figures.note = "not started";
        return figures;
    }

    // For 50 commands the bound is 50 * 100 ms + 30 s = 35 s from now.
    const auto startUpDeadline = std::chrono::steady_clock::now() + kPerCommandStartUp * commandCount + kStartUpSlack;
    // start_stamp creates its file on its first run, so a file that exists shows that its command
    // has started at least once.
    while (!allExist(stampFiles)) {
        if (!scheduler.running()) {
            figures.note = "ended before every command had started ("
                + DescribeWaitStatus(scheduler.waitStatus()) + ")";
            return figures;
        }
        if (std::chrono::steady_clock::now() >= startUpDeadline) {
            figures.note = "not every command had started after the start-up time";
            return figures;
        }
        if (!sleepUnlessStopped(std::chrono::milliseconds(50)))
            return figures;
    }
    if (!sleepUnlessStopped(kSettle))
        return figures;

    ProcessCpu before, after;
    // The clock is read before the first CPU reading and after the last one, so the window
    // encloses the stretch the CPU times cover.
    const double windowStart = uptimeSeconds();
    if (!readProcessCpu(scheduler.pid(), before)) {
        figures.note = "no CPU times at the start of the window";
        return figures;
    }
    if (!sleepUnlessStopped(window))
        return figures;
    const bool readAfter = readProcessCpu(scheduler.pid(), after);
    const double windowEnd = uptimeSeconds();
    // Has to be asked before stop(), which ends the scheduler and would hide whether it lasted
    // through the window.
    const bool survived = scheduler.running();

    const std::optional<int> status = scheduler.stop(SIGINT, kInterruptInterval, kStopTimeout);
    // Set before the checks below, so the ending is reported even for a run that yields no
    // figures.
    figures.ending = status ? DescribeWaitStatus(*status) : "killed: SIGINT did not end it";
    if (!readAfter || !survived) {
        figures.note = survived ? "no CPU times at the end of the window" : "ended during the window";
        return figures;
    }

    figures.windowSeconds = windowEnd - windowStart;
    // A window of 30 s gives 2, so 0.6 CPU seconds used in it become 1.2 per minute.
    const double perMinute = 60.0 / figures.windowSeconds;
    figures.ownCpuPerMinute = (after.ownSeconds - before.ownSeconds) * perMinute;
    // A command's time enters this total when it is reaped, so one running across an edge of the
    // window counts wholly on the side where it was waited for.
    figures.commandsCpuPerMinute = (after.childrenSeconds - before.childrenSeconds) * perMinute;
    figures.starts = analyseStarts(stampFiles, windowStart, windowEnd);
    figures.measured = true;
    return figures;
}
