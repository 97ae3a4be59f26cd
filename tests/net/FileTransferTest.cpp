// File puts over sessions: a large file arrives byte-identical, copies land in their folders,
// and names or folders from a peer that would leave the folder meant for them are refused.
#include "NetTestSupport.h"

#include "net/RyCopyFile.h"
#include "sim/PeerServer.h"
#include "support/TestSupport.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <random>

namespace fs = std::filesystem;

namespace {

std::string randomBytes(size_t n, unsigned seed) {
    std::mt19937 gen(seed);
    std::string s(n, '\0');
    for (char& c : s) c = char(gen());
    return s;
}

void fillRequest(rysFilexferRequest& r, const std::string& name, const std::string& folder, uint32_t flags) {
    std::snprintf(r.fileName, sizeof r.fileName, "%s", name.c_str());
    std::snprintf(r.remoteFolder, sizeof r.remoteFolder, "%s", folder.c_str());
    r.word1 = 1;
    r.transferFlags = flags;
}

class FileTransfer : public nettest::PeerTest {
protected:
    FileTransfer() : PeerTest("filesn") {}
    CRyNetwork& client = session;
    idxtest::TempDir local, remote;
};

TEST_F(FileTransfer, FiveMegabytePutArrivesByteIdentical) {
    std::string content = randomBytes(5 * 1024 * 1024 + 17, 1);
    idxtest::writeFile(local.file("big.bin"), content);
    std::string written;
    peer.onFileCopy([&](sim::PeerSession& s) { written = s.receiveFile(remote.path()); });
    rywire::AttachRequest attach;
    attach.kind = rywire::AttachKind::FileCopy;
    attach.requester = "client1";
    ASSERT_FALSE(client.Attach(peer.hostName().c_str(), nullptr, attach, 120).IsError());
    rysFilexferRequest request;
    fillRequest(request, "big.bin", "cache/job7", 1);
    bool aborted = true;
    COzError err = client.PutFileRequest(local.path().c_str(), request, 120, &aborted);
    ASSERT_FALSE(err.IsError()) << err.AsString();
    EXPECT_FALSE(aborted);
    EXPECT_FALSE(client.Disconnect(120).IsError());
    ASSERT_TRUE(peer.waitSessionsEnded(1));
    EXPECT_EQ(written, remote.file("cache/job7/big.bin"));
    EXPECT_TRUE(idxtest::readFile(written) == content);
    // Nothing but the file itself was left in the folder.
    EXPECT_EQ(std::distance(fs::directory_iterator(remote.file("cache/job7")), fs::directory_iterator()), 1);
}

TEST_F(FileTransfer, CopyFilesPutsEachFileWithItsExtraValue) {
    idxtest::writeFile(local.file("opt1"), "first");
    idxtest::writeFile(local.file("dirchange"), "second");
    peer.onFileCopy([&](sim::PeerSession& s) {
        s.receiveFile(remote.path());
        s.receiveFile(remote.path());
    });
    RyCopyFile copy;
    ASSERT_FALSE(copy.GetConnection(peer.hostName().c_str(), "client1", false).IsError());
    std::vector<_RYS_FILE_COPY_INFO> files(2);
    for (size_t i = 0; i < files.size(); ++i) {
        std::snprintf(files[i].sourceFolder, sizeof files[i].sourceFolder, "%s", local.path().c_str());
        fillRequest(files[i].request, i ? "dirchange" : "opt1", "/idxcache/7", 17);
    }
    files[1].extraValue = 300;
    ASSERT_FALSE(copy.CopyFiles(files, false).IsError());
    copy.session().Disconnect(120);
    ASSERT_TRUE(peer.waitSessionsEnded(1));
    EXPECT_EQ(idxtest::readFile(remote.file("idxcache/7/opt1")), "first");
    EXPECT_EQ(idxtest::readFile(remote.file("idxcache/7/dirchange")), "second");
    auto log = peer.log().entries();
    ASSERT_EQ(log.size(), 3u);   // two files and the disconnect
    EXPECT_EQ(log[0].detail, remote.file("idxcache/7/opt1"));
    EXPECT_EQ(log[1].detail, remote.file("idxcache/7/dirchange") + " (extra 300)");

    // A file that does not exist fails the copy, naming it.
    std::snprintf(files[0].request.fileName, sizeof files[0].request.fileName, "missing");
    RyCopyFile again;
    peer.onFileCopy([](sim::PeerSession&) {});
    ASSERT_FALSE(again.GetConnection(peer.hostName().c_str(), "client1", false).IsError());
    COzError err = again.CopyFiles(files, false);
    ASSERT_TRUE(err.IsError());
    EXPECT_NE(err.AsString().find("missing"), std::string::npos);
    expectedSessions = 2;
}

// A peer pushes files to the client; names and folders that would leave their folder are refused,
// nothing is written anywhere, and the session stays in step for the next file.
TEST_F(FileTransfer, HostileNamesFromAPeerAreRefused) {
    idxtest::TempDir outside;
    fs::create_directories(remote.file("in"));
    idxtest::writeFile(local.file("payload"), "evil");
    struct Case { const char* name; std::string folder; };
    const std::vector<Case> hostile = {
        {"../payload", remote.file("in")},
        {"a/payload", remote.file("in")},
        {"/payload", remote.file("in")},
        {"..", remote.file("in")},
        {".", remote.file("in")},
        {"x\\..\\payload", remote.file("in")},
        {"payload", remote.file("in") + "/../../" + fs::path(outside.path()).filename().string()},
        {"payload", "relative/folder"},
        {"payload", remote.file("missing")},
        // A folder the peer names is taken only below a receive root or as the caller's own.
        {"payload", remote.file("in")},
    };
    peer.onLibrary("sLNIDXSN", [&](sim::PeerSession& s) {
        for (const Case& c : hostile) {
            rysFilexferRequest r;
            std::snprintf(r.fileName, sizeof r.fileName, "%s", c.name);
            std::snprintf(r.remoteFolder, sizeof r.remoteFolder, "%s", c.folder.c_str());
            EXPECT_TRUE(s.network().PutFileFrom(local.file("payload"), r, 0, 60).IsError()) << c.name;
        }
        s.sendFile(local.path(), "payload", remote.file("in"));
    });
    rysExecuteRemoteDllType dll;
    std::strcpy(dll.localName, "sLNIDXSN");
    ASSERT_FALSE(client.Attach_RemoteDLL(peer.hostName().c_str(), dll, "client1", 120).IsError());
    for (const Case& c : hostile) {
        rysFilexferRequest r;
        EXPECT_TRUE(client.PutFileResponse(false, r, nullptr, 60).IsError()) << c.name << " in " << c.folder;
        EXPECT_TRUE(client.IsConnected()) << c.name;
    }
    rysFilexferRequest r;
    std::snprintf(r.remoteFolder, sizeof r.remoteFolder, "%s", remote.file("in").c_str());
    ASSERT_FALSE(client.PutFileResponse(false, r, nullptr, 60).IsError()) << client.GetLastErrorText();
    EXPECT_STREQ(r.fileName, "payload");
    EXPECT_EQ(idxtest::readFile(remote.file("in/payload")), "evil");
    EXPECT_TRUE(fs::is_empty(outside.path()));
    EXPECT_EQ(std::distance(fs::directory_iterator(remote.file("in")), fs::directory_iterator()), 1);
    EXPECT_FALSE(fs::exists(remote.file("payload")));
}

// The caller's own folder wins over the one the peer names.
TEST_F(FileTransfer, CallersFolderWinsOverThePeers) {
    idxtest::writeFile(local.file("out.txt"), "result");
    peer.onLibrary("sLNIDXSN", [&](sim::PeerSession& s) { s.sendFile(local.path(), "out.txt", "/somewhere/else"); });
    rysExecuteRemoteDllType dll;
    std::strcpy(dll.localName, "sLNIDXSN");
    ASSERT_FALSE(client.Attach_RemoteDLL(peer.hostName().c_str(), dll, "client1", 120).IsError());
    rysFilexferRequest r;
    std::snprintf(r.remoteFolder, sizeof r.remoteFolder, "%s", remote.path().c_str());
    ASSERT_FALSE(client.PutFileResponse(false, r, nullptr, 60).IsError()) << client.GetLastErrorText();
    EXPECT_EQ(idxtest::readFile(remote.file("out.txt")), "result");
}

} // namespace
