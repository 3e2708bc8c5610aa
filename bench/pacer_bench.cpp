// pacer against a minimal scheduler measured in the same run. Both get
// the same 100 commands of period 0, each due at every whole second of the
// uptime clock, and each command appends the moment it began to a file of
// its own. After pacer's start-up pass (and a settling pause) each
// scheduler is measured for the same window of sweeping:
//
// - CPU per minute of the scheduler itself (utime + stime of its process
//   from /proc/PID/stat, read at the start and end of the window), and
//   separately that of the commands it ran and reaped (cutime + cstime);
// - the lateness of starts: how long after the whole uptime second it was
//   due at each command's own program began, and their spread: how long
//   after the first start of the same sweep (see start_lateness.h);
// - the interval between successive starts of one command (1000 ms when
//   the scheduler keeps to the second) and the due seconds it missed.
//
// Ratios pacer/reference are printed beside the absolute figures: above 1
// pacer spends more or starts later. Nothing is checked against a limit.
//
//   pacer_bench [--seconds S] [--pacer PATH] [--reference PATH]
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "percentiles.h"
#include "process_cpu.h"
#include "scheduler_run.h"
#include "scratch_dir.h"
#include "stop_request.h"

#ifndef PACER_PATH
#error "PACER_PATH must name the built pacer"
#endif
#ifndef REFERENCE_SCHEDULER_PATH
#error "REFERENCE_SCHEDULER_PATH must name the built reference_scheduler"
#endif
#ifndef START_STAMP_PATH
#error "START_STAMP_PATH must name the built start_stamp"
#endif

