// The instance calls: start, end, temporary-name prefix, configuration and statistics blocks,
// the instance block and the high halves of 8-byte values.
#include "isam/Instance.h"
#include "isam/SlabPool.h"

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <unistd.h>

using namespace isam;

namespace {
// Starts and ends the one engine instance and answers for its settings, counters and high words.
// INTISAMX comes first; without an instance the other calls that use it return ctERR_NO_INSTANCE,
// null or 0. They take the recursive engine mutex themselves, while WCHCTREE only hands out this
// constant name, which GETCTREE compares before giving access to the instance block.
char g_name[] = "ISAM";
} // namespace

COUNT INTISAMX(COUNT idxBuffers, COUNT files, COUNT nodeSectors, COUNT dataBuffers, COUNT mode, pTEXT, pTEXT,
               pTEXT) {
    std::lock_guard<std::recursive_mutex> lock(engineMutex());
    // A second start succeeds but ignores its arguments: sizes change only after CLISAM and a new
    // start.
    if (instance()) return instance()->done(0);
    startInstance();
    Instance* I = instance();
    I->config.nodeSize = nodeSectors > 0 ? std::max<uint32_t>(uint32_t(nodeSectors) * ctNODE_UNIT, 512) : 4096;
    I->config.indexCachePages = uint32_t(std::max<int>(idxBuffers, 16));
    // This only reserves room; the table can still grow past it.
    I->slots.reserve(size_t(std::max<int>(files, 16)));
    // Small, zero and negative counts are raised to 16, so dataBuffers 10 adds 16 * 4096 = 65536
    // bytes to the limit below.
    I->config.dataCacheBlocks = uint32_t(std::max<int>(dataBuffers, 16));
    // The buffers are the instance's: every open file's caches together stay within them.
    SlabPool::setLimit(size_t(I->config.indexCachePages) * I->config.nodeSize +
                       size_t(I->config.dataCacheBlocks) * BlockCache::kBlock);
    (void)mode;
    return I->done(0);
}

COUNT CLISAM(void) {
    std::lock_guard<std::recursive_mutex> lock(engineMutex());
    Instance* I = instance();
    if (!I) return ctERR_NO_INSTANCE;
    int first = 0;
    for (size_t k = 0; k < I->slots.size(); ++k) {
        if (I->slots[k].kind == Slot::Data) {
            int rc = I->detach(int(k));
            // The loop goes on after a failure, so one file that closes badly does not keep the
            // rest open. The first code is the one reported.
            if (rc && !first) first = rc;
        }
    }
    // After a failure the instance stays, so the caller can still read the code in its block and
    // call CLISAM again.
    if (first) return I->done(first);
    endInstance();
    SlabPool::releaseSpare();
    return 0;
}

COUNT TMPNAME(pTEXT prefix, VRLEN maxLength) {
    std::lock_guard<std::recursive_mutex> lock(engineMutex());
    Instance* I = instance();
    if (!I) return ctERR_NO_INSTANCE;
    if (!prefix) return I->done(ctERR_BAD_PARAMETER);
    // strnlen stops at maxLength, so the prefix needs no terminator if it fills its buffer.
    std::string p(prefix, strnlen(prefix, maxLength));
    // The prefix must let the engine make its files: try one.
    std::string probe = p + "XXXXXX";
    // mkstemp writes the chosen name over the Xs, so it needs a writable, terminated copy.
    std::vector<char> name(probe.begin(), probe.end());
    name.push_back('\0');
    int fd = ::mkstemp(name.data());
    if (fd < 0) return I->done(ctERR_FILE_CREATE, errno);
    ::close(fd);
    ::unlink(name.data());
    // Set only once the probe file could be made; a refused prefix leaves the former one in force.
    I->config.tempPrefix = p;
    return I->done(0);
}

COUNT SYSCFG(pVOID block) {
    std::lock_guard<std::recursive_mutex> lock(engineMutex());
    Instance* I = instance();
    if (!I) return ctERR_NO_INSTANCE;
    if (!block) return I->done(ctERR_BAD_PARAMETER);
    // The caller's block must have room for ctSYSCFG_SIZE bytes, all of which are cleared; the
    // open file count is the one value filled in.
    std::memset(block, 0, ctSYSCFG_SIZE);
    int32_t open = I->openFileCount();
    std::memcpy(static_cast<char*>(block) + ctSYSCFG_OPENFILES, &open, 4);
    return I->done(0);
}

COUNT IOPERFORMANCE(pVOID block) {
    std::lock_guard<std::recursive_mutex> lock(engineMutex());
    Instance* I = instance();
    if (!I) return ctERR_NO_INSTANCE;
    if (!block) return I->done(ctERR_BAD_PARAMETER);
    std::memset(block, 0, ctIOPERF_SIZE);
    Counters c = I->counters();
    // Each value is cut to 32 bits: a total of 4294967301 would show as 5. The order here is the
    // order callers find in the block.
    uint32_t v[ctIOPERF_COUNTERS] = {uint32_t(c.dataRequests), uint32_t(c.dataHits), uint32_t(c.indexRequests),
                                     uint32_t(c.indexHits),    uint32_t(c.reads),    uint32_t(c.bytesRead),
                                     uint32_t(c.writes),       uint32_t(c.bytesWritten)};
    std::memcpy(block, v, sizeof v);
    return I->done(0);
}

pTEXT WCHCTREE(void) { return g_name; }

pCTGVAR GETCTREE(pTEXT instanceId) {
    std::lock_guard<std::recursive_mutex> lock(engineMutex());
    Instance* I = instance();
    if (!I || !instanceId || std::strcmp(instanceId, g_name) != 0) return nullptr;
    // Points into the instance itself, so the caller must not use it after CLISAM has ended that
    // instance.
    return &I->block;
}

COUNT ctSETHGH(LONG high) {
    std::lock_guard<std::recursive_mutex> lock(engineMutex());
    Instance* I = instance();
    if (!I) return ctERR_NO_INSTANCE;
    // Kept for the next call that takes an offset. The codes in the instance block stay as they
    // were.
    I->pendingHigh = high;
    return 0;
}

LONG ctGETHGH(void) {
    std::lock_guard<std::recursive_mutex> lock(engineMutex());
    Instance* I = instance();
    return I ? I->lastHigh : 0;
}
