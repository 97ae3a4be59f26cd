// The storage-fault hook's disk without room, and the kit that runs a writer with a write refused
// at each of its calls: what is refused, for how long, and that a real full disk can be had.
#include "base/StorageFaults.h"
#include "base/WholeFile.h"
#include "support/RefusedWrites.h"
#include "support/TestSupport.h"

#include <cerrno>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

using namespace idxtest;

namespace {

// Appends a numbered line per step through the hook; the answers of the steps.
std::vector<int> appendLines(const TempDir& dir, int lines) {
    std::vector<int> answers;
    for (int i = 0; i < lines; ++i)
        answers.push_back(wholefile::replace(dir.path(), "f" + std::to_string(i), "line " + std::to_string(i) + "\n", 0600));
    return answers;
}

} // namespace

TEST(RefusedWrites, RefusesFromItsCallOnForAsLongAsTheRoomIsMissing) {
    struct Row {
        long times;
        int refusedAnswers;
    } rows[] = {{1, 1}, {2, 2}, {-1, 4}};
    for (const Row& row : rows) {
        SCOPED_TRACE("times " + std::to_string(row.times));
        TempDir dir;
        // Each replace is a write, a sync and a rename's folder sync: from the fourth call on is the
        // second file's write.
        storagefaults::refuseWritesFrom(4, ENOSPC, row.times);
        std::vector<int> answers = appendLines(dir, 5);
        long refused = storagefaults::refusedWrites();
        storagefaults::off();
        EXPECT_EQ(0, answers[0]);
        int refusedAnswers = 0;
        for (int i = 1; i < 5; ++i) refusedAnswers += answers[size_t(i)] == ENOSPC;
        EXPECT_EQ(row.refusedAnswers, refusedAnswers);
        EXPECT_EQ(row.refusedAnswers, refused);
        for (int i = 0; i < 5; ++i)
            EXPECT_EQ(answers[size_t(i)] == 0, access(dir.file("f" + std::to_string(i)).c_str(), F_OK) == 0) << i;
    }
}

TEST(RefusedWrites, GrowthOnlyLetsAWriteIntoBlocksTheFileHas) {
    TempDir dir;
    ASSERT_EQ(0, wholefile::replace(dir.path(), "f", "0123456789\n", 0600));
    int fd = ::open(dir.file("f").c_str(), O_RDWR | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    std::string old = "0123456789\n";
    storagefaults::refuseWritesFrom(1, ENOSPC, -1, true);
    EXPECT_EQ(0, wholefile::rewriteInPlace(fd, old, "abcdefghij\n")); // same length: in place
    EXPECT_NE(0, wholefile::rewriteInPlace(fd, "abcdefghij\n", "abcdefghij\nmore\n")); // grows
    storagefaults::off();
    ::close(fd);
    EXPECT_EQ("abcdefghij\n", readFile(dir.file("f")));
}

TEST(RefusedWrites, TheKitRunsEveryCallInBothRoomsAndSeesWhatTheWriterLeft) {
    std::unique_ptr<TempDir> dir;
    std::vector<int> answers;
    std::vector<RefusedWriteCase> seen;
    long cases = refuseAtEachCall([&] { dir = std::make_unique<TempDir>(); },
                                  [&] { answers = appendLines(*dir, 3); },
                                  [&](const RefusedWriteCase& c) {
                                      seen.push_back(c);
                                      int failed = 0;
                                      for (int a : answers) failed += a != 0;
                                      EXPECT_EQ(c.refused > 0, failed > 0) << c.call << " " << roomName(c.room);
                                  });
    EXPECT_EQ(long(seen.size()), cases);
    EXPECT_EQ(9 * 2, cases); // three replaces of three calls each
    EXPECT_FALSE(storagefaults::on());
}

TEST(RefusedWrites, ASmallVolumeIsARealFullDiskThatGetsItsRoomBack) {
    SmallVolume volume(64 * 1024);
    if (!volume.mounted()) GTEST_SKIP() << volume.reason();
    volume.fill();
    EXPECT_EQ(ENOSPC, wholefile::replace(volume.path(), "f", std::string(8192, 'x'), 0600));
    volume.room();
    EXPECT_EQ(0, wholefile::replace(volume.path(), "f", std::string(8192, 'x'), 0600));
}
