// Order statistics of latency samples and the ratios printed beside them.
#ifndef BENCH_PERCENTILES_H
#define BENCH_PERCENTILES_H

#include <cstddef>
#include <string>
#include <vector>

// Nearest-rank percentiles: p50 is the smallest sample that at least half
// of the samples do not exceed, p99 likewise for 99 %. All 0 for no samples.
struct Spread {
    std::size_t count = 0;
    double p50 = 0.0;
    double p99 = 0.0;
    double max = 0.0;
};

// Sorts samples in place.
Spread spreadOf(std::vector<double>& samples);

// The middle value (the mean of the two middle ones for an even count);
// 0 for none.
double median(std::vector<double> values);

// ours / theirs with two decimals, or "-" when either is not positive.
std::string formatRatio(double ours, double theirs);

#endif
