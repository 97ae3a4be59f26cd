// The remote-file-cache store uploading to the simulated media server's cache service: one
// subfolder per container, key/value files merged with what the cache holds, retries on the
// fake clock, and the job's pending cause when the upload fails.
#include "support/MetadataCacheFixture.h"

#include "Indexing/Metadata/JobInfoMetadataStore.h"
#include "Indexing/Metadata/JobInfoMetadataReader.h"
#include "Indexing/Metadata/JobInfoRemoteFileCacheReaderPrivate.h"
#include "Indexing/Metadata/JobInfoRemoteFileCacheStorePrivate.h"
#include "Indexing/Metadata/JobInfoMetadataTempFolder.h"
#include "base/CBag.h"
#include "base/FXPath.h"
#include "base/RyNamedMutex.h"
#include "log/RyLogBackend.h"
#include "site/ApplicationId.h"
#include "site/JobManager.h"
#include "support/RefusedWrites.h"
#include "xml/Indexing.h"

#include <atomic>
#include <filesystem>
#include <fcntl.h>
#include <functional>
#include <csignal>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

namespace {

class RemoteCacheStore : public mdtest::CacheSiteFixture {
protected:
    RemoteCacheStore() { rysite::JobManager::instance().clear(); }
    ~RemoteCacheStore() override { rysite::JobManager::instance().clear(); }
    size_t pendingCauses() const { return rysite::JobManager::instance().requests(rysite::JobRequest::PendingCause).size(); }
    bool isCached(uint64_t job, const std::string& name) const { return FXPath::DoesPathExist(cached(job, name)); }
    // The store's backup with the requests of `tag` held: `meanwhile` runs once the first is held
    // (`held` says which) and the backup has not ended, then they go on; the backup's result.
    COzError backupHeldAt(CJobInfoRemoteFileCacheStore& store, uint32_t tag, const char* held,
                          const std::function<void()>& meanwhile) {
        server.setFault(tag, sim::RemoteFileCacheServer::Fault::Held);
        COzError result;
        std::atomic<bool> ended{false};
        std::thread storing([&] {
            result = store.backupData(0u);
            ended = true;
        });
        while (server.requests(tag).empty() && !ended) std::this_thread::yield();
        EXPECT_FALSE(ended) << held;
        meanwhile();
        server.releaseHeld();
        storing.join();
        return result;
    }
};

} // namespace

TEST_F(RemoteCacheStore, UploadsEachContainerIntoItsSubfolder) {
    {
        CJobInfoRemoteFileCacheStore empty(7, 2, 3, "ms1", "t");
        EXPECT_FALSE(empty.backupData(0u).IsError());
        EXPECT_EQ(0u, clientsInitialised()) << "nothing to upload, no client";
    }
    CJobInfoRemoteFileCacheStore store(7, 2, 3, "ms1", "t");
    store.setKeyValue("", "owner", std::string("alice"));
    ASSERT_FALSE(store.addFileContentForKey("A", localFile("y.dat", "why"), "x").IsError());
    COzError err = store.backupData("", "", 0, 0, "", 0);
    ASSERT_FALSE(err.IsError()) << err.AsString();
    EXPECT_EQ("why", idxtest::readFile(cached(7, "A/y.dat"))) << "stored under the local base name";
    EXPECT_EQ((std::map<std::string, std::string>{{"owner", "alice"}}),
              bagOf(idxtest::readFile(cached(7, "RYRFCKeyValMap.xml"))));
    EXPECT_FALSE(FXPath::DoesPathExist(dir.file("tmp/RYMTD_7/RYRFCKeyValMap.xml"))) << "the local copy is gone";
    EXPECT_EQ(3u, clientsInitialised()) << "one per container with something to upload, one to read the bag";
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

TEST_F(RemoteCacheStore, StoredKeysThatCannotBeReadAreNeverReplaced) {
    using Fault = sim::RemoteFileCacheServer::Fault;
    const std::string earlier = bagText({{"earlier", "1"}});
    struct {
        const char* label;
        const char* stored; // nullptr: nothing stored yet
        uint32_t request;
        Fault fault;
    } table[] = {{"nothing stored yet", nullptr, 0, Fault::None},
                 {"listing refused", "", Indexing::Tag_RFCListReq, Fault::Refuse},
                 {"listing without a message", "", Indexing::Tag_RFCListReq, Fault::NoReply},
                 {"listing dropped", "", Indexing::Tag_RFCListReq, Fault::Drop},
                 {"download refused", "", Indexing::Tag_RFCDownloadReq, Fault::Refuse},
                 {"stored text does not parse", "<I k=", 0, Fault::None}};
    for (const auto& row : table) {
        SCOPED_TRACE(row.label);
        rysite::JobManager::instance().clear();
        const uint64_t job = 20 + (&row - table);
        if (row.stored) putCached(job, "A/RYRFCKeyValMap.xml", *row.stored ? row.stored : earlier);
        if (row.request) server.setFault(row.request, row.fault);
        CJobInfoRemoteFileCacheStore store(job, 2, 3, "ms1", "t");
        store.setKeyValue("A", "now", std::string("2"));
        COzError err = store.backupData(0u);
        server.clearFaults();
        const size_t causes = rysite::JobManager::instance().requests(rysite::JobRequest::PendingCause).size();
        if (!row.stored) {
            EXPECT_FALSE(err.IsError()) << err.AsString();
            EXPECT_EQ((std::map<std::string, std::string>{{"now", "2"}}), bagOf(idxtest::readFile(cached(job, "A/RYRFCKeyValMap.xml"))));
            EXPECT_EQ(0u, causes);
            continue;
        }
        EXPECT_TRUE(err.IsError());
        EXPECT_EQ(*row.stored ? row.stored : earlier, idxtest::readFile(cached(job, "A/RYRFCKeyValMap.xml")))
            << "the stored file stays as it was";
        EXPECT_EQ(1u, causes);
    }
}

// The cache keeps a container's files under the base names of their local paths, in one
// subfolder per child of the root beside the root's own files. Two items that would land on one
// name there are refused (87) before anything is uploaded; the names a store records for its
// files are never sent, so they refuse nothing.
TEST_F(RemoteCacheStore, OnlyItemsThatWouldShareACachedNameAreRefused) {
    std::filesystem::create_directories(dir.file("A"));
    std::filesystem::create_directories(dir.file("B"));
    const std::string a = localFile("A/data.bin", "from A"), b = localFile("B/data.bin", "from B");
    const std::string v = localFile("v.txt", "v"), cfgFile = localFile("cfg", "a file named cfg");
    const std::string kvCase = localFile("ryrfckeyvalmap.xml", "mine");
    std::filesystem::create_directories(dir.file("own"));
    const std::string kvExact = localFile("own/RYRFCKeyValMap.xml", bagText({{"k", "recorded"}}));
    struct Row {
        const char* name;
        std::function<void(CJobInfoMetadataStore&)> build;
        // Where the cache keeps each file and what a reader reads there; empty: refused.
        std::map<std::string, std::string> readBack;
    } rows[] = {
        {"two local files of one base name in one container",
         [&](CJobInfoMetadataStore& s) {
             s.addFileContentForKey("C", a, "one");
             s.addFileContentForKey("C", b, "two");
         },
         {}},
        {"a root file of a child container's name",
         [&](CJobInfoMetadataStore& s) {
             s.addFileContentForKey("", cfgFile, "x");
             s.setKeyValue("cfg", "k", std::string("1"));
         },
         {}},
        {"recorded under a name holding '/'", [&](CJobInfoMetadataStore& s) { s.addFileContentForKey("", v, "a/b"); },
         {{"v.txt", "v"}}},
        {"recorded under an empty name", [&](CJobInfoMetadataStore& s) { s.addFileContentForKey("C", v, ""); },
         {{"C/v.txt", "v"}}},
        {"recorded as .self", [&](CJobInfoMetadataStore& s) { s.addFileContentForKey("C", v, ".self"); },
         {{"C/v.txt", "v"}}},
        {"recorded under a child container's name",
         [&](CJobInfoMetadataStore& s) {
             s.addFileContentForKey("", v, "cfg");
             s.addFileContentForKey("cfg", a, "d");
         },
         {{"v.txt", "v"}, {"cfg/data.bin", "from A"}}},
        {"one local file under two names",
         [&](CJobInfoMetadataStore& s) {
             s.addFileContentForKey("C", v, "f");
             s.addFileContentForKey("C", v, std::string("f\0g", 3));
         },
         {{"C/v.txt", "v"}}},
        {"a file named as the key/value file but for case, beside a bag",
         [&](CJobInfoMetadataStore& s) {
             s.addFileContentForKey("C", kvCase, "f");
             s.setKeyValue("C", "k", std::string("1"));
         },
         {}},
        {"a file named as the key/value file, beside a bag",
         [&](CJobInfoMetadataStore& s) {
             s.addFileContentForKey("C", kvExact, "f");
             s.setKeyValue("C", "k", std::string("1"));
         },
         {}},
        {"a file named as the key/value file, without a bag",
         [&](CJobInfoMetadataStore& s) { s.addFileContentForKey("C", kvExact, "f"); }, {}},
        {"one local file under two spellings of its path",
         [&](CJobInfoMetadataStore& s) {
             s.addFileContentForKey("C", v, "f");
             s.addFileContentForKey("C", dir.file("./v.txt"), "g");
         },
         {{"C/v.txt", "v"}}},
    };
    uint64_t job = 40;
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        ++job;
        const size_t clients = clientsInitialised();
        CJobInfoRemoteFileCacheStore store(job, 2, 3, "ms1", "t");
        row.build(store);
        const COzError err = store.backupData(0u);
        if (row.readBack.empty()) {
            EXPECT_EQ(87, number(err)) << err.AsString();
            EXPECT_EQ(clients, clientsInitialised()) << "nothing uploaded";
            continue;
        }
        ASSERT_FALSE(err.IsError()) << err.AsString();
        CJobInfoRemoteFileCacheReader reader;
        ASSERT_FALSE(reader.initialize("ms1", 9, job, 2, 3, 0).IsError());
        for (const auto& kept : row.readBack) {
            const size_t slash = kept.first.find('/');
            const std::string container = slash == std::string::npos ? "" : kept.first.substr(0, slash);
            const std::string name = kept.first.substr(slash == std::string::npos ? 0 : slash + 1);
            const std::string out = dir.file("read-" + std::to_string(job) + "-" + name);
            ASSERT_FALSE(reader.writeFileContentForKey(container, name, out).IsError()) << kept.first;
            EXPECT_EQ(kept.second, idxtest::readFile(out)) << kept.first;
        }
    }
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
    EXPECT_EQ(std::vector<std::string>{"rfcsn"}, causes[0].texts) << "the media server the client chose";
}

