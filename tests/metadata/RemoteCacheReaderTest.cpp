// The remote-file-cache reader against the simulated media server's cache service: the tree
// from a listing, key/value files into bags, single files moved to the caller's place, and
// hostile listed names kept out of every local path.
#include "support/MetadataCacheFixture.h"

#include "Indexing/Metadata/JobInfoMetadataReader.h"
#include "Indexing/Metadata/JobInfoRemoteFileCacheReaderPrivate.h"
#include "base/CBag.h"
#include "base/FXPath.h"
#include "log/RyLogBackend.h"
#include "xml/Indexing.h"

#include <filesystem>
#include <unistd.h>

namespace {

// The tests read with initialize("ms1", 9, 7, 2, 3, 0): 7 is the job whose cache is read, and 9
// names the local folder, RYMTD_9.
class RemoteCacheReader : public mdtest::CacheSiteFixture {
protected:
    // A file of job 7's cache of application 2:3.
    void cached(const std::string& name, const std::string& content) { putCached(7, name, content); }
    // Listings the server has been asked for so far; a difference between two readings shows
    // whether a container was fetched again.
    size_t listings() const { return server.requests(Indexing::Tag_RFCListReq).size(); }
};

bool exists(const std::string& p) { return FXPath::DoesPathExist(p); }

} // namespace

// Walks one reader through a whole tree: names, values from two bags, then files moved out, all
// over a single client.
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
    EXPECT_EQ((std::list<std::string>{"top.txt"}), names) << "the key/value file is the bag, not a file";
    // The list still holds top.txt from the call before, so the exact match also shows that each
    // call replaces its content.
    reader.getContainers("", names);
    EXPECT_EQ((std::list<std::string>{"S1", "S2"}), names);
    reader.getFiles("S1", names);
    EXPECT_EQ((std::list<std::string>{"a", "b"}), names);
    std::string owner, k;
    EXPECT_FALSE(reader.getValueForKey("", "owner", owner).IsError());
    EXPECT_EQ("alice", owner);
    EXPECT_FALSE(reader.getValueForKey("S2", "k", k).IsError());
    EXPECT_EQ("v", k);
    EXPECT_EQ(1u, clientsInitialised());

    std::string other = dir.file("elsewhere/top-copy.txt");
    ASSERT_FALSE(reader.writeFileContentForKey("", "top.txt", other).IsError());
    EXPECT_EQ("top", idxtest::readFile(other)) << "another folder is made and the file moved there";
    // A target without a folder part is taken as a new name inside the container's own local
    // folder.
    ASSERT_FALSE(reader.writeFileContentForKey("S1", "a", "same-folder-name").IsError());
    EXPECT_EQ("a", idxtest::readFile(reader.GetTargetPath("S1") + "/same-folder-name")) << "renamed in place";
    // Source and target are one path here, so clearing the target before the move would lose the
    // file.
    ASSERT_FALSE(reader.writeFileContentForKey("S1", "b", reader.GetTargetPath("S1") + "/b").IsError());
    EXPECT_EQ("b", idxtest::readFile(reader.GetTargetPath("S1") + "/b")) << "already where it was asked for";
    EXPECT_EQ(87, number(reader.writeFileContentForKey("S1", "../a", "x")));
}

// Compared without case, both targets equal the path where a.txt already lies. Taking them for
// that path would skip the move, and on a file system that tells case apart nothing would be found
// there.
TEST_F(RemoteCacheReader, ATargetDifferingOnlyInCaseGetsTheFile) {
    cached("S1/a.txt", "a");
    CJobInfoRemoteFileCacheReader reader;
    ASSERT_FALSE(reader.initialize("ms1", 9, 7, 2, 3, 0).IsError());
    const std::string folder = reader.GetTargetPath("S1");
    std::string parent, last;
    // Only the folder's parent is needed, to spell the last step as s1 instead of S1.
    FXPath::SplitParentPath(folder, parent, last);
    for (const std::string& target : {folder + "/A.TXT", parent + "/s1/a.txt"}) {
        ASSERT_FALSE(reader.writeFileContentForKey("S1", "a.txt", target).IsError()) << target;
        EXPECT_EQ("a", idxtest::readFile(target)) << target;
    }
}

// The folder part of "/name" is just "/". If it were dropped as empty, the bare name would be
// relative and the file would end up in the working folder.
TEST_F(RemoteCacheReader, ATargetDirectlyBelowTheRootKeepsItsFolder) {
    cached("top.txt", "top");
    CJobInfoRemoteFileCacheReader reader;
    ASSERT_FALSE(reader.initialize("ms1", 9, 7, 2, 3, 0).IsError());
    // The process id keeps test runs on one machine from sharing a name in the root folder.
    std::string name = "idx-reader-top-" + std::to_string(::getpid()) + ".txt";
    COzError err = reader.writeFileContentForKey("", "top.txt", "/" + name);
    EXPECT_FALSE(exists(name)) << "landed in the working folder";
    // An account that may not write to the root folder gets an error, which is accepted; only a
    // reported success must have put the file there.
    if (!err.IsError()) {
        EXPECT_EQ("top", idxtest::readFile("/" + name));
    }
    ::unlink(("/" + name).c_str());
    ::unlink(name.c_str());
}

