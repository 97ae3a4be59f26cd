// Opens a mutated index file (".idx") and uses it: the structural check, walks of every index
// both ways, searches with keys taken from the input, then, opened for writing, adds and removes
// entries. The checksums are made right again first, so that mutated counts, links and keys get
// past them and reach the code behind. Nothing may crash, hang or read out of bounds.
#include "isam/Bytes.h"
#include "isam/Crc32.h"
#include "isam/btree/BTreeFile.h"
#include "ScratchFolder.h"

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <unistd.h>
#include <vector>

namespace {

const std::string& path() {
    static const std::string file = fuzzscratch::folder("isam_idx_fuzz") + "/fuzz.idx";
    return file;
}

// The input with the CRC of every page (of the page size its header states) made right, in one
// buffer kept from input to input (fresh memory per input costs more than the input's use).
const std::vector<uint8_t>& withChecksums(const uint8_t* data, size_t size) {
    static std::vector<uint8_t> f;
    f.assign(data, data + size);
    uint32_t ps = f.size() >= 24 ? isam::getLe32(&f[20]) : 0;
    if (ps < 4096 || ps > (1u << 20) || (ps & (ps - 1)) != 0) ps = 4096;
    for (size_t p = 0; p + ps <= f.size(); p += ps) isam::putLe32(&f[p], isam::crc32c(&f[p + 4], ps - 4));
    return f;
}

void use(isam::bt::BTreeFile& idx, const uint8_t* data, size_t size, bool writable) {
    std::string problem;
    idx.check(&problem);
    for (size_t i = 0; i < idx.indexCount() && i < 8; ++i) {
        std::vector<uint8_t> key(idx.indexDef(i).keyLength);
        uint64_t off = 0;
        int steps = 0;
        for (int rc = idx.first(i, key.data(), off); rc == 0 && steps < 5000; ++steps)
            rc = idx.seek(i, isam::Seek::Greater, key.data(), key.data(), off);
        steps = 0;
        for (int rc = idx.last(i, key.data(), off); rc == 0 && steps < 5000; ++steps)
            rc = idx.seek(i, isam::Seek::Less, key.data(), key.data(), off);
        // Keys made of the input's own bytes.
        for (size_t at = 0; at + key.size() <= size && at < 512; at += 16) {
            std::vector<uint8_t> probe(data + at, data + at + key.size()), found(key.size());
            idx.seek(i, isam::Seek(at % 5), probe.data(), found.data(), off);
            if (writable) {
                idx.insert(i, probe.data(), at * 8 + 8);
                if (at % 32 == 0) idx.erase(i, probe.data(), at * 8 + 8);
            }
        }
    }
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::vector<uint8_t>& bytes = withChecksums(data, size);
    if (!fuzzscratch::writeFile(path(), bytes.data(), bytes.size())) return 0;
    isam::IndexOptions options;
    options.cachePages = 16;
    for (bool writable : {false, true}) {
        isam::bt::BTreeFile idx;
        if (idx.open(path(), writable, options) == 0) use(idx, data, size, writable);
    }
    ::unlink(path().c_str());
    return 0;
}
