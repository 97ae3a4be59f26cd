// The index cache of the media server answered from the keeper's store: is in cache, pull of a
// kept job's tables (which open again as the same index), where paths lie.
#include "KeeperFixture.h"

#include "daverudifc/RemoteIndexCache.h"
#include "sim/IndexCachePeer.h"
#include "sim/KeeperIndexCache.h"

#include <filesystem>

namespace {

using namespace keepertest;

// Fills the fixture's keeper through real backups on one loopback server, then questions it
// through a RemoteIndexCache client connected to a second one. The second server's handler is
// built over keeper.store(), the store those backups fill, so the tests back up first and ask
// afterwards. Each call to cache() makes a new client.
class KeeperCacheTest : public KeeperTest {
protected:
    KeeperCacheTest() {
        cacheServer.setProtocolVersion(0x1002);
        cachePeer.onRequest(sim::KeeperIndexCache(keeper.store()));
    }
    // Runs before cachePeer and cacheServer are destroyed, so the server is stopped while its
    // handler still exists.
    ~KeeperCacheTest() override { cacheServer.server().Stop(); }
    std::unique_ptr<RemoteIndexCache> cache() {
        return std::make_unique<RemoteIndexCache>(cacheServer.mangledName().c_str(), false, 1, "ksn", TCacheTape);
    }

    sim::PeerServer cacheServer{"kic"};
    sim::IndexCachePeer cachePeer{cacheServer};
};

TEST_F(KeeperCacheTest, CheckAnswersWhetherACommittedJobStandsAtTheTime) {
    clock.wall = 1000;
    backup(1, 1, {dir("/c"), file("/c/a", 1)});
    clock.wall = 2000;
    backup(2, 2, {file("/c/b", 2)}, false);
    // Job 1 starts at 1000, so 1500 finds it and 999 does not. Time 0 sets no limit, or it would
    // miss job 1 too. No job was run for kApp + 1.
    const struct {
        unsigned long app, time;
        int answer;
    } table[] = {{kApp, 0, 1}, {kApp, 1500, 1}, {kApp, 999, 0}, {kApp + 1, 0, 0}};
    for (const auto& row : table) EXPECT_EQ(row.answer, cache()->check(2, row.app, row.time)) << row.app << " " << row.time;
}

TEST_F(KeeperCacheTest, APulledJobOpensAsTheSameIndex) {
    backup(1, 1, {dir("/p"), file("/p/a", 1), file("/p/new\nline", 3)});
    backup(2, 2, {file("/p/b", 2)});
    const std::string target = dir_.file("pulled");
    std::filesystem::create_directories(target);
    unsigned long status = 0;
    ASSERT_EQ(0, cache()->pull(target.c_str(), 2, kApp, 0, 2, 0, nullptr, &status));
    // Pulling job 2 must also bring the tables of job 1, the full backup it builds on.
    for (const char* name : {"J2_entries.dat", "J2_entries.idx", "J1_entries.dat", "J1_listings.idx"})
        EXPECT_TRUE(std::filesystem::exists(target + "/" + name)) << name;

    // The pulled tables of job 1, under their own names again, hold what the keeper holds.
    const std::string copy = dir_.file("copy");
    std::filesystem::create_directories(copy);
    // The J1_ prefix is dropped because JobTables is opened on a directory holding the plain
    // names.
    for (const char* name : {"entries", "values", "listings"})
        for (const char* ext : {".dat", ".idx"})
            std::filesystem::copy_file(target + "/J1_" + name + ext, copy + "/" + name + ext);
    sim::JobTables pulled(copy, 1, std::string());
    std::vector<std::string> names;
    for (const sim::KeptEntry& e : pulled.children("/p")) names.push_back(e.path);
    // /p/b is absent because job 2 wrote it, and only job 1's tables were copied.
    EXPECT_EQ((std::vector<std::string>{"/p/a", "/p/new\nline"}), names);

    EXPECT_EQ(-1, cache()->pull(target.c_str(), 2, kApp, 0, 9, 0, nullptr, &status)) << "no such job";
}

TEST_F(KeeperCacheTest, ArchiveFileInformationSaysWhereEachPathLies) {
    backup(1, 1, {dir("/i"), file("/i/a", 1, 111), file("/i/b", 1, 222)});
    backup(2, 2, {file("/i/b", 2, 333)});
    std::list<_IndexArchFileInfo> found;
    ASSERT_EQ(0, cache()->fetchIndexInfo(2, kApp, 0, 2, {"/i/a", "/i/b", "/i/none"}, 0, 33, found));
    ASSERT_EQ(2u, found.size());
    EXPECT_EQ("/i/a", found.front().filePath);
    EXPECT_EQ(1u, found.front().jobId);
    EXPECT_EQ(1u, found.front().archiveFileId);
    // Records are sent 512 bytes apart: the folder lies at 0, /i/a at 512.
    EXPECT_EQ(512u, found.front().offset);
    EXPECT_EQ(111, found.front().time);
    // Both jobs hold /i/b; the newer one answers.
    EXPECT_EQ(2u, found.back().jobId);
    EXPECT_EQ(2u, found.back().archiveFileId);
    found.clear();
    // With some paths found, a missing one is just left out; with none found the call returns -4.
    EXPECT_EQ(-4, cache()->fetchIndexInfo(2, kApp, 0, 1, {"/i/none"}, 0, 33, found));
}

} // namespace
