#include "options.h"

#include <getopt.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <string>

#ifndef PINBRIDGE_VERSION
#define PINBRIDGE_VERSION "unknown"
#endif

namespace {

void printUsage(FILE* stream)
{
    std::fprintf(stream,
                 "Usage: pinbridge [-c PATH] [-p PORT] [-g SPEC] [-q] [-h] [--version]\n"
                 "Serves the GPIO pins of a pin map over Modbus TCP.\n"
                 "  -c, --config PATH  pin map (default %s)\n"
                 "  -p, --port PORT    TCP port (default 502)\n"
                 "  -g, --gpio SPEC    auto (default: wiringpi where it loads, else chardev),\n"
                 "                     wiringpi, chardev (the 40-pin header's GPIO chip),\n"
                 "                     chardev:CHIP (line offsets of CHIP: a path, a name\n"
                 "                     or a label) or sim:FILE, a simulated header\n"
                 "  -q, --quiet        leave out the refresh trace\n"
                 "  -h, --help         show this help\n"
                 "      --version      show the version\n",
                 kDefaultPinMapPath);
}

int badUsage(const char* format, const char* what)
{
    std::fprintf(stderr, "pinbridge: ");
    std::fprintf(stderr, format, what);
    std::fprintf(stderr, "\n");
    printUsage(stderr);
    return kExitUsage;
}

// 1 to 65535, the whole text a decimal number; 0 when it is not.
int parsePort(const char* text)
{
    char* end = nullptr;
    errno = 0;
    const long port = std::strtol(text, &end, 10);
    if (errno != 0 || end == text || *end != '\0' || port < 1 || port > 65535)
        return 0;
    return static_cast<int>(port);
}

}  // namespace

int parseOptions(int argc, char* argv[], Options& options)
{
    static const option longOptions[] = {
        {"config", required_argument, nullptr, 'c'},
        {"port", required_argument, nullptr, 'p'},
        {"gpio", required_argument, nullptr, 'g'},
        {"quiet", no_argument, nullptr, 'q'},
        {"help", no_argument, nullptr, 'h'},
        {"version", no_argument, nullptr, 'V'},  // long form only, as pacer's
        {nullptr, 0, nullptr, 0},
    };

    opterr = 0;  // our own messages, each followed by the usage
    optind = 0;  // full reinitialisation, so a second call parses afresh
    int option;
    while ((option = getopt_long(argc, argv, ":c:p:g:qh", longOptions, nullptr)) != -1) {
        switch (option) {
        case 'c':
            options.config = optarg;
            break;
        case 'p':
            options.port = parsePort(optarg);
            if (options.port == 0)
                return badUsage("bad port '%s' (1 to 65535)", optarg);
            break;
        case 'g':
            if (!gpioParseChoice(optarg, options.gpio))
                return badUsage("%s", (std::string("bad GPIO '") + optarg + "' (" + kGpioChoiceForms + ")").c_str());
            break;
        case 'q':
            options.quiet = true;
            break;
        case 'h':
            printUsage(stdout);
            return kExitOk;
        case 'V':
            std::printf("pinbridge %s\n", PINBRIDGE_VERSION);
            return kExitOk;
        case ':':
            return badUsage("option '%s' needs a value", argv[optind - 1]);
        default: {
            // getopt sets optopt for a short option only; an unknown long
            // one has always moved optind past itself.
            const char shortOption[] = {'-', static_cast<char>(optopt), '\0'};
            return badUsage("unknown option '%s'", optopt != 0 ? shortOption : argv[optind - 1]);
        }
        }
    }
    if (optind < argc)
        return badUsage("unexpected argument '%s'", argv[optind]);
    return kOptionsRun;
}