TEST_F(RemoteCacheStore, FourFailedInitializationsThenThePendingCause) {
    struct {
        bool centralServerFails; // else the media server refuses the init request
        const char* named;
    } table[] = {{true, "ms1"}, {false, "rfcsn"}};
    for (const auto& row : table) {
        rysite::JobManager::instance().clear();
        std::unique_ptr<ryclock::ScopedClock> fake;
        if (row.centralServerFails) {
            procedures.answerRaw(App::Tag_GetRFCDetailsReq, 1, "");
            fake.reset(new ryclock::ScopedClock(&clock)); // nothing on the network: the fake clock shows each sleep
            clock.clearSleeps();
        } else {
            answerDetails();
            server.setFault(Indexing::Tag_RFCInitReq, sim::RemoteFileCacheServer::Fault::Refuse);
        }
        CJobInfoRemoteFileCacheStore store(7, 2, 3, "ms1", "t");
        ASSERT_FALSE(store.addFileContentForKey("", localFile("f.txt", "f")).IsError());
        size_t before = clientsInitialised();
        EXPECT_TRUE(store.backupData(0u).IsError());
        EXPECT_EQ(4u, clientsInitialised() - before) << "four tries";
        if (row.centralServerFails) {
            EXPECT_EQ((std::vector<int64_t>{30000, 30000, 30000, 30000}), clock.sleeps());
        }
        auto causes = rysite::JobManager::instance().requests(rysite::JobRequest::PendingCause);
        ASSERT_EQ(1u, causes.size());
        EXPECT_EQ(std::vector<std::string>{row.named}, causes[0].texts) << "chosen media server, else the store's";

        // With keys, the stored ones are read first: a service that cannot be reached fails the
        // container at its merge, without the tries, and nothing replaces the stored file.
        rysite::JobManager::instance().clear();
        if (fake) clock.clearSleeps();
        CJobInfoRemoteFileCacheStore keyed(7, 2, 3, "ms1", "t");
        keyed.setKeyValue("", "k", std::string("v"));
        before = clientsInitialised();
        EXPECT_TRUE(keyed.backupData(0u).IsError());
        EXPECT_EQ(1u, clientsInitialised() - before) << "the merge's reader only";
        if (fake) EXPECT_TRUE(clock.sleeps().empty());
        EXPECT_EQ(1u, rysite::JobManager::instance().requests(rysite::JobRequest::PendingCause).size());
    }
}

TEST_F(RemoteCacheStore, SnapMergeUploadsIntoTheSnapJob) {
    struct {
        uint64_t snap, merge;
        bool mergeSnap;
        int64_t carry, uploadJob, fromJob;
    } table[] = {{90, 0, true, 1, 90, 90}, {0, 100, false, 0, 100, 0}, {0, 150, false, 0, 100, 0}};
    for (const auto& row : table) {
        CJobInfoRemoteFileCacheStore store(100, 2, 3, "ms1", "t");
        store.SetSnapJobID(row.snap);
        store.SetMergeJobID(row.merge);
        store.MergeSnapMetadata(row.mergeSnap);
        store.setKeyValue("", "k", std::string("v"));
        ASSERT_FALSE(store.backupData(0u).IsError());
        std::vector<KZMessageBase> asked = detailRequests();
        ASSERT_LE(2u, asked.size());
        const KZMessageBase& merge = asked[asked.size() - 2];
        const KZMessageBase& upload = asked.back();
        EXPECT_EQ(100, merge.getint64(10)) << "the key/value merge reads the job's own cache";
        EXPECT_EQ(row.carry, upload.getint64(17)) << "carry an earlier job's files over";
        EXPECT_EQ(row.fromJob, upload.getint64(23));
        EXPECT_EQ(row.carry ? 2 : 0, upload.getint64(24)) << "the earlier job's orbgrid";
        KZMessageBase init = server.requests(Indexing::Tag_RFCInitReq).back();
        EXPECT_EQ(row.uploadJob, init.getint64(3));
        EXPECT_EQ(Indexing::RFCOpenMode_WriteWithInitParams, init.getint64(2));
        EXPECT_TRUE(FXPath::DoesPathExist(cached(uint64_t(row.uploadJob), "RYRFCKeyValMap.xml")));
    }
}

