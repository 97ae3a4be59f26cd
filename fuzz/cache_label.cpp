// The cache label reader over arbitrary bytes as a label file: no crash, a label it returns is
// one line of text, and a label written back reads the same.
#include "ScratchFolder.h"
#include "site/IndexCacheGuid.h"

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <unistd.h>

namespace {
const std::string& folder() { return fuzzscratch::folder("fuzz_cache_label"); }
} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    using Helper = I2::Utils::TCacheGuidHelper;
    std::string file = folder() + "/" + Helper::kLabelFile;
    FILE* out = std::fopen(file.c_str(), "wb");
    if (!out) abort();
    if (size && std::fwrite(data, 1, size, out) != size) abort();
    std::fclose(out);
    Helper helper;
    std::string label;
    if (helper.readLabel(folder(), "SN1", label).IsError()) return 0;
    if (label.empty() || label.find('\n') != std::string::npos) abort();
    if (helper.writeLabel(folder(), "SN1", label).IsError()) return 0;
    std::string back;
    if (helper.readLabel(folder(), "SN1", back).IsError() || back != label) abort();
    return 0;
}
