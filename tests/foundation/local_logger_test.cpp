// What a local logger costs: free functions make one around every few lines, so making and
// destroying one must not reach the allocator while other objects live.
#include "icommon.h"
#include "log/RyLogBackend.h"

#include <cstdlib>
#include <gtest/gtest.h>
#include <new>

// Counts the allocations of the thread that runs the test; the rest of the program is
// unaffected. Every plain form is replaced, so that each block goes back the way it came
// (the sanitizers check the pairing).
namespace {
thread_local long allocations = 0;

void* counted(std::size_t size) noexcept {
    ++allocations;
    return std::malloc(size ? size : 1);
}
void* countedOrThrow(std::size_t size) {
    if (void* block = counted(size)) return block;
    throw std::bad_alloc();
}
} // namespace

void* operator new(std::size_t size) { return countedOrThrow(size); }
void* operator new[](std::size_t size) { return countedOrThrow(size); }
void* operator new(std::size_t size, const std::nothrow_t&) noexcept { return counted(size); }
void* operator new[](std::size_t size, const std::nothrow_t&) noexcept { return counted(size); }
void operator delete(void* block) noexcept { std::free(block); }
void operator delete[](void* block) noexcept { std::free(block); }
void operator delete(void* block, std::size_t) noexcept { std::free(block); }
void operator delete[](void* block, std::size_t) noexcept { std::free(block); }
void operator delete(void* block, const std::nothrow_t&) noexcept { std::free(block); }
void operator delete[](void* block, const std::nothrow_t&) noexcept { std::free(block); }

TEST(LocalLogger, MakingOneAroundASuppressedLineTouchesNoAllocator) {
    rylog::setLevel(1);
    TDebuggable keepAlive; // another live object, as in a running program
    const char* prefixes[] = {"::parseJobToken", "ZBLockedMarkerFile::~ZBLockedMarkerFile"};
    for (const char* prefix : prefixes) {
        SCOPED_TRACE(prefix);
        long before = allocations;
        {
            TDebuggable local;
            local.setDebugPrefix(prefix);
            local.debug(3, "token %s", "1:2:3:4");
        }
        EXPECT_EQ(allocations - before, 0);
    }
    rylog::setLevel(-1);
}
