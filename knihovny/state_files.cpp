// Output and input state files shared with the process that drives the
// installation's inputs and outputs. Each is a parameter file that ends with
// the line "@"; the files are rewritten in place without a lock, so a reader
// trusts a file only when it has read that line.

#include "generalfce.h"
#include "lenient_int.h"
#include "stop_flag.h"
#include "whole_file.h"

#include <sys/stat.h>

#include <atomic>
#include <climits>
#include <cstdio>
#include <cstdlib>

namespace {

const int inputCount = 10;
const int outputCount = 5;
const int countersPerInput = 8;
// Only this much of a click line is looked at.
const std::string::size_type clickLineLength = 99;

// Preset under the end marker's name before a read: still there afterwards
// means no end marker line was read ("neco": something).
const char* const endMarker = "@";
const char* const notRead = "neco";

int inputIndex(int input) { return input - 1; }
int counterIndex(int counter, int input) { return 10 * counter + input - 1; }
int outputIndex(int output) { return 89 + output; }

char outputState(int value)
{
    if (value == 1)
        return '1';
    if (value == 2)
        return '2';
    return '0';
}

int parseNumber(const std::string& text)
{
    return ParseLenientInt32(text.c_str());
}

// The item names "IN%d", "CLICK%d" and "OUT%d".
std::string numbered(const char* prefix, int n)
{
    char name[32];
    std::snprintf(name, sizeof name, "%s%d", prefix, n);
    return name;
}

const std::string& valueOf(const ParamMap& params, const std::string& name)
{
    static const std::string empty;
    ParamMap::const_iterator found = params.find(name);
    return found == params.end() ? empty : found->second;
}

// The counters of a click line: its numbers separated by runs of spaces,
// at most eight.
std::vector<int> clickCounters(const std::string& value)
{
    std::string line = value.substr(0, clickLineLength);
    std::vector<int> counters;
    std::string::size_type start = line.find_first_not_of(' ');
    while (start != std::string::npos && counters.size() < countersPerInput) {
        std::string::size_type end = line.find(' ', start);
        counters.push_back(parseNumber(line.substr(start, end - start)));
        start = line.find_first_not_of(' ', end);
    }
    return counters;
}

// Reads the file into params when it exists; true when the file was
// complete. The map keeps what earlier reads gave for names the file lacks.
bool readStateFile(const std::string& path, ParamMap& params)
{
    struct stat st;
    if (path.empty() || ::stat(path.c_str(), &st) != 0)
        return false;
    params[endMarker] = notRead;
    ParamNacti(path, params);
    return params[endMarker] != notRead;
}

// Whether any of the entries PREFIX1..PREFIXcount that the file holds differs
// from its slot in last.
bool numberedDiffer(const ParamMap& values, const char* prefix, int count, int (*indexOf)(int), const int* last)
{
    bool differ = false;
    for (int n = 1; n <= count; ++n) {
        const std::string& value = valueOf(values, numbered(prefix, n));
        if (!value.empty() && parseNumber(value) != last[indexOf(n)])
            differ = true;
    }
    return differ;
}

bool countersDiffer(const ParamMap& clicks, const int* last)
{
    bool differ = false;
    for (int n = 1; n <= inputCount; ++n) {
        std::vector<int> counters = clickCounters(valueOf(clicks, numbered("CLICK", n)));
        for (std::size_t k = 1; k <= counters.size(); ++k)
            if (counters[k - 1] != last[counterIndex(static_cast<int>(k), n)])
                differ = true;
    }
    return differ;
}

// The counters are 16-bit counters on the other side: a counter that went
// past 65535 and started again from 0 comes out negative here.
int counterIncrease(int now, int before)
{
    long long increase = static_cast<long long>(now) - before;
    if (increase < 0)
        increase += 65536;
    return static_cast<int>(increase);
}

void handOver(const ParamMap& inputs, const ParamMap& clicks, const ParamMap& outputs, int* last, int* report)
{
    for (int n = 1; n <= inputCount; ++n) {
        int i = inputIndex(n);
        last[i] = report[i] = parseNumber(valueOf(inputs, numbered("IN", n)));
        std::vector<int> counters = clickCounters(valueOf(clicks, numbered("CLICK", n)));
        for (std::size_t k = 1; k <= counters.size(); ++k) {
            int c = counterIndex(static_cast<int>(k), n);
            report[c] = counterIncrease(counters[k - 1], last[c]);
            last[c] = counters[k - 1];
        }
    }
    for (int n = 1; n <= outputCount; ++n) {
        int i = outputIndex(n);
        last[i] = report[i] = parseNumber(valueOf(outputs, numbered("OUT", n)));
    }
}

} // namespace

bool setOut(int out1, int out2, int out3, int out4, int out5, std::string path)
{
    if (path.empty())
        return false;
    char text[64];
    int length = std::snprintf(text, sizeof text, "OUT1 %c\nOUT2 %c\nOUT3 %c\nOUT4 %c\nOUT5 %c\n@\n",
                               outputState(out1), outputState(out2), outputState(out3), outputState(out4),
                               outputState(out5));
    return ReplaceFileContent(path, std::string(text, static_cast<std::size_t>(length)));
}

bool setOut(int output, int value, std::string path)
{
    if (output < 1 || output > outputCount)
        return false;
    ParamMap outputs;
    for (int n = 1; n <= outputCount; ++n)
        outputs.emplace(numbered("OUT", n), "0");
    outputs[endMarker] = notRead;
    if (path.empty())
        return false;

    // The other process may be halfway through rewriting the file.
    for (int attempt = 0; attempt < 3 && outputs[endMarker] == notRead; ++attempt)
        ParamNacti(path, outputs);
    if (outputs[endMarker] == notRead)
        return false;

    outputs[numbered("OUT", output)] = std::string(1, outputState(value));
    char text[500];
    int length = std::snprintf(text, sizeof text, "OUT1 %s\nOUT2 %s\nOUT3 %s\nOUT4 %s\nOUT5 %s\n@\n",
                               outputs["OUT1"].c_str(), outputs["OUT2"].c_str(), outputs["OUT3"].c_str(),
                               outputs["OUT4"].c_str(), outputs["OUT5"].c_str());
    if (length < 0)
        return false;
    std::size_t written = static_cast<std::size_t>(length) < sizeof text ? static_cast<std::size_t>(length)
                                                                          : sizeof text - 1;
    return ReplaceFileContent(path, std::string(text, written));
}

bool getIO(bool* stop, int* last, int* report, std::string inputsPath, std::string clicksPath,
           std::string outputsPath)
{
    // Kept across polls: a name keeps the value it was last read with.
    ParamMap inputs;
    ParamMap clicks;
    ParamMap outputs;
    bool changed = false;
    for (;;) {
        // Every poll reads all three files, so the hand-over sees each as fresh as possible.
        if (readStateFile(inputsPath, inputs) && numberedDiffer(inputs, "IN", inputCount, inputIndex, last))
            changed = true;
        if (readStateFile(clicksPath, clicks) && countersDiffer(clicks, last))
            changed = true;
        if (readStateFile(outputsPath, outputs) && numberedDiffer(outputs, "OUT", outputCount, outputIndex, last))
            changed = true;
        if (changed || StopRequested(stop))
            break;
        MySleep(0, 10000000);
        if (StopRequested(stop))
            break;
    }
    handOver(inputs, clicks, outputs, last, report);
    return changed;
}
