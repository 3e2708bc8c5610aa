// Base64: any bytes encoded then decoded come back; decoding arbitrary text
// does not crash and gives at most three bytes for every four characters.
#include "generalfce.h"

#include <cstdint>
#include <string>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    const std::string bytes(reinterpret_cast<const char*>(data), size);

    const std::string encoded = base64_encode(data, static_cast<unsigned int>(size));
    if (encoded.size() != (size + 2) / 3 * 4)
        __builtin_trap();
    if (base64_decode(encoded) != bytes)
        __builtin_trap();

    const std::string decoded = base64_decode(bytes);
    if (decoded.size() * 4 > bytes.size() * 3)
        __builtin_trap();
    return 0;
}
