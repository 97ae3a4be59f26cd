// The version-1 binary road into the index keeper: record arrays kept with their metadata,
// directory-change lines as listings, restart points, done as the commit.
#include "KeeperFixture.h"

#include "sim/KeeperStore.h"
#include "xml/IdxMetadata.h"

namespace {

using namespace keepertest;
using Names = std::vector<std::string>;

constexpr int kV1 = 1;

TEST_F(KeeperTest, VersionOneRecordsAreKeptWithMetadataAndCommittedAtDone) {
    auto connection = open(1, 1, kV1);
    std::vector<Item> items{dir("/v")};
    for (int i = 0; i < 40; ++i) items.push_back(file("/v/f" + std::to_string(i), uint64_t(i), 1700000000 + i));
    send(*connection, {items[0]});
    IdxMetadata::IdxMetaData metadata;
    // A value with a NUL would reach the keeper cut at it: refused, and nothing of it queued.
    IdxMetadata::IdxMetaData cut;
    cut.setstring(40, std::string("/v/f0\0more", 10));
    EXPECT_EQ(-1, connection->sendMetaDataInfo(&cut));
    metadata.setstring(40, "/v/f0");
    ASSERT_EQ(0, connection->sendMetaDataInfo(&metadata));
    send(*connection, std::vector<Item>(items.begin() + 1, items.end()), 512);
    // Sent, not yet committed: an offset report waits for its answer, so all arrays are in.
    ASSERT_EQ(0, connection->updateRestartInfo(4096));
    EXPECT_TRUE(listing("/v").empty());
    ASSERT_EQ(0, connection->backupDone(1));

    EXPECT_EQ(40u, listing("/v").size());
    std::optional<sim::KeptEntry> f0 = keeper.store().entry(scope(), "/v/f0", {});
    ASSERT_TRUE(f0);
    EXPECT_FALSE(f0->metadata.empty()) << "the queued metadata went with the record";
    EXPECT_EQ(512u, f0->offset);
    std::optional<sim::KeptEntry> f39 = keeper.store().entry(scope(), "/v/f39", {});
    ASSERT_TRUE(f39);
    EXPECT_EQ(39u, f39->size);
    EXPECT_EQ(1700000039u, f39->mtime);
    EXPECT_TRUE(f39->metadata.empty());
}

TEST_F(KeeperTest, DirectoryChangeLinesRemoveWhatAFolderNoLongerHolds) {
    backup(1, 1, {dir("/d"), file("/d/a", 1), file("/d/b", 1), dir("/d/old"), file("/d/old/x", 1)}, true, kV1);
    auto connection = open(2, 2, kV1);
    send(*connection, {file("/d/c", 2)});
    ASSERT_EQ(0, connection->sendIncrDirChange("/d", false));
    for (const char* child : {"/d/a", "/d/c"}) ASSERT_EQ(0, connection->sendIncrDirChange(child, true));
    ASSERT_EQ(0, connection->backupDone(1));

    EXPECT_EQ((Names{"a 1", "b 1", "old 0"}), listing("/d", sim::AsOf::job(1)));
    EXPECT_EQ((Names{"a 1", "c 2"}), listing("/d", sim::AsOf::job(2)));
    EXPECT_TRUE(listing("/d/old", sim::AsOf::job(2)).empty());
    EXPECT_EQ(Names{"x 1"}, listing("/d/old", sim::AsOf::job(1)));
}

TEST_F(KeeperTest, RestartPointsAreAnsweredAndAResumedJobCommitsBothParts) {
    {
        auto connection = open(3, 1, kV1);
        send(*connection, {dir("/r"), file("/r/one", 1)});
        ASSERT_EQ(0, connection->updateRestartInfo(1024));
        const std::string restart = connection->getIndexRestartPointXml();
        EXPECT_NE(std::string::npos, restart.find("jobId=\"3\"")) << restart;
        EXPECT_NE(std::string::npos, restart.find("archiveFile=\"2,1,3\"")) << restart;
        EXPECT_NE(std::string::npos, restart.find("validThrough=\"1024\"")) << restart;
        EXPECT_NE(std::string::npos, restart.find("entries=\"2\"")) << restart;
        ASSERT_EQ(0, connection->backupDone(0));
    }
    EXPECT_EQ(sim::KeeperJob::Suspended, keeper.store().job(3)->state);
    EXPECT_TRUE(listing("/r").empty());

    backup(3, 1, {file("/r/two", 2)}, true, kV1);
    EXPECT_EQ(sim::KeeperJob::Committed, keeper.store().job(3)->state);
    EXPECT_EQ((Names{"one 1", "two 2"}), listing("/r"));
}

// A resumed job commits what its restart point made valid and what the resuming stream sent:
// the failed stream's entries after its last restart point are gone, so an entry the client
// did not send again is missing. A report tagged as no validity offset leaves the restart point
// where it was; a stream that failed before any restart point leaves nothing.
TEST_F(KeeperTest, AResumedJobKeepsOnlyWhatItsRestartPointMadeValid) {
    struct Case {
        const char* label;
        uint64_t job;
        bool taggedReport;   // after /b1../b3, a report tagged INVALID_AFILE_OFFSET
    };
    const Case cases[] = {{"suspended after three more entries", 11, false},
                          {"and a tagged report after them", 12, true}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        const std::string top = "/j" + std::to_string(c.job);
        {
            auto connection = open(c.job, 1, kV1);
            std::vector<Item> valid{dir(top)};
            for (int i = 1; i <= 4; ++i) valid.push_back(file(top + "/a" + std::to_string(i), 1));
            send(*connection, valid);
            ASSERT_EQ(0, connection->updateRestartInfo(2560));
            send(*connection, {file(top + "/b1", 1), file(top + "/b2", 1), file(top + "/b3", 1)});
            if (c.taggedReport) {
                ASSERT_EQ(0, connection->updateRestartInfo(7, "INVALID_AFILE_OFFSET", 0));
                EXPECT_NE(std::string::npos, connection->getIndexRestartPointXml().find("validThrough=\"2560\""));
            }
            ASSERT_EQ(0, connection->backupDone(0));
        }
        ASSERT_EQ(sim::KeeperJob::Suspended, keeper.store().job(c.job)->state);
        const std::string restart = keeper.store().restartPoint(c.job);
        EXPECT_NE(std::string::npos, restart.find("validThrough=\"2560\"")) << restart;
        EXPECT_NE(std::string::npos, restart.find("entries=\"5\"")) << restart;

        backup(c.job, 1, {file(top + "/b1", 2)}, true, kV1);
        EXPECT_EQ(sim::KeeperJob::Committed, keeper.store().job(c.job)->state);
        EXPECT_EQ((Names{"a1 1", "a2 1", "a3 1", "a4 1", "b1 2"}), listing(top));
    }
}

TEST_F(KeeperTest, AJobSuspendedBeforeAnyRestartPointKeepsNothingOfItsStream) {
    const std::string top = "/j13";
    auto held = [&] {   // committed or not
        Names names;
        for (const sim::KeptEntry& e : keeper.children(top))
            names.push_back(sim::keeperpath::nameOf(e.path) + " " + std::to_string(e.size));
        return names;
    };
    {
        auto connection = open(13, 1, kV1);
        send(*connection, {dir(top), file(top + "/c1", 1), file(top + "/c2", 1), file(top + "/c3", 1)});
        ASSERT_EQ(0, connection->backupDone(0));
    }
    ASSERT_EQ(sim::KeeperJob::Suspended, keeper.store().job(13)->state);
    EXPECT_EQ(Names{}, held());
    {
        auto connection = open(13, 1, kV1);
        send(*connection, {dir(top), file(top + "/c1", 2)});
        ASSERT_EQ(0, connection->updateRestartInfo(1024));
        ASSERT_EQ(0, connection->backupDone(1));
    }
    EXPECT_EQ(sim::KeeperJob::Committed, keeper.store().job(13)->state);
    EXPECT_EQ(Names{"c1 2"}, listing(top));
    // A later stream of the committed job that fails takes none of the committed entries with
    // it, and its resume is given no restart point of the committed stream.
    {
        auto connection = open(13, 1, kV1);
        send(*connection, {file(top + "/c4", 1)});
        ASSERT_EQ(0, connection->backupDone(0));
    }
    EXPECT_EQ(Names{"c1 2"}, held());
    EXPECT_EQ("", keeper.store().restartPoint(13));
}

// Directory-change listings go with a failed stream as its entries do: one sent after the last
// restart point (or with none) neither stays nor replaces the listing a restart point made valid.
TEST_F(KeeperTest, AListingNotMadeValidGoesWithTheFailedStream) {
    struct Case {
        const char* label;
        uint64_t job;
        bool validListing;   // {a, b, c} then a restart point, before the listing {a}
        Names expected;
    };
    const Case cases[] = {{"no restart point", 22, false, {"a 1", "b 1", "c 2", "x 1"}},
                          {"a listing made valid before", 23, true, {"a 1", "b 1", "c 2"}}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        const std::string d = "/l" + std::to_string(c.job);
        backup(c.job - 20, 1, {dir(d), file(d + "/a", 1), file(d + "/b", 1), file(d + "/x", 1)}, true, kV1);
        auto listed = [&](IndexingConnection& connection, const std::vector<std::string>& names) {
            ASSERT_EQ(0, connection.sendIncrDirChange(d.c_str(), false));
            for (const std::string& name : names) ASSERT_EQ(0, connection.sendIncrDirChange((d + "/" + name).c_str(), true));
        };
        {
            auto connection = open(c.job, 2, kV1);
            send(*connection, {file(d + "/c", 2)});
            if (c.validListing) {
                listed(*connection, {"a", "b", "c"});
                ASSERT_EQ(0, connection->updateRestartInfo(512));
            }
            listed(*connection, {"a"});
            ASSERT_EQ(0, connection->backupDone(0));
        }
        backup(c.job, 2, {file(d + "/c", 2)}, true, kV1);
        EXPECT_EQ(c.expected, listing(d, sim::AsOf::job(c.job)));
    }
}

TEST_F(KeeperTest, VersionTwoDirectoryChangesTravelAsAnIndexCommand) {
    backup(1, 1, {dir("/w"), file("/w/a", 1), file("/w/b", 1)});
    auto connection = open(2, 2);
    Indexing::IdxCommand command;
    command.setstring(sim::IndexKeeper::kCommandKind, sim::IndexKeeper::kIncrDirChangeCommand);
    command.setstring(sim::IndexKeeper::kCommandLines, "/w\n\t/w/b\n");
    ASSERT_EQ(0, connection->sendIndexingV2Command(&command));
    ASSERT_EQ(0, connection->backupDone(1));
    EXPECT_EQ(Names{"b 1"}, listing("/w"));
    EXPECT_EQ((Names{"a 1", "b 1"}), listing("/w", sim::AsOf::job(1)));
}

} // namespace
