#include "options.h"

#include <getopt.h>
#include <sys/select.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "diagnostics.h"
#include "server.h"

#ifndef PINBRIDGE_VERSION
#define PINBRIDGE_VERSION "unknown"
#endif

namespace {

void printUsage(FILE* stream)
{
    std::fprintf(stream,
                 "Usage: pinbridge [-c PATH] [-p PORT] [-g SPEC] [-l ADDR] [-a PATTERNS]\n"
                 "                 [--max-clients N] [--idle-timeout SECONDS]\n"
                 "                 [--keepalive SECONDS] [-q] [-h] [--version]\n"
                 "       pinbridge --check [-c PATH] [-g SPEC] [OPTION...]\n"
                 "Serves the GPIO pins of a pin map over Modbus TCP.\n"
                 "  -c, --config PATH  pin map (default %s)\n"
                 "  -p, --port PORT    TCP port (default 502)\n"
                 "  -g, --gpio SPEC    auto (default: wiringpi where it loads, else chardev),\n"
                 "                     wiringpi, chardev (the 40-pin header's GPIO chip),\n"
                 "                     chardev:CHIP (line offsets of CHIP: a path, a name\n"
                 "                     or a label) or sim:FILE, a simulated header\n"
                 "  -l, --listen ADDR  IPv4 or IPv6 address to listen on (default 0.0.0.0;\n"
                 "                     :: for every IPv6 and IPv4 address); a link-local\n"
                 "                     one with its zone, fe80::1%%eth0 or fe80::1%%2\n"
                 "  -a, --allow PATTERNS\n"
                 "                     the clients served, comma-separated: IPv4 patterns\n"
                 "                     (192.168.1.*, 10.0.0.1:50) or IPv6 addresses\n"
                 "      --max-clients N\n"
                 "                     clients served at once; beyond them refused\n"
                 "      --idle-timeout SECONDS\n"
                 "                     drop a client that has sent no whole request for\n"
                 "                     that long (bytes alone do not count)\n"
                 "      --keepalive SECONDS\n"
                 "                     probe a silent client after SECONDS (default 60,\n"
                 "                     0 off), then every SECONDS/6 (at least 1), 6 times,\n"
                 "                     and give up on unacknowledged data as late: a\n"
                 "                     master gone without a word is dropped within about\n"
                 "                     2 x SECONDS\n"
                 "      --failsafe SECONDS\n"
                 "                     drive every output to its safe level when no request\n"
                 "                     has fed the watchdog for SECONDS (0 off, the default)\n"
                 "      --failsafe-feed requests|writes\n"
                 "                     what feeds it: every request answered normally (the\n"
                 "                     default), or only writes\n"
                 "      --safe-high PINS\n"
                 "                     outputs whose safe level is 1 (comma-separated pins)\n"
                 "      --safe-hold PINS\n"
                 "                     outputs a trip leaves where they are\n"
                 "      --count PINS|all\n"
                 "                     count the edges of these inputs, or of every input,\n"
                 "                     and latch their rising edges (chardev only)\n"
                 "      --count-edge rising|falling|both\n"
                 "                     the edges counted (default rising)\n"
                 "      --debounce MS  leave uncounted an edge closer than MS to the last\n"
                 "                     one counted (default 0)\n"
                 "      --tls-cert FILE --tls-key FILE --tls-ca FILE\n"
                 "                     also serve Modbus over TLS (PEM files: the bridge's\n"
                 "                     certificate and key, the CA of the masters'\n"
                 "                     certificates, which every master must present)\n"
                 "      --tls-port PORT\n"
                 "                     the TLS port (default 802)\n"
                 "      --tls-only     no plain Modbus TCP port\n"
                 "      --tls-crl FILE refuse the certificates this PEM list revokes\n"
                 "      --tls-roles FILE\n"
                 "                     the function codes of each role, lines of\n"
                 "                     'Role: 01 02 05' (hex); without it every role may\n"
                 "                     use every function, with it a role not named none\n"
                 "      --tls-default-role NAME\n"
                 "                     the role of a certificate that carries none\n"
                 "                     (without it such a master is refused)\n"
                 "  -q, --quiet        leave out the refresh trace\n"
                 "      --check        list what the map would serve and warn about probable\n"
                 "                     mistakes, serving nothing; the other options are\n"
                 "                     checked as for serving; exit 1 on a warning\n"
                 "  -h, --help         show this help\n"
                 "      --version      show the version\n",
                 kDefaultPinMapPath);
}

int badUsage(const char* format, ...) __attribute__((format(printf, 1, 2)));

int badUsage(const char* format, ...)
{
    std::va_list arguments;
    va_start(arguments, format);
    vwarn(format, arguments);
    va_end(arguments);
    // The whole usage would push the reason off a small terminal.
    std::fputs("Try 'pinbridge --help'.\n", stderr);
    return kExitUsage;
}

// Whether text is, as a whole, a decimal number from min to max; value
// is set only when it is.
bool parseInRange(const char* text, long min, long max, int& value)
{
    char* end = nullptr;
    errno = 0;
    const long parsed = std::strtol(text, &end, 10);
    if (errno != 0 || end == text || *end != '\0' || parsed < min || parsed > max)
        return false;
    value = static_cast<int>(parsed);
    return true;
}

// The highest TCP port. The lowest is 1: port 0 would have the kernel pick
// one, which no master could be told.
constexpr long kPortMax = 65535;

// Long options without a short form.
enum : int {
    kVersion = 256,
    kMaxClients,
    kIdleTimeout,
    kKeepalive,
    kCheck,
    kFailsafe,
    kFailsafeFeed,
    kSafeHigh,
    kSafeHold,
    kCount,
    kCountEdge,
    kDebounce,
    kTlsCert,
    kTlsKey,
    kTlsCa,
    kTlsPort,
    kTlsOnly,
    kTlsCrl,
    kTlsRoles,
    kTlsDefaultRole,
};

// A day: a longer silence is no time-out worth the name, and the
// milliseconds stay within an int.
constexpr long kIdleTimeoutMax = 86400;

// The kernel's own limit of the time before the first probe (TCP_KEEPIDLE).
constexpr long kKeepaliveMax = 32767;

// A minute: a longer bounce is no contact worth counting.
constexpr long kDebounceMax = 60000;

// Pins as the map writes them: non-negative numbers, comma-separated, at
// least one. pins is set only when the whole text is such a list.
bool parsePinList(const char* text, std::vector<int>& pins)
{
    std::vector<int> parsed;
    std::string list = text;
    size_t start = 0;
    for (;;) {
        const size_t comma = list.find(',', start);
        const std::string item = list.substr(start, comma == std::string::npos ? std::string::npos : comma - start);
        int pin = 0;
        if (!parseInRange(item.c_str(), 0, INT_MAX, pin))
            return false;
        parsed.push_back(pin);
        if (comma == std::string::npos)
            break;
        start = comma + 1;
    }
    pins = parsed;
    return true;
}

// Whether the map has the pin in the direction, "I" or "O".
bool mapHas(const std::vector<_gpio>& gpios, int pin, const char* direction)
{
    return std::any_of(gpios.begin(), gpios.end(),
                       [&](const _gpio& record) { return record.pin == pin && record.direction == direction; });
}

}  // namespace