TEST_F(RemoteCacheStore, FactoriesMakeClassTwoWhenAskedOrForced) {
    struct {
        uint32_t asked;
        const char* forced;
    } table[] = {{2, nullptr}, {1, "2"}, {0, "2"}};
    for (const auto& row : table) {
        std::unique_ptr<ryconfig::ScopedValue> store, reader;
        if (row.forced) {
            store.reset(new ryconfig::ScopedValue("FileSystemFetchling", "nUseMetadataStoreMethod", row.forced));
            reader.reset(new ryconfig::ScopedValue("FileSystemFetchling", "nUseMetadataReaderMethod", row.forced));
        }
        CJobInfoMetadataStoreFactory stores("ms1", "t", 7, 2, 3);
        EXPECT_TRUE(dynamic_cast<CJobInfoRemoteFileCacheStore*>(stores.GetInstance(row.asked).get())) << row.asked;
        EXPECT_TRUE(dynamic_cast<CJobInfoRemoteFileCacheStorePrivate*>(stores.GetPrivateInstance(row.asked).get()));
        CJobInfoMetadataReaderFactory readers("ms1", 7, 2, 3);
        EXPECT_TRUE(dynamic_cast<CJobInfoRemoteFileCacheReader*>(readers.GetInstance(row.asked).get())) << row.asked;
        EXPECT_TRUE(dynamic_cast<CJobInfoRemoteFileCacheReaderPrivate*>(readers.GetPrivateInstance(row.asked).get()));
    }
}

TEST_F(RemoteCacheStore, SubclientGuidLookUpErrors) {
    rysite::ApplicationTable::instance().put(2, 4, {"c1", "File System", "", "bs", "sc", "11", "", "5", ""});
    struct {
        uint64_t orbgrid, subclient;
        long number;
        const char* storeText;
    } table[] = {{0, 3, 774, "App ID [3] or orbgrid ID [0] is invalid"},
                 {2, 0, 774, "App ID [0] or orbgrid ID [2] is invalid"},
                 {2, 99, 774, "Failed to query for application id object. app id [99]"},
                 {2, 4, 1627, "Failed to fetch Subclient GUID. app id [4]"},
                 {2, 3, 0, ""}};
    for (const auto& row : table) {
        CJobInfoRemoteFileCacheStorePrivate store(7, row.orbgrid, row.subclient);
        CJobInfoRemoteFileCacheReaderPrivate reader("ms1", 7, 7, row.orbgrid, row.subclient, 0, 0);
        std::string fromStore, fromReader;
        COzError err = store.GetAppGUID(fromStore);
        EXPECT_EQ(row.number, number(err)) << row.subclient;
        EXPECT_NE(std::string::npos, err.AsString().find(row.storeText)) << err.AsString();
        EXPECT_EQ(row.number, number(reader.GetAppGUID(fromReader))) << row.subclient;
        EXPECT_EQ(row.number ? "" : "GUID-3", fromStore);
        EXPECT_EQ(fromStore, fromReader);
    }
}

TEST_F(RemoteCacheStore, AStoreRemovesOnlyTheFoldersItMade) {
    putCached(7, "A/a.txt", "a");
    CJobInfoMetadataReaderManager m(ms(), 7, 7, 2, 3, 0);
    std::string local;
    ASSERT_FALSE(m.DownloadFile("A", "a.txt", dir.file("ignored"), local, 0).IsError());
    for (const char* container : {"A", "B"}) {
        CJobInfoRemoteFileCacheStore store(7, 2, 3, "ms1", "t");
        store.setKeyValue(container, "k", std::string("v"));
        ASSERT_FALSE(store.backupData(0u).IsError());
    }
    EXPECT_EQ("a", idxtest::readFile(local)) << "the caller's file stays";
    EXPECT_EQ(1, std::distance(std::filesystem::directory_iterator(dir.file("tmp")), {}))
        << "the stores' own folders go; the manager's reader keeps its own";
}

TEST_F(RemoteCacheStore, TwoStoresOfOneJobAtOnceKeepEveryStoredKey) {
    putCached(7, "A/RYRFCKeyValMap.xml", bagText({{"earlier", "1"}}));
    const size_t names = RyNamedMutex::namesRemembered();
    for (int round = 0; round < 40; ++round) {
        const size_t asked = server.requests().size();
        std::atomic<int> ready{0};
        COzError results[2];
        auto run = [&](int k) {
            CJobInfoRemoteFileCacheStore store(7, 2, 3, "ms1", "t");
            store.setKeyValue("A", k ? "two" : "one", std::to_string(round));
            for (++ready; ready.load() < 2;) std::this_thread::yield();
            results[k] = store.backupData(0u);
        };
        std::thread other(run, 1);
        run(0);
        other.join();
        EXPECT_FALSE(results[0].IsError()) << round << " " << results[0].AsString();
        EXPECT_FALSE(results[1].IsError()) << round << " " << results[1].AsString();
        const std::string now = std::to_string(round);
        EXPECT_EQ((std::map<std::string, std::string>{{"earlier", "1"}, {"one", now}, {"two", now}}),
                  bagOf(idxtest::readFile(cached(7, "A/RYRFCKeyValMap.xml"))))
            << "round " << round << ": the second store merges what the first stored";
        std::string turns;
        const std::vector<KZMessageBase> all = server.requests();
        for (size_t i = asked; i < all.size(); ++i) {
            if (all[i].getTagID() == Indexing::Tag_RFCListReq) turns += 'L';
            if (all[i].getTagID() == Indexing::Tag_RFCUploadReq) turns += 'U';
        }
        EXPECT_EQ("LULU", turns) << "round " << round << ": the second store lists once the first's upload ended";
        if (HasFailure()) break;
    }
    EXPECT_EQ(names, RyNamedMutex::namesRemembered()) << "the container's turn is forgotten once its stores are gone";
    EXPECT_EQ(0, std::distance(std::filesystem::directory_iterator(dir.file("tmp")), {})) << "no local file left";
}

