// Removing files and syncing their folder through the storage-fault hook: what a caller is told,
// and what a power cut leaves of removals made before it, at it and after it.
#include "base/StorageFaults.h"
#include "base/WholeFile.h"
#include "support/TestSupport.h"

#include <cerrno>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <map>
#include <sys/stat.h>
#include <unistd.h>

using namespace idxtest;

namespace {

bool present(const std::string& path) { return access(path.c_str(), F_OK) == 0; }

std::string contentOf(const std::string& path) {
    std::string out;
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd >= 0) wholefile::readAll(fd, out);
    if (fd >= 0) ::close(fd);
    return out;
}

} // namespace

TEST(RemoveDurably, TellsEachRefusedRemovalAndSyncsTheFolderForTheOthers) {
    // kind: 'f' a file, 'g' gone already, 'd' a folder under the name (its removal is refused).
    struct Row {
        const char* kinds;
        int syncErr;           // the folder's sync fails with it
        int answer;
        const char* refused;   // the kinds told to notRemoved
    } rows[] = {
        {"f", 0, 0, ""},
        {"g", 0, 0, ""},
        {"gf", 0, 0, ""},
        {"dfg", 0, 0, "d"},
        {"fd", 0, 0, "d"},
        {"ff", EIO, EIO, ""},
        {"df", ENOSPC, ENOSPC, "d"},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(std::string(row.kinds) + " sync " + std::to_string(row.syncErr));
        TempDir dir;
        std::vector<std::string> paths;
        for (size_t i = 0; row.kinds[i]; ++i) {
            paths.push_back(dir.file("n" + std::to_string(i)));
            if (row.kinds[i] == 'f') ASSERT_EQ(0, wholefile::replace(dir.path(), "n" + std::to_string(i), "x", 0600));
            if (row.kinds[i] == 'd') ASSERT_EQ(0, mkdir(paths.back().c_str(), 0700));
        }
        std::map<std::string, int> told;
        // The one call the hook counts is the folder's sync: failing the first fails that.
        storagefaults::failCall(1, row.syncErr);
        int answer = storagefaults::removeDurably(paths, [&](const std::string& path, int err) { told[path] = err; });
        long calls = storagefaults::calls();
        storagefaults::off();
        EXPECT_EQ(row.answer, answer);
        EXPECT_EQ(1, calls) << "the folder is synced once, refused removals or not";
        std::string refused;
        for (size_t i = 0; row.kinds[i]; ++i) {
            EXPECT_EQ(row.kinds[i] == 'd', present(paths[i])) << i;
            if (told.count(paths[i])) {
                refused += row.kinds[i];
                EXPECT_NE(0, told[paths[i]]);
            }
        }
        EXPECT_EQ(row.refused, refused);
    }
    EXPECT_EQ(0, storagefaults::removeDurably({})) << "no files: nothing to sync";
}

// A removal is in the folder, not yet on the disk, until the folder's sync returns: once the power
// has failed none is made, and one whose sync is the call the power fails at may come back.
TEST(RemoveDurably, APowerCutKeepsWhatNoSyncMadeGone) {
    TempDir dir;
    const std::string kept = dir.file("kept"), after = dir.file("after");
    ASSERT_EQ(0, wholefile::replace(dir.path(), "kept", "synced", 0600));
    ASSERT_EQ(0, wholefile::replace(dir.path(), "after", "synced", 0600));
    // After the cut: nothing is removed, each file is told with EIO.
    storagefaults::startPowerLoss(1, 1);
    EXPECT_EQ(EIO, storagefaults::syncFolderOf(kept));
    std::map<std::string, int> told;
    EXPECT_EQ(EIO, storagefaults::removeDurably({after}, [&](const std::string& path, int err) { told[path] = err; }));
    EXPECT_TRUE(present(after)) << "a removal after the cut is never on the disk";
    EXPECT_EQ(EIO, told[after]);
    storagefaults::applyPowerCut();
    EXPECT_EQ("synced", contentOf(after));

    // At the cut: each removal reaches the disk or not; one that does not brings the file back,
    // as the cut leaves its content (a write not synced may be lost, the synced bytes stay).
    int gone = 0, back = 0;
    for (uint64_t seed = 1; seed <= 16; ++seed) {
        SCOPED_TRACE("seed " + std::to_string(seed));
        ASSERT_EQ(0, wholefile::replace(dir.path(), "kept", "synced", 0600));
        storagefaults::startPowerLoss(seed, 2); // call 1: the write below; call 2: the removal's sync
        int fd = ::open(kept.c_str(), O_RDWR | O_APPEND | O_CLOEXEC);
        ASSERT_GE(fd, 0);
        storagefaults::opened(fd, kept);
        ASSERT_EQ(0, storagefaults::beforeWrite(fd, " more", 5, -1));
        ASSERT_EQ(5, ::write(fd, " more", 5));
        storagefaults::closing(fd);
        ::close(fd);
        EXPECT_EQ(EIO, storagefaults::removeDurably({kept}));
        EXPECT_FALSE(present(kept)) << "the process sees the removal until the cut";
        storagefaults::CutFigures figures = storagefaults::applyPowerCut();
        if (!present(kept)) {
            ++gone;
            EXPECT_EQ(0, figures.restored);
            continue;
        }
        ++back;
        EXPECT_EQ(1, figures.restored);
        std::string content = contentOf(kept);
        // The write kept, lost, or lost after it grew the file with zeros.
        EXPECT_TRUE(content == "synced" || content == "synced more" || content == std::string("synced\0\0\0\0\0", 11))
            << content;
        struct stat st;
        ASSERT_EQ(0, stat(kept.c_str(), &st));
        EXPECT_EQ(0600u, st.st_mode & 07777);
    }
    EXPECT_GT(gone, 0);
    EXPECT_GT(back, 0);
}
