// Is-in-cache and the information requests against the simulated index cache: the request
// form each peer version gets, what each answer gives, and what an unattached object does.
#include "IndexCacheFixture.h"

#include "config/ConfigStore.h"

#include <cstring>
#include <vector>

namespace indexcachetest {
namespace {

// Adds nothing to the fixture but a name for these tests. Each test gets its own server, at
// version 0x1002 until setVersion changes it, and fails at TearDown if that server noted a
// failure.
class Requests : public IndexCacheTest {};

// The step through uint32_t keeps the upper half zero: -3 travels as 0xFFFFFFFD, not as a
// sign-extended 64-bit value. The client has to take the low 32 bits as signed to get -3 back.
FSIIsInCacheRep inCache(int32_t answer) {
    FSIIsInCacheRep r;
    r.answer = uint64_t(uint32_t(answer));
    return r;
}

TEST_F(Requests, IsInCacheFormByPeerVersion) {
    struct Case {
        uint32_t version;
        uint32_t id;
    };
    // 0x1001 still gets the form of version 14; the form with auxId is expected at 0x1002.
    const Case cases[] = {{12, rymsg::CacheIsInCache12},
                          {13, rymsg::CacheIsInCache13},
                          {14, rymsg::CacheIsInCache14},
                          {0x1001, rymsg::CacheIsInCache14},
                          {0x1002, rymsg::CacheIsInCacheAux}};
    // The answer is 7 and not 1, so the expected result of 1 also shows that check turns a
    // positive answer into 1 instead of passing it on.
    answerAll(rymsg::CacheIsInCacheReply, inCache(7));
    for (const Case& c : cases) {
        setVersion(c.version);
        auto rc = cache(true, "sn7", TCacheSnap);
        EXPECT_EQ(1, rc->check(2, 11, 99, 1700000000));
        auto r = lastRequest();
        ASSERT_TRUE(r);
        ASSERT_EQ(c.id, r->id()) << c.version;
        // Domain, application and time sit at the front of every form; only the newest has auxId.
        if (c.id == rymsg::CacheIsInCacheAux) {
            const auto& q = r->as<FSIIsInCacheReqAux>();
            EXPECT_EQ(99u, q.auxId);
            EXPECT_EQ(1700000000u, q.indexTime);
            EXPECT_EQ(1, q.isFilter);
            EXPECT_STREQ("sn7", q.clientName);
            EXPECT_EQ(TCacheSnap, q.cacheType);
        } else {
            const auto& q = r->as<FSIIsInCacheReq>();
            EXPECT_EQ(2u, q.orbGridId);
            EXPECT_EQ(11u, q.appId);
            EXPECT_EQ(1700000000u, q.indexTime);
            EXPECT_EQ(1, q.isFilter);
        }
        // Version 12 is checked for the common front only, 13 for the client name as well, and 14
        // and 0x1001 for the name and the cache type.
        if (c.id == rymsg::CacheIsInCache13) {
            EXPECT_STREQ("sn7", r->as<FSIIsInCacheReqClient>().clientName);
        }
        if (c.id == rymsg::CacheIsInCache14) {
            EXPECT_STREQ("sn7", r->as<FSIIsInCacheReqKZ_80>().clientName);
            EXPECT_EQ(TCacheSnap, r->as<FSIIsInCacheReqKZ_80>().cacheType);
        }
    }
    // The short form sends auxId 0.
    setVersion(0x1002);
    EXPECT_EQ(1, cache()->check(2, 11, 5));
    EXPECT_EQ(0u, lastRequest()->as<FSIIsInCacheReqAux>().auxId);
}

TEST_F(Requests, IsInCacheAnswers) {
    struct Case {
        int32_t answer;
        int expected;
    } const cases[] = {{7, 1}, {0, 0}, {-3, -1}};
    for (const Case& c : cases) {
        answerAll(rymsg::CacheIsInCacheReply, inCache(c.answer));
        EXPECT_EQ(c.expected, cache()->check(2, 11, 5)) << c.answer;
    }
    EXPECT_TRUE(capture.contains("reply indicates error (-3)"));
    // Only the reply answers: another message is a failure, not an answer.
    FSICacheAck other;
    // A status of 1 would look like "in the cache" if the client took the record without looking
    // at the message id.
    other.status = 1;
    answerAll(rymsg::CachePullAck, other);
    EXPECT_EQ(-1, cache()->check(2, 11, 5));
}

TEST_F(Requests, IsInCacheWaitRunsOutAsATimeOut) {
    // The clock runs 2000 times as fast, so the waits of 600, 600 and 30 seconds take about 300,
    // 300 and 15 ms. cache() puts the real clock back for the attach only.
    ryclock::Clock& clock = useFastClock();
    peer.onRequest([](PeerSession&, const Received&) {});   // never answers
    struct Case {
        const char* value;
        // A setting of 0 does not mean no wait: it gives the same 600 seconds as an absent one.
        int64_t waitSec;
    } const cases[] = {{nullptr, 600}, {"0", 600}, {"30", 30}};
    std::vector<int64_t> waited;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.value ? c.value : "absent");
        // Declared inside the loop so that the setting ends with its round, and before the client
        // so that it outlives it.
        std::unique_ptr<ryconfig::ScopedValue> setting;
        if (c.value) setting = std::make_unique<ryconfig::ScopedValue>("EventManager", "CHECK_INDEX_TIMEOUT", std::atoi(c.value));
        std::unique_ptr<RemoteIndexCache> attached = cache();
        ASSERT_TRUE(attached->isAttached());
        // Taken after the attach, so that only the wait for the answer is measured.
        int64_t start = clock.nowMs();
        EXPECT_EQ(-1, attached->check(2, 11, 5));
        waited.push_back(clock.nowMs() - start);
        // Only a lower bound is checked. On this clock a thread that wakes 1 ms late has already
        // overrun by 2 seconds.
        EXPECT_GE(waited.back(), c.waitSec * 1000);
    }
    // The setting shortens the wait; it is not only logged.
    EXPECT_LT(waited[2], waited[0]);
    EXPECT_EQ(3u, capture.count("check index request timed out while checking if index is in cache"));
    // The setting's name is logged in just one of the three rounds, while the time-out is logged
    // in each.
    EXPECT_EQ(1u, capture.count("CHECK_INDEX_TIMEOUT"));
}

