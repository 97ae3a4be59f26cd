// The remote-file-cache store uploading into a directory-backed cache: one subfolder per
// container, key/value files merged with what the cache holds, retries on the fake clock,
// and the job's pending cause when the upload fails.
#include "tests/metadata/DirectoryCacheClient.h"
#include "tests/metadata/StoreFixture.h"

#include "Indexing/Metadata/JobInfoMetadataStore.h"
#include "Indexing/Metadata/JobInfoRemoteFileCacheStorePrivate.h"
#include "base/CBag.h"
#include "base/FXPath.h"
#include "log/RyLogBackend.h"
#include "site/ApplicationId.h"
#include "site/JobManager.h"

namespace {

class RemoteCacheStore : public mdtest::StoreFixture {
protected:
    RemoteCacheStore() : cache(dir.file("cache")) { rysite::JobManager::instance().clear(); }
    ~RemoteCacheStore() override { rysite::JobManager::instance().clear(); }
    std::string cached(uint64_t job, const std::string& name) const {
        return cache.script->folderOf("GUID-3", job) + "/" + name;
    }
    static std::map<std::string, std::string> bagOf(const std::string& text) {
        CBag bag;
        EXPECT_FALSE(bag.LoadSerializedData(text).IsError());
        std::map<std::string, std::string> out;
        for (const std::string& k : bag.allKeys()) bag.Read(k, out[k]);
        return out;
    }
    mdtest::ScopedCacheClients cache;
};

} // namespace

TEST_F(RemoteCacheStore, UploadsEachContainerIntoItsSubfolder) {
    {
        CJobInfoRemoteFileCacheStore empty(7, 2, 3, "ms1", "t");
        EXPECT_FALSE(empty.backupData(0u).IsError());
        EXPECT_EQ(0, cache.script->clientsMade) << "nothing to upload, no client";
    }
    CJobInfoRemoteFileCacheStore store(7, 2, 3, "ms1", "t");
    store.setKeyValue("", "owner", std::string("alice"));
    ASSERT_FALSE(store.addFileContentForKey("A", localFile("y.dat", "why"), "x").IsError());
    ASSERT_FALSE(store.backupData("", "", 0, 0, "", 0).IsError());
    EXPECT_EQ("why", idxtest::readFile(cached(7, "A/y.dat"))) << "stored under the local base name";
    EXPECT_EQ((std::map<std::string, std::string>{{"owner", "alice"}}),
              bagOf(idxtest::readFile(cached(7, "RYRFCKeyValMap.xml"))));
    EXPECT_FALSE(FXPath::DoesPathExist(dir.file("tmp/RYMTD_7/RYRFCKeyValMap.xml"))) << "the local copy is gone";
    EXPECT_EQ(3, cache.script->clientsMade) << "one per container with something to upload, one to read the bag";
}

TEST_F(RemoteCacheStore, MergesWithTheStoredKeyValueFile) {
    {
        CJobInfoRemoteFileCacheStore first(7, 2, 3, "ms1", "t");
        first.setKeyValue("", "a", std::string("1"));
        first.setKeyValue("", "b", std::string("2"));
        ASSERT_FALSE(first.backupData(0u).IsError());
    }
    CJobInfoRemoteFileCacheStore second(7, 2, 3, "ms1", "t");
    second.setKeyValue("", "b", std::string("3"));
    second.setKeyValue("", "c", uint64_t(4));
    rylog::Capture log;
    ASSERT_FALSE(second.backupData(0u).IsError());
    const std::map<std::string, std::string> merged{{"a", "1"}, {"b", "3"}, {"c", "4"}};
    EXPECT_EQ(merged, bagOf(idxtest::readFile(cached(7, "RYRFCKeyValMap.xml"))));
    std::string text;
    second.getContainerBag("")->GetSerializedData(text);
    EXPECT_NE(std::string::npos, text.find("<I k=\"c\" t=\"s\">4</I>")) << "every value is a text";
    EXPECT_FALSE(log.contains("Could not load and merge"));
}