TEST_F(RemoteCacheReader, FilterSelectsFilesButTheBagStillLoads) {
    cached("a.log", "1");
    cached("b.txt", "2");
    cached("RYRFCKeyValMap.xml", bagText({{"k", "v"}}));
    CJobInfoRemoteFileCacheReader reader;
    ASSERT_FALSE(reader.initialize("ms1", 9, 7, 2, 3, 0).IsError());
    std::list<std::string> filter{"*.zip"}, names;
    // No name matches *.zip, yet the value read next must be there: the filter chooses the names
    // returned, not whether the bag is loaded.
    reader.getFiles("", "", filter, names);
    EXPECT_TRUE(names.empty()) << "the key/value file only when the filter asks for it";
    std::string k;
    EXPECT_FALSE(reader.getValueForKey("", "k", k).IsError());
    EXPECT_EQ("v", k);
    filter = {"*.log"};
    // A new reader has loaded nothing yet, so its first listing is made under *.log.
    CJobInfoRemoteFileCacheReader second;
    ASSERT_FALSE(second.initialize("ms1", 9, 7, 2, 3, 0).IsError());
    second.getFiles("", "", filter, names);
    EXPECT_EQ((std::list<std::string>{"a.log"}), names);
    filter = {"RYRFCKeyValMap.xml"};
    // The same reader is asked again with another filter, and a.log from the call before must not
    // remain in the answer.
    second.getFiles("", "", filter, names);
    EXPECT_EQ((std::list<std::string>{"RYRFCKeyValMap.xml"}), names) << "asked for by its name";
}

TEST_F(RemoteCacheReader, KeyValueFilesLargeEmptyOrMissing) {
    std::map<std::string, std::string> big;
    // 3000 values of 30 characters make 90,000 bytes before keys and markup, so the file is a
    // large one.
    for (int k = 0; k < 3000; ++k) big["key" + std::to_string(k)] = std::string(30, 'v');
    cached("L/RYRFCKeyValMap.xml", bagText(big));
    cached("E/RYRFCKeyValMap.xml", "");
    cached("N/only.txt", "x");
    CJobInfoRemoteFileCacheReader reader;
    ASSERT_FALSE(reader.initialize("ms1", 9, 7, 2, 3, 0).IsError());
    std::list<std::string> keys;
    reader.getKeys("L", keys);
    EXPECT_EQ(3000u, keys.size());
    // The list still holds the 3000 keys of L, so finding it empty also shows that it was cleared.
    reader.getKeys("E", keys);
    EXPECT_TRUE(keys.empty());
    EXPECT_TRUE(exists(reader.GetTargetPath("E") + "/RYRFCKeyValMap.xml")) << "an empty file is kept";
    // N has no key/value file. Each getKeys call must send its own listing, giving before + 2; had
    // the first call marked N as loaded, the count would be before + 1.
    size_t before = listings();
    reader.getKeys("N", keys);
    reader.getKeys("N", keys);
    EXPECT_TRUE(keys.empty());
    EXPECT_EQ(before + 2, listings()) << "a container without keys or files stays unloaded";
}

TEST_F(RemoteCacheReader, KeyValueNameMatchesWithoutCase) {
    cached("RYRFCKeyValMap.xml", bagText({{"k", "v"}}));
    // The listing gives the name in another case than the cache stores it.
    server.setListing({"ryrfckeyvalmap.XML"});
    CJobInfoRemoteFileCacheReader reader;
    ASSERT_FALSE(reader.initialize("ms1", 9, 7, 2, 3, 0).IsError());
    std::string value;
    ASSERT_FALSE(reader.getValueForKey("", "k", value).IsError());
    EXPECT_EQ("v", value);
    // The download must ask for the constant spelling, which is the stored one, and not repeat the
    // name as listed.
    EXPECT_EQ("RYRFCKeyValMap.xml", server.requests(Indexing::Tag_RFCDownloadReq).back().getstring(25));
}