TEST_F(Requests, AnUnattachedObjectSendsNothing) {
    // The attach fails in the constructor, which reports it through isAttached and the log, and
    // the object can still be called. Each request then gives -1, and the client name is empty
    // although "sn7" was passed in.
    RemoteIndexCache rc("nosuchhost*nosuchclient*1*3", false, 1, "sn7", TCacheTape);
    EXPECT_FALSE(rc.isAttached());
    EXPECT_EQ("", rc.getClientName());
    std::list<std::string> paths{"/a"}, out;
    std::list<_IndexArchFileInfo> results;
    EXPECT_EQ(-1, rc.check(2, 11, 5));
    EXPECT_EQ(-1, rc.pull(dir.path().c_str(), 2, 11, 5, 0, 0, nullptr, nullptr));
    EXPECT_EQ(-1, rc.fetchIndexInfo(2, 11, 5, 0, paths, 0, 1, results));
    EXPECT_EQ(-1, rc.deleteIndexInfo(2, 11, 5, 0, paths, 1, 0));
    EXPECT_EQ(-1, rc.getRestartStrings(2, 11, 1, 0, 0, {}, out));
    EXPECT_EQ(-1, rc.GetPageCacheLastImageTime(PageCacheDirDomain(1), 2, 3));
    EXPECT_TRUE(capture.contains("attach to 'nosuchhost*nosuchclient*1*3' failed"));
    EXPECT_EQ(0u, peer.sessions());
}

TEST_F(Requests, FreeIsInCacheFunctions) {
    answerAll(rymsg::CacheIsInCacheReply, inCache(1));
    setVersion(14);
    std::string plainName = "127.0.0.1**" + std::to_string(server.port()) + "*" + std::to_string(server.port());
    // No client part: the index question is refused before any session.
    EXPECT_EQ(-1, isIndexInCache(plainName.c_str(), 2, 11, 5, 1, "ignored", TCacheSnap));
    EXPECT_EQ(-1, isIndexInCache(nullptr, 2, 11, 5, 1, "ignored", TCacheSnap));
    EXPECT_EQ(0u, peer.sessions());
    // The filter question takes the caller's client name then, and always asks the tape cache.
    EXPECT_EQ(1, isFilterInCache(plainName.c_str(), 2, 11, 5, 1, "caller"));
    // Version 14 was set above because its request form carries both the client name and the cache
    // type, which are checked here.
    const auto& q = lastRequest()->as<FSIIsInCacheReqKZ_80>();
    EXPECT_STREQ("caller", q.clientName);
    EXPECT_EQ(1, q.isFilter);
    EXPECT_EQ(TCacheTape, q.cacheType);
    EXPECT_EQ(1, isIndexInCache(server.mangledName().c_str(), 2, 11, 5, 1, "ignored", TCacheSnap));
    EXPECT_EQ(0, lastRequest()->as<FSIIsInCacheReqKZ_80>().isFilter);
    EXPECT_EQ(-1, isFilterInCache(nullptr, 2, 11, 5, 1, "caller"));
}

