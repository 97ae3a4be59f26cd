// Linked into every test program: at each test's start, the program's own log is kept within
// its bound (BoundedTestLog.h). ctest runs each test as a process of its own, and a program run
// whole runs them all in one: either way no run of the suite adds to the log without bound.
#include "log/RyLogBackend.h"
#include "support/BoundedTestLog.h"

#include <gtest/gtest.h>

namespace {

class BoundLogAtTestStart : public ::testing::EmptyTestEventListener {
    void OnTestStart(const ::testing::TestInfo&) override {
        const std::string path = rylog::ownLogPath();
        if (!path.empty()) idxtest::boundLog(path);
    }
};

const bool registered = [] {
    ::testing::UnitTest::GetInstance()->listeners().Append(new BoundLogAtTestStart); // gtest owns it
    return true;
}();

} // namespace