// Checks the name test by itself first, then a whole listing, then what was really made on disk.
TEST_F(RemoteCacheReader, HostileListedNamesNeverReachLocalPaths) {
    // Each row is a name and whether it may be used at the root, where one "/" between two plain
    // names is allowed. The last name is built with its length, so the zero byte and the x stay in
    // it; read as a C string it would be just "..".
    for (const auto& row : std::vector<std::pair<std::string, bool>>{
             {"ok", true}, {"S1/ok", true}, {"../foo", false}, {"a/../b", false}, {"a\\b", false}, {"", false},
             {"x/y/z", false}, {".", false}, {"..", false}, {"/abs", false}, {"S1/", false},
             {std::string("..\0x", 4), false}}) {
        EXPECT_EQ(row.second, isUsableListedName(row.first, true)) << row.first;
    }
    EXPECT_FALSE(isUsableListedName("S1/ok", false)) << "below the root a '/' is not allowed";

    // This fixed listing answers for every container. At the root, S1/ok makes the child S1 and
    // top is a file; for S1 the same names come back, but S1/ok is no longer allowed, so only top
    // is left.
    server.setListing({"S1/ok", "../foo", "a/../b", "a\\b", "", "x/y/z", "..", "top"});
    CJobInfoRemoteFileCacheReaderPrivate p;
    ASSERT_FALSE(p.initialize("ms1", 9, 7, 2, 3, 0, 0).IsError());
    auto root = p.containerForPath("", 1);
    ASSERT_TRUE(root);
    auto namesOf = [](const JobInfoMetadataContainerPtr& c) {
        std::vector<std::string> names;
        for (const auto& file : c->files) names.push_back(file.first);
        return names;
    };
    EXPECT_EQ((std::vector<std::string>{"top"}), namesOf(root));
    ASSERT_EQ(1u, root->children.size());
    EXPECT_EQ("S1", root->children.begin()->first);
    EXPECT_EQ((std::vector<std::string>{"top"}), namesOf(root->children.begin()->second))
        << "below the root one safe name of the same listing is left";
    // Looks at everything below the test's folder, so a file that left the reader's own folder for
    // a place beside it, as ../foo would, is found too.
    for (const auto& e : std::filesystem::recursive_directory_iterator(dir.path()))
        EXPECT_TRUE(e.path().string().find("/tmp/RYMTD_9") != std::string::npos ||
                    e.path().string() == dir.file("tmp"))
            << "made outside the reader's folder: " << e.path();
}

// Counts initialised clients step by step: job 0 is refused before one is made, the id constructor
// brings the count to 2, and the factory's reader to 3.
TEST_F(RemoteCacheReader, IdsAndClients) {
    CJobInfoRemoteFileCacheReaderPrivate p;
    EXPECT_EQ(87, number(p.initialize("ms1", 9, 0, 2, 3, 0, 0)));
    EXPECT_EQ(0u, clientsInitialised());
    CJobInfoRemoteFileCacheReader byIds("ms1", 7, 2, 3, 0);
    EXPECT_EQ(2u, clientsInitialised()) << "the id constructor initialises twice";
    auto fromFactory = CJobInfoMetadataReaderFactory("ms1", 7, 2, 3).GetInstance(2);
    ASSERT_TRUE(fromFactory);
    EXPECT_EQ(2u, fromFactory->GetMetadataType());
    EXPECT_EQ(3u, clientsInitialised());
    // The last init request is that of the factory's reader; it must open read-only, for job 7,
    // with the GUID of subclient 3.
    KZMessageBase init = server.requests(Indexing::Tag_RFCInitReq).back();
    EXPECT_EQ(Indexing::RFCOpenMode_ReadOnly, init.getint64(2));
    EXPECT_EQ(7, init.getint64(3));
    EXPECT_EQ("GUID-3", init.getstring(4));
}

// Two dots inside a name are harmless while ".." alone is a step upwards, so a search for ".."
// anywhere in the name would refuse too much.
TEST_F(RemoteCacheReader, DottedNamesTheContainerDumpAndAFailedRead) {
    cached("a..b", "dots");
    cached("RYRFCKeyValMap.xml", bagText({{"k", "v"}}));
    CJobInfoRemoteFileCacheReader reader;
    ASSERT_FALSE(reader.initialize("ms1", 9, 7, 2, 3, 0).IsError());
    std::list<std::string> names;
    {
        // The container dump is expected at this level; the level is set back before the checks,
        // so it does not carry over into later tests.
        rylog::setLevel(3);
        rylog::Capture log;
        reader.getFiles("", names);
        rylog::setLevel(-1);
        EXPECT_TRUE(log.contains("Retrieved container data:"));
        EXPECT_TRUE(log.contains(" [k] = [v]"));
    }
    ASSERT_FALSE(reader.writeFileContentForKey("", "a..b", dir.file("out/a..b")).IsError()) << "one plain name";
    EXPECT_EQ("dots", idxtest::readFile(dir.file("out/a..b")));
    EXPECT_EQ(87, number(reader.writeFileContentForKey("", "..", dir.file("out/x"))));

    // A key/value file that cannot be read: its path is in the returned error.
    CJobInfoRemoteFileCacheReaderPrivate p;
    ASSERT_FALSE(p.initialize("ms1", 9, 7, 2, 3, 0, 0).IsError());
    // The container is built by hand and parsed directly, so no listing or download can replace
    // what is placed on disk below.
    auto f = boost::make_shared<JobInfoMetadataContainer>();
    f->name = "F";
    const std::string unreadable = p.GetTargetPath("F") + "/RYRFCKeyValMap.xml";
    // A folder under the file's name makes the read fail for root as well, whom file permissions
    // would not stop.
    std::filesystem::create_directories(unreadable);
    COzError err = p.ParseKeyValueFile(f);
    ASSERT_TRUE(err.IsError());
    // A folder in its place is no file: the open refuses it, naming the file and its folder.
    EXPECT_NE(std::string::npos,
              err.AsString().find("Cannot open [RYRFCKeyValMap.xml] in [" + p.GetTargetPath("F") + "]: not a regular file"))
        << err.AsString();
}
