// pacer: runs the commands of its table through the shell, each again when
// its period has run out, and kills supervised programs that stop counting.
#include "pacer.h"
#include "service_notify.h"
#include "shell_command.h"
#include "standard_descriptors.h"
#include "table_check.h"

#include <signal.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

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
void BadUsage(const char* format, const char* what)
{
    fprintf(stderr, "pacer: ");
    fprintf(stderr, format, what);
    fprintf(stderr, "\nTry 'pacer --help'.\n");
}

bool InstallHandler(int signo, void (*handler)(int))
{
    struct sigaction action;
    memset(&action, 0, sizeof action);
    action.sa_handler = handler;
    action.sa_flags = 0; // no SA_RESTART: SIGINT cuts the one-second pause short
    sigemptyset(&action.sa_mask);
    if (sigaction(signo, &action, nullptr) != 0) {
        perror("sigaction");
        return false;
    }
    return true;
}

} // namespace

int main(int argc, char** argv)
{
    // Before anything is opened, the check's table included: started with
    // one of them closed, pacer would write its trace into the table, an
    // increment file or /proc, and its commands would inherit the gap.
    if (!OpenStandardDescriptors()) {
        fprintf(stderr, "pacer: cannot open /dev/null in place of a closed standard descriptor: %s\n",
                strerror(errno));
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

    // SIGPIPE is caught, not ignored: a write to a closed pipe must not kill
    // pacer, yet exec resets only caught signals, so the commands still start
    // with SIGPIPE at its default, as programs in a shell pipeline expect.
    if (!InstallHandler(SIGPIPE, handlerepipe) || !InstallHandler(SIGINT, handlersigint))
        return 1;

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
        fprintf(stderr, "pacer: the service manager's watchdog (WATCHDOG_USEC=%s) is shorter than two sweeps; "
                        "it may take pacer for hung\n",
                getenv("WATCHDOG_USEC"));
    HideFromCommands(kServiceNotifyVariables);

    pocet_prikazu = ReadCommandTable(path, prikazy, MAX_PRIKAZU, stdout, stderr);
    if (pocet_prikazu == 0)
        printf("Nothing to run: the table has no active commands; waiting for SIGINT\n");

    const PacerClock& clock = BootClock();
    const long long first_sweep = StartupPass(prikazy, pocet_prikazu, &konec, stdout, clock);
    char status[64];
    snprintf(status, sizeof status, "Active commands: %d", pocet_prikazu);
    NotifyReady(watchdog, status);
    Sweep(prikazy, pocet_prikazu, &konec, stdout, clock, first_sweep, &watchdog);
    NotifyStopping();
    Shutdown(prikazy, pocet_prikazu, stdout);
    return 0;
}
