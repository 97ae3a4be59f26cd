// Removing a table's two files: the index first, on the disk before the data file goes, so that
// neither a refusal nor a power cut on the way leaves an index without its data file.
#include "isam/FileIo.h"
#include "base/StorageFaults.h"
#include "base/WholeFile.h"
#include "support/TestSupport.h"

#include <cerrno>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

using namespace idxtest;

namespace {
bool present(const std::string& path) { return access(path.c_str(), F_OK) == 0; }
} // namespace

TEST(RemoveTableFiles, TheIndexGoesFirstAndARefusedStepStopsThere) {
    // kinds: 'f' a file, 'g' gone already, 'd' a folder under the name (its removal is refused).
    struct Row {
        char idx, dat;
        long failSync;  // the call whose folder sync fails with EIO (0: none); call 1 is the index's
        int answer;
        bool idxLeft, datLeft;
    } rows[] = {
        {'f', 'f', 0, 0, false, false},
        {'g', 'f', 0, 0, false, false},
        {'g', 'g', 0, 0, false, false},
        {'d', 'f', 0, EISDIR, true, true},
        {'f', 'd', 0, EISDIR, false, true},
        {'f', 'f', 1, EIO, false, true},
        {'f', 'f', 2, EIO, false, false},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(std::string(1, row.idx) + row.dat + " sync " + std::to_string(row.failSync));
        TempDir dir;
        for (auto [kind, name] : {std::pair<char, const char*>{row.idx, "t.idx"}, {row.dat, "t.dat"}}) {
            if (kind == 'f') ASSERT_EQ(0, wholefile::replace(dir.path(), name, "x", 0600));
            if (kind == 'd') ASSERT_EQ(0, mkdir(dir.file(name).c_str(), 0700));
        }
        storagefaults::failCall(row.failSync, EIO);
        const int answer = isam::removeTableFiles(dir.file("t"));
        storagefaults::off();
        EXPECT_EQ(row.answer, answer);
        EXPECT_EQ(row.idxLeft, present(dir.file("t.idx")));
        EXPECT_EQ(row.datLeft, present(dir.file("t.dat")));
    }
}

TEST(RemoveTableFiles, APowerCutNeverLeavesAnIndexAlone) {
    long back = 0;
    for (long cutAt = 1; cutAt <= 3; ++cutAt) {
        for (uint64_t seed = 1; seed <= 8; ++seed) {
            SCOPED_TRACE("power fails at call " + std::to_string(cutAt) + ", seed " + std::to_string(seed));
            TempDir dir;
            ASSERT_EQ(0, wholefile::replace(dir.path(), "t.idx", "i", 0600));
            ASSERT_EQ(0, wholefile::replace(dir.path(), "t.dat", "d", 0600));
            storagefaults::startPowerLoss(seed, cutAt);
            const int answer = isam::removeTableFiles(dir.file("t"));
            back += storagefaults::applyPowerCut().restored;
            EXPECT_EQ(cutAt <= 2 ? EIO : 0, answer);
            if (present(dir.file("t.idx"))) EXPECT_TRUE(present(dir.file("t.dat"))) << "an index without its data file";
            if (cutAt == 3) EXPECT_FALSE(present(dir.file("t.dat")));
        }
    }
    EXPECT_GT(back, 0);
}
