#include "isam/SlabPool.h"

#include <mutex>
#include <new>
#include <sys/mman.h>
#include <vector>

namespace isam {
namespace {

// Never destroyed: files still open at exit give their slabs back from the destructors of
// other statics, which may run after these would have been.
std::mutex& poolLock() {
    static auto* m = new std::mutex;
    return *m;
}

std::vector<uint8_t*>& spare() {
    static auto* slabs = new std::vector<uint8_t*>;
    return *slabs;
}

size_t limitSlabs = 0; // 0: no bound
size_t outstanding = 0;

} // namespace

void SlabPool::setLimit(size_t bytes) {
    std::lock_guard<std::mutex> lock(poolLock());
    limitSlabs = (bytes + kSlabBytes - 1) / kSlabBytes;
}

uint8_t* SlabPool::take(bool force) {
    std::lock_guard<std::mutex> lock(poolLock());
    if (!force && limitSlabs && outstanding >= limitSlabs) return nullptr;
    uint8_t* s;
    if (!spare().empty()) {
        s = spare().back();
        spare().pop_back();
    } else {
        void* p = mmap(nullptr, kSlabBytes, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
        if (p == MAP_FAILED) throw std::bad_alloc();
        s = static_cast<uint8_t*>(p);
    }
    ++outstanding;
    return s;
}

void SlabPool::give(uint8_t* slab) {
    if (!slab) return;
    std::lock_guard<std::mutex> lock(poolLock());
    spare().push_back(slab);
    --outstanding;
}

void SlabPool::releaseSpare() {
    std::lock_guard<std::mutex> lock(poolLock());
    for (uint8_t* s : spare()) munmap(s, kSlabBytes);
    spare().clear();
}

} // namespace isam
