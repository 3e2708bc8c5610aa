// The token splitter with any delimiter: the fields joined by the delimiter
// give the text back, none holds the delimiter, and access past the last
// field throws.
//
// Input: the first byte modulo 4 is the delimiter's length, the delimiter's
// bytes follow, the rest is the text.
#include "splitter.h"

#include <algorithm>
#include <cstdint>
#include <stdexcept>
#include <string>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (size == 0)
        return 0;
    const size_t delimLength = std::min<size_t>(data[0] % 4, size - 1);
    const std::string delim(reinterpret_cast<const char*>(data + 1), delimLength);
    const std::string text(reinterpret_cast<const char*>(data + 1 + delimLength), size - 1 - delimLength);

    Splitter fields(text, delim);
    if (fields.size() == 0)
        __builtin_trap();
    std::string joined;
    for (Splitter::size_type i = 0; i < fields.size(); ++i) {
        const std::string& field = fields[i];
        if (!delim.empty() && field.find(delim) != std::string::npos)
            __builtin_trap();
        if (i > 0)
            joined += delim;
        joined += field;
    }
    if (joined != text)
        __builtin_trap();

    bool threw = false;
    try {
        (void)fields[fields.size()];
    } catch (const std::out_of_range&) {
        threw = true;
    }
    if (!threw)
        __builtin_trap();

    // Without a delimiter the whole text is the one field.
    fields.reset(text, std::string());
    if (fields.size() != 1 || fields[0] != text)
        __builtin_trap();
    return 0;
}
