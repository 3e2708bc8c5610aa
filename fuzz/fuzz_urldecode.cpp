// URL decoding of arbitrary text: no crash, the result is never longer than
// the text, and text without '%' or '+' decodes to itself.
#include "generalfce.h"

#include <cstdint>
#include <string>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    const std::string text(reinterpret_cast<const char*>(data), size);
    const std::string decoded = urldecode(text);
    if (decoded.size() > text.size())
        __builtin_trap();
    if (text.find_first_of("%+") == std::string::npos && decoded != text)
        __builtin_trap();
    return 0;
}
