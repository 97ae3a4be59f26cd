/*
 * Lets a test run its own callable at named engine steps, and add a gap or set the sort budget on
 * the current instance while holding the engine mutex.
 */
#include "isam/EngineTesting.h"

#include "isam/Instance.h"

#include <atomic>

namespace isam {

namespace {
// Tested first in testStep, so with no hook set a step costs one relaxed load and no call.
std::atomic<bool> stepWatched{false};
std::function<void(const char*)>& stepHook() {
    static std::function<void(const char*)> hook;
    return hook;
}
} // namespace

void testOnStep(std::function<void(const char*)> hook) {
    stepHook() = std::move(hook);
    stepWatched = bool(stepHook());
}

void testStep(const char* step) {
    if (stepWatched.load(std::memory_order_relaxed)) stepHook()(step);
}

COUNT testAppendGap(COUNT datno, uint64_t bytes) {
    std::lock_guard<std::recursive_mutex> lock(engineMutex());
    Instance* I = instance();
    if (!I) return ctERR_NO_INSTANCE;
    DataFile* f = I->dataFile(datno);
    if (!f) return I->done(ctERR_FILE_NUMBER);
    return I->done(f->records().appendGap(bytes), f->records().lastErrno());
}

void testSetSortBudget(size_t bytes) {
    std::lock_guard<std::recursive_mutex> lock(engineMutex());
    if (Instance* I = instance()) I->config.sortBudget = bytes;
}

} // namespace isam