namespace {

// As many as pacer's table holds.
constexpr int kCommands = 100;

struct Settings {
    int seconds = 60;
    SchedulerPrograms programs = {PACER_PATH, REFERENCE_SCHEDULER_PATH, START_STAMP_PATH};
};

void printUsage(FILE* to)
{
    std::fprintf(to,
                 "Usage: pacer_bench [--seconds S] [--pacer PATH] [--reference PATH]\n"
                 "  --seconds S       measured sweeping per scheduler (default 60)\n"
                 "  --pacer PATH      the pacer to measure (default the one built beside)\n"
                 "  --reference PATH  the reference scheduler (default the one built beside)\n");
}

// 0 to run, -1 after --help, otherwise the exit status.
int parseSettings(int argc, char* argv[], Settings& settings)
{
    for (int i = 1; i < argc; i++) {
        const std::string option = argv[i];
        if (option == "-h" || option == "--help") {
            printUsage(stdout);
            return -1;
        }
        if (i + 1 >= argc) {
            std::fprintf(stderr, "pacer_bench: unknown option or missing value: %s\n", option.c_str());
            printUsage(stderr);
            return 64;
        }
        const std::string value = argv[++i];
        bool good = true;
        if (option == "--seconds") {
            char* end = nullptr;
            errno = 0;
            const long seconds = std::strtol(value.c_str(), &end, 10);
            good = errno == 0 && end != value.c_str() && *end == '\0' && seconds >= 1 && seconds <= 3600;
            settings.seconds = static_cast<int>(seconds);
        } else if (option == "--pacer") {
            settings.programs.pacer = value;
        } else if (option == "--reference") {
            settings.programs.reference = value;
        } else {
            good = false;
        }
        if (!good) {
            std::fprintf(stderr, "pacer_bench: bad %s '%s'\n", option.c_str(), value.c_str());
            printUsage(stderr);
            return 64;
        }
    }
    return 0;
}

void printRow(const char* label, double pacer, double reference, const char* format)
{
    char pacerText[32], referenceText[32];
    std::snprintf(pacerText, sizeof pacerText, format, pacer);
    std::snprintf(referenceText, sizeof referenceText, format, reference);
    std::printf("%-50s %11s %11s %10s\n", label, pacerText, referenceText, formatRatio(pacer, reference).c_str());
}

// How long the start phase of a scheduler that runs drift ms late each
// sweep takes to go once round the second.
void printPhaseRound(const char* name, const SchedulerFigures& figures)
{
    const double drift = figures.starts.meanIntervalMillis - 1000.0;
    if (drift > 0.5)
        std::printf("%s: starts drift %.1f ms later each sweep; their lateness goes once from 0 to 1 s "
                    "(with one missed second) every %.0f s\n",
                    name, drift, 1000.0 / drift * figures.starts.meanIntervalMillis / 1000.0);
}

void printComparison(const SchedulerFigures& pacer, const SchedulerFigures& reference)
{
    std::printf("\n%-50s %11s %11s %10s\n", "", "pacer", "reference", "pacer/ref");
    printRow("window, s of uptime", pacer.windowSeconds, reference.windowSeconds, "%.1f");
    printRow("scheduler's own CPU (utime+stime), ms per minute", pacer.ownCpuPerMinute * 1000.0,
             reference.ownCpuPerMinute * 1000.0, "%.0f");
    printRow("commands' CPU (cutime+cstime), ms per minute", pacer.commandsCpuPerMinute * 1000.0,
             reference.commandsCpuPerMinute * 1000.0, "%.0f");
    printRow("lateness p50, ms after the due second", pacer.starts.latenessMillis.p50,
             reference.starts.latenessMillis.p50, "%.2f");
    printRow("lateness p99, ms", pacer.starts.latenessMillis.p99, reference.starts.latenessMillis.p99, "%.2f");
    printRow("lateness max, ms", pacer.starts.latenessMillis.max, reference.starts.latenessMillis.max, "%.2f");
    printRow("spread within a sweep p50, ms after its first start", pacer.starts.spreadMillis.p50,
             reference.starts.spreadMillis.p50, "%.2f");
    printRow("spread within a sweep p99, ms", pacer.starts.spreadMillis.p99, reference.starts.spreadMillis.p99,
             "%.2f");
    printRow("interval between starts mean, ms (1000 ideal)", pacer.starts.meanIntervalMillis,
             reference.starts.meanIntervalMillis, "%.1f");
    printRow("interval between starts p99, ms", pacer.starts.intervalMillis.p99,
             reference.starts.intervalMillis.p99, "%.1f");
    printRow("missed due seconds per command per minute", pacer.starts.missedPerCommandPerMinute,
             reference.starts.missedPerCommandPerMinute, "%.3f");
    std::printf("starts measured: pacer %zu, reference %zu; unreadable stamp lines: %zu, %zu\n",
                pacer.starts.starts, reference.starts.starts, pacer.starts.unreadable, reference.starts.unreadable);
    std::printf("lateness of the first start of each sweep: pacer %.0f to %.0f ms over %zu sweeps, "
                "reference %.0f to %.0f ms over %zu\n",
                pacer.starts.firstPhaseMinMillis, pacer.starts.firstPhaseMaxMillis, pacer.starts.sweeps,
                reference.starts.firstPhaseMinMillis, reference.starts.firstPhaseMaxMillis, reference.starts.sweeps);
    printPhaseRound("pacer", pacer);
    printPhaseRound("reference", reference);
    std::printf("after SIGINT: pacer %s, reference %s\n", pacer.ending.c_str(), reference.ending.c_str());
}

SchedulerFigures measureAndSay(SchedulerKind kind, const Settings& settings, const ScratchDir& scratch)
{
    std::printf("measuring %s ...\n", schedulerName(kind).c_str());
    std::fflush(stdout);
    SchedulerFigures figures = measureScheduler(kind, settings.programs, kCommands,
                                                std::chrono::milliseconds(settings.seconds * 1000LL), scratch);
    if (!figures.note.empty())
        std::printf("  %s: %s\n", schedulerName(kind).c_str(), figures.note.c_str());
    return figures;
}

}  // namespace

int main(int argc, char* argv[])
{
    Settings settings;
    const int usage = parseSettings(argc, argv, settings);
    if (usage != 0)
        return usage < 0 ? 0 : usage;
    if (!installStopHandlers())
        return 1;
    ScratchDir scratch;
    if (!scratch.create("pacer-bench."))
        return 1;

    std::printf("%d commands of period 0 (due at every whole uptime second), each '/bin/sh -c \"start_stamp FILE\"';\n"
                "%d s of sweeping measured per scheduler after its start-up; %ld CPUs online, load averages %s.\n"
                "pacer: %s\nreference: %s (wakes at each whole uptime second, posix_spawn per command)\n",
                kCommands, settings.seconds, sysconf(_SC_NPROCESSORS_ONLN), loadAverages().c_str(),
                settings.programs.pacer.c_str(),
                settings.programs.reference.c_str());

    const SchedulerFigures pacer = measureAndSay(SchedulerKind::Pacer, settings, scratch);
    if (stopRequested())
        return 130;
    const SchedulerFigures reference = measureAndSay(SchedulerKind::Reference, settings, scratch);
    if (stopRequested())
        return 130;
    if (!pacer.measured || !reference.measured)
        return 1;
    printComparison(pacer, reference);
    std::printf("load averages at the end: %s\n", loadAverages().c_str());
    return 0;
}
