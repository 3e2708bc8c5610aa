// The text form of byte messages. Decoding arbitrary text must stay inside
// a buffer of the text's own length, and a message encoded then decoded must
// come back, provided that it holds no "0x" of its own, which the text form
// cannot tell from an escape.
//
// Both buffers are heap blocks of exactly the documented size, so that
// AddressSanitizer sees a write of one byte too many.
#include "generalfce.h"

#include <cstdint>
#include <cstring>
#include <memory>
#include <string>

namespace {

std::unique_ptr<char[]> CopyOf(const std::string& text)
{
    std::unique_ptr<char[]> copy(new char[text.size() + 1]);
    std::memcpy(copy.get(), text.c_str(), text.size() + 1);
    return copy;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    // A zero byte ends both texts and messages.
    std::string input(reinterpret_cast<const char*>(data), size);
    input.resize(std::strlen(input.c_str()));

    std::unique_ptr<char[]> text = CopyOf(input);
    std::unique_ptr<char[]> decoded(new char[input.size() + 1]);
    StrHexZprava2HexZprava(text.get(), decoded.get());
    if (std::strlen(decoded.get()) > input.size())
        __builtin_trap();

    if (input.find("0x") != std::string::npos)
        return 0;
    std::unique_ptr<char[]> message = CopyOf(input);
    std::unique_ptr<char[]> encoded(new char[5 * input.size() + 1]);
    HexZprava2StrHexZprava(message.get(), encoded.get());
    const size_t encodedLength = std::strlen(encoded.get());
    std::unique_ptr<char[]> back(new char[encodedLength + 1]);
    StrHexZprava2HexZprava(encoded.get(), back.get());
    if (input != back.get())
        __builtin_trap();
    return 0;
}
