// The store manager: recorded files and the items of its own bags reach a store of the asked
// class, which is kept while the class stays; tokens, failures and the class-2 upload.
#include "support/MetadataCacheFixture.h"

#include "Indexing/Metadata/JobInfoMetadataStore.h"
#include "log/RyLogBackend.h"
#include "site/I2LoggingClient.h"

#include <cstdio>
#include <filesystem>

namespace {

class StoreManager : public mdtest::CacheSiteFixture {
protected:
    std::list<std::string> filesOf(CJobInfoMetadataStoreManager& m, const std::string& container) {
        std::list<std::string> names;
        m.GetActiveMetadataStore()->getFiles(container, names);
        return names;
    }
    // The job id and media server of the last stream the logging client started.
    std::string lastStream() const {
        auto calls = I2::LoggingCalls::of("InitLogging");
        return calls.empty() ? std::string() : calls.back().args.at(0) + " " + calls.back().args.at(8);
    }
};

} // namespace

TEST_F(StoreManager, UploadsRecordedFilesAndEveryBagIntoTheCache) {
    CJobInfoMetadataStoreManager m(ms(), "7:1:1", 7, 2, 3);
    rylog::setLevel(2);
    rylog::Capture log;
    EXPECT_FALSE(m.GetActiveMetadataStore());
    rylog::setLevel(-1);
    EXPECT_TRUE(log.contains("Metadata store not yet initialized."));
    m.AddFile("A", localFile("a.txt", "A"));
    m.AddFile(localFile("r.txt", "R"));
    m.getContainerBag("A")->Write(localFile("extra.bin", "E"), std::string("renamed"));
    m.getContainerBag("C")->Write(localFile("c.txt", "C"), std::string("c-name")); // no recorded file in C
    m.SetTargetPath("/caller/only");
    COzError err = m.UploadMetadata(2);
    ASSERT_FALSE(err.IsError()) << err.AsString();
    EXPECT_EQ("/caller/only", m.GetTargetPath());
    EXPECT_EQ("A", idxtest::readFile(cached(7, "A/a.txt")));
    EXPECT_EQ("E", idxtest::readFile(cached(7, "A/extra.bin"))) << "stored under its local base name";
    EXPECT_EQ("R", idxtest::readFile(cached(7, "<RYJI_METADATA_ROOT_CONTAINER>/r.txt"))) << "the root name's child";
    EXPECT_EQ("C", idxtest::readFile(cached(7, "C/c.txt"))) << "a bag without a recorded file is uploaded too";
    EXPECT_EQ((std::list<std::string>{"a.txt", "renamed"}), filesOf(m, "A"));
    EXPECT_EQ(2u, m.GetActiveMetadataStore()->GetMetadataType());
}

TEST_F(StoreManager, KeepsTheStoreWhileTheClassStays) {
    CJobInfoMetadataStoreManager m(ms(), "7:1:1", 7, 2, 3);
    m.AddFile("A", localFile("a.txt", "A"));
    ASSERT_FALSE(m.UploadMetadata(2).IsError());
    CJobInfoMetadataStorePtr first = m.GetActiveMetadataStore();
    size_t uploads = server.requests(Indexing::Tag_RFCUploadReq).size();
    ASSERT_FALSE(m.UploadMetadata(2).IsError());
    EXPECT_EQ(first, m.GetActiveMetadataStore());
    EXPECT_EQ(2 * uploads, server.requests(Indexing::Tag_RFCUploadReq).size()) << "the whole tree again";
    rylog::Capture log;
    ASSERT_FALSE(m.UploadMetadata(1).IsError());
    EXPECT_TRUE(log.contains("Resetting metadata store object for new metadata type [1]"));
    EXPECT_NE(first, m.GetActiveMetadataStore());
    EXPECT_EQ(1u, m.GetActiveMetadataStore()->GetMetadataType());
}

TEST_F(StoreManager, TokenAndNameOfTheConstructorUntilAnUploadNamesOthers) {
    CJobInfoMetadataStoreManager m(ms(), "7:1:1", 7, 2, 3);
    m.AddFile("cfg", localFile("a.txt", "A"));
    ASSERT_FALSE(m.UploadMetadata(1).IsError());
    EXPECT_EQ("7 " + ms(), lastStream());
    sim::PeerServer other("mdsn2");
    sim::IndexKeeper otherKeeper(other, keeperDir.file("other"));
    ASSERT_FALSE(m.UploadMetadata(other.mangledName(), "8:1:1", 0, 1).IsError());
    EXPECT_EQ("8 " + other.mangledName(), lastStream());
    ASSERT_FALSE(m.UploadMetadata(1).IsError());
    EXPECT_EQ("8 " + other.mangledName(), lastStream()) << "the new ones stay";
    EXPECT_EQ(2u, otherKeeper.calls("FinishLogging").size());
}