// An archive-file information reply: `status` and two items, the second with a null metadata value.
void sendInfo(PeerSession& s, uint32_t id, int64_t status, size_t items) {
    // The response only points to these arrays, so it has to be sent before this function returns.
    FSIArchFileInfoMetaData meta[2];
    meta[0].type = 0x100000005ull;   // the low 32 bits are kept
    meta[0].value = const_cast<char*>("v1");
    // The value is left unset here and is expected to arrive as an empty string.
    meta[1].type = 6;
    FSIArchFileInfoItem item[2];
    for (int i = 0; i < 2; ++i) {
        item[i].path = const_cast<char*>(i ? "/b" : "/a");
        item[i].time = 1700000000 + i;
        item[i].jobId = 40 + i;
        item[i].afileId = 7;
        item[i].offset = 4096 * i;
        item[i].metaDataCount = 2;
        item[i].metaData = meta;
    }
    // `items` may be 0, 1 or 2. A larger count would announce more items than the array holds.
    FSIArchFileInfoResp r;
    r.status = status;
    r.itemCount = uint32_t(items);
    r.items = items ? item : nullptr;
    s.send(id, r);
}

TEST_F(Requests, ArchiveFileInformationFormsAndReplies) {
    std::list<std::string> paths{"/a", "/b"};
    std::list<_IndexArchFileInfo> results(1);   // an earlier entry stays
    // Version 13: refused before sending.
    setVersion(13);
    // The two numbers after the path list are options and appType, in that order, as the request
    // fields checked below show.
    EXPECT_EQ(-1, cache()->fetchIndexInfo(2, 11, 5, 9, paths, 9, 5, results));
    EXPECT_TRUE(capture.contains("Cannot use this API to SpoolNode versioned below 8.0"));
    EXPECT_TRUE(peer.requests().empty());

    // 0x1001 stands here twice: it is sent the same request both times, and the client has to
    // accept either reply id from it.
    struct Case {
        uint32_t version;
        uint32_t requestId;
        uint32_t replyId;
    } const cases[] = {{14, rymsg::CacheArchFileInfo14, rymsg::CacheArchFileInfoReply},
                       {0x1001, rymsg::CacheArchFileInfo14, rymsg::CacheArchFileInfoReply},
                       {0x1001, rymsg::CacheArchFileInfo14, rymsg::CacheArchFileInfoReplyAux},
                       {0x1002, rymsg::CacheArchFileInfoAux, rymsg::CacheArchFileInfoReplyAux}};
    for (const Case& c : cases) {
        setVersion(c.version);
        uint32_t reply = c.replyId;
        peer.onRequest([reply](PeerSession& s, const Received&) { sendInfo(s, reply, 0, 2); });
        // fetchIndexInfo appends, so the list is cut back to its one earlier entry each round;
        // with the two items of the reply it then holds 3.
        results.resize(1);
        EXPECT_EQ(0, cache(false, "sn7", TCacheSnap)->fetchIndexInfo(2, 11, 99, 5, 9, paths, 9, 5, results));
        ASSERT_EQ(3u, results.size()) << c.version;
        auto r = lastRequest();
        ASSERT_EQ(c.requestId, r->id());
        if (c.requestId == rymsg::CacheArchFileInfo14) {
            const auto& q = r->as<FSIArchFileInfoReq>();
            EXPECT_EQ(9u, q.options);
            EXPECT_EQ(5u, q.appType);
            ASSERT_EQ(2u, q.pathCount);
            EXPECT_STREQ("/b", q.paths[1]);
            EXPECT_STREQ("sn7", q.clientName);
        } else {
            const auto& q = r->as<FSIArchFileInfoReqAux>();
            EXPECT_EQ(99u, q.auxId);
            EXPECT_EQ(9u, q.options);
            EXPECT_EQ(5u, q.appType);
        }
    }
    // The last entry is item 1 of the reply: job 40 + 1 and offset 4096 * 1. The reply carries no
    // cache type, so TCacheSnap can only come from the client object itself.
    const _IndexArchFileInfo& b = results.back();
    EXPECT_EQ("/b", b.filePath);
    EXPECT_EQ(41u, b.jobId);
    EXPECT_EQ(4096u, b.offset);
    EXPECT_EQ(TCacheSnap, b.cacheType);
    ASSERT_EQ(2u, b.metadata.size());
    EXPECT_EQ(5, b.metadata.front().id);
    EXPECT_EQ("v1", b.metadata.front().value);
    EXPECT_EQ("", b.metadata.back().value);

    // -4 brings its items; any other status none.
    peer.onRequest([](PeerSession& s, const Received&) { sendInfo(s, rymsg::CacheArchFileInfoReplyAux, -4, 2); });
    // Emptied because the call appends; otherwise entries of the earlier rounds would be counted
    // too.
    results.clear();
    EXPECT_EQ(-4, cache()->fetchIndexInfo(2, 11, 5, 9, paths, 0, 1, results));
    EXPECT_EQ(2u, results.size());
    // Two items are sent with the status -2 as well, so an empty list shows that the client
    // dropped them, not that none came.
    peer.onRequest([](PeerSession& s, const Received&) { sendInfo(s, rymsg::CacheArchFileInfoReplyAux, -2, 2); });
    results.clear();
    EXPECT_EQ(-2, cache()->fetchIndexInfo(2, 11, 5, 9, paths, 0, 1, results));
    EXPECT_TRUE(results.empty());
    EXPECT_TRUE(capture.contains("Error [-2]"));
}

