// The bridge under load against a bare libmodbus server measured in the
// same run. For each connection count it puts the same request mix on the
// reference server (also with TCP_NODELAY on its accepted sockets), on
// pinbridge --quiet and on pinbridge with its full refresh trace going to
// /dev/null, each with a pin map of 40 pins on a simulated header. Then it
// puts the quiet bridge under load with pin maps of 0, 40 and 1000 entries.
// It prints requests per second, the median and 99th percentile latency
// of single requests, the server's CPU time per request, and the ratios to
// the reference: a throughput ratio below 1 and a latency or CPU ratio
// above 1 mean the bridge is slower. Nothing is checked against a limit.
//
// Each point is measured in a few short rounds in which the targets take
// turns, and the medians of the rounds are shown, so that a burst of other
// work on the machine spoils one round of one target rather than a ratio.
//
//   bridge_bench [--seconds 1] [--rounds 3] [--connections 1,8,64,256]
//                [--map-connections 8] [--pinbridge PATH] [--reference PATH]
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "bridge_targets.h"
#include "count_list.h"
#include "modbus_load.h"
#include "percentiles.h"
#include "process_cpu.h"
#include "scratch_dir.h"
#include "stop_request.h"

#ifndef PINBRIDGE_PATH
#error "PINBRIDGE_PATH must name the built pinbridge"
#endif
#ifndef REFERENCE_SERVER_PATH
#error "REFERENCE_SERVER_PATH must name the built reference_modbus_server"
#endif

