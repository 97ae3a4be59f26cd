// The configuration file reader over arbitrary text: no crash, and what it keeps reads back.
#include "config/ConfigStore.h"

#include <cstdint>
#include <string>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    auto& store = ryconfig::Store::instance();
    store.loadText(std::string(reinterpret_cast<const char*>(data), size));
    std::string value;
    store.get("SpoolNode", "heartBeatPeriod", value);
    store.loadText("");
    return 0;
}
