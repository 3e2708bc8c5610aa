// A long-running program as pacer supervises it: it does its work in a
// loop and proves it is alive by raising the counter of its increment file
// on every round, more often than its command's period. Given a second
// argument, it stops counting after that many rounds (a negative number:
// never) but keeps running, as a hung program would, so that the watchdog
// can be watched at work. A third argument sets the length of a round in
// milliseconds (default 500).
#include "generalfce.h"

#include <sys/stat.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

int main(int argc, char** argv)
{
    if (argc < 2) {
        fprintf(stderr, "Usage: %s INCREMENT_FILE [ROUNDS_BEFORE_HANGING [ROUND_MS]]\n", argv[0]);
        return 64;
    }
    const std::string path = argv[1];
    const long rounds = argc > 2 ? strtol(argv[2], nullptr, 10) : -1;
    const long round_ms = argc > 3 ? strtol(argv[3], nullptr, 10) : 500;
    if (round_ms <= 0) {
        fprintf(stderr, "%s: a round of %s ms is no round\n", argv[0], argv[3]);
        return 64;
    }

    // The example keeps its increment file in a directory of its own.
    const std::string::size_type slash = path.rfind('/');
    if (slash != std::string::npos && slash > 0) {
        const std::string dir = path.substr(0, slash);
        if (mkdir(dir.c_str(), 0755) != 0 && errno != EEXIST)
            fprintf(stderr, "%s: %s\n", dir.c_str(), strerror(errno));
    }

    setvbuf(stdout, nullptr, _IOLBF, 0);
    for (long round = 1;; ++round) {
        if (rounds < 0 || round <= rounds)
            incFile(path);
        MySleep(round_ms / 1000, (round_ms % 1000) * 1000000);
    }
}
