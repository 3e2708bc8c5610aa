// Google Benchmark's console table, showing of repeated cases only their
// medians (and, if asked, their coefficients of variation), with every
// repetition's time per iteration kept by the case's name for the
// benchmark's own summary of ratios, which it prints in its Finalize.
#ifndef BENCH_MEDIAN_REPORTER_H
#define BENCH_MEDIAN_REPORTER_H

#include <benchmark/benchmark.h>

#include <map>
#include <string>
#include <vector>

class MedianReporter : public benchmark::ConsoleReporter {
public:
    // Which time a repetition is summed up by: the thread's CPU time, or
    // the real time for work that the kernel does (a thread's CPU clock
    // counts that only coarsely on some machines).
    enum class Time { Cpu, Real };

    // Whether the table shows, beside each repeated case's median, how much
    // its repetitions spread (Google Benchmark's "cv" row).
    enum class Variation { Hidden, Shown };

    MedianReporter(OutputOptions options, Time time, Variation variation = Variation::Hidden)
        : ConsoleReporter(options), _time(time), _variation(variation)
    {
    }

    void ReportRuns(const std::vector<Run>& runs) override
    {
        std::vector<Run> shown;
        for (const Run& run : runs) {
            if (run.run_type == Run::RT_Iteration) {
                if (run.repetitions <= 1)
                    shown.push_back(run);
                if (!run.error_occurred && run.iterations > 0) {
                    const double total = _time == Time::Cpu ? run.cpu_accumulated_time : run.real_accumulated_time;
                    record(run, total / static_cast<double>(run.iterations));
                }
            } else if (run.aggregate_name == "median"
                || (_variation == Variation::Shown && run.aggregate_name == "cv")) {
                shown.push_back(run);
            }
        }
        if (!shown.empty())
            ConsoleReporter::ReportRuns(shown);
    }

protected:
    // Keeps one repetition's seconds per iteration. By the case's name; a
    // benchmark whose cases differ by their argument too keeps its own.
    virtual void record(const Run& run, double seconds) { _times[run.run_name.function_name].push_back(seconds); }

    // Seconds per iteration of each repetition, by the case's name.
    std::map<std::string, std::vector<double>> _times;

private:
    Time _time;
    Variation _variation;
};

#endif
