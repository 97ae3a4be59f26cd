// Storage faults under a Control rewrite: each write and sync of the rewrite fails once in turn
// (EIO, ENOSPC), and the power fails at each call with a random subset of the unsynced writes
// kept. The file always holds the old text or the new one whole, a failed rewrite reports -1,
// and a rewrite that returned 0 outlives the cut.
#include "ctrlfile.h"
#include "base/StorageFaults.h"
#include "support/TestSupport.h"

#include <cerrno>
#include <filesystem>
#include <gtest/gtest.h>
#include <memory>

namespace {

// The new text, written over the folder's Control file: the rewrite's result.
int rewrite(const std::string& folder) {
    TIdxCtrlFile ctl;
    ctl.setVersion("3.7");
    ctl.setPlatform("IntelLinux");
    ctl.setExtentEncoded(true);
    return ctl.create(folder.c_str());
}

} // namespace

TEST(CtrlFileFaults, AFailedOrCutRewriteLeavesTheOldTextOrTheNewWhole) {
    std::unique_ptr<idxtest::TempDir> dir = idxtest::memoryTempDir();
    const std::string folder = dir->path(), control = dir->file("Control");
    {
        TIdxCtrlFile first;
        first.setVersion("3.6");
        ASSERT_EQ(0, first.create(folder.c_str()));
    }
    const std::string before = idxtest::readFile(control);
    storagefaults::failCall(0, 0);
    ASSERT_EQ(0, rewrite(folder));
    const long calls = storagefaults::calls();
    storagefaults::off();
    const std::string after = idxtest::readFile(control);
    ASSERT_NE(before, after);
    ASSERT_GE(calls, 3); // the writes, the file's sync, the folder's sync

    auto entries = [&] {
        size_t n = 0;
        for (auto& e : std::filesystem::directory_iterator(folder)) (void)e, ++n;
        return n;
    };
    for (int err : {EIO, ENOSPC}) {
        for (long n = 1; n <= calls; ++n) {
            SCOPED_TRACE("call " + std::to_string(n) + " fails with errno " + std::to_string(err));
            idxtest::writeFile(control, before);
            storagefaults::failCall(n, err);
            int rc = rewrite(folder);
            storagefaults::off();
            EXPECT_EQ(-1, rc);
            std::string text = idxtest::readFile(control);
            // Only the folder's sync comes after the rename: then the new text stands, unsynced.
            EXPECT_EQ(n == calls ? after : before, text);
            EXPECT_EQ(1u, entries()) << "a new file was left beside Control";
        }
    }
    long cuts = 0;
    for (long n = 1; n <= calls + 1; ++n) {
        for (uint64_t seed = 1; seed <= 20; ++seed, ++cuts) {
            SCOPED_TRACE("power fails at call " + std::to_string(n) + ", seed " + std::to_string(seed));
            idxtest::writeFile(control, before);
            storagefaults::startPowerLoss(seed, n);
            int rc = rewrite(folder);
            storagefaults::applyPowerCut();
            std::string text = idxtest::readFile(control);
            EXPECT_TRUE(text == before || text == after) << text;
            if (rc == 0) {
                EXPECT_EQ(after, text);
            }
        }
    }
    RecordProperty("calls failed", std::to_string(2 * calls));
    RecordProperty("cuts", std::to_string(cuts));
}