namespace {

// The defaults make up a run without arguments. The map sizes have no option of their own, and
// printScaling compares the first and last entries of connections in the order given, which need
// not be the smallest and the largest.
struct Settings {
    double seconds = 1.0;  // per round
    int rounds = 3;
    std::vector<int> connections = {1, 8, 64, 256};
    int mapConnections = 8;
    std::vector<int> mapSizes = {0, 40, 1000};
    TargetPrograms programs = {PINBRIDGE_PATH, REFERENCE_SERVER_PATH};
};

// pinMapText splits this into 20 inputs and 20 outputs.
constexpr int kMainMapPins = 40;
// The bridge and the reference both sit on select() and its FD_SETSIZE.
constexpr int kMostConnections = 1000;

// One target at one connection count, either from a single round (measurePoint) or as the medians
// of several (medianOfRounds). While measured is false the figures mean nothing, and the printing
// functions show dashes in their place. A note can accompany a measured point as well as an
// unmeasured one.
struct Point {
    Target target;
    int connections = 0;
    bool measured = false;
    double requestsPerSecond = 0.0;
    Spread latency;  // microseconds
    double serverCpuMicrosPerRequest = 0.0;  // utime + stime of the server over the load
    // Added up over the measured rounds, unlike the other figures, which become medians.
    std::uint64_t failures = 0;
    std::string note;
};

// Goes to standard output when asked for with --help and to standard error after a bad option.
void printUsage(FILE* to)
{
    std::fprintf(to,
                 "Usage: bridge_bench [--seconds S] [--rounds N] [--connections LIST] [--map-connections N]\n"
                 "                    [--pinbridge PATH] [--reference PATH]\n"
                 "  --seconds S          load per point and round (default 1)\n"
                 "  --rounds N           rounds, the targets taking turns; medians are shown (default 3)\n"
                 "  --connections LIST   comma-separated connection counts (default 1,8,64,256)\n"
                 "  --map-connections N  connections for the pin map comparison (default 8)\n"
                 "  --pinbridge PATH     the bridge to measure (default the one built beside)\n"
                 "  --reference PATH     the reference server (default the one built beside)\n");
}

// 0 to run, otherwise the exit status.
int parseSettings(int argc, char* argv[], Settings& settings)
{
    for (int i = 1; i < argc; i++) {
        const std::string option = argv[i];
        if (option == "-h" || option == "--help") {
            printUsage(stdout);
            return -1;
        }
        if (i + 1 >= argc) {
            std::fprintf(stderr, "bridge_bench: unknown option or missing value: %s\n", option.c_str());
            printUsage(stderr);
            return 64;
        }
        const std::string value = argv[++i];
        bool good = true;
        if (option == "--seconds") {
            char* end = nullptr;
            settings.seconds = std::strtod(value.c_str(), &end);
            good = end != value.c_str() && *end == '\0' && settings.seconds >= 0.1 && settings.seconds <= 3600;
        } else if (option == "--rounds") {
            good = parseCount(value, kMostConnections, settings.rounds) && settings.rounds <= 100;
        } else if (option == "--connections") {
            good = parseCountList(value, kMostConnections, settings.connections);
        } else if (option == "--map-connections") {
            good = parseCount(value, kMostConnections, settings.mapConnections);
        } else if (option == "--pinbridge") {
            settings.programs.pinbridge = value;
        } else if (option == "--reference") {
            settings.programs.referenceServer = value;
        } else {
            good = false;
        }
        if (!good) {
            std::fprintf(stderr, "bridge_bench: bad %s '%s'\n", option.c_str(), value.c_str());
            printUsage(stderr);
            return 64;
        }
    }
    return 0;
}

// Starts a fresh server, puts the load on it for one round and ends it again, so no server process
// carries over from one point to the next. When the start or the load fails, the point comes back
// with measured still false and the reason in its note.
Point measurePoint(const Target& target, int connections, const Settings& settings, const ScratchDir& scratch)
{
    Point point;
    point.target = target;
    point.connections = connections;

    ChildProcess server;
    const int port = startTarget(target, settings.programs, scratch, server);
    if (port == 0) {
        point.note = "not started";
        return point;
    }
    LoadSettings load;
    load.port = port;
    load.connections = connections;
    load.duration = std::chrono::milliseconds(static_cast<long long>(settings.seconds * 1000.0));
    ProcessCpu cpuBefore, cpuAfter;
    bool cpuRead = true;
    // The read stands on the left of && so that it is carried out even after an earlier failure,
    // while cpuRead stays false once one read has failed. Both hooks refer to locals of this
    // function.
    load.atStart = [&] { cpuRead = readProcessCpu(server.pid(), cpuBefore) && cpuRead; };
    load.atEnd = [&] { cpuRead = readProcessCpu(server.pid(), cpuAfter) && cpuRead; };
    LoadResult result = runModbusLoad(load);
    // Has to be asked before stop: afterwards the server has ended in any case, and a crash under
    // load could no longer be told from the ordinary end.
    if (!server.running())
        point.note = "server ended under load (" + DescribeWaitStatus(server.waitStatus()) + ")";
    server.stop(SIGTERM, std::chrono::milliseconds(200), std::chrono::milliseconds(3000));

    if (!result.error.empty())
        point.note += (point.note.empty() ? "" : "; ") + result.error;
    // A run without elapsed time would divide by zero below. The notes gathered so far are kept.
    if (!result.completed || result.seconds <= 0.0)
        return point;
    point.measured = true;
    point.requestsPerSecond = static_cast<double>(result.requests) / result.seconds;
    point.latency = spreadOf(result.latencyMicros);
    point.failures = result.failures;
    // For example, 0.5 s of CPU time over 20000 requests is 0.5 * 1e6 / 20000 = 25 microseconds
    // per request. Without any request there is nothing to divide by.
    if (cpuRead && result.requests > 0)
        point.serverCpuMicrosPerRequest
            = (cpuAfter.ownSeconds - cpuBefore.ownSeconds) * 1e6 / static_cast<double>(result.requests);
    return point;
}

// Each figure the median over the rounds that were measured.
Point medianOfRounds(const std::vector<Point>& rounds)
{
    // The first round supplies the target and the connection count, which are the same in all
    // rounds. The failures and the note are reset because the loop below gathers them again, the
    // first round included.
    Point point = rounds.front();
    std::vector<double> throughput, p50, p99, cpu;
    point.failures = 0;
    point.note.clear();
    for (const Point& round : rounds) {
        // A note already contained in the text is not repeated, so three rounds that were "not
        // started" give that note once.
        if (!round.note.empty() && point.note.find(round.note) == std::string::npos)
            point.note += (point.note.empty() ? "" : "; ") + round.note;
        if (!round.measured)
            continue;
        throughput.push_back(round.requestsPerSecond);
        p50.push_back(round.latency.p50);
        p99.push_back(round.latency.p99);
        cpu.push_back(round.serverCpuMicrosPerRequest);
        point.failures += round.failures;
    }
    // One measured round is enough for a row. With none, the lists are empty and measured is
    // false, which keeps the medians below from being printed.
    point.measured = !throughput.empty();
    point.requestsPerSecond = median(throughput);
    point.latency.p50 = median(p50);
    point.latency.p99 = median(p99);
    point.serverCpuMicrosPerRequest = median(cpu);
    // Tells the reader that the medians rest on fewer rounds than asked for, such as "2 of 3
    // rounds measured".
    if (point.measured && throughput.size() < rounds.size())
        point.note += (point.note.empty() ? "" : "; ") + std::to_string(throughput.size()) + " of "
            + std::to_string(rounds.size()) + " rounds measured";
    return point;
}

// The targets in turns, settings.rounds times; one point per target, in
// their order. Empty when a stop was requested.
std::vector<Point> measureTargets(const std::vector<Target>& targets, int connections, const Settings& settings,
                                  const ScratchDir& scratch)
{
    // Indexed by target first, although the loops run round by round: the measuring order is A B C
    // D, A B C D, and the medians are then taken over each target's own list. Four targets, three
    // rounds and one second per point make about 12 s of load for each connection count.
    std::vector<std::vector<Point>> rounds(targets.size());
    for (int round = 0; round < settings.rounds; round++)
        for (std::size_t t = 0; t < targets.size(); t++) {
            // Rounds already measured are dropped on a stop, since the targets would no longer
            // have equal numbers of them. A stop during the very last point is not seen here, and
            // the complete result is still returned.
            if (stopRequested())
                return {};
            rounds[t].push_back(measurePoint(targets[t], connections, settings, scratch));
        }
    std::vector<Point> points;
    for (const std::vector<Point>& targetRounds : rounds)
        points.push_back(medianOfRounds(targetRounds));
    return points;
}

// Ratios of point to base: throughput, p50, p99, server CPU per request.
void printRatios(const Point& point, const Point* base)
{
    // The base is recognised by its address, not by its values, so that a row compared with itself
    // shows dashes. Callers must therefore pass the elements of the list themselves and not
    // copies.
    if (base == nullptr || base == &point || !point.measured || !base->measured) {
        std::printf("  %5s %5s %5s %5s", "-", "-", "-", "-");
        return;
    }
    std::printf("  %5s %5s %5s %5s", formatRatio(point.requestsPerSecond, base->requestsPerSecond).c_str(),
                formatRatio(point.latency.p50, base->latency.p50).c_str(),
                formatRatio(point.latency.p99, base->latency.p99).c_str(),
                formatRatio(point.serverCpuMicrosPerRequest, base->serverCpuMicrosPerRequest).c_str());
}

// The widths of the columns, for figures and dashes alike, must match those in printHeader.
void printFigures(const Point& point)
{
    if (point.measured)
        std::printf("%8.0f %8.1f %8.1f %6.1f %5llu", point.requestsPerSecond, point.latency.p50, point.latency.p99,
                    point.serverCpuMicrosPerRequest, static_cast<unsigned long long>(point.failures));
    else
        std::printf("%8s %8s %8s %6s %5s", "-", "-", "-", "-", "-");
}

// The second group of ratios repeats the layout printRatios uses, two leading spaces and four
// columns of five, so that each further call of printRatios lands under its headings.
void printHeader(bool twoRatioGroups)
{
    std::printf("%5s  %-26s %8s %8s %8s %6s %5s  %5s %5s %5s %5s", "conns", "target", "req/s", "p50 us", "p99 us",
                "cpu us", "fail", "req/s", "p50", "p99", "cpu");
    if (twoRatioGroups)
        std::printf("  %5s %5s %5s %5s", "req/s", "p50", "p99", "cpu");
    std::printf("\n");
}

// Ends the row, with or without a note, and flushes, so that finished rows are visible during the
// long wait for the next ones even when the output goes to a pipe or file.
void printNote(const Point& point)
{
    if (!point.note.empty())
        std::printf("  [%s]", point.note.c_str());
    std::printf("\n");
    std::fflush(stdout);
}

// Rows for each connection count, the ratio always against the reference
// measured just before at the same count.
std::vector<std::vector<Point>> measureByConnections(const Settings& settings, const ScratchDir& scratch)
{
    // The reference must stay first: the ratios below take the front of each row as their base.
    const std::vector<Target> targets = {
        {TargetKind::Reference, 0},
        {TargetKind::ReferenceNoDelay, 0},
        {TargetKind::BridgeQuiet, kMainMapPins},
        {TargetKind::BridgeTrace, kMainMapPins},
    };
    std::printf("\nBy connection count (ratios: this row / reference at the same count)\n");
    printHeader(false);
    std::vector<std::vector<Point>> table;
    for (int connections : settings.connections) {
        std::vector<Point> row = measureTargets(targets, connections, settings, scratch);
        // An empty row means a stop was requested. The rows finished before it are returned, so
        // the scaling summary can still use them.
        if (row.empty())
            return table;
        for (const Point& point : row) {
            std::printf("%5d  %-26s ", connections, describeTarget(point.target).c_str());
            printFigures(point);
            printRatios(point, &row.front());
            printNote(point);
        }
        table.push_back(std::move(row));
    }
    return table;
}

// Shows how each target's figures change from the first connection count to the last: 1000
// requests per second at 1 connection and 8000 at 256 make a throughput ratio of 8. With fewer
// than two finished rows there is nothing to compare, and nothing is printed.
void printScaling(const std::vector<std::vector<Point>>& table)
{
    if (table.size() < 2)
        return;
    const std::vector<Point>& first = table.front();
    const std::vector<Point>& last = table.back();
    if (first.empty() || last.size() != first.size())
        return;
    std::printf("\nFrom %d to %d connections (figure at %d / figure at %d)\n", first.front().connections,
                last.front().connections, last.front().connections, first.front().connections);
    std::printf("%-26s  %5s %5s %5s %5s\n", "target", "req/s", "p50", "p99", "cpu");
    // The same index means the same target in both rows, because each row comes from one fixed
    // list of targets.
    for (std::size_t t = 0; t < first.size(); t++) {
        std::printf("%-26s", describeTarget(first[t].target).c_str());
        printRatios(last[t], &first[t]);
        std::printf("\n");
    }
}

// Compares the quiet bridge over the map sizes, with a reference measured in the same turns. Each
// bridge row gets two groups of ratios, the first to the reference and the second to the bridge
// without pins.
void measureByMapSize(const Settings& settings, const ScratchDir& scratch)
{
    std::printf("\npinbridge -q at %d connections by pin map size (ratios: to the reference | to 0 pins)\n",
                settings.mapConnections);
    printHeader(true);
    std::vector<Target> targets = {{TargetKind::Reference, 0}};
    for (int pins : settings.mapSizes)
        targets.push_back({TargetKind::BridgeQuiet, pins});
    const std::vector<Point> points = measureTargets(targets, settings.mapConnections, settings, scratch);
    if (points.empty())
        return;
    const Point& reference = points.front();
    // Set when the loop reaches the row for 0 pins, so size 0 has to come before the others in
    // mapSizes; a row printed earlier would show dashes in its second group. The row for 0 pins
    // shows dashes there as well, being its own base.
    const Point* noPins = nullptr;
    for (const Point& point : points) {
        if (point.target.kind == TargetKind::BridgeQuiet && point.target.mappedPins == 0)
            noPins = &point;
        std::printf("%5d  %-26s ", settings.mapConnections, describeTarget(point.target).c_str());
        printFigures(point);
        if (&point != &reference) {
            printRatios(point, &reference);
            printRatios(point, noPins);
        }
        printNote(point);
    }
}

}  // namespace

