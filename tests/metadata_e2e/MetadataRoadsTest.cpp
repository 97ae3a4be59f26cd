// Job metadata end to end against the simulated site, on the platform's own clock (sped up by
// IDX_TIME_SCALE): the index class written through the update-index connection on index
// version 2 and read back through the browse client; the remote-file-cache class through the
// cache client, its refusals retried on the clock; the managers' passes over both.
#include "support/MetadataCacheFixture.h"

#include "Indexing/Metadata/JobInfoIndexDBReaderPrivate.h"
#include "Indexing/Metadata/JobInfoMetadataReader.h"
#include "Indexing/Metadata/JobInfoMetadataStore.h"
#include "site/ArchiveDatabase.h"
#include "site/JobManager.h"
#include "xml/Indexing.h"

#include <cerrno>
#include <cstdlib>
#include <functional>
#include <random>

namespace {

// Run alone, the program speeds its clock up as ctest does.
const bool scaled = [] { return setenv("IDX_TIME_SCALE", "100", 0) == 0; }();

class MetadataRoads : public mdtest::CacheSiteFixture {
protected:
    MetadataRoads() { rysite::JobManager::instance().clear(); }
    ~MetadataRoads() override { rysite::JobManager::instance().clear(); }

    ryclock::ScopedClock realClock{nullptr};
};

std::string randomBytes(size_t size, unsigned seed) {
    std::mt19937 gen(seed);
    std::string s(size, '\0');
    for (char& c : s) c = static_cast<char>(gen());
    return s;
}

} // namespace

TEST_F(MetadataRoads, IndexClassRoundTrip) {
    ASSERT_TRUE(scaled);
    std::map<std::string, std::string> rootFiles;
    for (size_t size : {0u, 1u, 65536u, 65537u}) rootFiles["f" + std::to_string(size)] = randomBytes(size, unsigned(size));
    // Its second block's text starts with '>': "<~>" opens it, and is no end of a block.
    rootFiles["gt"] = randomBytes(65536, 3) + std::string("\x5A\x3C\x00\x00", 4);
    {
        CJobInfoIndexDBStore store(7, 2, 3, ms(), "7:1:1");
        ASSERT_FALSE(store.setKeyValue("", "owner", std::string("alice")).IsError());
        ASSERT_FALSE(store.addFileContentForKey("cfg", localFile("a.txt", "hi")).IsError());
        for (const auto& f : rootFiles) ASSERT_FALSE(store.addFileContentForKey("", localFile(f.first, f.second)).IsError());
        COzError err = store.backupData(ms(), "7:1:1", 0);
        ASSERT_FALSE(err.IsError()) << err.AsString();
    }
    ASSERT_EQ(1u, keeper.calls("InitLogging").size()) << "one stream, on index version 2";
    EXPECT_TRUE(finishedCompleted());

    CJobInfoIndexDBReader reader("ms1", 7, 2, 3, 0);
    std::list<std::string> names;
    ASSERT_FALSE(reader.getContainers("", names).IsError());
    EXPECT_EQ(std::list<std::string>{"cfg"}, names);
    std::string owner;
    ASSERT_FALSE(reader.getValueForKey("", "owner", owner).IsError());
    EXPECT_EQ("alice", owner);
    const std::string out = dir.file("out");
    ASSERT_FALSE(reader.writeFileContentForKey("cfg", "a.txt", out).IsError());
    EXPECT_EQ("hi", idxtest::readFile(out));
    for (const auto& f : rootFiles) {
        SCOPED_TRACE(f.first);
        ASSERT_FALSE(reader.writeFileContentForKey("", f.first, out).IsError());
        EXPECT_EQ(f.second, idxtest::readFile(out));
    }
}

TEST_F(MetadataRoads, BrowsesThatCannotServeTheIndexFailTheLoad) {
    CJobInfoIndexDBStore store(7, 2, 3, ms(), "7:1:1");
    store.addFileContentForKey("cfg", localFile("a.txt", "hi"));
    ASSERT_FALSE(store.backupData(ms(), "7:1:1", 0).IsError());

    router.push([&](const KZMessageBase& request) {
        return sim::BrowseRouterPeer::Answer{std::shared_ptr<KZMessageBase>(router.initialisedV1(request).clone())};
    });
    CJobInfoIndexDBReaderPrivate p;
    ASSERT_FALSE(p.initialize("ms1", 7, 7, 2, 3, 0, 0).IsError());
    COzError err = p.loadFile("/cfg/a.txt", dir.file("o"));
    EXPECT_EQ(1627, number(err));
    EXPECT_NE(std::string::npos, err.AsString().find("Only Indexing V2 message is supported."));

    keeper.failNextBrowse(10); // index maintenance
    auto c = p.rootContainer;
    EXPECT_EQ(1627, number(p.loadContainer(c, "", 1)));
    keeper.stopNextBrowse();
    EXPECT_EQ(1627, number(p.loadContainer(c, "", 1)));
    EXPECT_FALSE(c->loaded);
}

