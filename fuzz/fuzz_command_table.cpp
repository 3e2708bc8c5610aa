// The command table reader on arbitrary files: no crash, no leak, and every
// record it keeps is one field of one active line.
#include "fuzz_input_file.h"
#include "file_handles.h"
#include "pacer.h"

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>

namespace {

// A field cut at every ';' and at the line end can hold neither.
bool IsOneField(const std::string& field)
{
    return field.find_first_of(";\n") == std::string::npos;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    // The table is static, as pacer's own is: records of an earlier run
    // stay behind and the reader must overwrite exactly the ones it counts.
    static _command table[MAX_PRIKAZU];
    static FilePtr nowhere(std::fopen("/dev/null", "w"));
    if (!nowhere)
        std::abort();

    const std::string& path = WriteFuzzInputFile(data, size);
    const int count = ReadCommandTable(path, table, MAX_PRIKAZU, nowhere.get(), nowhere.get());

    if (count < 0 || count > MAX_PRIKAZU)
        __builtin_trap();
    for (int i = 0; i < count; ++i) {
        const _command& rec = table[i];
        if (rec.cas.compare(0, 1, "#") == 0)
            __builtin_trap();
        if (!IsOneField(rec.cas) || !IsOneField(rec.text) || !IsOneField(rec.file_inc))
            __builtin_trap();
    }
    return 0;
}
