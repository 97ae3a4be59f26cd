// Temporary files named after the prefix, the process id and the smallest free number.
#include "idxport/ZBTempFile.h"

#include "config/ConfigStore.h"
#include "support/TestSupport.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <string>
#include <unistd.h>

// Creation steps past names already on disk: with _0 present, first gets _1, and second, created
// while first still has its file, gets _2.
TEST(ZBTempFile, NamesCountUpPastExistingFiles) {
    idxtest::TempDir dir;
    ryconfig::ScopedValue temp("Base", "sTempDirectory", dir.path());
    std::string base = dir.path() + "/idx_" + std::to_string(getpid()) + "_";
    idxtest::writeFile(base + "0", "stale"); // left from an earlier run

    ZBTempFile first, second;
    EXPECT_STREQ(first.getName(), "Uninitialized");
    ASSERT_EQ(first.create("idx"), 0);
    EXPECT_EQ(first.getName(), base + "1");
    ASSERT_EQ(second.create("idx"), 0);
    EXPECT_EQ(second.getName(), base + "2");
    ASSERT_EQ(first.putLine("line", true), 0);
    EXPECT_EQ(idxtest::readFile(base + "1"), "line\n");
    EXPECT_EQ(idxtest::readFile(base + "0"), "stale");
}

// All three failures return -1, so getLastError has to tell them apart: -1000 when no folder is
// configured, a positive errno in the other two.
TEST(ZBTempFile, FailuresKeepTheirCause) {
    {
        ryconfig::ScopedValue noTemp("Base", "sTempDirectory", "");
        ZBTempFile f;
        EXPECT_EQ(f.create("idx"), -1);
        EXPECT_EQ(f.getLastError(), -1000);
        EXPECT_STREQ(f.getName(), "Error");
    }
    idxtest::TempDir dir;
    ryconfig::ScopedValue missing("Base", "sTempDirectory", dir.file("missing"));
    ZBTempFile f;
    EXPECT_EQ(f.create("idx"), -1);
    EXPECT_EQ(f.getLastError(), ENOENT);

    // f is the object that just failed, so its ENOENT must give way to the new cause. A single
    // path component of 1100 characters exceeds the 255 bytes Linux file systems usually allow.
    ryconfig::ScopedValue longName("Base", "sTempDirectory", dir.path() + "/" + std::string(1100, 'x'));
    EXPECT_EQ(f.create("idx"), -1);
    EXPECT_EQ(f.getLastError(), ENAMETOOLONG);
}
