// The watchdog's increment file reader on arbitrary files: no crash, and a
// file it accepts gives a positive pid and 32-bit numbers, as on the board.
#include "fuzz_input_file.h"
#include "pacer.h"

#include <cstdint>
#include <cstdio>

namespace {
FILE* devnull = nullptr;
}

extern "C" int LLVMFuzzerInitialize(int*, char***)
{
    SilenceStandardOutput();
    devnull = std::fopen("/dev/null", "w");
    return devnull != nullptr ? 0 : 1;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    _command rec;
    rec.file_inc = WriteFuzzInputFile(data, size);
    const int result = ReadIncrementFile(rec.file_inc, &rec, devnull);

    if (result != 1 && result != -1)
        __builtin_trap();
    if (result == 1 && rec.file_pid <= 0)
        __builtin_trap();
    if (rec.file_inc_time < INT32_MIN || rec.file_inc_time > INT32_MAX)
        __builtin_trap();
    if (rec.file_pid < INT32_MIN || rec.file_pid > INT32_MAX)
        __builtin_trap();
    return 0;
}
