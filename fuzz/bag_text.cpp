// The bag's text parser over arbitrary bytes: no crash, a refused text leaves the bag as it
// was, and after a good load Get -> Load -> Get gives the same text.
#include "base/CBag.h"

#include <cstdint>
#include <cstdlib>
#include <string>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    std::string text(reinterpret_cast<const char*>(data), size);
    CBag bag;
    bag.Write("before", "x");
    if (bag.LoadSerializedData(text).IsError()) {
        std::string value;
        if (bag.allKeys().size() != 1 || bag.Read("before", value).IsError() || value != "x") abort();
        return 0;
    }
    std::string first, second;
    bag.GetSerializedData(first);
    CBag again;
    if (again.LoadSerializedData(first).IsError()) abort();
    again.GetSerializedData(second);
    if (first != second || bag.allKeys() != again.allKeys()) abort();
    return 0;
}