TEST_F(MetadataRoads, CacheClassStoresMergesAndRetriesARefusingService) {
    {
        CJobInfoRemoteFileCacheStore first(7, 2, 3, "ms1", "t");
        first.setKeyValue("", "a", std::string("1"));
        first.setKeyValue("", "b", std::string("2"));
        ASSERT_FALSE(first.addFileContentForKey("A", localFile("y.dat", "why")).IsError());
        ASSERT_FALSE(first.backupData(0u).IsError());
    }
    EXPECT_EQ("why", idxtest::readFile(cached(7, "A/y.dat")));
    CJobInfoRemoteFileCacheStore second(7, 2, 3, "ms1", "t");
    second.setKeyValue("", "b", std::string("3"));
    ASSERT_FALSE(second.backupData(0u).IsError());
    EXPECT_EQ((std::map<std::string, std::string>{{"a", "1"}, {"b", "3"}}),
              bagOf(idxtest::readFile(cached(7, "RYRFCKeyValMap.xml"))));

    server.setFault(Indexing::Tag_RFCInitReq, sim::RemoteFileCacheServer::Fault::Refuse);
    CJobInfoRemoteFileCacheStore refused(7, 2, 3, "ms1", "t");
    ASSERT_FALSE(refused.addFileContentForKey("", localFile("z.dat", "z")).IsError());
    const size_t before = clientsInitialised();
    EXPECT_TRUE(refused.backupData(0u).IsError());
    EXPECT_EQ(4u, clientsInitialised() - before) << "four tries";
    auto causes = rysite::JobManager::instance().requests(rysite::JobRequest::PendingCause);
    ASSERT_EQ(1u, causes.size());
    EXPECT_EQ(0x0E000139, causes[0].cause);
    EXPECT_EQ(std::vector<std::string>{"rfcsn"}, causes[0].texts) << "the media server the central server chose";
}

// Trees in which two items would share one stored path (a NUL ends a stored name), or hold a
// name a reader refuses, or run deeper than the stores write: the index class refuses them
// whole (87) before a stream is opened, and the deep tree is released without a call per level.
// The cache class refuses those of its container names (87, before a file is uploaded) and
// leaves a container below a child to its client (EINVAL); the names recorded for files are
// never sent to the cache, which keeps the files under their local base names, and are stored.
TEST_F(MetadataRoads, TreesThatCannotBeReadBackWholeAreRefused) {
    const std::string file = localFile("v.txt", "v");
    std::string deep = "d";
    for (int i = 1; i < 132000; ++i) deep += "/d";
    const struct {
        const char* name;
        std::function<void(CJobInfoMetadataStore&)> build;
        long cacheCode;   // the cache class's result: 0 stored
    } rows[] = {
        {"trailing delimiter",
         [](CJobInfoMetadataStore& s) {
             s.setKeyValue("cfg", "k", std::string("1"));
             s.setKeyValue("cfg/", "k", std::string("2"));
         },
         87},
        {"doubled delimiter", [](CJobInfoMetadataStore& s) { s.setKeyValue("x//y", "k", std::string("1")); }, 87},
        {"leading doubled delimiter", [](CJobInfoMetadataStore& s) { s.setKeyValue("//x", "k", std::string("1")); },
         87},
        {"container .self", [](CJobInfoMetadataStore& s) { s.setKeyValue("a/.self", "k", std::string("1")); },
         EINVAL},
        {"file .self", [&](CJobInfoMetadataStore& s) { s.addFileContentForKey("a", file, ".self"); }, 0},
        {"file and container of one name",
         [&](CJobInfoMetadataStore& s) {
             s.addFileContentForKey("", file, "cfg");
             s.setKeyValue("cfg", "k", std::string("1"));
         },
         0},
        {"container name holding a NUL",
         [](CJobInfoMetadataStore& s) {
             s.setKeyValue("a", "k", std::string("1"));
             s.setKeyValue(std::string("a\0b", 3), "k", std::string("2"));
         },
         87},
        {"file name holding a NUL",
         [&](CJobInfoMetadataStore& s) {
             s.addFileContentForKey("", file, "f");
             s.addFileContentForKey("", file, std::string("f\0g", 3));
         },
         0},
        {"132,000 levels", [&](CJobInfoMetadataStore& s) { s.setKeyValue(deep, "k", std::string("1")); }, 87},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        const size_t streams = keeper.calls("InitLogging").size();
        {
            CJobInfoIndexDBStore store(7, 2, 3, ms(), "7:1:1");
            row.build(store);
            EXPECT_EQ(87, number(store.backupData(ms(), "7:1:1", 0)));
        }
        EXPECT_EQ(streams, keeper.calls("InitLogging").size()) << "no stream opened";
        const size_t clients = clientsInitialised();
        {
            CJobInfoRemoteFileCacheStore store(7, 2, 3, "ms1", "t");
            row.build(store);
            EXPECT_EQ(row.cacheCode, number(store.backupData(0u)));
        }
        if (row.cacheCode == 87) {
            EXPECT_EQ(clients, clientsInitialised()) << "nothing uploaded";
        }
    }
}

