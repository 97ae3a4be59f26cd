// The reader manager's passes: class 0 tries the remote file cache, then the backup index;
// readers are kept per class, listings and files land in the folders each form names, and
// failures leave their code as the last error.
#include "support/MetadataCacheFixture.h"

#include "Indexing/Metadata/JobInfoMetadataReader.h"
#include "Indexing/Metadata/JobInfoMetadataTempFolder.h"
#include "base/FXPath.h"
#include "base/CBag.h"
#include "log/RyLogBackend.h"
#include "xml/Indexing.h"

#include <csignal>
#include <filesystem>
#include <functional>
#include <memory>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

namespace {

class ReaderManager : public mdtest::CacheSiteFixture {
protected:
    // Job 7's cache: the root bag {owner=alice}; A with a.txt and the bag {k=v}; S with s.txt.
    ReaderManager() {
        putCached(7, "RYRFCKeyValMap.xml", bagText({{"owner", "alice"}}));
        putCached(7, "A/a.txt", "a");
        putCached(7, "A/RYRFCKeyValMap.xml", bagText({{"k", "v"}}));
        putCached(7, "S/s.txt", "s");
    }
};

} // namespace

TEST_F(ReaderManager, ClassZeroAnswersFromTheCacheWithoutAnIndexReader) {
    CJobInfoMetadataReaderManager m(ms(), 9, 7, 2, 3, 0);
    EXPECT_EQ(0u, m.GetLastError());
    rylog::setLevel(2);
    rylog::Capture log;
    EXPECT_FALSE(m.GetActiveMetadataReader());
    rylog::setLevel(-1);
    EXPECT_TRUE(log.contains("Metadata reader not yet initialized."));
    std::list<std::string> files;
    ASSERT_FALSE(m.DownloadFiles("A", files, dir.file("listing"), 0).IsError());
    EXPECT_EQ((std::list<std::string>{"a.txt"}), files) << "the key/value file only when asked for";
    std::list<std::string> asked{"RYRFCKeyValMap.xml"};
    ASSERT_FALSE(m.DownloadFiles("A", asked, files, dir.file("listing"), 0).IsError());
    EXPECT_EQ((std::list<std::string>{"RYRFCKeyValMap.xml"}), files);
    EXPECT_TRUE(router.requests().empty()) << "the first pass answered";
    ASSERT_TRUE(m.GetActiveMetadataReader());
    EXPECT_EQ(2u, m.GetActiveMetadataReader()->GetMetadataType());
    ASSERT_FALSE(m.DownloadFiles("S", files, dir.file("listing"), 2).IsError());
    EXPECT_EQ(1u, clientsInitialised()) << "the reader of class 2 is kept";
}

TEST_F(ReaderManager, SearchMapFollowsTheClassAndTheOverride) {
    struct {
        uint32_t asked;
        const char* forced;
        std::map<int, uint32_t> passes;
    } table[] = {{0, nullptr, {{1, 2}, {2, 1}}}, {1, nullptr, {{1, 1}}}, {2, nullptr, {{1, 2}}},
                 {0, "1", {{1, 1}}},             {2, "1", {{1, 1}}},   {1, "2", {{1, 2}}}};
    CJobInfoMetadataReaderManager m(ms(), 7, 2, 3);
    for (const auto& row : table) {
        std::unique_ptr<ryconfig::ScopedValue> forced;
        if (row.forced) forced.reset(new ryconfig::ScopedValue("FileSystemFetchling", "nUseMetadataReaderMethod", row.forced));
        std::map<int, uint32_t> passes{{9, 9}};
        ASSERT_FALSE(m.BuildMetadataClassSearchMap(row.asked, passes).IsError());
        EXPECT_EQ(row.passes, passes) << row.asked << " " << (row.forced ? row.forced : "-");
    }
}

