// The Ascii85 decoder over arbitrary text: no crash, and after a good decode the bytes
// encode and decode back to themselves.
#include "base/CAscii85.h"

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    auto_ptr_array<char> bytes;
    size_t n = 0;
    if (CAscii85::Decode(reinterpret_cast<const char*>(data), size, bytes, n).IsError()) return 0;
    std::string text;
    CAscii85::Encode(bytes.get(), n, text);
    auto_ptr_array<char> back;
    size_t m = 0;
    if (CAscii85::Decode(text, back, m).IsError() || m != n || (n && std::memcmp(bytes.get(), back.get(), n) != 0))
        abort();
    return 0;
}