// The index class writes every item as an entry under the job's folder ("/JOBINFO/JOB_7", 14
// bytes here); an entry path past 1,027 bytes does not fit an entry's name. Such a tree is
// refused before a stream is opened, which a refusal midway would leave unfinished.
TEST_F(MetadataRoads, AnEntryPathPastTheIndexNameIsRefusedBeforeTheStreamOpens) {
    const std::string file = localFile("w.txt", "w");
    const struct {
        const char* name;
        size_t container, fileName;   // lengths of a container's name and of a file's under it
        bool fits;
    } rows[] = {
        {"container whose .self entry is 1,027 bytes", 1006, 0, true},
        {"container whose .self entry is 1,028 bytes", 1007, 0, false},
        {"file of 1,027 bytes in a container", 1, 1010, true},
        {"file of 1,028 bytes in a container", 1, 1011, false},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        const size_t streams = keeper.calls("InitLogging").size();
        CJobInfoIndexDBStore store(7, 2, 3, ms(), "7:1:1");
        const std::string container(row.container, 'c');
        store.setKeyValue(container, "k", std::string("1"));
        if (row.fileName) {
            ASSERT_FALSE(store.addFileContentForKey(container, file, std::string(row.fileName, 'f')).IsError());
        }
        const COzError err = store.backupData(ms(), "7:1:1", 0);
        if (row.fits) {
            EXPECT_FALSE(err.IsError()) << err.AsString();
        } else {
            EXPECT_EQ(87, number(err));
            EXPECT_EQ(streams, keeper.calls("InitLogging").size()) << "no stream opened";
        }
    }
}

// A configured class override gives an index store the private of the cache class, which
// writes no index entries: the store refuses before it opens a stream, which its walk would
// leave unfinished at the first entry.
TEST_F(MetadataRoads, AnIndexStoreWithAnotherClassPrivateOpensNoStream) {
    ryconfig::ScopedValue forced("FileSystemFetchling", "nUseMetadataStoreMethod", "2");
    CJobInfoIndexDBStore store(7, 2, 3, ms(), "7:1:1");
    store.setKeyValue("c", "k", std::string("1"));
    EXPECT_EQ(50, number(store.backupData(ms(), "7:1:1", 0)));
    EXPECT_TRUE(keeper.calls("InitLogging").empty());
}

TEST_F(MetadataRoads, ManagersFindMetadataInTheClassThatHoldsIt) {
    {
        CJobInfoMetadataStoreManager m(ms(), "7:1:1", 7, 2, 3);
        m.AddFile("A", localFile("a.txt", "cached"));
        ASSERT_FALSE(m.UploadMetadata(2).IsError());
    }
    std::list<std::string> files;
    {
        CJobInfoMetadataReaderManager m(ms(), 9, 7, 2, 3, 0);
        ASSERT_FALSE(m.DownloadFiles("A", files, dir.file("first"), 0).IsError());
        EXPECT_EQ(2u, m.GetActiveMetadataReader()->GetMetadataType());
        EXPECT_TRUE(router.requests().empty()) << "the first pass answered, no browse";
    }
    rysite::ArchiveDatabase::instance().load("afile id=11 orbGrid=2 group=5 app=3 created=1000 job=8 level=1\n"
                                             "snaphost job=8 name=ms1\n");
    {
        CJobInfoIndexDBStore store(8, 2, 3, ms(), "8:1:1");
        store.addFileContentForKey("B", localFile("b.txt", "indexed"));
        ASSERT_FALSE(store.backupData(ms(), "8:1:1", 0).IsError());
    }
    CJobInfoMetadataReaderManager m(ms(), 9, 8, 2, 3, 0);
    files.clear();
    ASSERT_FALSE(m.DownloadFiles("B", files, dir.file("second"), 0).IsError());
    EXPECT_EQ(std::list<std::string>{"b.txt"}, files);
    EXPECT_EQ(1u, m.GetActiveMetadataReader()->GetMetadataType()) << "found in the second pass";
    EXPECT_FALSE(router.requests().empty());
}