TEST_F(ReaderManager, AReaderOfAnotherClassIsReplaced) {
    CJobInfoMetadataReaderManager m(ms(), 9, 7, 2, 3, 0);
    rylog::setLevel(2);
    rylog::Capture log;
    EXPECT_EQ(1168, number(m.GetReaderForKey("A", "k", 1))) << "the empty index holds no key";
    EXPECT_EQ(1168u, m.GetLastError());
    EXPECT_EQ(1u, m.GetActiveMetadataReader()->GetMetadataType()) << "a failed pass leaves its reader";
    ASSERT_FALSE(m.GetReaderForKey("A", "k", 0).IsError());
    rylog::setLevel(-1);
    EXPECT_TRUE(log.contains("Resetting metadata reader object for new metadata type [2]"));
    EXPECT_EQ(2u, m.GetActiveMetadataReader()->GetMetadataType());
    EXPECT_EQ(1168u, m.GetLastError()) << "a success does not clear it";
    EXPECT_EQ(1168, number(m.GetReaderForKey("", "Owner", 2))) << "keys match byte for byte";
    EXPECT_FALSE(m.GetReaderForKey("", "owner", 2).IsError());
}

TEST_F(ReaderManager, RootAndContainerListings) {
    putCached(8, "S/s.txt", "s");
    CJobInfoMetadataReaderManager m(ms(), 9, 8, 2, 3, 0);
    std::list<std::string> files{"stale"};
    ASSERT_FALSE(m.DownloadFiles("", files, dir.file("l"), 2).IsError()) << "the root with subcontainers only";
    EXPECT_TRUE(files.empty());
    rylog::Capture log;
    EXPECT_EQ(1168, number(m.DownloadFiles("Nothing", files, dir.file("l"), 0)));
    EXPECT_TRUE(log.contains("No metadata file matches found for container [Nothing], class type [2]"));
    EXPECT_EQ(1168u, m.GetLastError());
    COzError err = m.DownloadFiles("", dir.file("out"), files, 2);
    EXPECT_EQ(1168, number(err));
    EXPECT_NE(std::string::npos, err.AsString().find("Failed to download metadata using specified reader methods."));
}

TEST_F(ReaderManager, NoReaderForJobZero) {
    CJobInfoMetadataReaderManager m(ms(), 0, 2, 3);
    rylog::Capture log;
    std::list<std::string> files;
    EXPECT_EQ(1168, number(m.DownloadFiles("A", files, dir.file("l"), 0)));
    EXPECT_TRUE(log.contains("Failed to allocate memory for metadata reader class type [2]"));
    EXPECT_TRUE(log.contains("Failed to allocate memory for metadata reader class type [1]"));
    EXPECT_EQ(1168u, m.GetLastError());
    EXPECT_EQ(0u, clientsInitialised());
}

TEST_F(ReaderManager, FilesLandWhereEachFormSays) {
    CJobInfoMetadataReaderManager m(ms(), 9, 7, 2, 3, 0);
    std::string local;
    ASSERT_FALSE(m.DownloadFile("A", "a.txt", dir.file("ignored"), local, 0).IsError());
    EXPECT_EQ(m.GetActiveMetadataReader()->GetTargetPath("A") + "/a.txt", local) << "the reader's folder";
    EXPECT_EQ("a", idxtest::readFile(local));
    std::list<std::string> files;
    ASSERT_FALSE(m.DownloadFiles("A", dir.file("out"), files, 0).IsError());
    EXPECT_EQ("a", idxtest::readFile(dir.file("out/a.txt"))) << "the folder itself";
    EXPECT_TRUE(m.DownloadFile("A", "none.txt", dir.file("x"), local, 2).IsError()) << "not in the cache";
}

TEST_F(ReaderManager, WhatAManagerHandsOutIsItsOwnWhileItLives) {
    putCached(8, "A/a.txt", "eight");
    std::string seven, eight;
    auto first = std::make_unique<CJobInfoMetadataReaderManager>(ms(), 9, 7, 2, 3, 0);
    auto second = std::make_unique<CJobInfoMetadataReaderManager>(ms(), 9, 8, 2, 3, 0);
    ASSERT_FALSE(first->DownloadFile("A", "a.txt", "", seven, 0).IsError());
    ASSERT_FALSE(second->DownloadFile("A", "a.txt", "", eight, 0).IsError());
    EXPECT_NE(seven, eight);
    EXPECT_EQ("a", idxtest::readFile(seven)) << "job 7's file";
    first.reset();
    EXPECT_FALSE(FXPath::DoesPathExist(seven)) << "gone with its manager";
    EXPECT_EQ("eight", idxtest::readFile(eight)) << "the other manager's file stays";
    // A reader that a pass of another class replaces keeps what it handed out.
    EXPECT_EQ(1168, number(second->GetReaderForKey("A", "k", 1)));
    EXPECT_EQ(1u, second->GetActiveMetadataReader()->GetMetadataType());
    EXPECT_EQ("eight", idxtest::readFile(eight));
    second.reset();
    EXPECT_FALSE(FXPath::DoesPathExist(eight));
}

