// The parameter file reader on arbitrary files: no crash, no leak, every
// entry is a name without blanks or line ends and a value without line ends,
// and the silent reader reads exactly the same.
#include "fuzz_input_file.h"
#include "generalfce.h"

#include <cstdint>
#include <map>
#include <string>

namespace {

bool HasLineEndOrNul(const std::string& text)
{
    return text.find_first_of(std::string("\r\n\0", 3)) != std::string::npos;
}

} // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***)
{
    // ParamNacti reports a bad file on standard output.
    SilenceStandardOutput();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    const std::string& path = WriteFuzzInputFile(data, size);
    std::map<std::string, std::string> params;
    const bool complete = ParamNacti(path, params);

    size_t lineEnds = 0;
    for (size_t i = 0; i < size; ++i)
        lineEnds += data[i] == '\n';
    // A last line without a line end is ignored.
    if (params.size() > lineEnds)
        __builtin_trap();
    for (const auto& [name, value] : params) {
        if (name.empty() || name[0] == '#' || name[0] == '$')
            __builtin_trap();
        if (name.find(' ') != std::string::npos || HasLineEndOrNul(name) || HasLineEndOrNul(value))
            __builtin_trap();
    }

    std::map<std::string, std::string> silent;
    if (DataNacti(path, silent) != complete || silent != params)
        __builtin_trap();
    return 0;
}
