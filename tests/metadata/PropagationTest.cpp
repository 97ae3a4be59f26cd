// Carrying an earlier job's metadata forward into the running job: every container, files and
// keys, into a new store of the running job, the root last; from either class into either.
#include "support/MetadataCacheFixture.h"

#include "Indexing/Metadata/JobInfoMetadataReader.h"
#include "Indexing/Metadata/JobInfoMetadataStore.h"
#include "base/CBag.h"
#include "log/RyLogBackend.h"
#include "site/ArchiveDatabase.h"
#include "xml/Indexing.h"

#include <algorithm>
#include <filesystem>

namespace {

class Propagation : public mdtest::CacheSiteFixture {
protected:
    Propagation() {
        rysite::ArchiveDatabase::instance().load(
            "afile id=21 orbGrid=2 group=5 app=3 type=34 created=1000 flags=1 job=100 level=1\n"
            "afile id=22 orbGrid=2 group=5 app=3 type=34 created=1000 flags=1 job=101 level=1\n"
            "snaphost job=100 name=ms1\nsnaphost job=101 name=ms1\n");
    }
    // The cache subfolders of the uploads so far, each once in the order first seen.
    std::vector<std::string> uploadOrder() const {
        std::vector<std::string> order;
        for (const KZMessageBase& m : server.requests(Indexing::Tag_RFCUploadReq))
            if (order.empty() || order.back() != m.getstring(24)) order.push_back(m.getstring(24));
        return order;
    }
};

} // namespace

TEST_F(Propagation, EveryContainerThenTheRootIntoTheRunningJobsCache) {
    putCached(100, "top.txt", "top");
    putCached(100, "RYRFCKeyValMap.xml", bagText({{"owner", "alice"}}));
    putCached(100, "A/a.txt", "a");
    putCached(100, "A/RYRFCKeyValMap.xml", bagText({{"ka", "1"}}));
    putCached(100, "B/b.txt", "b");
    CJobInfoMetadataReaderManager m(ms(), 101, 100, 2, 3, 0);
    COzError err = m.PropagateAllMetadataForward(0, 0);
    ASSERT_FALSE(err.IsError()) << err.AsString();
    EXPECT_EQ((std::vector<std::string>{"A", "B", ""}), uploadOrder()) << "a store each, the root last";
    EXPECT_EQ("top", idxtest::readFile(cached(101, "top.txt")));
    EXPECT_EQ("a", idxtest::readFile(cached(101, "A/a.txt")));
    EXPECT_EQ("b", idxtest::readFile(cached(101, "B/b.txt")));
    EXPECT_EQ((std::map<std::string, std::string>{{"owner", "alice"}}), bagOf(idxtest::readFile(cached(101, "RYRFCKeyValMap.xml"))));
    EXPECT_EQ((std::map<std::string, std::string>{{"ka", "1"}}), bagOf(idxtest::readFile(cached(101, "A/RYRFCKeyValMap.xml"))));
    EXPECT_TRUE(router.requests().empty()) << "found in the cache, never looked for in the index";

    rylog::Capture log;
    ASSERT_FALSE(m.PropagateMetadataForward("Empty", 0, 0).IsError());
    EXPECT_TRUE(log.contains("No files or keys found in container [Empty] to propagate forward from previous JID [100]."));
    EXPECT_EQ(87, number(m.PropagateMetadataForward("", 0, 0)));
}

TEST_F(Propagation, AChildNamedLikeTheRootCarriesTheRootTwice) {
    putCached(100, "RYRFCKeyValMap.xml", bagText({{"owner", "alice"}}));
    putCached(100, "<RYJI_METADATA_ROOT_CONTAINER>/x.txt", "x");
    CJobInfoMetadataReaderManager m(ms(), 101, 100, 2, 3, 0);
    ASSERT_FALSE(m.PropagateAllMetadataForward(0, 0).IsError());
    size_t rootUploads = 0;
    for (const KZMessageBase& r : server.requests(Indexing::Tag_RFCUploadReq))
        if (r.getstring(24).empty()) ++rootUploads;
    EXPECT_EQ(2u, rootUploads);
    EXPECT_FALSE(std::filesystem::exists(cached(101, "<RYJI_METADATA_ROOT_CONTAINER>/x.txt")));
}

TEST_F(Propagation, AJobIdAbove32BitsKeepsItsOwnCache) {
    const uint64_t running = (uint64_t(1) << 32) + 7;
    putCached(100, "A/a.txt", "a");
    CJobInfoMetadataReaderManager m(ms(), running, 100, 2, 3, 0);
    ASSERT_FALSE(m.PropagateAllMetadataForward(0, 0).IsError());
    EXPECT_EQ("a", idxtest::readFile(cached(running, "A/a.txt")));
    EXPECT_FALSE(std::filesystem::exists(cached(7, "A/a.txt")));
}

