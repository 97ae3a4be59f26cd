// The exported index-cache functions against the simulated media server: each makes its own
// session for one request; the reopen for writing goes over a port session of its own.
#include "IndexCacheFixture.h"

#include "config/ConfigStore.h"
#include "daverudifc/IndexCacheTransfer.h"
#include "remoteIndexOps/IndexCacheRequests.h"
#include "sim/StoredProcedures.h"
#include "site/RYClient.h"
#include "support/AppPropsSite.h"

#include <filesystem>

namespace indexcachetest {
namespace {

class Functions : public IndexCacheTest {};

TEST_F(Functions, GetIndexFilesWithAMangledName) {
    peer.onRequest([](PeerSession& s, const Received&) {
        IndexCachePeer::ack(s, 0);
        // The last argument is true on the final file of an answer: one.idx says more will follow,
        // two.idx ends the transfer.
        IndexCachePeer::sendFile(s, "C:\\i\\one.idx", "1", false);
        IndexCachePeer::sendFile(s, "C:\\i\\two.idx", "22", true);
    });
    std::list<std::string> names{"*"};
    // The start value 7 differs from the 5 the peer sends below, so reading 5 afterwards proves
    // that the call wrote it.
    unsigned long code = 7;
    EXPECT_EQ(0, GetIndexFiles(server.mangledName(), 2, 11, 5, 9, TCacheSnap, 3, dir.path().c_str(), &names, &code));
    EXPECT_EQ("1", idxtest::readFile(dir.file("one.idx")));
    EXPECT_EQ("22", idxtest::readFile(dir.file("two.idx")));
    const auto& q = lastRequest()->as<FSICachePullReqAux>();
    EXPECT_STREQ("simic", q.clientName);   // the client part of the mangled name
    EXPECT_EQ(3u, q.pullOption);
    ASSERT_EQ(1u, q.listCount);
    EXPECT_STREQ("*", q.list[0]);

    // A refusal by the peer returns -2 and passes its acknowledgement code out through the last
    // parameter. The -1 results below are for arguments that cannot be used: an empty client name,
    // a null target directory and one that does not exist.
    peer.onRequest([](PeerSession& s, const Received&) { IndexCachePeer::ack(s, 5); });
    EXPECT_EQ(-2, GetIndexFiles(server.mangledName(), 2, 11, 5, 9, 0, 0, dir.path().c_str(), nullptr, &code));
    EXPECT_EQ(5u, code);
    EXPECT_EQ(-1, GetIndexFiles("", 2, 11, 5, 9, 0, 0, dir.path().c_str(), nullptr, &code));
    EXPECT_EQ(-1, GetIndexFiles(server.mangledName(), 2, 11, 5, 9, 0, 0, nullptr, nullptr, &code));
    EXPECT_EQ(-1, GetIndexFiles(server.mangledName(), 2, 11, 5, 9, 0, 0, dir.file("missing").c_str(), nullptr, &code));
    EXPECT_TRUE(capture.contains("Target directory is not accessible"));
    // A download into a missing folder fails the same way.
    EXPECT_EQ(-1, DownLoadFileFromIndexCacheDir(2, 11, server.mangledName(), "one.idx", dir.file("missing")));
    EXPECT_TRUE(capture.contains("Ret error = -1, code = 0"));
}

// Without "*" the name is a client of the site, whose record gives the media server's host; a
// client the site does not know fails before any session is made.
TEST_F(Functions, GetIndexFilesByAPlainClientName) {
    rysite::ClientTable::instance().put("simic", {71});
    // The host entry points simic at the loopback address, so the session made for the plain name
    // reaches the simulated server.
    ryconfig::ScopedValue host("ClientHostNames", "simic", "127.0.0.1");
    peer.onRequest([](PeerSession& s, const Received&) {
        IndexCachePeer::ack(s, 0);
        IndexCachePeer::sendFile(s, "C:\\i\\one.idx", "1", true);
    });
    unsigned long code = 7;
    // The list of names may be null: the pull still succeeds and carries the client name
    // unchanged.
    EXPECT_EQ(0, GetIndexFiles("simic", 2, 11, 5, 9, TCacheTape, 0, dir.path().c_str(), nullptr, &code));
    ASSERT_NE(nullptr, lastRequest());
    EXPECT_STREQ("simic", lastRequest()->as<FSICachePullReqAux>().clientName);

    size_t sessions = peer.sessions();
    EXPECT_EQ(-1, GetIndexFiles("nosuchsn", 2, 11, 5, 9, TCacheTape, 0, dir.path().c_str(), nullptr, &code));
    EXPECT_TRUE(capture.contains("Failed to fetch host name for spoolnode nosuchsn"));
    EXPECT_EQ(sessions, peer.sessions());
    // The client table is reached through a shared instance, so an entry left in it would still be
    // known to tests that run later in this process.
    rysite::ClientTable::instance().clear();
}

// A subclient on index version 2 is asked only up to the time it moved there: a later entry
// stops the call before anything is sent, an entry at that very time is still asked.
TEST_F(Functions, ArchiveFileInformationStopsAfterTheMoveToVersionTwo) {
    idxtest::loadSite();
    sim::StoredProcedures procedures;
    procedures.answer(Indexing::GetIndexingVersionReq::Tag, idxtest::versionReply(2)); // moved at time 77
    answerAll(rymsg::CacheArchFileInfoReplyAux, FSIArchFileInfoResp());
    std::list<std::string> paths{"/p"};
    std::list<_IndexArchFileInfo> results;
    // Requests are counted from here, so the checks below see just what the two calls send: none
    // for the first and one for the second.
    const size_t asked = peer.requests().size();
    // The two lists differ only in the time. With the move at 77, an entry at 78 is later and is
    // refused, while one at 77 is not later and goes through.
    std::list<_GetIndexSubclientInfo> later{{idxtest::kFileSystemApp, TCacheTape, 78, 9}};
    EXPECT_EQ(-1, GetIndexArchFileInfo(server.mangledName(), "simic", 2, later, paths, 1, 0, results));
    EXPECT_TRUE(capture.contains("Fail the processing because Indexing V2 is enabled for subClientID 10"));
    EXPECT_EQ(asked, peer.requests().size()) << "nothing sent";
    std::list<_GetIndexSubclientInfo> atTheMove{{idxtest::kFileSystemApp, TCacheTape, 77, 9}};
    EXPECT_EQ(0, GetIndexArchFileInfo(server.mangledName(), "simic", 2, atTheMove, paths, 1, 0, results));
    EXPECT_EQ(asked + 1, peer.requests().size());
    idxtest::unloadSite();
}

// The subclients are asked in list order and a failure does not end the loop. The return value is
// the status of the last one: -4 then 0 returns 0, and 0 then -3 returns -3. Either way the one
// item from the subclient that succeeded stays in the results.
TEST_F(Functions, ArchiveFileInformationAcrossSubclients) {
    // Per subclient: the status its fetch gets (one item each when it is 0).
    struct Case {
        int64_t first, second;
        int expected;
        size_t items;
    } const cases[] = {{-4, 0, 0, 1}, {0, -3, -3, 1}};
    for (const Case& c : cases) {
        std::vector<int64_t> statuses{c.first, c.second};
        // The position lives behind a shared pointer because the handler holds its captures by
        // value and cannot change them, yet the second request must see the step made by the
        // first. Two subclients make two requests, which take statuses[0] and statuses[1]; a third
        // would read past the vector.
        auto next = std::make_shared<size_t>(0);
        peer.onRequest([statuses, next](PeerSession& s, const Received&) {
            int64_t status = statuses[(*next)++];
            FSIArchFileInfoItem item;
            item.path = const_cast<char*>("/p");
            FSIArchFileInfoResp r;
            r.status = status;
            r.itemCount = status == 0 ? 1 : 0;
            // The reply only points at item, a local of the handler, so it has to be sent before
            // the handler returns.
            r.items = status == 0 ? &item : nullptr;
            s.send(rymsg::CacheArchFileInfoReplyAux, r);
        });
        std::list<_GetIndexSubclientInfo> subclients{{11, TCacheTape, 5, 9}, {12, TCacheSnap, 6, 10}};
        std::list<std::string> paths{"/p"};
        std::list<_IndexArchFileInfo> results;
        EXPECT_EQ(c.expected,
                  GetIndexArchFileInfo(server.mangledName(), "simic", 2, subclients, paths, 1, 0, results));
        EXPECT_EQ(c.items, results.size());
    }
    std::list<std::string> none;
    std::list<_IndexArchFileInfo> results;
    size_t sessions = peer.sessions();
    EXPECT_EQ(-1, GetIndexArchFileInfo(server.mangledName(), "simic", 2, {}, none, 1, 0, results));
    EXPECT_EQ(sessions + 1, peer.sessions());   // the session is made before the arguments are checked
}

TEST_F(Functions, RestartStringsAlwaysAskForTheFileSystemType) {
    answerAll(rymsg::CacheRestartStringsReply, FSIRIRestartStringsArrayResp());
    std::list<std::string> out;
    // Neither 7 nor 2 is the expected 1, so finding 1 in both requests shows that the caller's
    // type is not passed on.
    for (unsigned long type : {7ul, 2ul}) {
        EXPECT_EQ(0, GetRestartStringsFromSN(server.mangledName(), "simic", TCacheTape, 2, 11, type, 0, 9, {}, out));
        EXPECT_EQ(1u, lastRequest()->as<FSIRIRestartStringsArrayReq_100>().appType);
    }
}

TEST_F(Functions, DeleteAndPageCacheTime) {
    answerAll(rymsg::CacheDeleteReply, FSIRIDeleteFileIndexResp());
    std::list<std::string> paths{"/a"}, none;
    EXPECT_EQ(0, DeleteFilesInIndex(server.mangledName(), "simic", 2, 11, 5, 9, TCacheTape, paths, 1, 0));
    // Same call with an empty path list: having nothing to delete is an error, not a success.
    EXPECT_EQ(-1, DeleteFilesInIndex(server.mangledName(), "simic", 2, 11, 5, 9, TCacheTape, none, 1, 0));
    FSIGetPageCacheLastImageTimeResp reply;
    // The function hands back the time from the reply as its return value, with no separate
    // status.
    reply.time = 1234;
    answerAll(rymsg::CachePageCacheTimeReply, reply);
    EXPECT_EQ(1234, GetPageCacheLastImageTime(server.mangledName().c_str(), "simic", PageCacheDirDomain(1), 2, 3));
}

// On success the return value is the result from the reply. The second case sends error 5 together
// with the same result 7 and expects 0, so a result that comes with an error is ignored.
TEST_F(Functions, ReopenForWriting) {
    struct Case {
        int32_t error;
        int expected;
    } const cases[] = {{0, 7}, {5, 0}};
    for (const Case& c : cases) {
        int32_t error = c.error;
        auto request = std::make_shared<FSUIReopenIndexCacheSNReq>();
        // Copying the request copies clientName only as a pointer, and the received message it
        // came from ends with the handler. The text is therefore copied into a string of its own,
        // with null read as empty, for the checks after the call.
        auto name = std::make_shared<std::string>();
        server.onPort([error, request, name](PeerSession& s) {
            Received r = s.expect(rymsg::CacheReopenForWriting);
            *request = r.as<FSUIReopenIndexCacheSNReq>();
            *name = request->clientName ? request->clientName : "";
            FSUIReopenIndexCacheSNResp reply;
            reply.error = error;
            reply.result = 7;
            s.send(rymsg::CacheReopenForWritingReply, reply);
            s.finish();
        });
        EXPECT_EQ(c.expected,
                  PutIndexCacheIntoWritableStateClient(server.mangledName().c_str(), 1, 2, 3, 4, 5, 6, 7, 8, "cl"));
        // The numbers passed are all different, so a swapped argument would show. Those checked
        // here arrive one field further on: 3 in arg4, 7 in arg8 and 8 in arg9.
        EXPECT_EQ(3u, request->arg4);
        EXPECT_EQ(7u, request->arg8);
        EXPECT_EQ(8u, request->arg9);
        EXPECT_EQ("cl", *name);
    }
    EXPECT_TRUE(capture.contains("error #5 received from"));
    // A null client name gives 0, the same value as an error from the server. For this function 0
    // means failure, unlike the index functions above, where it means success.
    EXPECT_EQ(0, PutIndexCacheIntoWritableStateClient(server.mangledName().c_str(), 1, 2, 3, 4, 5, 6, 7, 8, nullptr));
    EXPECT_TRUE(capture.contains("clientName==NULL"));
}

} // namespace
} // namespace indexcachetest