TEST_F(RemoteCacheStore, DeeperContainersFailWithAPendingCause) {
    ryconfig::ScopedValue hq("Platform4", "sHelmkeeperHostName", "hq");
    CJobInfoRemoteFileCacheStore store(7, 2, 3, "ms1", "t");
    store.containerForPath("A/B");
    EXPECT_FALSE(store.backupData(0u).IsError()) << "an empty B is passed";
    ASSERT_FALSE(store.addFileContentForKey("A/B", localFile("b.txt", "b")).IsError());
    COzError err = store.backupData(0u);
    ASSERT_TRUE(err.IsError());
    EXPECT_NE(std::string::npos, err.AsString().find("SubFolderName [A/B] has subfolders."));
    auto causes = rysite::JobManager::instance().requests(rysite::JobRequest::PendingCause);
    ASSERT_EQ(1u, causes.size());
    EXPECT_EQ(0x0E000139, causes[0].cause);
    EXPECT_EQ(300, causes[0].messageType);
    EXPECT_EQ(std::vector<std::string>{"ms-chosen"}, causes[0].texts);
}

TEST_F(RemoteCacheStore, FourFailedInitializationsSleepFourTimesOnTheClock) {
    cache.script->failInitialize = 5; // the first is the merge's reader, which goes on without
    cache.script->mediaServer = "";
    CJobInfoRemoteFileCacheStore store(7, 2, 3, "ms1", "t");
    store.setKeyValue("", "k", std::string("v"));
    clock.clearSleeps();
    EXPECT_TRUE(store.backupData(0u).IsError());
    EXPECT_EQ((std::vector<int64_t>{30000, 30000, 30000, 30000}), clock.sleeps());
    auto causes = rysite::JobManager::instance().requests(rysite::JobRequest::PendingCause);
    ASSERT_EQ(1u, causes.size());
    EXPECT_EQ(std::vector<std::string>{"ms1"}, causes[0].texts) << "no server chosen: the store's own";
}

TEST_F(RemoteCacheStore, SnapMergeUploadsIntoTheSnapJob) {
    rysite::ApplicationTable::instance().put(2, 3, {"c1", "File System", "", "bs", "sc", "11", "", "5", "GUID-3"});
    struct {
        uint64_t snap, merge;
        bool mergeSnap;
        const char* line;
    } table[] = {{90, 0, true, "init job=90 mode=108 guid=GUID-3 merge=1"},
                 {0, 100, false, "init job=100 mode=102 guid=GUID-3 merge=0"},
                 {0, 150, false, "init job=100 mode=102 guid=GUID-3 merge=0"}};
    for (const auto& row : table) {
        CJobInfoRemoteFileCacheStore store(100, 2, 3, "ms1", "t");
        store.SetSnapJobID(row.snap);
        store.SetMergeJobID(row.merge);
        store.MergeSnapMetadata(row.mergeSnap);
        store.setKeyValue("", "k", std::string("v"));
        ASSERT_FALSE(store.backupData(0u).IsError());
        EXPECT_EQ(row.line, cache.script->log.back());
    }
}

TEST_F(RemoteCacheStore, FactoryMakesClassTwo) {
    CJobInfoMetadataStoreFactory factory("ms1", "t", 7, 2, 3);
    EXPECT_TRUE(dynamic_cast<CJobInfoRemoteFileCacheStore*>(factory.GetInstance(2).get()));
    EXPECT_TRUE(dynamic_cast<CJobInfoRemoteFileCacheStorePrivate*>(factory.GetPrivateInstance(2).get()));
    ryconfig::ScopedValue forced("FileSystemFetchling", "nUseMetadataStoreMethod", "2");
    EXPECT_TRUE(dynamic_cast<CJobInfoRemoteFileCacheStore*>(factory.GetInstance(1).get()));
}
