#include "isam/SlabPool.h"

#include <mutex>
#include <new>
#include <sys/mman.h>
#include <vector>

namespace isam {
namespace {

std::mutex& poolLock() {
    static std::mutex m;
    return m;
}

std::vector<uint8_t*>& spare() {
    static std::vector<uint8_t*> slabs;
    return slabs;
}

} // namespace

uint8_t* SlabPool::take() {
    {
        std::lock_guard<std::mutex> lock(poolLock());
        if (!spare().empty()) {
            uint8_t* s = spare().back();
            spare().pop_back();
            return s;
        }
    }
    void* p = mmap(nullptr, kSlabBytes, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (p == MAP_FAILED) throw std::bad_alloc();
    return static_cast<uint8_t*>(p);
}

void SlabPool::give(uint8_t* slab) {
    if (!slab) return;
    std::lock_guard<std::mutex> lock(poolLock());
    spare().push_back(slab);
}

} // namespace isam
