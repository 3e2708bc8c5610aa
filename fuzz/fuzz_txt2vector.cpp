// The txt2vector family with any set of delimiter characters: every form
// finds the same fields, no field is empty or holds a delimiter, and the
// char* forms see the text up to its first zero byte.
//
// Input: the first byte modulo 5 is the number of delimiter characters, the
// delimiters follow, the rest is the text.
#include "generalfce.h"

#include <algorithm>
#include <cstdint>
#include <string>
#include <vector>

namespace {

std::string UpToNul(const std::string& text)
{
    return text.substr(0, text.find('\0'));
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (size == 0)
        return 0;
    const size_t delimLength = std::min<size_t>(data[0] % 5, size - 1);
    const std::string delim(reinterpret_cast<const char*>(data + 1), delimLength);
    const std::string text(reinterpret_cast<const char*>(data + 1 + delimLength), size - 1 - delimLength);

    const std::vector<std::string> fields = txt2vector(text, delim);
    for (const std::string& field : fields) {
        if (field.empty())
            __builtin_trap();
        if (!delim.empty() && field.find_first_of(delim) != std::string::npos)
            __builtin_trap();
    }
    if (txt2vectorInt(text, delim).size() != fields.size() || txtHex2vectorInt(text, delim).size() != fields.size()
        || txt2vectorDbl(text, delim).size() != fields.size() || txt2string(text, delim).size() != fields.size())
        __builtin_trap();

    const std::string cText = UpToNul(text);
    const std::string cDelim = UpToNul(delim);
    if (txt2vector(text.c_str(), delim.c_str()) != txt2vector(cText, cDelim))
        __builtin_trap();
    const std::vector<int> numbers = txt2vectorInt(text.c_str(), delim.c_str());
    if (numbers != txt2vectorInt(cText, cDelim))
        __builtin_trap();
    const std::vector<bool> flags = txt2vectorBool(text.c_str(), delim.c_str());
    if (flags.size() != numbers.size())
        __builtin_trap();
    for (size_t i = 0; i < flags.size(); ++i) {
        if (flags[i] != (numbers[i] != 0))
            __builtin_trap();
    }
    return 0;
}