TEST_F(StoreManager, RecordingAndItsFailures) {
    {
        CJobInfoMetadataStoreManager m(ms(), "7:1:1", 7, 2, 3);
        std::string f = localFile("moved.txt", "M");
        m.AddFile("a", f);
        m.AddFile("b", f);
        ASSERT_FALSE(m.UploadMetadata(1).IsError());
        EXPECT_TRUE(filesOf(m, "a").empty());
        EXPECT_EQ(std::list<std::string>{"moved.txt"}, filesOf(m, "b")) << "the container of the last call";
    }
    const size_t before = keeper.streams();
    {
        CJobInfoMetadataStoreManager m(ms(), "7:1:1", 7, 2, 3);
        std::string gone = localFile("gone.txt", "G");
        m.AddFile("a", gone);
        std::remove(gone.c_str());
        COzError err = m.UploadMetadata(1);
        EXPECT_EQ(1168, number(err));
        EXPECT_NE(std::string::npos, err.AsString().find("Failed to add file [" + gone + "] to container [a]."));
        EXPECT_TRUE(m.GetActiveMetadataStore()) << "kept for the next upload";
    }
    {
        CJobInfoMetadataStoreManager m(ms(), "7:1:1", 7, 2, 3);
        m.AddFile("a", localFile("here.txt", "H"));
        m.getContainerBag("a")->Write(dir.file("no-such-file"), std::string("k"));
        rylog::Capture log;
        EXPECT_EQ(1168, number(m.UploadMetadata(1)));
        EXPECT_TRUE(log.contains("Failed to add bag item '" + dir.file("no-such-file") + "'"));
    }
    EXPECT_EQ(before, keeper.streams()) << "nothing written after a failure";
}

// A file recorded for a container is stored under its base name, in either class: two recorded
// files of one base name in one container would leave one of them behind while the upload
// reports success, so the upload is refused (87) before anything is written. "/c" is the
// container "c" too, and a file of the container's bag recorded under that name takes it as well.
TEST_F(StoreManager, TwoRecordedFilesOfOneBaseNameInAContainerAreRefused) {
    std::filesystem::create_directories(dir.file("A"));
    std::filesystem::create_directories(dir.file("B"));
    const std::string a = localFile("A/config.xml", "from A"), b = localFile("B/config.xml", "from B");
    const size_t streams = keeper.streams(), clients = clientsInitialised();
    for (uint32_t metadataClass : {1u, 2u}) {
        for (const char* sameContainer : {"c", "/c", ""}) {
            SCOPED_TRACE(std::to_string(metadataClass) + " " + sameContainer);
            CJobInfoMetadataStoreManager m(ms(), "7:1:1", 7, 2, 3);
            m.AddFile("c", a);
            if (*sameContainer) {
                m.AddFile(sameContainer, b);
            } else { // a file of its bag under the recorded file's name
                m.getContainerBag("c")->Write(b, std::string("config.xml"));
            }
            m.AddFile("d", localFile("B/other.xml", "elsewhere"));
            const COzError err = m.UploadMetadata(metadataClass);
            EXPECT_EQ(87, number(err));
            EXPECT_NE(std::string::npos, err.AsString().find("config.xml")) << err.AsString();
        }
    }
    EXPECT_EQ(streams, keeper.streams()) << "no stream opened";
    EXPECT_EQ(clients, clientsInitialised()) << "nothing uploaded";
}

// One local file recorded twice, under two spellings of its path, is one file: stored once,
// in either class.
TEST_F(StoreManager, OneFileRecordedUnderTwoSpellingsIsStored) {
    std::filesystem::create_directories(dir.file("A"));
    const std::string a = localFile("A/config.xml", "from A");
    const std::string spellings[] = {dir.file("A/./config.xml"), dir.file("A//config.xml")};
    for (uint32_t metadataClass : {1u, 2u}) {
        for (const std::string& again : spellings) {
            SCOPED_TRACE(std::to_string(metadataClass) + " " + again);
            CJobInfoMetadataStoreManager m(ms(), "7:1:1", 7, 2, 3);
            m.AddFile("c", a);
            m.AddFile("c", again);
            const COzError err = m.UploadMetadata(metadataClass);
            ASSERT_FALSE(err.IsError()) << err.AsString();
            EXPECT_EQ((std::list<std::string>{"config.xml"}), filesOf(m, "c"));
            if (metadataClass == 2) {
                EXPECT_EQ("from A", idxtest::readFile(cached(7, "c/config.xml")));
            }
        }
    }
}


// A store keeps one file per name in a container: two bag items of one record key, or a bag item
// recorded under a recorded file's base name, would keep one file with success. Both classes
// refuse them (87) before anything is stored.
TEST_F(StoreManager, FilesOfOneRecordKeyAreRefusedInEitherClass) {
    std::filesystem::create_directories(dir.file("A"));
    std::filesystem::create_directories(dir.file("B"));
    const std::string x = localFile("A/x.conf", "from A"), y = localFile("B/y.conf", "from B");
    const std::string recorded = localFile("r.txt", "R"), other = localFile("B/other", "other");
    struct {
        const char* name;
        bool withRecordedFile;
        std::map<std::string, std::string> bag;   // local file -> record key
    } rows[] = {{"two bag items of one record key", false, {{x, "conf"}, {y, "conf"}}},
                {"the same beside a recorded file", true, {{x, "conf"}, {y, "conf"}}},
                {"a bag item under a recorded file's base name", true, {{other, "r.txt"}}}};
    for (uint32_t cls : {1u, 2u}) {
        for (const auto& row : rows) {
            SCOPED_TRACE(std::string(row.name) + ", class " + std::to_string(cls));
            CJobInfoMetadataStoreManager m(ms(), "7:1:1", 7, 2, 3);
            if (row.withRecordedFile) m.AddFile("C", recorded);
            for (const auto& item : row.bag) m.getContainerBag("C")->Write(item.first, item.second);
            const size_t uploads = server.requests(Indexing::Tag_RFCUploadReq).size();
            const size_t streams = I2::LoggingCalls::of("InitLogging").size();
            const COzError err = m.UploadMetadata(cls);
            EXPECT_EQ(87, number(err)) << err.AsString();
            EXPECT_EQ(uploads, server.requests(Indexing::Tag_RFCUploadReq).size()) << "nothing uploaded";
            EXPECT_EQ(streams, I2::LoggingCalls::of("InitLogging").size()) << "nothing logged to the index";
        }
    }
}
