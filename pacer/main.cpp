// pacer: runs the commands of its table through the shell, each again when
// its period has run out, and kills supervised programs that stop counting.
#include "diagnostics.h"
#include "pacer.h"
#include "service_notify.h"
#include "shell_command.h"
#include "standard_descriptors.h"
#include "stop_signal.h"
#include "table_check.h"

#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>

#include <sysexits.h>

#ifndef PACER_VERSION
#define PACER_VERSION "unknown"
#endif

namespace {

void PrintUsage(FILE* to)
{
    fprintf(to,
            "Usage: pacer [--] [TABLE]\n"
            "       pacer --check [TABLE]\n"
            "Runs the commands of the command table TABLE (default %s) periodically\n"
            "and kills supervised programs whose increment file stops counting.\n"
            "Ends on SIGINT while none of its commands runs.\n"
            "\n"
            "  -h, --help     show this help and exit\n"
            "      --version  show the version and exit\n"
            "      --check    list the commands of TABLE and warn about probable\n"
            "                 mistakes, without starting any; exit 1 on a warning\n"
            "  --             the next argument is the table, even if it starts with '-'\n",
            DEFAULT_TABLE);
}

// The whole usage would push the reason off a small terminal.
__attribute__((format(printf, 1, 2))) void BadUsage(const char* format, ...)
{
    char reason[512];
    va_list arguments;
    va_start(arguments, format);
    vsnprintf(reason, sizeof reason, format, arguments);
    va_end(arguments);
    warn("%s\nTry 'pacer --help'.", reason);
}

} // namespace

int main(int argc, char** argv)
{
    // Before anything is opened, the check's table included: started with
    // one of them closed, pacer would write its trace into the table, an
    // increment file or /proc, and its commands would inherit the gap.
    if (!OpenStandardDescriptors()) {
        warnErrno("cannot open /dev/null in place of a closed standard descriptor");
        return 1;
    }

    std::string path = DEFAULT_TABLE;
    int table = 1;
    if (argc > 1 && argv[1][0] == '-') {
        if (strcmp(argv[1], "-h") == 0 || strcmp(argv[1], "--help") == 0) {
            PrintUsage(stdout);
            return 0;
        }
        if (strcmp(argv[1], "--version") == 0) {
            printf("pacer %s\n", PACER_VERSION);
            return 0;
        }
        if (strcmp(argv[1], "--check") == 0) {
            if (argc > 3) {
                BadUsage("--check takes one table, not also '%s'", argv[3]);
                return EX_USAGE;
            }
            return CheckTable(argc > 2 ? argv[2] : DEFAULT_TABLE, stdout, stderr) == 0 ? 0 : 1;
        }
        if (strcmp(argv[1], "--") != 0) {
            // Read as a table, "--verbose" would only give an error about a
            // missing file, and pacer would run with nothing.
            BadUsage("unknown option '%s'", argv[1]);
            return EX_USAGE;
        }
        table = 2;
    }
    if (argc > table)
        path = argv[table];

    // Every line reaches its reader at once, also through a pipe or a
    // journal; the commands write to the same stream.
    setvbuf(stdout, nullptr, _IOLBF, 0);

    // Read before any thread starts, as the environment is.
    ServiceWatchdog watchdog = ServiceWatchdogRequested();
    // The keep-alives can only go out after a sweep: each at the last sweep
    // before half the watchdog has passed, or at every sweep when half the
    // watchdog is shorter than one. The largest gap between two is then
    // half the watchdog, or one sweep; under two sweeps of watchdog that
    // leaves less than a sweep of slack, and one late sweep would reach it.
    const std::chrono::milliseconds sweep(kSweepMs);
    watchdog.step = sweep;
    if (watchdog.every != std::chrono::steady_clock::duration::zero() && watchdog.every < sweep)
        warn("the service manager's watchdog (WATCHDOG_USEC=%s) is shorter than two sweeps; "
             "it may take pacer for hung",
             getenv("WATCHDOG_USEC"));

    if (LimitRunnerResources() == 0)
        return 1;

    // Owned here for the program's life, in the order of their teardown:
    // the scheduler (its runners wait for their commands) goes first, then
    // the clock, then the signal whose pipe the clock watches.
    StopSignal stop_signal;
    BootClock clock;
    auto scheduler = std::make_unique<Scheduler>(stdout, clock.seam());
    if (!stop_signal.Install(&scheduler->konec) || !clock.Open(stop_signal.wake_fd()))
        return 1;

    scheduler->environment = EnvironmentWithout(kServiceNotifyVariables);
    scheduler->pocet_prikazu = ReadCommandTable(path, scheduler->prikazy, MAX_PRIKAZU, stdout, stderr);
    if (scheduler->pocet_prikazu == 0)
        printf("Nothing to run: the table has no active commands; waiting for SIGINT\n");

    const long long first_sweep = StartupPass(*scheduler);
    char status[64];
    snprintf(status, sizeof status, "Active commands: %d", scheduler->pocet_prikazu);
    NotifyReady(watchdog, status);
    Sweep(*scheduler, first_sweep, &watchdog);
    NotifyStopping();
    Shutdown(*scheduler);
    return 0;
}