// The same two stores as two processes of the machine (two jobs' agents, a restarted one): the
// turn holds across them, so the second still merges what the first stored.
TEST_F(RemoteCacheStore, TwoProcessesStoringOneContainerAtOnceKeepEveryKey) {
    putCached(7, "A/RYRFCKeyValMap.xml", bagText({{"earlier", "1"}}));
    for (int round = 0; round < 20; ++round) {
        int go[2];
        ASSERT_EQ(0, ::pipe(go));
        pid_t children[2];
        ASSERT_TRUE(peer.waitAtRest());
        for (int k = 0; k < 2; ++k) {
            fflush(nullptr);
            children[k] = ::fork();
            if (children[k] == 0) {
                ::close(go[1]);
                CJobInfoRemoteFileCacheStore store(7, 2, 3, "ms1", "t");
                store.setKeyValue("A", k ? "two" : "one", std::to_string(round));
                char c;
                while (::read(go[0], &c, 1) < 0) {
                }
                _exit(store.backupData(0u).IsError() ? 1 : 0);
            }
        }
        ::close(go[0]);
        ::close(go[1]);   // both start now
        for (pid_t child : children) {
            int status = -1;
            ASSERT_EQ(child, ::waitpid(child, &status, 0));
            EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "round " << round;
        }
        const std::string now = std::to_string(round);
        EXPECT_EQ((std::map<std::string, std::string>{{"earlier", "1"}, {"one", now}, {"two", now}}),
                  bagOf(idxtest::readFile(cached(7, "A/RYRFCKeyValMap.xml"))))
            << "round " << round;
        if (HasFailure()) break;
    }
}

TEST_F(RemoteCacheStore, OnlyAFileOfTheKeyValueFilesVeryNameIsRefused) {
    std::filesystem::create_directories(dir.file("RYRFCKeyValMap.xml.d"));
    std::filesystem::create_directories(dir.file("own"));
    struct {
        const char* local;
        const char* uploadedAs;
        bool keysKept;
    } table[] = {{"RYRFCKeyValMap.xml.d/notes.txt", "notes.txt", true},
                 {"old-RYRFCKeyValMap.xml.bak", "old-RYRFCKeyValMap.xml.bak", true},
                 {"own/RYRFCKeyValMap.xml", "RYRFCKeyValMap.xml", false}};
    for (const auto& row : table) {
        const uint64_t job = 30 + (&row - table);
        CJobInfoRemoteFileCacheStore store(job, 2, 3, "ms1", "t");
        store.setKeyValue("A", "k", std::string("v"));
        ASSERT_FALSE(store.addFileContentForKey("A", localFile(row.local, "recorded")).IsError());
        const size_t uploads = server.requests(Indexing::Tag_RFCUploadReq).size();
        const COzError err = store.backupData(0u);
        if (!row.keysKept) {
            EXPECT_EQ(87, number(err)) << "it would take the bag's place: " << err.AsString();
            EXPECT_EQ(uploads, server.requests(Indexing::Tag_RFCUploadReq).size()) << "nothing uploaded";
            continue;
        }
        ASSERT_FALSE(err.IsError()) << row.local;
        EXPECT_EQ("recorded", idxtest::readFile(cached(job, std::string("A/") + row.uploadedAs)));
        EXPECT_EQ((std::map<std::string, std::string>{{"k", "v"}}),
                  bagOf(idxtest::readFile(cached(job, "A/RYRFCKeyValMap.xml"))))
            << row.local;
    }
}

// Two jobs store a container each (job 7221's turn name once hashed onto job 7100's): the second
// never waits for the first, which holds its container's turn until the second is through (its
// first upload is answered only then; a second store waiting for that turn would run its
// 1,800-s wait out and fail).
TEST_F(RemoteCacheStore, AnotherJobsLongStoreNeverHoldsAContainerUp) {
    CJobInfoRemoteFileCacheStore slow(7100, 2, 3, "ms1", "t"), quick(7221, 2, 3, "ms1", "t");
    slow.setKeyValue("A", "job", std::string("7100"));
    quick.setKeyValue("A", "job", std::string("7221"));
    server.setFault(Indexing::Tag_RFCUploadReq, sim::RemoteFileCacheServer::Fault::Held, "slow.dat");
    ASSERT_FALSE(slow.addFileContentForKey("A", localFile("slow.dat", "x")).IsError());
    auto uploadsOf = [&](int64_t job) {
        int n = 0;
        for (const KZMessageBase& r : server.requests(Indexing::Tag_RFCUploadReq)) n += r.getint64(10) == job;
        return n;
    };
    COzError slowResult;
    std::atomic<bool> slowEnded{false};
    std::thread holder([&] {
        slowResult = slow.backupData(0u);
        slowEnded = true;
    });
    while (uploadsOf(7100) == 0 && !slowEnded) std::this_thread::yield();   // holds its container's turn now
    if (uploadsOf(7100) == 0) {
        holder.join();
        FAIL() << "the first store ended before its first upload: " << slowResult.AsString();
    }
    COzError quickResult = quick.backupData(0u);
    EXPECT_FALSE(slowEnded) << "the second job stored while the first still held its turn";
    server.releaseHeld();
    holder.join();
    EXPECT_FALSE(quickResult.IsError()) << quickResult.AsString();
    EXPECT_FALSE(slowResult.IsError()) << slowResult.AsString();
    EXPECT_EQ((std::map<std::string, std::string>{{"job", "7221"}}),
              bagOf(idxtest::readFile(cached(7221, "A/RYRFCKeyValMap.xml"))));
    EXPECT_EQ((std::map<std::string, std::string>{{"job", "7100"}}),
              bagOf(idxtest::readFile(cached(7100, "A/RYRFCKeyValMap.xml"))));
}

// An agent under another account (uid 65534) stores on the machine after this one made its lock
// files: it makes its own and stores.
TEST_F(RemoteCacheStore, AStoreUnderAnotherAccountIsNotTurnedAway) {
    if (::geteuid() != 0) GTEST_SKIP() << "needs to act as another user";
    ASSERT_EQ(0, ::chmod(dir.path().c_str(), 0755));
    for (const char* shared : {"tmp", "run"}) {
        std::filesystem::create_directories(dir.file(shared));
        ASSERT_EQ(0, ::chmod(dir.file(shared).c_str(), 01777));
    }
    for (const char* container : {"", "A", "B"}) {
        CJobInfoRemoteFileCacheStore store(7, 2, 3, "ms1", "t");
        store.setKeyValue(container, "by", std::string("root"));
        ASSERT_FALSE(store.backupData(0u).IsError());
    }
    ASSERT_TRUE(peer.waitAtRest());
    fflush(nullptr);
    pid_t child = ::fork();
    if (child == 0) {
        if (::setgid(65534) != 0 || ::setuid(65534) != 0) _exit(2);
        CJobInfoRemoteFileCacheStore store(7, 2, 3, "ms1", "t");
        for (const char* container : {"", "A", "B"}) store.setKeyValue(container, "by", std::string("nobody"));
        COzError err = store.backupData(0u);
        if (err.IsError()) std::fprintf(stderr, "%s\n", err.AsString().c_str());
        _exit(err.IsError() ? 1 : 0);
    }
    int status = -1;
    ASSERT_EQ(child, ::waitpid(child, &status, 0));
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
    for (const char* name : {"RYRFCKeyValMap.xml", "A/RYRFCKeyValMap.xml", "B/RYRFCKeyValMap.xml"})
        EXPECT_EQ((std::map<std::string, std::string>{{"by", "nobody"}}), bagOf(idxtest::readFile(cached(7, name))))
            << name;
}

