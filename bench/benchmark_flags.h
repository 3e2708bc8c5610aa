// Google Benchmark's start-up with the benchmark's own default flags before
// the command line's, so that the same flags given there win.
#ifndef BENCH_BENCHMARK_FLAGS_H
#define BENCH_BENCHMARK_FLAGS_H

#include <benchmark/benchmark.h>

#include <iterator>
#include <vector>

// false after the library has reported an argument it does not know.
template <std::size_t N>
bool initializeWithDefaults(int argc, char** argv, const char* const (&defaults)[N])
{
    std::vector<char*> arguments(argv, argv + argc);
    arguments.insert(arguments.begin() + 1, const_cast<char**>(std::begin(defaults)),
        const_cast<char**>(std::end(defaults)));
    int count = static_cast<int>(arguments.size());
    arguments.push_back(nullptr);
    benchmark::Initialize(&count, arguments.data());
    return !benchmark::ReportUnrecognizedArguments(count, arguments.data());
}

#endif
