// What the bridge's allow-list costs per connection: the filter that reads
// the list once into numbers (new) against the match it replaced (old),
// the peer written as text and the library's ipOdpovidaVzoru tried on each
// pattern in turn, both in the same run. Two lists: one wildcard pattern,
// and 7000 addresses before that same pattern, the size of list an attack
// was measured with. Two peers: one the list refuses and one only its last
// pattern lets in, the most the old match had to do for either answer.
// The summary gives the median CPU time per match of each and old over new
// (above 1: the new filter is faster). No limit is checked.
#include "generalfce.h"

#include <arpa/inet.h>
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <map>
#include <string>
#include <vector>

#include "benchmark_flags.h"
#include "client_filter.h"
#include "median_reporter.h"
#include "percentiles.h"

namespace {

// Unless the command line says otherwise: short repetitions in random
// order, so that a passing burst of load spreads over all sides; the
// summary takes the median. A few seconds in all.
const char* const defaultFlags[] = {
    "--benchmark_repetitions=7",
    "--benchmark_min_time=0.05",
    "--benchmark_enable_random_interleaving=true",
};

const int listSizes[] = {1, 7001};

struct Peer {
    const char* name;
    const char* address;
    bool allowed;
};

const Peer peers[] = {
    {"refused", "203.0.113.7", false},
    {"allowed", "192.168.1.20", true},
};

// count - 1 distinct addresses, then the pattern that lets the allowed
// peer in.
std::vector<std::string> patternList(int count)
{
    std::vector<std::string> patterns;
    for (int i = 0; i + 1 < count; i++)
        patterns.push_back("10.0." + std::to_string(i / 250) + "." + std::to_string(i % 250 + 1));
    patterns.push_back("192.168.1.*");
    return patterns;
}

std::string joined(const std::vector<std::string>& patterns)
{
    std::string text;
    for (const std::string& pattern : patterns) {
        if (!text.empty())
            text += ",";
        text += pattern;
    }
    return text;
}

sockaddr_storage ipv4Peer(const char* address)
{
    sockaddr_storage storage;
    std::memset(&storage, 0, sizeof(storage));
    sockaddr_in& ipv4 = reinterpret_cast<sockaddr_in&>(storage);
    ipv4.sin_family = AF_INET;
    ipv4.sin_port = htons(50000);
    inet_pton(AF_INET, address, &ipv4.sin_addr);
    return storage;
}

// The match the bridge made on every connection before, for IPv4 peers
// (all this benchmark gives it).
bool oldAllowed(const std::vector<std::string>& patterns, const sockaddr_storage& address)
{
    if (address.ss_family != AF_INET)
        return false;
    char text[INET_ADDRSTRLEN];
    if (inet_ntop(AF_INET, &reinterpret_cast<const sockaddr_in&>(address).sin_addr, text, sizeof(text)) == nullptr)
        return false;
    for (const std::string& pattern : patterns)
        if (ipOdpovidaVzoru(text, pattern.c_str()))
            return true;
    return false;
}

bool parsed(const std::vector<std::string>& patterns, ClientFilter& filter)
{
    std::string bad;
    std::string why;
    if (clientFilterParse(joined(patterns), filter, bad, why))
        return true;
    std::fprintf(stderr, "the list is refused at '%s' (%s)\n", bad.c_str(), why.c_str());
    return false;
}

// A comparison of cost means nothing if the answers differ.
bool sameAnswers()
{
    bool same = true;
    for (int count : listSizes) {
        const std::vector<std::string> patterns = patternList(count);
        ClientFilter filter;
        if (!parsed(patterns, filter))
            return false;
        for (const Peer& peer : peers) {
            const sockaddr_storage address = ipv4Peer(peer.address);
            const bool old = oldAllowed(patterns, address);
            const bool ours = clientAllowed(filter, address);
            if (old != peer.allowed || ours != peer.allowed) {
                std::fprintf(stderr, "%s with %d patterns: old match %s, new %s, expected %s\n", peer.address, count,
                    old ? "allowed" : "refused", ours ? "allowed" : "refused", peer.allowed ? "allowed" : "refused");
                same = false;
            }
        }
    }
    return same;
}

void matchOld(benchmark::State& state, int count, const Peer& peer)
{
    const std::vector<std::string> patterns = patternList(count);
    const sockaddr_storage address = ipv4Peer(peer.address);
    for (auto _ : state) {
        bool allowed = oldAllowed(patterns, address);
        benchmark::DoNotOptimize(allowed);
    }
}

void matchNew(benchmark::State& state, int count, const Peer& peer)
{
    const std::vector<std::string> patterns = patternList(count);
    ClientFilter filter;
    if (!parsed(patterns, filter)) {
        state.SkipWithError("the list is refused");
        return;
    }
    const sockaddr_storage address = ipv4Peer(peer.address);
    for (auto _ : state) {
        bool allowed = clientAllowed(filter, address);
        benchmark::DoNotOptimize(allowed);
    }
}

std::string caseName(const char* side, int count, const Peer& peer)
{
    return std::string("match/") + side + "/" + std::to_string(count) + "/" + peer.name;
}

// The console table (with repetitions only their medians), then the
// summary from the CPU time per match of every repetition.
class CostReporter : public MedianReporter {
public:
    explicit CostReporter(OutputOptions options) : MedianReporter(options, Time::Cpu) {}

