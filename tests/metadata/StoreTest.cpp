// The base store and its private: the tree by path, the job's archive file queried once,
// the local folders (made, reused and removed safely), and the factory's classes.
#include "support/MetadataStoreFixture.h"

#include "Indexing/Metadata/JobInfoIndexDBStorePrivate.h"
#include "Indexing/Metadata/JobInfoMetadataStore.h"
#include "base/COzFile.h"
#include "base/FXPath.h"
#include "site/ArchiveDatabase.h"

#include <sys/stat.h>
#include <unistd.h>

namespace {

class Store : public mdtest::StoreFixture {
protected:
    // The job's private folder in the temporary folder that `path` leads to (a store works
    // through the descriptor it holds), or "".
    std::string privateFolderAt(const std::string& path) const {
        for (const std::string& name : idxtest::listFolder(dir.file("tmp"))) {
            const std::string folder = dir.file("tmp/" + name);
            if (name.rfind("RYMTD_7.", 0) == 0 && COzPath::SameFile(path, folder)) return folder;
        }
        return std::string();
    }
};

bool exists(const std::string& path) { return FXPath::DoesPathExist(path); }

} // namespace

TEST_F(Store, TreeOperationsByPath) {
    CJobInfoMetadataStore store(7, 2, 3, "ms1", "t", 1, 0);
    ::mkdir(dir.file("x").c_str(), 0700);
    ::mkdir(dir.file("y").c_str(), 0700);
    std::string x = localFile("x/report.txt", ""), y = localFile("y/report.txt", "y");
    COzError err = store.addFileContentForKey("c", dir.file("missing"));
    EXPECT_EQ(1168, number(err));
    std::list<std::string> names{"stale"};
    store.getContainers("", names);
    EXPECT_EQ(std::list<std::string>{"c"}, names) << "the container is made even when the file is missing";

    ASSERT_FALSE(store.addFileContentForKey("c", x).IsError());
    ASSERT_FALSE(store.addFileContentForKey("c", y).IsError());
    ASSERT_FALSE(store.addFileContentForKey("c", y, "summary").IsError());
    store.getFiles("c", names);
    EXPECT_EQ((std::list<std::string>{"report.txt", "summary"}), names);
    EXPECT_EQ(y, store.containerForPath("c")->files["report.txt"]);

    ASSERT_FALSE(store.setKeyValue("a/b", "k", std::string("v")).IsError());
    store.getContainers("a", names);
    EXPECT_EQ(std::list<std::string>{"b"}, names);
    store.getKeys("a/b", names);
    EXPECT_EQ(std::list<std::string>{"k"}, names);
    store.getKeys("new/one", names);
    EXPECT_TRUE(names.empty());
    EXPECT_EQ(store.containerForPath("a/b"), store.containerForPath("/a/b"));

    auto ab = store.containerForPath("a/b");
    store.SetDelimiter('|');
    EXPECT_EQ(ab, store.containerForPath("a|b"));
    EXPECT_NE(ab, store.containerForPath("a/b"));
    store.getContainers("", names);
    EXPECT_EQ((std::list<std::string>{"a", "a/b", "c", "new"}), names) << "a/b names one child after the bar";

    EXPECT_EQ(0u, store.GetLastError());
    store.SetLastError(5);
    EXPECT_EQ(5u, store.GetLastError());
}

TEST_F(Store, ClassZeroAnswersNotSupportedToEveryWrite) {
    CJobInfoMetadataStore store(7, 2, 3, "ms1", "t", 1, 0);
    EXPECT_EQ(50, number(store.saveToDisk("x")));
    EXPECT_EQ(50, number(store.loadFromDisk("x")));
    EXPECT_EQ(50, number(store.backupData(0u)));
    EXPECT_EQ(50, number(store.backupData("ms1", "t", 0)));
    EXPECT_EQ(50, number(store.backupData2("ms1", "t", 0, 0)));
    EXPECT_EQ(50, number(store.backupData("ms1", "t", 0, true)));
    auto stream = openStream();
    EXPECT_EQ(50, number(store.backupData(stream.get())));
    ASSERT_EQ(0, stream->backupDone(1));
    EXPECT_TRUE(recordPaths().empty());
}

TEST_F(Store, QueryJobInfoUsesTheSmallestArchiveFileOnce) {
    CJobInfoMetadataStorePrivate p(7, 2, 3, "ms1", "t");
    p.SetAdditionalArchiveFileFlags(1);
    p.SetAdditionalArchiveFileFlags(4);
    EXPECT_EQ(5u, p.archiveFileFlags);
    ASSERT_FALSE(p.QueryJobInfo(0, 0x100000002ull).IsError());
    EXPECT_EQ(3u, p.GetArchiveID());
    EXPECT_EQ(3u, p.archiveFileId.aFileNumber);
    EXPECT_EQ(5u, p.archiveFileId.aGroupNumber);
    EXPECT_EQ(2u, p.archiveFileId.orbGridId);
    EXPECT_EQ(900u, p.archiveFileCreateTime);
    EXPECT_EQ(7u, p.archiveFileFlags) << "the archive file's flags are ORed in";
    EXPECT_EQ(1u, p.backupLevel);
    EXPECT_EQ(11u, p.appType);
    EXPECT_EQ(42u, p.clientID);
    EXPECT_EQ(2, rysite::ArchiveDatabase::instance().lastMsgCacheParams().second) << "cache id cut to 32 bits";
    auto& db = rysite::ArchiveDatabase::instance();
    size_t lists = db.calls(rysite::ArMgrCall::GetArchFileListForSnapshotJob);
    EXPECT_FALSE(p.QueryJobInfo(0, 0).IsError());
    EXPECT_EQ(lists, db.calls(rysite::ArMgrCall::GetArchFileListForSnapshotJob)) << "no second query";

    CJobInfoMetadataStorePrivate leveled(7, 2, 3, "ms1", "t");
    leveled.backupLevel = 4;
    ASSERT_FALSE(leveled.QueryJobInfo(9, 0).IsError());
    EXPECT_EQ(4u, leveled.backupLevel) << "a level set before is kept";
    EXPECT_EQ(9u, leveled.archiveFileId.aFileNumber);
}