TEST_F(ReaderManager, AFileMovedToTheCallersFolderReplacesOneOfItsNameButNeverAFolder) {
    CJobInfoMetadataReaderManager m(ms(), 9, 7, 2, 3, 0);
    std::list<std::string> files;
    idxtest::writeFile(dir.file("out/a.txt"), "older");
    ASSERT_FALSE(m.DownloadFiles("A", dir.file("out"), files, 0).IsError());
    EXPECT_EQ("a", idxtest::readFile(dir.file("out/a.txt")));

    std::filesystem::create_directories(dir.file("taken/a.txt/inner"));
    rylog::Capture log;
    COzError err = m.DownloadFiles("A", dir.file("taken"), files, 0);
    EXPECT_TRUE(err.IsError());
    EXPECT_TRUE(log.contains("Failed to download metadata for container [A], file [a.txt]"));
    EXPECT_TRUE(std::filesystem::is_directory(dir.file("taken/a.txt/inner"))) << "the folder in its way stays";
}

TEST_F(ReaderManager, OnlyAPlainNameReachesAFolder) {
    CJobInfoMetadataReaderManager m(ms(), 9, 7, 2, 3, 0);
    for (const std::string name : {"", ".", "..", "../a.txt", "A/a.txt", "a.txt/", "a\\b"}) {
        std::string local = "unchanged";
        EXPECT_TRUE(m.DownloadFile("A", name, dir.file("in"), local, 0).IsError()) << name;
        EXPECT_EQ("unchanged", local) << name;
    }
    for (const auto& e : std::filesystem::recursive_directory_iterator(dir.path()))
        EXPECT_NE("a.txt", e.path().filename().string()) << "written at " << e.path();
    std::string local;
    ASSERT_FALSE(m.DownloadFile("A", "a.txt", dir.file("in"), local, 0).IsError()) << "the plain name";
    EXPECT_EQ("a", idxtest::readFile(local));
}

// Readers killed with their downloads in their private folders leave them behind; the next
// reader or store of the job removes what processes that have ended left.
TEST_F(ReaderManager, FoldersOfKilledReadersGoWithTheNextReader) {
    for (int i = 0; i < 10; ++i) {
        ASSERT_TRUE(peer.waitAtRest()) << "the killed reader's session ends";
        fflush(nullptr);
        pid_t child = ::fork();
        if (child == 0) {
            CJobInfoMetadataReaderManager m(ms(), 9, 7, 2, 3, 0);
            std::string local;
            if (!m.DownloadFile("A", "a.txt", "", local, 0).IsError() && idxtest::readFile(local) == "a") ::raise(SIGKILL);
            _exit(1);
        }
        int status = 0;
        ASSERT_EQ(child, ::waitpid(child, &status, 0));
        ASSERT_TRUE(WIFSIGNALED(status)) << "the reader downloaded, then was killed";
    }
    EXPECT_EQ(1u, idxtest::listFolder(dir.file("tmp")).size()) << "each reader removed what the killed ones before it left";
    {
        CJobInfoMetadataReaderManager m(ms(), 9, 7, 2, 3, 0);
        std::string local;
        ASSERT_FALSE(m.DownloadFile("A", "a.txt", "", local, 0).IsError());
        EXPECT_EQ(1u, idxtest::listFolder(dir.file("tmp")).size()) << "only the live reader's folder";
    }
    EXPECT_EQ(0u, idxtest::listFolder(dir.file("tmp")).size());
}

