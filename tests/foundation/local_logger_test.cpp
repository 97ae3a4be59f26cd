// What a local logger costs: free functions make one around every few lines, so making and
// destroying one must not reach the allocator while other objects live.
#include "icommon.h"
#include "log/RyLogBackend.h"

#include <cstdlib>
#include <gtest/gtest.h>
#include <new>

// Counts the allocations of the thread that runs the test; the rest of the program is unaffected.
namespace {
thread_local long allocations = 0;
}

void* operator new(std::size_t size) {
    ++allocations;
    if (void* block = std::malloc(size ? size : 1)) return block;
    throw std::bad_alloc();
}
void operator delete(void* block) noexcept { std::free(block); }
void operator delete(void* block, std::size_t) noexcept { std::free(block); }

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