// In a temporary folder that anyone may write to and that is not sticky, another user (uid
// 65534) renames the store's folder away and puts a folder of their own at its name, holding
// key values of theirs, at each step of the store (while its request waits for the answer):
// the store fails, or the cache keeps exactly the stored keys and ours. Nothing of ours is
// written into their folder.
TEST_F(RemoteCacheStore, AFolderSwappedInByAnotherUserIsNeverWorkedIn) {
    if (::geteuid() != 0) GTEST_SKIP() << "needs to act as another user";
    ASSERT_EQ(0, ::chmod(dir.path().c_str(), 0755));
    std::filesystem::create_directories(dir.file("tmp"));
    ASSERT_EQ(0, ::chmod(dir.file("tmp").c_str(), 0777));
    const std::string planted = bagText({{"planted", "1"}});
    const struct {
        const char* step;
        uint32_t tag;
        size_t nth;   // the request of that class that the swap waits for
    } rows[] = {{"the merge's listing", Indexing::Tag_RFCListReq, 1},
                {"the merge's download", Indexing::Tag_RFCDownloadReq, 1},
                {"the upload's start", Indexing::Tag_RFCInitReq, 2},
                {"the key/value file's upload", Indexing::Tag_RFCUploadReq, 1}};
    for (const auto& row : rows) {
        SCOPED_TRACE(row.step);
        const uint64_t job = 50 + (&row - rows);
        const std::string lead = "RYMTD_" + std::to_string(job) + ".";
        putCached(job, "A/RYRFCKeyValMap.xml", bagText({{"earlier", "1"}}));
        server.setSlowSeconds(5);
        server.setFault(row.tag, sim::RemoteFileCacheServer::Fault::Slow);
        const size_t before = server.requests(row.tag).size();
        CJobInfoRemoteFileCacheStore store(job, 2, 3, "ms1", "t");
        store.setKeyValue("A", "ours", std::string("1"));
        COzError result;
        std::atomic<bool> storeEnded{false};
        std::thread storing([&] {
            result = store.backupData(0u);
            storeEnded = true;
        });
        const auto atTheStep = [&] { return server.requests(row.tag).size() >= before + row.nth; };
        while (!atTheStep() && !storeEnded) std::this_thread::yield();
        if (!atTheStep()) {
            storing.join();
            ADD_FAILURE() << "the store ended before the step: " << result.AsString();
            server.clearFaults();
            continue;
        }
        fflush(nullptr);
        pid_t rival = ::fork();
        if (rival == 0) {
            if (::setgid(65534) != 0 || ::setuid(65534) != 0) _exit(2);
            int swapped = 0;
            for (const std::string& name : idxtest::listFolder(dir.file("tmp"))) {
                if (name.compare(0, lead.size(), lead) != 0 || name.find(".away") != std::string::npos) continue;
                const std::string path = dir.file("tmp/" + name);
                if (::rename(path.c_str(), (path + ".away").c_str()) != 0 || ::mkdir(path.c_str(), 0777) != 0 ||
                    ::chmod(path.c_str(), 0777) != 0 || ::mkdir((path + "/A").c_str(), 0777) != 0 ||
                    ::chmod((path + "/A").c_str(), 0777) != 0)
                    _exit(3);
                idxtest::writeFile(path + "/A/RYRFCKeyValMap.xml", planted);
                ++swapped;
            }
            _exit(swapped == 1 ? 0 : 4);
        }
        int status = -1;
        EXPECT_EQ(rival, ::waitpid(rival, &status, 0));
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
        storing.join();
        server.clearFaults();
        const std::map<std::string, std::string> stored{{"earlier", "1"}},
            withOurs{{"earlier", "1"}, {"ours", "1"}};
        EXPECT_EQ(result.IsError() ? stored : withOurs, bagOf(idxtest::readFile(cached(job, "A/RYRFCKeyValMap.xml"))))
            << result.AsString();
        for (const std::string& name : idxtest::listFolder(dir.file("tmp"))) {
            if (name.compare(0, lead.size(), lead) != 0 || name.find(".away") != std::string::npos) continue;
            EXPECT_EQ(std::vector<std::string>{"A"}, idxtest::listFolder(dir.file("tmp/" + name))) << "their folder";
            EXPECT_EQ(std::vector<std::string>{"RYRFCKeyValMap.xml"}, idxtest::listFolder(dir.file("tmp/" + name + "/A")));
            EXPECT_EQ(planted, idxtest::readFile(dir.file("tmp/" + name + "/A/RYRFCKeyValMap.xml")));
        }
        std::filesystem::remove_all(dir.file("tmp"));
        std::filesystem::create_directories(dir.file("tmp"));
        ASSERT_EQ(0, ::chmod(dir.file("tmp").c_str(), 0777));
    }
}

// The temporary folder on a volume with little or no room: at a job's first store of a container
// (nothing to merge yet, keys only or beside a recorded file) and at a store over a stored
// key/value file (whose download for the merge needs room too), the store keeps every key it was
// given, or fails with the pending cause and reports nothing stored; the cache then holds nothing
// new of the container.
TEST_F(RemoteCacheStore, AKeyValueFileThatCannotBeWrittenFailsTheStore) {
    idxtest::SmallVolume volume(512 * 1024);
    if (!volume.mounted()) GTEST_SKIP() << volume.reason();
    tempFolder.reset();   // gives the fixture's value back before the volume's is set
    tempFolder.reset(new ryconfig::ScopedValue("Base", "sTempDirectory", volume.path() + "/tmp"));
    std::map<std::string, std::string> keys, earlier;
    for (int i = 0; i < 40; ++i) keys["key" + std::to_string(i)] = std::string(400, char('a' + i % 26));
    for (int i = 0; i < 20; ++i) earlier["earlier" + std::to_string(i)] = std::string(400, 'e');
    std::map<std::string, std::string> merged = earlier;
    merged.insert(keys.begin(), keys.end());
    const std::string recorded = localFile("notes.txt", "recorded");
    enum Kind { kKeysOnly, kWithFile, kOverStored };
    int failed = 0;
    uint64_t job = 100;
    for (Kind kind : {kKeysOnly, kWithFile, kOverStored}) {
        for (size_t room : {0, 2048, 4096, 8192, 12288, 16384, 24576, 65536}) {
            SCOPED_TRACE(std::string(kind == kKeysOnly ? "keys only, " : kind == kWithFile ? "with a recorded file, "
                                                                                          : "over a stored file, ") +
                         std::to_string(room));
            ++job;
            rysite::JobManager::instance().clear();
            if (kind == kOverStored) putCached(job, "A/RYRFCKeyValMap.xml", bagText(earlier));
            const std::string spacer = volume.path() + "/spacer";
            idxtest::writeFile(spacer, std::string(room, 's'));
            volume.fill();
            ASSERT_EQ(0, ::unlink(spacer.c_str()));
            COzError err;
            {
                CJobInfoRemoteFileCacheStore store(job, 2, 3, "ms1", "t");
                for (const auto& kv : keys) store.setKeyValue("A", kv.first, kv.second);
                if (kind == kWithFile) {
                    ASSERT_FALSE(store.addFileContentForKey("A", recorded).IsError());
                }
                err = store.backupData(0u);
            }
            volume.room();
            if (!err.IsError()) {
                EXPECT_TRUE((kind == kOverStored ? merged : keys) ==
                            bagOf(idxtest::readFile(cached(job, "A/RYRFCKeyValMap.xml"))))
                    << "success keeps every key";
                if (kind == kWithFile) {
                    EXPECT_EQ("recorded", idxtest::readFile(cached(job, "A/notes.txt")));
                }
                EXPECT_EQ(0u, pendingCauses());
                continue;
            }
            ++failed;
            EXPECT_EQ(1u, pendingCauses()) << err.AsString();
            if (kind == kOverStored) {
                EXPECT_TRUE(earlier == bagOf(idxtest::readFile(cached(job, "A/RYRFCKeyValMap.xml"))))
                    << "the stored file stays as it was";
            } else {
                EXPECT_FALSE(isCached(job, "A/RYRFCKeyValMap.xml"));
            }
            EXPECT_FALSE(isCached(job, "A/notes.txt")) << "nothing of the container is stored";
        }
    }
    EXPECT_LE(6, failed) << "the rows without room for the key/value file fail";
    EXPECT_TRUE(idxtest::listFolder(volume.path() + "/tmp").empty()) << "the stores' folders go";
}