int parseOptions(int argc, char* argv[], Options& options)
{
    static const option longOptions[] = {
        {"config", required_argument, nullptr, 'c'},
        {"port", required_argument, nullptr, 'p'},
        {"gpio", required_argument, nullptr, 'g'},
        {"listen", required_argument, nullptr, 'l'},
        {"allow", required_argument, nullptr, 'a'},
        {"max-clients", required_argument, nullptr, kMaxClients},
        {"idle-timeout", required_argument, nullptr, kIdleTimeout},
        {"keepalive", required_argument, nullptr, kKeepalive},
        {"failsafe", required_argument, nullptr, kFailsafe},
        {"failsafe-feed", required_argument, nullptr, kFailsafeFeed},
        {"safe-high", required_argument, nullptr, kSafeHigh},
        {"safe-hold", required_argument, nullptr, kSafeHold},
        {"count", required_argument, nullptr, kCount},
        {"count-edge", required_argument, nullptr, kCountEdge},
        {"debounce", required_argument, nullptr, kDebounce},
        {"tls-cert", required_argument, nullptr, kTlsCert},
        {"tls-key", required_argument, nullptr, kTlsKey},
        {"tls-ca", required_argument, nullptr, kTlsCa},
        {"tls-port", required_argument, nullptr, kTlsPort},
        {"tls-only", no_argument, nullptr, kTlsOnly},
        {"tls-crl", required_argument, nullptr, kTlsCrl},
        {"tls-roles", required_argument, nullptr, kTlsRoles},
        {"tls-default-role", required_argument, nullptr, kTlsDefaultRole},
        {"quiet", no_argument, nullptr, 'q'},
        {"help", no_argument, nullptr, 'h'},
        {"version", no_argument, nullptr, kVersion},  // long form only, as pacer's
        {"check", no_argument, nullptr, kCheck},      // the same
        {nullptr, 0, nullptr, 0},
    };

    opterr = 0;  // our own messages, each followed by the hint
    optind = 0;  // full reinitialisation, so a second call parses afresh
    int option;
    bool tlsPortGiven = false;
    while ((option = getopt_long(argc, argv, ":c:p:g:l:a:qh", longOptions, nullptr)) != -1) {
        switch (option) {
        case 'c':
            options.config = optarg;
            break;
        case 'p':
            if (!parseInRange(optarg, 1, kPortMax, options.port))
                return badUsage("bad port '%s' (1 to 65535)", optarg);
            break;
        case 'g':
            if (!gpioParseChoice(optarg, options.gpio))
                return badUsage("%s", (std::string("bad GPIO '") + optarg + "' (" + kGpioChoiceForms + ")").c_str());
            break;
        case 'l': {
            sockaddr_storage address;
            std::string why;
            if (!listenAddress(optarg, address, why))
                return badUsage("%s", ("bad listen address '" + std::string(optarg) + "' (" + why + ")").c_str());
            options.listen = optarg;
            break;
        }
        case 'a': {
            std::string bad;
            std::string why;
            if (!clientFilterParse(optarg, options.allow, bad, why))
                return badUsage("%s", ("bad allow pattern '" + bad + "' (" + why + ")").c_str());
            options.filtered = true;
            break;
        }
        case kMaxClients:
            if (!parseInRange(optarg, 1, FD_SETSIZE, options.maxClients))
                return badUsage("%s", ("bad client count '" + std::string(optarg) + "' (1 to "
                                       + std::to_string(FD_SETSIZE) + ")").c_str());
            break;
        case kIdleTimeout:
            if (!parseInRange(optarg, 1, kIdleTimeoutMax, options.idleTimeout))
                return badUsage("bad idle time-out '%s' (1 to 86400 seconds)", optarg);
            break;
        case kKeepalive:
            if (!parseInRange(optarg, 0, kKeepaliveMax, options.keepalive))
                return badUsage("bad keep-alive time '%s' (0 to 32767 seconds)", optarg);
            break;
        case kFailsafe:
            if (!parseInRange(optarg, 0, kIdleTimeoutMax, options.failsafe))
                return badUsage("bad fail-safe time-out '%s' (0 to 86400 seconds)", optarg);
            break;
        case kFailsafeFeed:
            if (std::strcmp(optarg, "requests") == 0)
                options.failsafeFeed = FailsafeFeed::Requests;
            else if (std::strcmp(optarg, "writes") == 0)
                options.failsafeFeed = FailsafeFeed::Writes;
            else
                return badUsage("bad fail-safe feed '%s' (requests or writes)", optarg);
            break;
        case kSafeHigh:
            if (!parsePinList(optarg, options.safeHigh))
                return badUsage("bad pin list '%s' for --safe-high (pins, comma-separated)", optarg);
            break;
        case kSafeHold:
            if (!parsePinList(optarg, options.safeHold))
                return badUsage("bad pin list '%s' for --safe-hold (pins, comma-separated)", optarg);
            break;
        case kCount:
            if (std::strcmp(optarg, "all") == 0) {
                options.countAll = true;
                options.countPins.clear();
            } else if (parsePinList(optarg, options.countPins)) {
                options.countAll = false;
            } else {
                return badUsage("bad pin list '%s' for --count (pins, comma-separated, or all)", optarg);
            }
            break;
        case kCountEdge:
            if (std::strcmp(optarg, "rising") == 0)
                options.countEdge = EdgeKinds::Rising;
            else if (std::strcmp(optarg, "falling") == 0)
                options.countEdge = EdgeKinds::Falling;
            else if (std::strcmp(optarg, "both") == 0)
                options.countEdge = EdgeKinds::Both;
            else
                return badUsage("bad edge '%s' (rising, falling or both)", optarg);
            break;
        case kDebounce:
            if (!parseInRange(optarg, 0, kDebounceMax, options.debounceMs))
                return badUsage("bad debounce '%s' (0 to 60000 milliseconds)", optarg);
            break;
        case kTlsCert:
        case kTlsKey:
        case kTlsCa:
        case kTlsCrl:
        case kTlsRoles: {
            const struct {
                int option;
                const char* name;
                std::string* file;
            } files[] = {{kTlsCert, "--tls-cert", &options.tls.cert},
                         {kTlsKey, "--tls-key", &options.tls.key},
                         {kTlsCa, "--tls-ca", &options.tls.ca},
                         {kTlsCrl, "--tls-crl", &options.tls.crl},
                         {kTlsRoles, "--tls-roles", &options.tls.roles}};
            for (const auto& file : files) {
                if (file.option != option)
                    continue;
                if (*optarg == '\0')
                    return badUsage("option '%s' needs a file, not ''", file.name);
                *file.file = optarg;
            }
            break;
        }
        case kTlsPort:
            if (!parseInRange(optarg, 1, kPortMax, options.tlsPort))
                return badUsage("bad TLS port '%s' (1 to 65535)", optarg);
            tlsPortGiven = true;
            break;
        case kTlsOnly:
            options.tlsOnly = true;
            break;
        case kTlsDefaultRole:
            if (!roleNameValid(optarg))
                return badUsage("bad role '%s' (letters, digits, '-', '_' and '.')", optarg);
            options.tls.defaultRole = optarg;
            break;
        case 'q':
            options.quiet = true;
            break;
        case 'h':
            printUsage(stdout);
            return kExitOk;
        case kVersion:
            std::printf("pinbridge %s\n", PINBRIDGE_VERSION);
            return kExitOk;
        case kCheck:
            options.check = true;
            break;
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
    const TlsSettings& tls = options.tls;
    const bool anyTlsFile = !tls.cert.empty() || !tls.key.empty() || !tls.ca.empty();
    if (anyTlsFile && (tls.cert.empty() || tls.key.empty() || tls.ca.empty()))
        return badUsage("--tls-cert, --tls-key and --tls-ca go together: %s missing",
                        tls.cert.empty() ? "--tls-cert" : tls.key.empty() ? "--tls-key" : "--tls-ca");
    if (!anyTlsFile) {
        const struct {
            bool given;
            const char* option;
        } needsTls[] = {{tlsPortGiven, "--tls-port"},
                        {options.tlsOnly, "--tls-only"},
                        {!tls.crl.empty(), "--tls-crl"},
                        {!tls.roles.empty(), "--tls-roles"},
                        {!tls.defaultRole.empty(), "--tls-default-role"}};
        for (const auto& needs : needsTls)
            if (needs.given)
                return badUsage("%s needs --tls-cert, --tls-key and --tls-ca", needs.option);
    } else if (!options.tlsOnly && options.tlsPort == options.port) {
        return badUsage("--tls-port %d is the plain port too (--tls-only for TLS alone)", options.tlsPort);
    }
    return kOptionsRun;
}

bool usesExtraRegisters(const Options& options)
{
    return options.failsafe > 0 || options.countAll || !options.countPins.empty();
}

bool pinNamed(const std::vector<int>& pins, int pin)
{
    return std::find(pins.begin(), pins.end(), pin) != pins.end();
}

std::vector<std::string> pinOptionProblems(const Options& options, const std::vector<_gpio>& gpios,
                                           bool edgesAvailable)
{
    std::vector<std::string> problems;
    for (int pin : options.safeHigh)
        if (pinNamed(options.safeHold, pin))
            problems.push_back("pin " + std::to_string(pin) + " is in both --safe-high and --safe-hold");
    const struct {
        const std::vector<int>& pins;
        const char* option;
    } safeLists[] = {{options.safeHigh, "--safe-high"}, {options.safeHold, "--safe-hold"}};
    for (const auto& list : safeLists)
        for (int pin : list.pins)
            if (!mapHas(gpios, pin, "O"))
                problems.push_back(std::string(list.option) + ": pin " + std::to_string(pin)
                                   + " is not an output of the map");
    const bool counting = options.countAll || !options.countPins.empty();
    if (counting && !edgesAvailable)
        problems.push_back("--count needs the GPIO character device (--gpio chardev): only its edge events see a "
                           "pulse between two reads");
    for (int pin : options.countPins)
        if (!mapHas(gpios, pin, "I"))
            problems.push_back("--count: pin " + std::to_string(pin) + " is not an input of the map");
    return problems;
}

bool checkPinOptions(const Options& options, const std::vector<_gpio>& gpios, bool edgesAvailable,
                     std::string& why)
{
    const std::vector<std::string> problems = pinOptionProblems(options, gpios, edgesAvailable);
    if (problems.empty())
        return true;
    why = problems.front();
    return false;
}
