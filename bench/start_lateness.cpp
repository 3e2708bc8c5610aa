/*
 * Reads the stamp files of a run and works out how late, how regular and how bunched the starts
 * inside the window were. analyseStarts goes file by file for lateness, intervals and missed
 * seconds, then sorts the starts of all commands together for takeSweeps, which needs that order
 * to find the gaps between sweeps. Both fill the same StartFigures.
 */
#include "start_lateness.h"

#include <time.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <fstream>

double uptimeSeconds()
{
    timespec now;
    clock_gettime(CLOCK_BOOTTIME, &now);
    return static_cast<double>(now.tv_sec) + static_cast<double>(now.tv_nsec) * 1e-9;
}

namespace {

std::vector<double> readStamps(const std::string& path, std::size_t& unreadable)
{
    std::vector<double> stamps;
    std::ifstream file(path);
    for (std::string line; std::getline(file, line);) {
        char* end = nullptr;
        const double stamp = std::strtod(line.c_str(), &end);
        // An empty line counts as unreadable too, as does a number with anything after it.
        if (end == line.c_str() || *end != '\0')
            unreadable++;
        else
            stamps.push_back(stamp);
    }
    std::sort(stamps.begin(), stamps.end());
    return stamps;
}

double latenessMillis(double start)
{
    return (start - std::floor(start)) * 1000.0;
}

// The sweeps in the sorted starts of all commands, for the spread and the
// phase of each.
void takeSweeps(const std::vector<double>& starts, StartFigures& figures)
{
    std::vector<double> spread;
    double first = 0.0;
    for (std::size_t i = 0; i < starts.size(); i++) {
        // The gap is measured from the previous start, not the first, so a long sweep stays whole.
        // Starts at 10.01, 10.03 and 11.02 make two sweeps, with spreads of about 0, 20 and 0 ms.
        if (i == 0 || starts[i] - starts[i - 1] > kSweepGapSeconds) {
            first = starts[i];
            const double phase = latenessMillis(first);
            // The first sweep sets both bounds; otherwise the initial 0 would stay as the minimum.
            if (figures.sweeps == 0 || phase < figures.firstPhaseMinMillis)
                figures.firstPhaseMinMillis = phase;
            if (figures.sweeps == 0 || phase > figures.firstPhaseMaxMillis)
                figures.firstPhaseMaxMillis = phase;
            figures.sweeps++;
        }
        spread.push_back((starts[i] - first) * 1000.0);
    }
    figures.spreadMillis = spreadOf(spread);
}

}  // namespace

StartFigures analyseStarts(const std::vector<std::string>& stampFiles, double windowStart, double windowEnd)
{
    StartFigures figures;
    std::vector<double> lateness, intervals, allStarts;
    double intervalSum = 0.0;
    for (const std::string& path : stampFiles) {
        const std::vector<double> stamps = readStamps(path, figures.unreadable);
        for (std::size_t i = 0; i < stamps.size(); i++) {
            const double start = stamps[i];
            // Skipped stamps keep their place in stamps, so the first start inside the window
            // still gets its interval from the one before it.
            if (start < windowStart || start >= windowEnd)
                continue;
            figures.starts++;
            allStarts.push_back(start);
            lateness.push_back(latenessMillis(start));
            if (i == 0)
                continue;
            const double interval = start - stamps[i - 1];
            intervals.push_back(interval * 1000.0);
            intervalSum += interval * 1000.0;
            // A start a little over a second after one late in its second
            // lands two whole seconds on: the second between had none.
            const double secondsOn = std::floor(start) - std::floor(stamps[i - 1]);
            // From 10.99 to 12.01 is only 1020 ms, but the floors differ by 2, so second 11 counts
            // as missed.
            if (secondsOn > 1.0)
                figures.missedSeconds += static_cast<std::size_t>(secondsOn - 1.0);
        }
    }
    if (!intervals.empty())
        figures.meanIntervalMillis = intervalSum / static_cast<double>(intervals.size());
    const double minutes = (windowEnd - windowStart) / 60.0;
    if (!stampFiles.empty() && minutes > 0.0)
        figures.missedPerCommandPerMinute
            = static_cast<double>(figures.missedSeconds) / static_cast<double>(stampFiles.size()) / minutes;
    figures.latenessMillis = spreadOf(lateness);
    std::sort(allStarts.begin(), allStarts.end());
    takeSweeps(allStarts, figures);
    figures.intervalMillis = spreadOf(intervals);
    return figures;
}
