// What incFile costs a supervised program per call, against peers measured
// in the same run on a file in the same scratch directory:
//   old      the writer incFile used to be: the counter read the same way,
//            then the file opened with O_TRUNC, the line written, closed;
//   truncate the truncating write alone (open O_TRUNC, write, close);
//   pwrite   a fixed line written over the old one on a descriptor kept
//            open, the least any writer of the file can do.
// The summary gives each one's median time per call and incFile's over it
// (above 1: incFile is slower). The scratch directory is made under
// $TMPDIR (or /tmp), and its file system type is printed: the figures are
// those of that file system. No limit is checked.
#include "generalfce.h"

#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <sys/statfs.h>
#include <unistd.h>

#include <cstdio>
#include <map>
#include <string>
#include <vector>

#include "benchmark_flags.h"
#include "file_handles.h"
#include "increment_file_internal.h"
#include "median_reporter.h"
#include "percentiles.h"
#include "scratch_dir.h"

namespace {

ScratchDir scratch;

// Unless the command line says otherwise: short repetitions in random
// order, so that a passing burst of load spreads over all sides; the
// summary takes the median. About five seconds in all.
const char* const defaultFlags[] = {
    "--benchmark_repetitions=7",
    "--benchmark_min_time=0.1",
    "--benchmark_enable_random_interleaving=true",
};

bool truncatingWrite(const std::string& path, const char* line, int length)
{
    FileDescriptor out(::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666));
    return out.valid() && ::write(out.get(), line, static_cast<std::size_t>(length)) == length && out.close();
}

void incFileOurs(benchmark::State& state)
{
    const std::string path = scratch.file("ours.inc");
    int last = incFile(path);
    for (auto _ : state) {
        const int next = incFile(path);
        if (next != last + 1) {
            state.SkipWithError(("incFile did not count up in " + path).c_str());
            break;
        }
        last = next;
    }
}

void incFileOld(benchmark::State& state)
{
    const std::string path = scratch.file("old.inc");
    const unsigned pid = static_cast<unsigned>(getpid());
    for (auto _ : state) {
        const int next = increment_file_internal::readCounter(path) + 1;
        char line[32];
        const int length = std::snprintf(line, sizeof line, "%u;%u\n", static_cast<unsigned>(next), pid);
        if (!truncatingWrite(path, line, length)) {
            state.SkipWithError(("cannot write " + path).c_str());
            break;
        }
    }
}

void incFileTruncate(benchmark::State& state)
{
    const std::string path = scratch.file("truncate.inc");
    char line[32];
    const int length = std::snprintf(line, sizeof line, "%u;%u\n", 123456u, static_cast<unsigned>(getpid()));
    for (auto _ : state) {
        if (!truncatingWrite(path, line, length)) {
            state.SkipWithError(("cannot write " + path).c_str());
            break;
        }
    }
}

void incFilePwrite(benchmark::State& state)
{
    const std::string path = scratch.file("pwrite.inc");
    FileDescriptor out(::open(path.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0666));
    char line[32];
    const int length = std::snprintf(line, sizeof line, "%u;%u\n", 123456u, static_cast<unsigned>(getpid()));
    if (!out.valid()) {
        state.SkipWithError(("cannot open " + path).c_str());
        return;
    }
    for (auto _ : state) {
        if (::pwrite(out.get(), line, static_cast<std::size_t>(length), 0) != length) {
            state.SkipWithError(("cannot write " + path).c_str());
            break;
        }
    }
}

// The console table (with repetitions only their medians), then the
// summary from the real time per call of every repetition: the writers
// spend their time in the kernel, and a thread's CPU clock on some
// machines counts it only coarsely.
class CostReporter : public MedianReporter {
public:
    explicit CostReporter(OutputOptions options) : MedianReporter(options, Time::Real) {}

    void Finalize() override
    {
        ConsoleReporter::Finalize();
        std::ostream& out = GetOutputStream();
        const auto ours = _times.find("incFile/ours");
        if (ours == _times.end()) {
            out << "\nincFile was not measured; no summary\n";
            out.flush();
            return;
        }
        const double ourTime = median(ours->second);
        out << "\nMedian real time per call over the repetitions, and incFile's over each (above 1: "
               "incFile is slower)\n";
        char line[160];
        std::snprintf(line, sizeof line, "  %-10s %10.2f us\n", "incFile", ourTime * 1e6);
        out << line;
        for (const char* peer : {"old", "truncate", "pwrite"}) {
            const auto times = _times.find(std::string("incFile/") + peer);
            if (times == _times.end())
                continue;
            const double peerTime = median(times->second);
            std::snprintf(line, sizeof line, "  %-10s %10.2f us   incFile / %s = %.2f\n", peer, peerTime * 1e6, peer,
                ourTime / peerTime);
            out << line;
        }
        out.flush();
    }

private:
};

const char* fileSystemOf(const std::string& path, char* buffer, std::size_t size)
{
    struct statfs fs;
    if (::statfs(path.c_str(), &fs) != 0)
        return "unknown";
    switch (static_cast<unsigned long>(fs.f_type)) {
    case 0x01021994UL:
        return "tmpfs";
    case 0xEF53UL:
        return "ext2/3/4";
    case 0x794C7630UL:
        return "overlayfs";
    case 0x58465342UL:
        return "xfs";
    case 0x9123683EUL:
        return "btrfs";
    default:
        std::snprintf(buffer, size, "type 0x%lx", static_cast<unsigned long>(fs.f_type));
        return buffer;
    }
}

} // namespace

int main(int argc, char** argv)
{
    if (!initializeWithDefaults(argc, argv, defaultFlags))
        return 1;
    if (!scratch.create("increment-file-bench-"))
        return 1;
    char type[32];
    std::printf("Files in %s (%s)\n", scratch.path().c_str(), fileSystemOf(scratch.path(), type, sizeof type));

    benchmark::RegisterBenchmark("incFile/ours", incFileOurs);
    benchmark::RegisterBenchmark("incFile/old", incFileOld);
    benchmark::RegisterBenchmark("incFile/truncate", incFileTruncate);
    benchmark::RegisterBenchmark("incFile/pwrite", incFilePwrite);

    CostReporter reporter(isatty(STDOUT_FILENO) ? benchmark::ConsoleReporter::OO_Color
                                                : benchmark::ConsoleReporter::OO_None);
    benchmark::RunSpecifiedBenchmarks(&reporter);
    benchmark::Shutdown();
    return 0;
}