// The stop handlers, the descriptor limit and the scratch directory are all in place before the
// first server starts, and a failure in one of them ends the run with status 1.
int main(int argc, char* argv[])
{
    Settings settings;
    const int usage = parseSettings(argc, argv, settings);
    if (usage != 0)
        return usage < 0 ? 0 : usage;
    if (!installStopHandlers())
        return 1;

    // The limit has to cover the larger of the two parts of the run: by default max(8, 256) + 64 =
    // 320 descriptors.
    int mostConnections = settings.mapConnections;
    for (int connections : settings.connections)
        mostConnections = std::max(mostConnections, connections);
    // The client sockets plus the standard streams and a few spare.
    if (!ensureDescriptorLimit(mostConnections + 64))
        return 1;

    ScratchDir scratch;
    if (!scratch.create("bridge-bench."))
        return 1;

    std::printf("Modbus TCP load on 127.0.0.1: %d rounds of %.1f s per point (medians shown), one thread per\n"
                "connection, one request at a time;\n"
                "mix in turn: read discrete inputs 0-%d, read coils 0-%d, write single coil (flipping).\n"
                "Latency: one request from send to answer, in microseconds; cpu us: the server's CPU time\n"
                "(utime + stime) per answered request. %ld CPUs online, load averages %s.\n"
                "pinbridge: %s\nreference: %s\n",
                settings.rounds, settings.seconds, kMixBits - 1, kMixBits - 1, sysconf(_SC_NPROCESSORS_ONLN),
                loadAverages().c_str(),
                settings.programs.pinbridge.c_str(), settings.programs.referenceServer.c_str());
    std::fflush(stdout);

    const std::vector<std::vector<Point>> table = measureByConnections(settings, scratch);
    printScaling(table);
    // After a stop in the first part this prints only its title and column headings, because
    // measureTargets returns before starting a server.
    measureByMapSize(settings, scratch);

    // The tables printed so far stand, but the status differs from 0, so that a calling script can
    // tell a shortened run from a full one.
    if (stopRequested()) {
        std::printf("\nstopped before the end\n");
        return 130;
    }
    std::printf("\nload averages at the end: %s\n", loadAverages().c_str());
    return 0;
}