// The status is one signed 64-bit value: a value whose low half alone would read as 0 (or, for
// the information, -4) is still an error, and no item comes with it.
TEST_F(Requests, TheWholeSixtyFourBitStatusDecides) {
    std::list<std::string> paths{"/a"};
    // The low halves are 0, 0xFFFFFFFC and 0. Cut to a signed 32-bit value, the second would read
    // as -4, the one error that brings items, and the other two as success.
    const int64_t statuses[] = {int64_t(1) << 32, (int64_t(1) << 32) - 4, -(int64_t(1) << 32)};
    for (int64_t status : statuses) {
        SCOPED_TRACE(status);
        peer.onRequest([status](PeerSession& s, const Received&) {
            sendInfo(s, rymsg::CacheArchFileInfoReplyAux, status, 2);
        });
        std::list<_IndexArchFileInfo> results;
        // Small statuses such as -2 come back as they are, but these do not fit an int, so the
        // result is -1.
        EXPECT_EQ(-1, cache()->fetchIndexInfo(2, 11, 5, 9, paths, 0, 1, results));
        EXPECT_TRUE(results.empty());
        FSIRIDeleteFileIndexResp failed;
        failed.status = status;
        answerAll(rymsg::CacheDeleteReply, failed);
        // Only "not 0" is asked of the delete, since cutting the status to an int is what could
        // turn it into success.
        EXPECT_NE(0, cache()->deleteIndexInfo(2, 11, 5, 9, paths, 5, 9));
    }
    // 4294967296 is 1 << 32, so the log too shows the status uncut.
    EXPECT_TRUE(capture.contains("Error [4294967296]"));
}

// An XML frame carrying a binary reply's id is not that reply: its record was never read, so
// each request fails instead of reading an empty record as "not in the cache" or success.
TEST_F(Requests, AnXmlFrameTaggedAsABinaryReplyIsRefused) {
    std::list<std::string> paths{"/a"};
    const uint32_t replies[] = {rymsg::CacheIsInCacheReply, rymsg::CacheDeleteReply, rymsg::CacheArchFileInfoReplyAux};
    for (uint32_t id : replies) {
        SCOPED_TRACE(id);
        // Each id is tried on all three requests. One of them is waiting for just that id, so
        // there the id alone cannot give the frame away.
        peer.onRequest([id](PeerSession& s, const Received&) { s.sendXml(id, std::string()); });
        EXPECT_EQ(-1, cache()->check(2, 11, 5));
        EXPECT_NE(0, cache()->deleteIndexInfo(2, 11, 5, 9, paths, 5, 9));
        std::list<_IndexArchFileInfo> results;
        EXPECT_NE(0, cache()->fetchIndexInfo(2, 11, 5, 9, paths, 0, 1, results));
        EXPECT_TRUE(results.empty());
    }
}