TEST_F(Propagation, FromTheIndexEachContainerUnderItsOwnPath) {
    {
        CJobInfoIndexDBStore earlier(100, 2, 3, ms(), "100:1:1");
        earlier.setKeyValue("", "owner", std::string("alice"));
        earlier.addFileContentForKey("A", localFile("a.txt", "a"));
        earlier.addFileContentForKey("A/B", localFile("b.txt", "b"));
        ASSERT_FALSE(earlier.backupData(ms(), "100:1:1", 0).IsError());
    }
    {
        // A reader manager holds no job token, and a stream of the running job cannot start
        // without one: carrying forward into the index stops at the first container.
        CJobInfoMetadataReaderManager m(ms(), 101, 100, 2, 3, 0);
        COzError err = m.PropagateAllMetadataForward(0, 1);
        EXPECT_EQ(1627, number(err));
        for (const std::string& p : recordPaths()) EXPECT_EQ(std::string::npos, p.find("JOB_101")) << p;
    }
    {
        CJobInfoMetadataReaderManager m(ms(), 101, 100, 2, 3, 0);
        rylog::Capture log;
        COzError err = m.PropagateAllMetadataForward(0, 0);
        ASSERT_FALSE(err.IsError()) << err.AsString();
        EXPECT_EQ("a", idxtest::readFile(cached(101, "A/a.txt"))) << "found in the index, written to the cache";
        EXPECT_EQ((std::map<std::string, std::string>{{"owner", "alice"}}), bagOf(idxtest::readFile(cached(101, "RYRFCKeyValMap.xml"))));
        EXPECT_TRUE(log.contains("Container [A/B] lies below the top level"));
    }
}

namespace {

// Whether the reader manager first downloaded into a caller's folder: the earlier job's copies
// then land elsewhere than the running job's store writes its key/value file.
class PropagationMerge : public Propagation, public ::testing::WithParamInterface<bool> {};

} // namespace

TEST_P(PropagationMerge, TheEarlierMapJoinsTheRunningJobsMap) {
    putCached(100, "A/a.txt", "a");
    putCached(100, "A/RYRFCKeyValMap.xml", bagText({{"k", "v"}}));
    putCached(101, "A/RYRFCKeyValMap.xml", bagText({{"mine", "1"}}));
    CJobInfoMetadataReaderManager m(ms(), 101, 100, 2, 3, 0);
    if (GetParam()) {
        // Listed into a folder of the caller's: the reader keeps that folder from then on.
        std::filesystem::create_directories(dir.file("out"));
        std::list<std::string> files;
        ASSERT_FALSE(m.DownloadFiles("A", files, dir.file("out"), 0).IsError());
    }
    COzError err = m.PropagateAllMetadataForward(0, 0);
    ASSERT_FALSE(err.IsError()) << err.AsString();
    EXPECT_EQ("a", idxtest::readFile(cached(101, "A/a.txt")));
    EXPECT_EQ((std::map<std::string, std::string>{{"k", "v"}, {"mine", "1"}}),
              bagOf(idxtest::readFile(cached(101, "A/RYRFCKeyValMap.xml"))));
}

INSTANTIATE_TEST_SUITE_P(WithAndWithoutTheEarlierDownload, PropagationMerge, ::testing::Bool());

// A manager that fetched one file of a container with keys carries all of its files forward.
TEST_F(Propagation, AFileFetchedFirstDoesNotNarrowWhatIsCarried) {
    putCached(100, "A/a.txt", "a");
    putCached(100, "A/b.txt", "b");
    putCached(100, "A/RYRFCKeyValMap.xml", bagText({{"k", "v"}}));
    CJobInfoMetadataReaderManager m(ms(), 101, 100, 2, 3, 0);
    std::string local;
    ASSERT_FALSE(m.DownloadFile("A", "a.txt", "", local, 0).IsError());
    COzError err = m.PropagateAllMetadataForward(0, 0);
    ASSERT_FALSE(err.IsError()) << err.AsString();
    EXPECT_EQ("a", idxtest::readFile(cached(101, "A/a.txt")));
    EXPECT_EQ("b", idxtest::readFile(cached(101, "A/b.txt")));
    EXPECT_EQ((std::map<std::string, std::string>{{"k", "v"}}), bagOf(idxtest::readFile(cached(101, "A/RYRFCKeyValMap.xml"))));
}
