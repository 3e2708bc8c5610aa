// pacer: runs the commands of its table through the shell, each again when
// its period has run out, and kills supervised programs that stop counting.
#include "pacer.h"

#include <signal.h>

#include <cstdio>
#include <cstring>

#ifndef PACER_VERSION
#define PACER_VERSION "unknown"
#endif

namespace {

void PrintUsage(FILE* to)
{
    fprintf(to,
            "Usage: pacer [TABLE]\n"
            "Runs the commands of the command table TABLE (default %s) periodically\n"
            "and kills supervised programs whose increment file stops counting.\n"
            "Ends on SIGINT while none of its commands runs.\n"
            "\n"
            "  -h, --help     show this help and exit\n"
            "      --version  show the version and exit\n",
            DEFAULT_TABLE);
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
    std::string path = DEFAULT_TABLE;
    if (argc > 1) {
        if (strcmp(argv[1], "-h") == 0 || strcmp(argv[1], "--help") == 0) {
            PrintUsage(stdout);
            return 0;
        }
        if (strcmp(argv[1], "--version") == 0) {
            printf("pacer %s\n", PACER_VERSION);
            return 0;
        }
        path = argv[1];
    }

    // Every line reaches its reader at once, also through a pipe or a
    // journal; the commands write to the same stream.
    setvbuf(stdout, nullptr, _IOLBF, 0);

    if (!InstallHandler(SIGPIPE, handlerepipe) || !InstallHandler(SIGINT, handlersigint))
        return 1;

    pocet_prikazu = ReadCommandTable(path, prikazy, MAX_PRIKAZU, stdout, stderr);
    if (pocet_prikazu == 0)
        printf("Nothing to run: the table has no active commands; waiting for SIGINT\n");

    StartupPass(prikazy, pocet_prikazu, &konec);
    sekundy = static_cast<int32_t>(uptime());
    Sweep(prikazy, pocet_prikazu, &konec, stdout);
    Shutdown(prikazy, pocet_prikazu, stdout);
    return 0;
}