// Each switch replaces the reader of one class by one of the other: the manager keeps one
// folder per class for what they handed out, so neither folders nor descriptors pile up.
TEST_F(ReaderManager, SwitchingClassesKeepsOneFolderPerClass) {
    CJobInfoMetadataReaderManager m(ms(), 9, 7, 2, 3, 0);
    auto openDescriptors = [] { return idxtest::listFolder("/proc/self/fd").size(); };
    std::string first, local;
    ASSERT_FALSE(m.DownloadFile("A", "a.txt", "", first, 0).IsError());
    EXPECT_EQ(1168, number(m.GetReaderForKey("A", "k", 1)));
    const size_t before = openDescriptors();
    for (int i = 0; i < 200; ++i) {
        ASSERT_FALSE(m.DownloadFile("A", "a.txt", "", local, 0).IsError()) << i;
        ASSERT_EQ(1168, number(m.GetReaderForKey("A", "k", 1))) << i;
    }
    EXPECT_LE(openDescriptors(), before + 1) << "flat over 200 switches";
    EXPECT_GE(2u, idxtest::listFolder(dir.file("tmp")).size()) << "one folder per class";
    EXPECT_EQ("a", idxtest::readFile(first)) << "what the first reader handed out stays";
}

// A request that loaded a container for one name (or for its keys) never hides its other files
// from a later request of the same manager: each reads, and all of them are written. Beside the
// rows that ask after a first request, the same asked of the cache as before: the same file
// twice, a fresh manager, a container without keys.
TEST_F(ReaderManager, EveryFileTheCacheHoldsIsReachedWhateverWasAskedBefore) {
    putCached(7, "A/b.txt", "b");
    putCached(7, "N/a.txt", "na");
    putCached(7, "N/b.txt", "nb");
    using Step = std::function<COzError(CJobInfoMetadataReaderManager&)>;
    auto file = [](const char* container, const char* name, uint32_t cls) -> Step {
        return [=](CJobInfoMetadataReaderManager& m) {
            std::string local;
            return m.DownloadFile(container, name, "", local, cls);
        };
    };
    const Step none = [](CJobInfoMetadataReaderManager&) { return COzError::Success(); };
    struct {
        const char* row;
        Step first;
        const char* container;
        const char* asked;   // a file, or "*" for all
        uint32_t cls;
        const char* expected;
    } table[] = {
        {"a.txt then b.txt", file("A", "a.txt", 0), "A", "b.txt", 2, "b"},
        {"key file then a.txt", file("A", "RYRFCKeyValMap.xml", 0), "A", "a.txt", 0, "a"},
        {"key look-up then a.txt",
         [](CJobInfoMetadataReaderManager& m) { return m.GetReaderForKey("A", "k", 0); }, "A", "a.txt", 0, "a"},
        {"a.txt then all files", file("A", "a.txt", 0), "A", "*", 0, "a b"},
        {"a.txt twice", file("A", "a.txt", 0), "A", "a.txt", 0, "a"},
        {"a fresh manager", none, "A", "*", 0, "a b"},
        {"no keys: a.txt then b.txt", file("N", "a.txt", 0), "N", "b.txt", 0, "nb"},
        {"no keys: a.txt then all files", file("N", "a.txt", 0), "N", "*", 0, "na nb"},
    };
    for (const auto& row : table) {
        CJobInfoMetadataReaderManager m(ms(), 9, 7, 2, 3, 0);
        ASSERT_FALSE(row.first(m).IsError()) << row.row;
        std::string got;
        COzError err;
        if (std::string(row.asked) == "*") {
            std::list<std::string> files;
            const std::string out = dir.file(std::string("all-") + std::to_string(&row - table));
            err = m.DownloadFiles(row.container, out, files, row.cls);
            for (const std::string& name : files) got += (got.empty() ? "" : " ") + idxtest::readFile(out + "/" + name);
        } else {
            std::string local;
            err = m.DownloadFile(row.container, row.asked, "", local, row.cls);
            if (!err.IsError()) got = idxtest::readFile(local);
        }
        EXPECT_FALSE(err.IsError()) << row.row << ": " << err.AsString();
        EXPECT_EQ(row.expected, got) << row.row;
    }
}