TEST_F(Store, EachPrivateWorksInAFolderOfItsOwn) {
    std::string outside = dir.file("outside");
    ::mkdir(outside.c_str(), 0700);
    ::mkdir((outside + "/d").c_str(), 0700);
    std::string own, other;
    {
        CJobInfoMetadataStorePrivate p(7, 2, 3), q(7, 2, 3);
        const std::string held = p.GetTargetPath();
        own = privateFolderAt(held);
        other = privateFolderAt(q.GetTargetPath());
        ASSERT_NE("", own) << held;
        EXPECT_NE(own, other) << "one job, two folders";
        struct stat st;
        ASSERT_EQ(0, ::stat(own.c_str(), &st));
        EXPECT_EQ(0700u, st.st_mode & 0777u);
        EXPECT_EQ(held + "/a", p.GetTargetPath("a"));
        EXPECT_EQ(held + "/b", p.GetTargetPath("b"));
        EXPECT_TRUE(exists(own + "/a"));
        EXPECT_EQ(held, p.GetTargetPath(idJobInfoMetadataContainerRoot));
        EXPECT_EQ("", p.GetTargetPath("../x")) << "a parent component never names a folder";
        EXPECT_EQ("", p.GetTargetPath("a/./b"));
        ASSERT_EQ(0, ::symlink(outside.c_str(), (own + "/link").c_str()));
    }
    EXPECT_FALSE(exists(own)) << "the folder goes whole with its private";
    EXPECT_FALSE(exists(other));
    EXPECT_TRUE(exists(outside + "/d")) << "a link in it is removed as a link";

    // A caller's folder is returned for every container and never removed.
    std::string mine = dir.file("mine");
    ::mkdir(mine.c_str(), 0700);
    {
        CJobInfoMetadataStorePrivate p(7, 2, 3);
        p.SetTargetPath(mine);
        EXPECT_EQ(mine, p.GetTargetPath("a"));
        EXPECT_EQ(mine, p.GetTargetPath());
    }
    EXPECT_TRUE(exists(mine));
}

TEST_F(Store, GetFilesSetsTheTargetPathEvenWhenEmpty) {
    struct Exposed : CJobInfoMetadataStore {
        using CJobInfoMetadataStore::CJobInfoMetadataStore;
        CJobInfoMetadataStorePrivatePtr priv() { return storePrivate; }
    } store(7, 2, 3, "ms1", "t", 1, 0);
    std::list<std::string> names;
    std::string mine = dir.file("mine");
    ::mkdir(mine.c_str(), 0700);
    store.getFiles("", mine, names);
    EXPECT_EQ(mine, store.priv()->GetTargetPath());
    store.getFiles("", names);
    EXPECT_NE("", privateFolderAt(store.priv()->GetTargetPath())) << "the store's own folder";
}

TEST_F(Store, FactoryMakesTheClassAskedOrForced) {
    CJobInfoMetadataStoreFactory factory("ms1", "t", 7, 2, 3);
    for (uint32_t cls : {0u, 1u}) {
        auto store = factory.GetInstance(cls);
        ASSERT_TRUE(store);
        EXPECT_EQ(1u, store->GetMetadataType());
        EXPECT_TRUE(dynamic_cast<CJobInfoIndexDBStore*>(store.get()));
    }
    auto base = factory.GetPrivateInstance(0);
    EXPECT_TRUE(base && !dynamic_cast<CJobInfoIndexDBStorePrivate*>(base.get()));
    EXPECT_TRUE(dynamic_cast<CJobInfoIndexDBStorePrivate*>(factory.GetPrivateInstance(1).get()));
    {
        ryconfig::ScopedValue forced("FileSystemFetchling", "nUseMetadataStoreMethod", "1");
        EXPECT_TRUE(dynamic_cast<CJobInfoIndexDBStorePrivate*>(factory.GetPrivateInstance(0).get()));
        CJobInfoMetadataStore forcedStore(7, 2, 3, "ms1", "t", 1, 0);
        auto stream = openStream();
        EXPECT_FALSE(forcedStore.backupData(stream.get()).IsError()) << "the override gives class 0 the index private";
        ASSERT_EQ(0, stream->backupDone(1));
        EXPECT_FALSE(recordPaths().empty());
    }
    EXPECT_EQ(7u, factory.GetPrivateInstance("ms1", 7, 2, 3, 1)->jobID);
}