TEST_F(Requests, DeleteFromIndex) {
    std::list<std::string> paths{"/a"};
    FSIRIDeleteFileIndexResp ok;
    answerAll(rymsg::CacheDeleteReply, ok);
    setVersion(14);
    EXPECT_EQ(0, cache()->deleteIndexInfo(2, 11, 5, 9, paths, 5, 9));
    // Unlike the archive-file information request, the delete already uses the record with auxId
    // at version 14.
    ASSERT_EQ(rymsg::CacheDeleteFromIndex, lastRequest()->id());
    const auto& q = lastRequest()->as<FSIArchFileInfoReqAux>();
    EXPECT_EQ(9u, q.options);
    EXPECT_EQ(5u, q.appType);
    EXPECT_EQ(9, q.jobId);
    FSIRIDeleteFileIndexResp failed;
    // A positive status comes back to the caller unchanged, as 12 here.
    failed.status = 12;
    answerAll(rymsg::CacheDeleteReply, failed);
    EXPECT_EQ(12, cache()->deleteIndexInfo(2, 11, 5, 9, paths, 5, 9));
    EXPECT_TRUE(capture.contains("failed to delete files from index Error [12]"));
    // The handler would still answer 12, so a result of -1 shows that the request was refused for
    // the version and not answered.
    setVersion(13);
    EXPECT_EQ(-1, cache()->deleteIndexInfo(2, 11, 5, 9, paths, 5, 9));
}

TEST_F(Requests, RestartStrings) {
    struct Case {
        // The result comes from the flags: 2 alone gives 1, 3 gives -1 although it contains the 2,
        // and 0 gives 0.
        uint32_t flags;
        int expected;
    } const cases[] = {{3, -1}, {2, 1}, {0, 0}};
    for (const Case& c : cases) {
        uint32_t flags = c.flags;
        peer.onRequest([flags](PeerSession& s, const Received&) {
            char* texts[] = {const_cast<char*>("r1"), const_cast<char*>("r2")};
            FSIRIRestartStringsArrayResp r;
            r.flags = flags;
            r.count = 2;
            r.strings = texts;
            s.send(rymsg::CacheRestartStringsReply, r);
        });
        // The list is replaced, not appended to as in fetchIndexInfo, and the strings are handed
        // over even when the result is -1.
        std::list<std::string> out{"stale"};
        EXPECT_EQ(c.expected, cache()->getRestartStrings(2, 11, 1, 4, 9, {"in1", "in2"}, out)) << c.flags;
        EXPECT_EQ((std::list<std::string>{"r1", "r2"}), out);
    }
    const auto& q = lastRequest()->as<FSIRIRestartStringsArrayReq_100>();
    // The client name goes first, ahead of the caller's strings, so two inputs make a count of 3
    // and "in2" sits at index 2.
    ASSERT_EQ(3u, q.count);
    EXPECT_STREQ("sn7", q.strings[0].text);
    EXPECT_STREQ("in2", q.strings[2].text);
    EXPECT_EQ(4, q.callerValue);
}

TEST_F(Requests, PageCacheLastImageTime) {
    // An untouched response has to read as time 0, which is a valid result and not an error.
    FSIGetPageCacheLastImageTimeResp zero;
    answerAll(rymsg::CachePageCacheTimeReply, zero);
    EXPECT_EQ(0, cache()->GetPageCacheLastImageTime(PageCacheDirDomain(2), 30, 40));
    const auto& q = lastRequest()->as<FSIGetPageCacheLastImageTimeReq_100>();
    // Domain, page cache and folder are given three different numbers, so that two swapped fields
    // would show.
    EXPECT_EQ(2, q.domain);
    EXPECT_EQ(30u, q.pageCacheId);
    EXPECT_EQ(40u, q.leafDirectory);
    peer.onRequest([](PeerSession& s, const Received&) {
        FSIGetPageCacheLastImageTimeResp r;
        // The negative time marks the failure, and its text reaches the caller through the log
        // only, as the call returns just a number.
        r.time = -1;
        r.errorText = const_cast<char*>("no such folder");
        s.send(rymsg::CachePageCacheTimeReply, r);
    });
    EXPECT_EQ(-1, cache()->GetPageCacheLastImageTime(PageCacheDirDomain(2), 30, 40));
    EXPECT_TRUE(capture.contains("Error description: [no such folder]"));
}

} // namespace
} // namespace indexcachetest