// The root's key/value file is written and uploaded, then the temporary folder fills while that
// upload is under way (the root's file, removed after it, gives back less room than the next
// container's needs): the next container's key/value file cannot be written whole, and the
// store fails instead of reporting the tree stored without that container's keys.
TEST_F(RemoteCacheStore, ATemporaryFolderThatFillsAtAnUploadFailsTheStore) {
    idxtest::SmallVolume volume(256 * 1024);
    if (!volume.mounted()) GTEST_SKIP() << volume.reason();
    tempFolder.reset();   // gives the fixture's value back before the volume's is set
    tempFolder.reset(new ryconfig::ScopedValue("Base", "sTempDirectory", volume.path() + "/tmp"));
    CJobInfoRemoteFileCacheStore store(9, 2, 3, "ms1", "t");
    store.setKeyValue("", "top", std::string("1"));
    for (int i = 0; i < 40; ++i) store.setKeyValue("A", "below" + std::to_string(i), std::string(400, 'b'));
    const COzError result =
        backupHeldAt(store, Indexing::Tag_RFCUploadReq, "the root's upload is held", [&] { volume.fill(); });
    volume.room();
    EXPECT_TRUE(result.IsError()) << "container A's keys were not stored";
    EXPECT_EQ(1u, pendingCauses());
    EXPECT_EQ((std::map<std::string, std::string>{{"top", "1"}}), bagOf(idxtest::readFile(cached(9, "RYRFCKeyValMap.xml"))));
    EXPECT_FALSE(isCached(9, "A/RYRFCKeyValMap.xml"));
}

// A system without /proc (a child with an empty memory file system mounted over it): the store
// works in its folder by the folder's own name, checked before each step, where no one else can
// rename that folder (a temporary folder of the account's, or a sticky one shared), and every key
// and file reads back; in a shared temporary folder that is not sticky it fails, with the
// pending cause, and stores nothing.
TEST_F(RemoteCacheStore, AStoreWithoutProcKeepsItsKeysOrFails) {
    if (::geteuid() != 0) GTEST_SKIP() << "needs to mount";
    const std::string recorded = localFile("notes.txt", "recorded");
    const struct {
        const char* tmp;
        mode_t mode, above;   // the temporary folder's and the folder holding it
        bool stores;
    } rows[] = {{"the account's own", 0700, 0700, true},
                {"shared and sticky", 01777, 0700, true},
                {"shared, not sticky", 0777, 0700, false},
                {"the account's own in a shared folder, not sticky", 0700, 0777, false},
                {"the account's own in a sticky shared folder", 0700, 01777, true}};
    std::filesystem::create_directories(dir.file("tmp"));
    for (const auto& row : rows) {
        SCOPED_TRACE(row.tmp);
        const uint64_t job = 60 + (&row - rows);
        ASSERT_EQ(0, ::chmod(dir.file("tmp").c_str(), row.mode));
        ASSERT_EQ(0, ::chmod(dir.path().c_str(), row.above));
        const std::vector<std::string> leftBefore = idxtest::listFolder(dir.file("tmp"));
        ASSERT_TRUE(peer.waitAtRest());
        const int status = idxtest::runWithoutProc([&] {
            rysite::JobManager::instance().clear();
            CJobInfoRemoteFileCacheStore store(job, 2, 3, "ms1", "t");
            store.setKeyValue("", "top", std::string("1"));
            store.setKeyValue("A", "below", std::string("2"));
            if (store.addFileContentForKey("A", recorded).IsError()) return 4;
            COzError err = store.backupData(0u);
            if (err.IsError() && pendingCauses() != 1) return 5;
            return err.IsError() ? 1 : 0;
        });
        ASSERT_NE(idxtest::kNoPrivateMounts, status) << "no mount namespace here";
        EXPECT_EQ(row.stores ? 0 : 1, status);
        if (!row.stores) {
            EXPECT_FALSE(isCached(job, "RYRFCKeyValMap.xml"));
            EXPECT_FALSE(isCached(job, "A/notes.txt"));
            EXPECT_EQ(leftBefore, idxtest::listFolder(dir.file("tmp"))) << "the refused store left its folder";
            continue;
        }
        EXPECT_EQ((std::map<std::string, std::string>{{"top", "1"}}),
                  bagOf(idxtest::readFile(cached(job, "RYRFCKeyValMap.xml"))));
        EXPECT_EQ((std::map<std::string, std::string>{{"below", "2"}}),
                  bagOf(idxtest::readFile(cached(job, "A/RYRFCKeyValMap.xml"))));
        EXPECT_EQ("recorded", idxtest::readFile(cached(job, "A/notes.txt")));
        EXPECT_EQ(leftBefore, idxtest::listFolder(dir.file("tmp"))) << "its folder went by its checked name";
    }
    ASSERT_EQ(0, ::chmod(dir.path().c_str(), 0700));
}

