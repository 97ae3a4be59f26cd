// Opens a mutated record file (".dat") through the ISAM calls and walks it: read-only in physical
// order both ways, by offsets, its definition and resources; then for writing, which repairs the
// file and rebuilds its index from the fuzzed records and definition. Nothing may crash or read
// out of bounds, whatever the bytes.
#include "isam/Bytes.h"
#include "isam/Crc32.h"
#include "isam/ctree.h"
#include "ScratchFolder.h"

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <unistd.h>
#include <vector>

namespace {

const std::string& folder() { return fuzzscratch::folder("isam_fuzz"); }

void walk(COUNT datno, const uint8_t* data, size_t size) {
    // Made once: a fresh 64 KiB per walk costs more than the walk of a small file.
    static std::vector<uint8_t> buf(1 << 16), key(40000);
    int steps = 0;
    for (COUNT rc = FRSREC(datno, buf.data()); rc != ctERR_NO_RECORD && steps < 4000; ++steps) {
        if (rc == 0) REDVREC(datno, buf.data(), VRLEN(buf.size()));
        rc = NXTREC(datno, buf.data());
    }
    steps = 0;
    for (COUNT rc = LSTREC(datno, buf.data()); rc != ctERR_NO_RECORD && steps < 4000; ++steps)
        rc = PRVREC(datno, buf.data());
    // Offsets taken from the input itself.
    for (size_t at = 0; at + 8 <= size && at < 256; at += 8) {
        uint32_t low, high;
        std::memcpy(&low, data + at, 4);
        std::memcpy(&high, data + at + 4, 4);
        ctSETHGH(LONG(high & 3));
        REDREC(datno, LONG(low), buf.data());
        ctSETHGH(LONG(high & 3));
        RDVREC(datno, LONG(low), buf.data(), VRLEN(buf.size()));
    }
    DATENT(datno);
    LONG need = GETIFIL(datno, 0, nullptr);
    if (need > 0 && size_t(need) <= buf.size()) GETIFIL(datno, need, buf.data());
    uint32_t type = 0x10001;
    GETRES(datno, &type, buf.data(), VRLEN(buf.size()), ctGETRES_BY_TYPE);
    for (COUNT k = 1; k <= 3; ++k) {
        for (LONG off = FRSKEY(COUNT(datno + k), key.data()); off != 0 && steps < 8000; ++steps)
            off = NXTKEY(COUNT(datno + k), key.data());
    }
}

// The same bytes with every checksum made right again, so that mutated lengths, kinds, spans
// and definitions get past the checks and reach the code behind them (in one buffer kept from
// input to input).
const std::vector<uint8_t>& withChecksums(const uint8_t* data, size_t size) {
    static std::vector<uint8_t> f;
    f.assign(data, data + size);
    for (size_t slot = 0; slot + 2048 <= f.size() && slot < 4096; slot += 2048)
        isam::putLe32(&f[slot + 2044], isam::crc32c(&f[slot], 2044));
    for (size_t p = 4096; p + 24 <= f.size();) {
        uint32_t length = isam::getLe32(&f[p + 8]), capacity = isam::getLe32(&f[p + 12]);
        if (length <= capacity && p + 24 + length <= f.size())
            isam::putLe32(&f[p + 16], isam::crc32c(&f[p + 24], length));
        uint8_t salt[8];
        isam::putLe64(salt, p);
        isam::putLe32(&f[p], isam::crc32c(&f[p + 4], 20, isam::crc32c(salt, 8)));
        uint64_t span = 24ull + (capacity & ~7u);
        if (capacity < 8 || span > f.size() - p) break;
        p += size_t(span);
    }
    return f;
}

void runOnce(const uint8_t* data, size_t size) {
    std::string base = folder() + "/t";
    std::string dat = base + ".dat", idx = base + ".idx";
    fuzzscratch::writeFile(dat, data, size);
    ::unlink(idx.c_str());
    // The data file alone, read-only.
    const COUNT alone = 100;
    if (OPNFIL(alone, &dat[0], ctOPEN_SHARED_READONLY) == 0) {
        walk(alone, data, size);
        CLRFIL(alone);
    }
    // With an index file that is no index: opened for writing, the table is repaired and its
    // index rebuilt from the records.
    fuzzscratch::writeFile(idx, data, size > 64 ? 64 : size);
    COUNT datno = OPNRFILX(-1, &dat[0], ctOPEN_EXCLUSIVE, nullptr);
    if (datno >= 0) {
        walk(datno, data, size);
        CLRFIL(datno);
    }
    ::unlink(dat.c_str());
    ::unlink(idx.c_str());
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static bool started = INTISAMX(50, 20, 32, 50, ctINTISAM_MODE, nullptr, nullptr, nullptr) == 0;
    if (!started) return 0;
    runOnce(data, size);
    const std::vector<uint8_t>& fixed = withChecksums(data, size);
    runOnce(fixed.data(), fixed.size());
    return 0;
}
