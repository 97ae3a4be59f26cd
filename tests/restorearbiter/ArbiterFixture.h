// A cache base in a temporary folder, live and dead processes to fill the arbiter file with,
// and a fake clock that can act at each of the arbiter's sleeps.
#pragma once

#include "restorearbiter.h"
#include "base/RyClock.h"
#include "config/ConfigStore.h"
#include "support/ForkedHolder.h"
#include "support/TestSupport.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <string>
#include <sys/wait.h>
#include <unistd.h>

namespace arbitertest {

// A fake clock that calls `onSleep` with the count of sleeps so far after each one.
class HookClock : public ryclock::FakeClock {
public:
    void sleepMs(int64_t ms) override {
        FakeClock::sleepMs(ms);
        ++sleeps;
        if (onSleep) onSleep(sleeps);
    }
    std::function<void(int)> onSleep;
    int sleeps = 0;
};

class ArbiterTest : public ::testing::Test {
protected:
    ArbiterTest() {
        base = dir.file("base");
        std::filesystem::create_directories(base);
        arbiterFile = base + "/" + RESTORE_ARBITER_BASENAME;
    }
    std::string cacheDir(const std::string& key) const { return base + "/" + key; }
    std::string fileText() const {
        return std::filesystem::exists(arbiterFile) ? idxtest::readFile(arbiterFile) : std::string("(none)");
    }
    // A process that lives until released.
    static std::unique_ptr<idxtest::ForkedHolder> liveProcess() {
        return std::make_unique<idxtest::ForkedHolder>([] { return true; });
    }

    idxtest::TempDir dir;
    std::string base;
    std::string arbiterFile;
};

} // namespace arbitertest
