// The pin map reader on arbitrary files: no crash, no leak, and only lines
// of exactly two commas become records, each with a bit inside the tables.
#include "fuzz_input_file.h"
#include "pinmap.h"

#include <algorithm>
#include <cstdint>
#include <string>
#include <vector>

namespace {

size_t LinesWithTwoCommas(const uint8_t* data, size_t size)
{
    size_t lines = 0;
    size_t commas = 0;
    for (size_t i = 0; i < size; ++i) {
        if (data[i] == ',') {
            ++commas;
        } else if (data[i] == '\n') {
            lines += commas == 2;
            commas = 0;
        }
    }
    return lines + (commas == 2);
}

} // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***)
{
    SilenceStandardOutput();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    std::vector<_gpio> gpios;
    readConfig(gpios, WriteFuzzInputFile(data, size));

    if (gpios.size() > LinesWithTwoCommas(data, size))
        __builtin_trap();
    for (const _gpio& record : gpios) {
        if (record.bit < 0 || record.bit >= kTableSize)
            __builtin_trap();
        if (record.direction == "N" || record.direction.find(',') != std::string::npos)
            __builtin_trap();
        if (record.value != 0)
            __builtin_trap();
    }
    return 0;
}
