// The remote-file-cache reader on a directory-backed cache: the tree from a listing, key/value
// files into bags, single files moved to the caller's place, and hostile listed names kept
// out of every local path.
#include "tests/metadata/DirectoryCacheClient.h"
#include "tests/metadata/StoreFixture.h"

#include "Indexing/Metadata/JobInfoMetadataReader.h"
#include "Indexing/Metadata/JobInfoRemoteFileCacheReaderPrivate.h"
#include "base/CBag.h"
#include "base/FXPath.h"

#include <sys/stat.h>

namespace {

class RemoteCacheReader : public mdtest::StoreFixture {
protected:
    RemoteCacheReader() : cache(dir.file("cache")) {}
    // A file of job 7's cache of application 2:3.
    void cached(const std::string& name, const std::string& content) {
        std::string path = cache.script->folderOf("GUID-3", 7) + "/" + name;
        std::string parent, last;
        FXPath::SplitParentPath(path, parent, last);
        FXFolder::CreateFoldersIteratively(parent);
        idxtest::writeFile(path, content);
    }
    static std::string bagText(const std::map<std::string, std::string>& values) {
        CBag bag;
        for (const auto& v : values) bag.Write(v.first, v.second);
        std::string text;
        bag.GetSerializedData(text);
        return text;
    }
    mdtest::ScopedCacheClients cache;
};

bool exists(const std::string& p) { return FXPath::DoesPathExist(p); }

} // namespace

TEST_F(RemoteCacheReader, RootListingGivesFilesSubcontainersAndTheBag) {
    cached("top.txt", "top");
    cached("RYRFCKeyValMap.xml", bagText({{"owner", "alice"}}));
    cached("S1/a", "a");
    cached("S1/b", "b");
    cached("S2/c", "c");
    cached("S2/RYRFCKeyValMap.xml", bagText({{"k", "v"}}));
    CJobInfoRemoteFileCacheReader reader;
    ASSERT_FALSE(reader.initialize("ms1", 9, 7, 2, 3, 0).IsError());
    std::list<std::string> names;
    reader.getFiles("", names);
    EXPECT_EQ((std::list<std::string>{"RYRFCKeyValMap.xml", "top.txt"}), names);
    reader.getContainers("", names);
    EXPECT_EQ((std::list<std::string>{"S1", "S2"}), names);
    reader.getFiles("S1", names);
    EXPECT_EQ((std::list<std::string>{"a", "b"}), names);
    std::string owner, k;
    EXPECT_FALSE(reader.getValueForKey("", "owner", owner).IsError());
    EXPECT_EQ("alice", owner);
    EXPECT_FALSE(reader.getValueForKey("S2", "k", k).IsError());
    EXPECT_EQ("v", k);
    EXPECT_EQ(1, cache.script->clientsMade);

    std::string other = dir.file("elsewhere/top-copy.txt");
    ASSERT_FALSE(reader.writeFileContentForKey("", "top.txt", other).IsError());
    EXPECT_EQ("top", idxtest::readFile(other)) << "another folder is made and the file moved there";
    ASSERT_FALSE(reader.writeFileContentForKey("S1", "a", "same-folder-name").IsError());
    EXPECT_EQ("a", idxtest::readFile(reader.GetTargetPath("S1") + "/same-folder-name"));
    EXPECT_EQ(87, number(reader.writeFileContentForKey("S1", "../a", "x")));
}

TEST_F(RemoteCacheReader, FilterSelectsFilesButTheBagStillLoads) {
    cached("a.log", "1");
    cached("b.txt", "2");
    cached("RYRFCKeyValMap.xml", bagText({{"k", "v"}}));
    CJobInfoRemoteFileCacheReader reader;
    ASSERT_FALSE(reader.initialize("ms1", 9, 7, 2, 3, 0).IsError());
    std::list<std::string> filter{"*.zip"}, names;
    reader.getFiles("", "", filter, names);
    EXPECT_EQ(std::list<std::string>{"RYRFCKeyValMap.xml"}, names) << "only the key/value file";
    filter = {"*.log"};
    CJobInfoRemoteFileCacheReader second;
    ASSERT_FALSE(second.initialize("ms1", 9, 7, 2, 3, 0).IsError());
    second.getFiles("", "", filter, names);
    EXPECT_EQ((std::list<std::string>{"RYRFCKeyValMap.xml", "a.log"}), names);
}

TEST_F(RemoteCacheReader, KeyValueFilesLargeEmptyOrMissing) {
    std::map<std::string, std::string> big;
    for (int k = 0; k < 3000; ++k) big["key" + std::to_string(k)] = std::string(30, 'v');
    cached("L/RYRFCKeyValMap.xml", bagText(big));
    cached("E/RYRFCKeyValMap.xml", "");
    cached("N/only.txt", "x");
    CJobInfoRemoteFileCacheReader reader;
    ASSERT_FALSE(reader.initialize("ms1", 9, 7, 2, 3, 0).IsError());
    std::list<std::string> keys;
    reader.getKeys("L", keys);
    EXPECT_EQ(3000u, keys.size());
    reader.getKeys("E", keys);
    EXPECT_TRUE(keys.empty());
    EXPECT_TRUE(exists(reader.GetTargetPath("E") + "/RYRFCKeyValMap.xml")) << "an empty file is kept";
    reader.getKeys("N", keys);
    EXPECT_TRUE(keys.empty());
}

TEST_F(RemoteCacheReader, HostileListedNamesNeverReachLocalPaths) {
    for (const char* name : {"S1/ok", "x/y/z", "a\\b"}) cached(name, "h");
    CJobInfoRemoteFileCacheReaderPrivate p;
    ASSERT_FALSE(p.initialize("ms1", 9, 7, 2, 3, 0, 0).IsError());
    for (const auto& row : std::vector<std::pair<std::string, bool>>{
             {"ok", true}, {"S1/ok", true}, {"../foo", false}, {"a/../b", false}, {"a\\b", false}, {"", false},
             {"x/y/z", false}, {".", false}, {"..", false}, {"/abs", false}}) {
        EXPECT_EQ(row.second, isUsableListedName(row.first, true)) << row.first;
    }
    EXPECT_FALSE(isUsableListedName("S1/ok", false)) << "below the root a '/' is not allowed";
    auto root = p.containerForPath("", 1);
    for (const auto& file : root->files) EXPECT_EQ(0u, file.second.find(dir.file("tmp/RYMTD_9"))) << file.second;
    EXPECT_EQ(0u, root->children.count("x"));
}

TEST_F(RemoteCacheReader, IdsAndClients) {
    CJobInfoRemoteFileCacheReaderPrivate p;
    EXPECT_EQ(87, number(p.initialize("ms1", 9, 0, 2, 3, 0, 0)));
    EXPECT_EQ(0, cache.script->clientsMade);
    CJobInfoRemoteFileCacheReader byIds("ms1", 7, 2, 3, 0);
    EXPECT_EQ(2, cache.script->clientsMade) << "the id constructor initialises twice";
    auto fromFactory = CJobInfoMetadataReaderFactory("ms1", 7, 2, 3).GetInstance(2);
    ASSERT_TRUE(fromFactory);
    EXPECT_EQ(2u, fromFactory->GetMetadataType());
    EXPECT_EQ(3, cache.script->clientsMade);
    EXPECT_EQ("init job=7 mode=103 guid=GUID-3 merge=0", cache.script->log.back());
}
