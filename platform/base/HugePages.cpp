#include "base/HugePages.h"

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <sys/mman.h>

namespace rymem {

namespace {
constexpr uintptr_t kHugePage = uintptr_t(2) << 20;
}

void adviseHugePages(void* p, size_t n) {
#ifdef MADV_HUGEPAGE
    if (!p || n < kHugeFrom) return;
    const uintptr_t begin = (reinterpret_cast<uintptr_t>(p) + kHugePage - 1) & ~(kHugePage - 1);
    const uintptr_t end = (reinterpret_cast<uintptr_t>(p) + n) & ~(kHugePage - 1);
    // A refusal (no huge page support, memory of another kind) leaves the ordinary pages.
    if (end > begin) (void)madvise(reinterpret_cast<void*>(begin), end - begin, MADV_HUGEPAGE);
#else
    (void)p;
    (void)n;
#endif
}

void reserve(std::string& s, size_t n) {
    if (n <= s.capacity()) return;
    s.reserve(n);
    adviseHugePages(&s[0], s.capacity());
}

void* resizeBlock(void* p, size_t from, size_t to) {
    // realloc(p, 0) frees p and may give null, which would read as "p left as it was".
    if (to == 0) {
        freeBlock(p, from);
        return nullptr;
    }
    const bool wasMapped = p && from >= kHugeFrom, mapped = to >= kHugeFrom;
    if (!wasMapped && !mapped) return std::realloc(p, to);
    if (wasMapped && mapped) {
        void* moved = mremap(p, from, to, MREMAP_MAYMOVE);
        // The mapping keeps its advice as it grows or moves.
        return moved == MAP_FAILED ? nullptr : moved;
    }
    void* block = nullptr;
    if (mapped) {
        block = mmap(nullptr, to, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
        if (block == MAP_FAILED) return nullptr;
#ifdef MADV_HUGEPAGE
        // The whole mapping, not the huge pages within it: advice on a part would split it in
        // pieces, and mremap moves one piece only.
        (void)madvise(block, to, MADV_HUGEPAGE);
#endif
    } else if (!(block = std::malloc(to))) {
        return nullptr;
    }
    if (p) std::memcpy(block, p, std::min(from, to));
    freeBlock(p, from);
    return block;
}

void freeBlock(void* p, size_t size) {
    if (!p) return;
    if (size >= kHugeFrom)
        munmap(p, size);
    else
        std::free(p);
}

void resize(std::string& s, size_t n) {
    reserve(s, n);
    s.resize(n);
}

void assign(std::string& to, std::string_view from) {
    reserve(to, from.size());
    to.assign(from.data(), from.size());
}

char* duplicate(const char* text, size_t n) {
    char* copy = static_cast<char*>(std::malloc(n + 1));
    if (!copy) return nullptr;
    adviseHugePages(copy, n + 1);
    std::memcpy(copy, text, n);
    copy[n] = '\0';
    return copy;
}

} // namespace rymem