// Without the kernel's /proc, another user's look-alike "/proc/self/fd/<n>" leads to a job's
// private folder while it is looked at and to another folder (another job's files) when it is
// emptied, flipping between the two for good: the private folder's end empties the folder made
// and never the other.
TEST(JobInfoPrivateFolderEnd, ALookAlikeProcPathNeverEmptiesAnotherFolder) {
    if (::geteuid() != 0) GTEST_SKIP() << "needs to mount and to act as another user";
    idxtest::TempDir dir;
    ASSERT_EQ(0, ::chmod(dir.path().c_str(), 0755));
    const std::string made = dir.file("RYMTD_1.x"), other = dir.file("other");
    ASSERT_EQ(0, ::mkdir(other.c_str(), 0700));
    constexpr int kEnds = 400, kNotRun = 91;
    const int status = idxtest::runWithoutProc([&] {
        const int probe = ::open(dir.path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        ::close(probe);   // the number the next folder opened gets
        const std::string lookAlike = "/proc/self/fd/" + std::to_string(probe);
        const pid_t rival = ::fork();
        if (rival == 0) {
            if (::setgid(65534) != 0 || ::setuid(65534) != 0 || ::mkdir("/proc/self", 0755) != 0 ||
                ::mkdir("/proc/self/fd", 0755) != 0)
                _exit(1);
            for (bool toMade = true;; toMade = !toMade) {
                ::symlink((toMade ? made : other).c_str(), "/proc/self/fd/next");
                ::rename("/proc/self/fd/next", lookAlike.c_str());
            }
        }
        int lost = 0, ended = 0;
        for (; ended < kEnds; ++ended) {
            std::error_code ec;
            std::filesystem::remove_all(made, ec);
            idxtest::writeFile(other + "/kept", "another job's");
            if (::mkdir(made.c_str(), 0700) != 0) break;
            idxtest::writeFile(made + "/RYRFCKeyValMap.xml", "this job's");
            const int fd = ::open(made.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
            if (fd != probe) break;
            { JobInfoPrivateFolder ending(made, fd); }
            if (!std::filesystem::exists(other + "/kept")) ++lost;
        }
        ::kill(rival, SIGKILL);
        ::waitpid(rival, nullptr, 0);
        return ended < kEnds ? kNotRun : std::min(lost, 90);
    });
    ASSERT_NE(idxtest::kNoPrivateMounts, status) << "no mount namespace here";
    ASSERT_NE(kNotRun, status) << "a folder could not be made and held as the test needs";
    EXPECT_EQ(0, status) << "ends that emptied the other folder, of " << kEnds;
}

// Another user took the account's lock folder name and the seven after it in the shared run
// folder before the account's first lock: no lock meets the account's other processes, so two
// processes storing one container are never both told success with one's keys lost; here each
// store fails, leaving the stored file as it was.
TEST_F(RemoteCacheStore, LockNamesTakenByAnotherUserFailTheStoreRatherThanOverlap) {
    if (::geteuid() != 0) GTEST_SKIP() << "needs to act as another user";
    ASSERT_EQ(0, ::chmod(dir.path().c_str(), 0755));
    std::filesystem::create_directories(dir.file("run"));
    ASSERT_EQ(0, ::chmod(dir.file("run").c_str(), 01777));
    const std::string lead = dir.file("run/ry-locks-" + std::to_string(::geteuid()));
    for (int i = 0; i < 8; ++i) {
        const std::string name = i ? lead + "." + std::to_string(i) : lead;
        ASSERT_EQ(0, ::close(::open(name.c_str(), O_CREAT | O_WRONLY, 0600)));
        ASSERT_EQ(0, ::chown(name.c_str(), 65534, 65534));
    }
    putCached(12, "A/RYRFCKeyValMap.xml", bagText({{"earlier", "1"}}));
    // Both uploads wait until both stores have listed, where a lock that covered one process
    // only lets them.
    server.setFault(Indexing::Tag_RFCUploadReq, sim::RemoteFileCacheServer::Fault::Held);
    ASSERT_TRUE(peer.waitAtRest());
    pid_t children[2];
    for (int k = 0; k < 2; ++k) {
        fflush(nullptr);
        children[k] = ::fork();
        if (children[k] == 0) {
            CJobInfoRemoteFileCacheStore store(12, 2, 3, "ms1", "t");
            store.setKeyValue("A", k ? "two" : "one", std::string("1"));
            _exit(store.backupData(0u).IsError() ? 1 : 0);
        }
    }
    int exited[2] = {-1, -1};
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    for (int left = 2; left > 0 && std::chrono::steady_clock::now() < deadline;) {
        if (server.requests(Indexing::Tag_RFCListReq).size() >= 2) server.releaseHeld();
        for (int k = 0; k < 2; ++k) {
            int status = 0;
            if (exited[k] == -1 && ::waitpid(children[k], &status, WNOHANG) == children[k]) {
                exited[k] = WIFEXITED(status) ? WEXITSTATUS(status) : 99;
                --left;
            }
        }
        std::this_thread::yield();
    }
    server.releaseHeld();
    for (int k = 0; k < 2; ++k)
        if (exited[k] == -1) {
            int status = 0;
            ::waitpid(children[k], &status, 0);
            exited[k] = WIFEXITED(status) ? WEXITSTATUS(status) : 99;
        }
    const std::map<std::string, std::string> stored = bagOf(idxtest::readFile(cached(12, "A/RYRFCKeyValMap.xml")));
    for (int k = 0; k < 2; ++k) {
        if (exited[k] == 0) {
            EXPECT_EQ(1u, stored.count(k ? "two" : "one")) << "store " << k << " told success";
        } else {
            EXPECT_EQ(1, exited[k]) << "store " << k;
        }
    }
    EXPECT_EQ(1, exited[0]) << "no lock that meets the account's other processes fails the store";
    EXPECT_EQ(1u, stored.count("earlier"));
}

// A container restored into a folder (every file the reader hands over for it) and recorded
// again by the next job with new keys: the new keys win, and every file reads back.
TEST_F(RemoteCacheStore, ARestoredContainerRecordedAgainKeepsTheNewKeys) {
    {
        CJobInfoRemoteFileCacheStore first(13, 2, 3, "ms1", "t");
        first.setKeyValue("A", "k", std::string("old"));
        first.setKeyValue("A", "only-old", std::string("1"));
        ASSERT_FALSE(first.addFileContentForKey("A", localFile("data.txt", "data")).IsError());
        ASSERT_FALSE(first.backupData(0u).IsError());
    }
    const std::string restored = dir.file("restored");
    CJobInfoMetadataReaderManager manager(ms(), 14, 13, 2, 3, 0);
    std::list<std::string> files;
    ASSERT_FALSE(manager.DownloadFiles("A", restored, files, 2).IsError());
    EXPECT_EQ(std::list<std::string>{"data.txt"}, files) << "the key/value file is not a file of the container";
    CJobInfoRemoteFileCacheStore next(14, 2, 3, "ms1", "t");
    for (const std::string& name : idxtest::listFolder(restored))
        ASSERT_FALSE(next.addFileContentForKey("A", restored + "/" + name).IsError());
    next.setKeyValue("A", "k", std::string("new"));
    const COzError err = next.backupData(0u);
    if (number(err) == 87) return;   // refused before any upload
    ASSERT_FALSE(err.IsError()) << err.AsString();
    EXPECT_EQ((std::map<std::string, std::string>{{"k", "new"}}),
              bagOf(idxtest::readFile(cached(14, "A/RYRFCKeyValMap.xml"))));
    EXPECT_EQ("data", idxtest::readFile(cached(14, "A/data.txt")));
}

// A container stored a second time merges with what the first stored, whatever local folder the
// second store was given for it: none, one that is there, or one not there yet (made at the
// store's first need and its own from then on).
TEST_F(RemoteCacheStore, ASecondStoreGivenAFolderKeepsTheFirstStoresKeys) {
    const struct {
        const char* row;
        const char* folder;   // nullptr: none given
        bool there;
    } rows[] = {{"no folder", nullptr, false}, {"a folder that is there", "there", true},
                {"a folder not there yet", "later", false}};
    for (const auto& row : rows) {
        SCOPED_TRACE(row.row);
        const uint64_t job = 11 + (&row - rows);
        {
            CJobInfoRemoteFileCacheStore first(job, 2, 3, "ms1", "t");
            first.setKeyValue("cfg", "k", std::string("1"));
            ASSERT_FALSE(first.backupData(0u).IsError());
        }
        CJobInfoRemoteFileCacheStore second(job, 2, 3, "ms1", "t");
        second.setKeyValue("cfg", "k2", std::string("2"));
        if (row.folder) {
            const std::string folder = dir.file(std::string("given/") + row.folder);
            if (row.there) std::filesystem::create_directories(folder);
            std::list<std::string> names;
            ASSERT_FALSE(second.getFiles("cfg", folder, names).IsError());
        }
        COzError err = second.backupData(0u);
        ASSERT_FALSE(err.IsError()) << err.AsString();
        EXPECT_EQ((std::map<std::string, std::string>{{"k", "1"}, {"k2", "2"}}),
                  bagOf(idxtest::readFile(cached(job, "cfg/RYRFCKeyValMap.xml"))));
    }
}

// The run folder is reached through a link in a shared sticky folder. Store P1 of container A
// holds its upload; then the link may move to another folder and store P2 of A runs at once.
// Another user's link could lead P2 to a lock of its own: no store is had through it, so neither
// is told success with the other's keys lost. A link of root's holds: P2 waits, and both keep
// their keys.
TEST_F(RemoteCacheStore, AnotherUsersLinkOnTheRunFolderPathNeverLetsTwoStoresOverlap) {
    if (::geteuid() != 0) GTEST_SKIP() << "needs to act as another user";
    if (!idxtest::kForkedChildMayStartThreads) GTEST_SKIP() << "its stores run in forked children that start threads";
    ASSERT_EQ(0, ::chmod(dir.path().c_str(), 0755));
    const struct {
        const char* row;
        uid_t linkOwner;
        bool moved;
        int exits;   // both stores' exit code
    } rows[] = {{"another user's link, moved", 65534, true, 1}, {"root's link, left alone", 0, false, 0}};
    for (const auto& row : rows) {
        SCOPED_TRACE(row.row);
        const uint64_t job = 70 + (&row - rows);
        const std::string shared = dir.file("shared" + std::to_string(job)), link = shared + "/ry";
        ASSERT_EQ(0, ::mkdir(shared.c_str(), 01777));
        ASSERT_EQ(0, ::chmod(shared.c_str(), 01777));
        ASSERT_EQ(0, ::mkdir((shared + "/A").c_str(), 0755));
        ASSERT_EQ(0, ::mkdir((shared + "/B").c_str(), 0755));
        ASSERT_EQ(0, ::symlink("A", link.c_str()));
        ASSERT_EQ(0, ::lchown(link.c_str(), row.linkOwner, row.linkOwner));
        ryconfig::ScopedValue runHere{"Base", "sRunDirectory", link};
        putCached(job, "A/RYRFCKeyValMap.xml", bagText({{"earlier", "1"}}));
        server.setFault(Indexing::Tag_RFCUploadReq, sim::RemoteFileCacheServer::Fault::Held);
        ASSERT_TRUE(peer.waitAtRest());
        const size_t uploadsBefore = server.requests(Indexing::Tag_RFCUploadReq).size();
        // Both stores are forked now, while the server is at rest: a child forked while a server
        // thread holds a lock of the library would wait on it for ever. Each starts at its go.
        const auto store = [&](const char* key, int& go) {
            int gate[2];
            if (::pipe(gate) != 0) return pid_t(-1);
            fflush(nullptr);
            const pid_t child = ::fork();
            if (child == 0) {
                ::close(gate[1]);
                char c;
                if (::read(gate[0], &c, 1) != 1) _exit(2);
                CJobInfoRemoteFileCacheStore s(job, 2, 3, "ms1", "t");
                s.setKeyValue("A", key, std::string("1"));
                _exit(s.backupData(0u).IsError() ? 1 : 0);
            }
            ::close(gate[0]);
            go = gate[1];
            return child;
        };
        const auto start = [](int& go) {
            const bool told = ::write(go, "g", 1) == 1;
            ::close(go);
            return told;
        };
        int go[2] = {-1, -1};
        const pid_t first = store("one", go[0]), second = store("two", go[1]);
        ASSERT_GT(first, 0);
        ASSERT_GT(second, 0);
        ASSERT_TRUE(start(go[0]));
        int status[2] = {-1, -1};
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
        while (server.requests(Indexing::Tag_RFCUploadReq).size() == uploadsBefore &&
               ::waitpid(first, &status[0], WNOHANG) == 0 && std::chrono::steady_clock::now() < deadline)
            std::this_thread::yield();
        if (row.moved) ASSERT_EQ(0, idxtest::repointLinkAsAnotherUser(link, "B")) << "the other user moved it";
        ASSERT_TRUE(start(go[1]));
        server.clearFaults();
        server.releaseHeld();
        for (int k = 0; k < 2; ++k) {
            const pid_t child = k ? second : first;
            if (status[k] == -1 || !WIFEXITED(status[k])) ASSERT_EQ(child, ::waitpid(child, &status[k], 0));
        }
        const std::map<std::string, std::string> stored = bagOf(idxtest::readFile(cached(job, "A/RYRFCKeyValMap.xml")));
        for (int k = 0; k < 2; ++k) {
            ASSERT_TRUE(WIFEXITED(status[k])) << status[k];
            EXPECT_EQ(row.exits, WEXITSTATUS(status[k])) << "store " << k;
            if (WEXITSTATUS(status[k]) == 0) EXPECT_EQ(1u, stored.count(k ? "two" : "one")) << "store " << k << " told success";
        }
        EXPECT_EQ(1u, stored.count("earlier"));
    }
    ASSERT_EQ(0, ::chmod(dir.path().c_str(), 0700));
}

// The caller's folder that a store made and kept is removed while the merge's download of the
// stored key file waits: the store fails rather than store its keys without the stored ones.
TEST_F(RemoteCacheStore, AGivenFolderRemovedDuringTheMergeFailsTheStore) {
    {
        CJobInfoRemoteFileCacheStore first(14, 2, 3, "ms1", "t");
        first.setKeyValue("cfg", "k", std::string("1"));
        ASSERT_FALSE(first.backupData(0u).IsError());
    }
    CJobInfoRemoteFileCacheStore second(14, 2, 3, "ms1", "t");
    second.setKeyValue("cfg", "k2", std::string("2"));
    const std::string folder = dir.file("given/later");
    std::list<std::string> names;
    ASSERT_FALSE(second.getFiles("cfg", folder, names).IsError());
    const COzError result = backupHeldAt(second, Indexing::Tag_RFCDownloadReq, "the merge's download is held",
                                         [&] { std::filesystem::remove_all(folder); });
    EXPECT_TRUE(result.IsError());
    EXPECT_EQ((std::map<std::string, std::string>{{"k", "1"}}),
              bagOf(idxtest::readFile(cached(14, "cfg/RYRFCKeyValMap.xml"))));
}