    void Finalize() override
    {
        ConsoleReporter::Finalize();
        std::ostream& out = GetOutputStream();
        out << "\nMedian CPU time per match over the repetitions, and old over new (above 1: the new filter "
               "is faster)\n";
        char line[160];
        std::snprintf(line, sizeof line, "  %8s  %-8s %14s %12s %10s\n", "patterns", "peer", "old", "new",
            "old / new");
        out << line;
        for (const Peer& peer : peers) {
            for (int count : listSizes) {
                const double old = medianOf(caseName("old", count, peer));
                const double ours = medianOf(caseName("new", count, peer));
                std::snprintf(line, sizeof line, "  %8d  %-8s %11.1f ns %9.1f ns %10s\n", count, peer.name,
                    old * 1e9, ours * 1e9, formatRatio(old, ours).c_str());
                out << line;
            }
        }
        out << "\nFrom 1 to 7001 patterns (7001 / 1)\n";
        for (const Peer& peer : peers) {
            std::snprintf(line, sizeof line, "  %-8s old %10s   new %6s\n", peer.name,
                formatRatio(medianOf(caseName("old", 7001, peer)), medianOf(caseName("old", 1, peer))).c_str(),
                formatRatio(medianOf(caseName("new", 7001, peer)), medianOf(caseName("new", 1, peer))).c_str());
            out << line;
        }
        out.flush();
    }

private:
    // 0 for a case not measured, which formatRatio shows as "-".
    double medianOf(const std::string& name) const
    {
        const auto times = _times.find(name);
        return times == _times.end() ? 0.0 : median(times->second);
    }

};

} // namespace

int main(int argc, char** argv)
{
    if (!initializeWithDefaults(argc, argv, defaultFlags))
        return 1;
    if (!sameAnswers())
        return 1;

    for (const Peer& peer : peers) {
        for (int count : listSizes) {
            benchmark::RegisterBenchmark(caseName("old", count, peer).c_str(), matchOld, count, peer);
            benchmark::RegisterBenchmark(caseName("new", count, peer).c_str(), matchNew, count, peer);
        }
    }

    CostReporter reporter(isatty(STDOUT_FILENO) ? benchmark::ConsoleReporter::OO_Color
                                                : benchmark::ConsoleReporter::OO_None);
    benchmark::RunSpecifiedBenchmarks(&reporter);
    benchmark::Shutdown();
    return 0;
}
