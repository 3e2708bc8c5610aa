/*
 * Sorts samples, picks order statistics from them by rank, and formats a ratio as short text.
 */
#include "percentiles.h"

#include <algorithm>
#include <cmath>
#include <cstdio>

namespace {

double nearestRank(const std::vector<double>& sorted, double fraction)
{
    // Ten samples: 0.50 gives rank 5, index 4; 0.99 gives ceil(9.9) = 10, index 9. sorted must not
    // be empty, or size() - 1 below would wrap round.
    const double rank = std::ceil(fraction * static_cast<double>(sorted.size()));
    const std::size_t index = rank < 1.0 ? 0 : static_cast<std::size_t>(rank) - 1;
    return sorted[std::min(index, sorted.size() - 1)];
}

}  // namespace

Spread spreadOf(std::vector<double>& samples)
{
    Spread spread;
    if (samples.empty())
        return spread;
    std::sort(samples.begin(), samples.end());
    spread.count = samples.size();
    spread.p50 = nearestRank(samples, 0.50);
    spread.p99 = nearestRank(samples, 0.99);
    spread.max = samples.back();
    return spread;
}

double median(std::vector<double> values)
{
    if (values.empty())
        return 0.0;
    std::sort(values.begin(), values.end());
    const std::size_t middle = values.size() / 2;
    return values.size() % 2 == 1 ? values[middle] : (values[middle - 1] + values[middle]) / 2.0;
}

std::string formatRatio(double ours, double theirs)
{
    // Negated comparisons, so that a NaN on either side gives "-" too.
    if (!(ours > 0.0) || !(theirs > 0.0))
        return "-";
    char text[32];
    std::snprintf(text, sizeof text, "%.2f", ours / theirs);
    return text;
}