// A container is listed again only where what it recorded cannot answer: a request that has
// just listed it for the asked name (the name is not in the cache) asks no second listing, nor
// does a healthy request; each row counts the listings its requests ask of the cache.
TEST_F(ReaderManager, AContainerIsListedAgainOnlyWhereItsRecordCannotAnswer) {
    putCached(7, "A/b.txt", "b");
    const auto file = [](const char* name) {
        return [=](CJobInfoMetadataReaderManager& m) {
            std::string local;
            return m.DownloadFile("A", name, "", local, 0);
        };
    };
    const auto all = [this](CJobInfoMetadataReaderManager& m) {
        std::list<std::string> files;
        return m.DownloadFiles("A", dir.file("out"), files, 0);
    };
    const auto key = [](CJobInfoMetadataReaderManager& m) { return m.GetReaderForKey("A", "k", 0); };
    using Step = std::function<COzError(CJobInfoMetadataReaderManager&)>;
    const struct {
        const char* row;
        std::vector<Step> steps;
        std::vector<size_t> listings;   // per step
    } rows[] = {
        {"a name the cache lacks, three times", {file("zz"), file("zz"), file("zz")}, {1, 1, 1}},
        {"a.txt, then a name the cache lacks", {file("a.txt"), file("zz")}, {1, 1}},
        {"a.txt twice", {file("a.txt"), file("a.txt")}, {1, 0}},
        {"a.txt, then b.txt", {file("a.txt"), file("b.txt")}, {1, 1}},
        {"all files twice, then a.txt", {all, all, file("a.txt")}, {1, 0, 0}},
        {"a key twice, then a.txt twice", {key, key, file("a.txt"), file("a.txt")}, {1, 0, 1, 0}},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.row);
        CJobInfoMetadataReaderManager m(ms(), 9, 7, 2, 3, 0);
        std::vector<size_t> listings;
        for (const Step& step : row.steps) {
            const size_t before = server.requests(Indexing::Tag_RFCListReq).size();
            step(m);
            listings.push_back(server.requests(Indexing::Tag_RFCListReq).size() - before);
        }
        EXPECT_EQ(row.listings, listings);
    }
}

// The key/value file and a file handed out by the manager's reader of the cache stay as handed
// when a pass of the index replaced that reader and a pass of the cache came back to its folder.
TEST_F(ReaderManager, WhatWasHandedOutStaysOverASwitchAndBack) {
    for (const bool switched : {true, false}) {
        SCOPED_TRACE(switched ? "a switch and back" : "no switch");
        CJobInfoMetadataReaderManager m(ms(), 9, 7, 2, 3, 0);
        std::string keyFile, file;
        ASSERT_FALSE(m.DownloadFile("A", "RYRFCKeyValMap.xml", "", keyFile, 0).IsError());
        ASSERT_FALSE(m.DownloadFile("A", "a.txt", "", file, 0).IsError());
        if (switched) EXPECT_EQ(1168, number(m.GetReaderForKey("A", "k", 1)));
        ASSERT_FALSE(m.GetReaderForKey("A", "k", 2).IsError());
        EXPECT_EQ(2u, m.GetActiveMetadataReader()->GetMetadataType());
        ASSERT_TRUE(FXPath::DoesPathExist(keyFile)) << keyFile;
        EXPECT_EQ((std::map<std::string, std::string>{{"k", "v"}}), bagOf(idxtest::readFile(keyFile)));
        EXPECT_EQ("a", idxtest::readFile(file));
    }
}

// A container listed for one name whose listing for all its files is then refused: the download
// of all files fails rather than answer with the one name it recorded; listed again, all come.
TEST_F(ReaderManager, AListingForAllFilesThatIsRefusedFailsTheirDownload) {
    putCached(7, "A/b.txt", "b");
    CJobInfoMetadataReaderManager m(ms(), 9, 7, 2, 3, 0);
    std::string local;
    ASSERT_FALSE(m.DownloadFile("A", "a.txt", "", local, 0).IsError());
    server.setFault(Indexing::Tag_RFCListReq, sim::RemoteFileCacheServer::Fault::Refuse);
    std::list<std::string> files;
    EXPECT_TRUE(m.DownloadFiles("A", dir.file("out"), files, 0).IsError()) << "told success with " << files.size();
    server.clearFaults();
    ASSERT_FALSE(m.DownloadFiles("A", dir.file("out"), files, 0).IsError());
    EXPECT_EQ((std::list<std::string>{"a.txt", "b.txt"}), files);
    EXPECT_EQ("b", idxtest::readFile(dir.file("out/b.txt")));
}
