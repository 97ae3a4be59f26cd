// Browse against a simulated media server: the version-2 and version-1 roads, the routing and
// its checks, per-call values, delivery and merging, stops and file transfers.
#include "BrowseFixture.h"

#include "log/RyLogBackend.h"
#include "net/NetTestSupport.h"
#include "remoteIndexOps/BrowseValues.h"
#include "sim/IndexLibraryPeer.h"
#include "support/TestSupport.h"
#include "xml/Common.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <future>
#include <optional>
#include <sys/stat.h>
#include <unistd.h>

namespace {

using namespace browsetest;
using namespace databrowse;
using sim::BrowseServicePeer;

class Browse : public BrowseTest {};

// Records what the callback is handed and replies with answer; a false reply ends the browse.
struct Collector : IdxBrowseClientResp {
    bool processResp(KZMessageBase* response) override {
        // Kept at full 64-bit width, so that a type with bits above the low 32 is recorded as it
        // was sent.
        types.push_back(response->getint64(1));
        items += itemsOf(*response);
        return answer;
    }
    std::vector<int64_t> types;
    size_t items = 0;
    bool answer = true;
};

TEST_F(Browse, VersionTwoMergesResultsUnderOneKeyAndEndsAtTheEndResponse) {
    // Nine items in three responses, all with the key "k": they fold into one entry, so the list
    // ends with two, the merged result and the end response of type 5.
    indexServer.pushScript({BrowseServicePeer::expectRequest(),
                            BrowseServicePeer::sendAll(BrowseServicePeer::resultStream(9, 3, {"k"})),
                            BrowseServicePeer::end()});
    IdxBrowseClient client;
    initialise(client, nullptr, [](BrowseRequest& r) {
        IndexServerContext* c = r.getobject<RequestDetails>(21)->getobject<IndexServerContext>(2);
        // Fields 12 and 16 come filled from the router but must leave the client empty, which the
        // recorded request shows at the end.
        c->setstring(12, "cleared-1");
        c->setstring(16, "cleared-2");
    });
    BrowseResponseList list;
    list.getlist<BrowseResponse>(1)->emplace_back();   // emptied by the browse
    ASSERT_EQ(client.Browse(nullptr, &list), 0);
    auto* responses = list.getlist<BrowseResponse>(1);
    ASSERT_EQ(responses->size(), 2u);
    EXPECT_EQ(itemsOf((*responses)[0]), 9u);
    EXPECT_EQ((*responses)[1].getint64(1), 5);

    auto sent = indexServer.requests();
    ASSERT_EQ(sent.size(), 1u);
    const KZMessageBase* context = sent[0]->findobject(21)->findobject(2);
    EXPECT_EQ(context->getstring(12), "");
    EXPECT_EQ(context->getstring(16), "");
}

TEST_F(Browse, ListModeMergesByKeyAndKeepsErrorsOfAnotherTypeApart) {
    // Six items over three responses make two each: "a" gets 2 + 2, "b" gets 2. The error below
    // has the key "a" as well and adds one more, so "a" ends with 5.
    std::vector<BrowseResponse> stream = BrowseServicePeer::resultStream(6, 3, {"a", "b", "a"});
    BrowseResponse failing = BrowseServicePeer::response(3, 44);
    // Sharing the key makes the error's item join the merged entry, although the error has type 3
    // and still gets an entry of its own.
    failing.getobject<BrowseResult>(9)->setstring(1, "a");
    BrowseData failedItem;
    failedItem.setstring(13, "/data/failed");
    failedItem.setint64(3, 12);
    failing.getobject<BrowseResult>(9)->getlist<BrowseData>(6)->push_back(failedItem);
    stream.push_back(failing);
    indexServer.pushScript({BrowseServicePeer::expectRequest(), BrowseServicePeer::sendAll(stream),
                            BrowseServicePeer::end()});
    IdxBrowseClient client;
    initialise(client);
    BrowseResponseList list;
    ASSERT_EQ(client.Browse(nullptr, &list), 0);
    auto* responses = list.getlist<BrowseResponse>(1);
    // "a" (both result responses and the error's item), "b", the error itself, the end.
    ASSERT_EQ(responses->size(), 4u);
    EXPECT_EQ(itemsOf((*responses)[0]), 5u);
    EXPECT_EQ(itemsOf((*responses)[1]), 2u);
    EXPECT_EQ((*responses)[2].getint64(1), 3);
    EXPECT_EQ((*responses)[3].getint64(1), 5);
    // The error's item is in "a" and, whole, in the error's own entry.
    for (size_t at : {size_t(0), size_t(2)}) {
        SCOPED_TRACE(at);
        const std::vector<BrowseData>& items = *(*responses)[at].getobject<BrowseResult>(9)->getlist<BrowseData>(6);
        ASSERT_FALSE(items.empty());
        EXPECT_EQ(items.back().getstring(13), "/data/failed");
        EXPECT_EQ(items.back().getint64(3), 12);
    }
}

TEST_F(Browse, CallbackModeDeliversEveryResponseAndAFalseAnswerEndsTheBrowse) {
    for (bool answer : {true, false}) {
        SCOPED_TRACE(answer);
        // The response of type 6 between the results and the end is not passed on: the expected
        // types are 0, 0, 5. With a false reply the first result is the last one the callback
        // sees.
        indexServer.pushScript({BrowseServicePeer::expectRequest(),
                                BrowseServicePeer::sendAll(BrowseServicePeer::resultStream(4, 2, {"k"})),
                                BrowseServicePeer::send(BrowseServicePeer::response(6)),
                                BrowseServicePeer::end(), BrowseServicePeer::silence()});
        Collector collector;
        collector.answer = answer;
        IdxBrowseClient client;
        initialise(client, &collector);
        EXPECT_EQ(client.Browse(nullptr, nullptr), answer ? 0 : -1);
        EXPECT_EQ(collector.types, answer ? std::vector<int64_t>({0, 0, 5}) : std::vector<int64_t>({0}));
    }
}

TEST_F(Browse, VersionOneLaunchesTheIndexingServiceWhenItDoesNotAnswer) {
    // Empty until the library launches it, so the first attempt to reach the service finds nobody.
    // Declared before library, whose function refers to it, and therefore destroyed after it.
    std::optional<BrowseServicePeer> indexingService;
    sim::IndexLibraryPeer library(sn, [&] {
        indexingService.emplace(sn, "IndexingService_0", false);
        indexingService->pushScript({BrowseServicePeer::streamEachRequest(std::make_shared<std::vector<std::string>>())});
    });
    // The router's answer decides the road: a version-1 request goes to the indexing service.
    // Field 146 is filled here and must be sent empty.
    router.push([this](const KZMessageBase& q) {
        Indexing::BrowseReq v1 = router.initialisedV1(q);
        v1.setstring(146, "x");
        return sim::BrowseRouterPeer::Answer{std::shared_ptr<KZMessageBase>(v1.clone())};
    });
    IdxBrowseClient client;
    ASSERT_EQ(client.Initialize(callerRequest(), nullptr, 2000), 0);
    BrowseResponseList list;
    // The path arrives as the first string of list 122 and the paging value in field 39 of the
    // sent request.
    IdxBrowseClientReq perCall;
    perCall.path = "/data/v1";
    perCall.pagingValue = 7;
    ASSERT_EQ(client.Browse(&perCall, &list), 0);
    EXPECT_EQ(library.launches(), 1u);
    ASSERT_TRUE(indexingService.has_value());
    // The sent request is read back from the log, which is taken before the second browse. The
    // loop keeps the last BrowseReq, and reset frees the one before.
    auto log = sn.log().entries();
    std::unique_ptr<KZMessageBase> sent;
    for (const sim::LogEntry& e : log)
        if (e.id == Indexing::Tag_BrowseReq) sent.reset(KZMessageBase::createFromXml(e.detail));
    ASSERT_NE(sent, nullptr);
    EXPECT_EQ(sent->getstring(146), "");
    EXPECT_EQ(sent->getint64(39), 7);
    EXPECT_EQ(sent->getstringlist(122)->at(0), "/data/v1");
    // A second browse reuses the attached session: no second launch, no second attach.
    ASSERT_EQ(client.Browse(&perCall, &list), 0);
    EXPECT_EQ(library.launches(), 1u);
    EXPECT_EQ(indexingService->sessions(), 1u);
}

TEST_F(Browse, RoutingChecksComeBeforeAnySession) {
    struct Case {
        const char* name;
        std::function<void(BrowseRequest&)> adjust;
        bool list;
        int result;
    };
    // The name in field 7 has parts split by '*'. The first three rows spoil it in turn: empty,
    // first port 0, and no second part. Each must be refused with -1 before a session is opened.
    const Case cases[] = {
        {"no mangled name", [](BrowseRequest& r) {
             r.getobject<RequestDetails>(21)->getobject<IndexServerContext>(2)->getobject<IndexLocation>(2)->setstring(7, "");
         }, true, -1},
        {"first port 0", [](BrowseRequest& r) {
             r.getobject<RequestDetails>(21)->getobject<IndexServerContext>(2)->getobject<IndexLocation>(2)->setstring(7, "127.0.0.1*simsn*0*0");
         }, true, -1},
        {"no client part", [](BrowseRequest& r) {
             r.getobject<RequestDetails>(21)->getobject<IndexServerContext>(2)->getobject<IndexLocation>(2)->setstring(7, "127.0.0.1**1*1");
         }, true, -1},
        {"neither callback nor list", nullptr, false, -1},
        {"operation type 5 is sent and not awaited", [](BrowseRequest& r) { r.setint64(1, 5); }, true, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // The peer serves all rows and its counters run on, so each row compares with the counts
        // before it.
        size_t before = indexServer.sessions(), requestsBefore = indexServer.requests().size();
        // Scripted just for the row that reaches the server; a script left unused by a refused row
        // would be waiting for a later one.
        if (c.result == 0) indexServer.pushScript({BrowseServicePeer::expectRequest(), BrowseServicePeer::silence()});
        IdxBrowseClient client;
        initialise(client, nullptr, c.adjust);
        BrowseResponseList list;
        EXPECT_EQ(client.Browse(nullptr, c.list ? &list : nullptr), c.result);
        if (c.result == 0) {
            // Browse returned without awaiting an answer, so the request may still be on its way
            // and has to be waited for.
            EXPECT_TRUE(indexServer.waitForRequests(requestsBefore + 1));
        } else {
            EXPECT_EQ(indexServer.sessions(), before);
        }
        // Neither a refused browse nor an unawaited one makes the response list, so field 1
        // remains unset.
        EXPECT_FALSE(list.isset(1));
    }
}

TEST_F(Browse, AFailedInitHandsOverTheStoredErrorOnly) {
    // Initialize still returns 0 when the router answers with an error. The client keeps that
    // error, and Browse hands it over in place of a result, also with return value 0.
    router.pushAnswer(sim::BrowseRouterPeer::errorResponse(3, 22, "refused"));
    IdxBrowseClient client;
    ASSERT_EQ(client.Initialize(callerRequest(), nullptr, 2000), 0);
    BrowseResponseList list;
    // Two old entries, which must give way to the single stored error.
    list.getlist<BrowseResponse>(1)->resize(2);
    EXPECT_EQ(client.Browse(nullptr, &list), 0);
    ASSERT_EQ(list.getlist<BrowseResponse>(1)->size(), 1u);
    EXPECT_EQ(list.getlist<BrowseResponse>(1)->at(0).getlist<BrowseError>(7)->at(0).getint64(1), 22);
    // With neither list nor callback the error has nowhere to go, hence -1. A client never
    // initialised gives -1 even with a list.
    EXPECT_EQ(client.Browse(nullptr, nullptr), -1);

    IdxBrowseClient none;
    EXPECT_EQ(none.Browse(nullptr, &list), -1);
}

TEST_F(Browse, PerCallValuesReplaceOrClearWhatTheRequestHolds) {
    // Two queries, of types 0 and 1, each with one empty criterion so that field 11 counts as set
    // before the browse.
    auto withQueries = [](BrowseRequest& r) {
        std::vector<Query>* queries = r.getlist<Query>(12);
        for (int type : {0, 1}) {
            Query q;
            q.setint64(1, type);
            q.getlist<Criteria>(11)->emplace_back();
            queries->push_back(q);
        }
    };
    Query replacement;
    replacement.setint64(1, 0);
    replacement.setstring(2, "new");
    // Its own criterion must survive, because criteria are cleared from the request's queries but
    // not from those passed per call.
    replacement.getlist<Criteria>(11)->emplace_back();
    struct Case {
        const char* name;
        std::string path;
        std::vector<Query> queries;
        int64_t operation;
        const char* expectedPath;   // null: the request's own path
        size_t queryCount;
        bool criteriaKept;
    };
    // An empty query list keeps the request's two queries but strips their criteria; a given list
    // replaces them whole. Operation 13 goes to the log manager and keeps the request's own path,
    // though its criteria are stripped as well.
    const Case cases[] = {
        {"path and no queries", "/per/call", {}, 2, "/per/call", 2, false},
        {"no path, queries replaced", "", {replacement}, 2, nullptr, 1, true},
        {"log-manager operation ignores the path", "/per/call", {}, 13, nullptr, 2, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        sim::BrowseServicePeer& target = c.operation == 13 ? logManager : indexServer;
        target.pushScript({BrowseServicePeer::expectRequest(), BrowseServicePeer::end()});
        size_t before = target.requests().size();
        IdxBrowseClient client;
        initialise(client, nullptr, [&](BrowseRequest& r) {
            withQueries(r);
            r.setint64(1, c.operation);
        });
        IdxBrowseClientReq perCall;
        perCall.path = c.path;
        // The largest unsigned 32-bit value has to arrive as 4294967295 and not as -1.
        perCall.pagingValue = 0xFFFFFFFFu;
        perCall.queries = c.queries;
        BrowseResponseList list;
        ASSERT_EQ(client.Browse(&perCall, &list), 0);
        auto sent = target.requests();
        ASSERT_EQ(sent.size(), before + 1);
        BrowseRequest got;
        got.adoptFields(KZMessageBase(*sent.back()));
        EXPECT_EQ(got.getlist<BrowsePath>(4)->at(0).getstring(1), c.expectedPath ? c.expectedPath : "/data/dir0");
        std::vector<Query>* queries = got.getlist<Query>(12);
        ASSERT_EQ(queries->size(), c.queryCount);
        for (Query& q : *queries) {
            EXPECT_EQ(q.isset(11), c.criteriaKept);
            // getobject makes what is missing, so a query without paging reads as 0. That is
            // expected for type 1; type 0 gets the per-call value.
            int64_t paging = q.getobject<DataParam>(8)->getobject<BrowsePaging>(2)->getint64(1);
            EXPECT_EQ(paging, q.getint64(1) == 0 ? 0xFFFFFFFFLL : 0);
        }
    }
}

TEST_F(Browse, TheStopSwitchSendsAStopRequestOfTheRequestsForm) {
    struct QuitAfter : IdxBrowseClientInterrupt {
        explicit QuitAfter(int asks) : left(asks) {}
        // With asks = 1 the first call lowers left to 0 and returns false, the second lowers it to
        // -1 and returns true.
        bool shouldQuit() override { return --left < 0; }
        int left;
    };
    struct Case {
        const char* name;
        bool v1;
        bool wait;
        bool peerEnds;      // the media server ends the stopped browse
        const char* logged; // of the wait
    };
    const Case cases[] = {
        {"no wait", false, false, false, nullptr},
        {"waits for the end", false, true, true, "successfully stopped on SN [simsn]. Received the end response."},
        {"the wait is bounded", false, true, false, "No end response from SN [simsn] within 120 s of the stop request"},
        {"version-1 form", true, false, false, nullptr},
    };
    BrowseServicePeer indexingService(sn, "IndexingService_0");
    // The bounded wait lasts two minutes on the platform clock.
    nettest::ScaledClock clock(100);
    ryclock::ScopedClock installed(&clock);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        BrowseServicePeer& peer = c.v1 ? indexingService : indexServer;
        // The two items come in a single response, which the client takes before it is told to
        // quit.
        sim::BrowseServicePeer::Script script = {BrowseServicePeer::expectRequest(),
                                                 BrowseServicePeer::sendAll(BrowseServicePeer::resultStream(2, 1, {"k"}))};
        // In the waiting rows the peer first reads the stop request. It then either sends four
        // more items and the end, or stays silent so that the wait runs to its limit of 120 s.
        if (c.wait) script.push_back(BrowseServicePeer::expectRequest());
        if (c.peerEnds) {
            script.push_back(BrowseServicePeer::sendAll(BrowseServicePeer::resultStream(4, 2, {"k"})));
            script.push_back(BrowseServicePeer::end());
        }
        script.push_back(BrowseServicePeer::silence());
        peer.pushScript(script);
        // The browse is found at index before among the peer's requests, and the stop follows it
        // at before + 1.
        size_t before = peer.requests().size();
        QuitAfter interrupt(1);   // quits before the second receive
        interrupt.setWaitForCompletionFlag(c.wait);
        IdxBrowseClient client;
        if (c.v1) {
            router.push([this](const KZMessageBase& q) {
                Indexing::BrowseReq v1 = router.initialisedV1(q);
                // A value other than 1, so the 1 found in the stop request cannot be a copy of it.
                v1.getobject<Indexing::RequestFlags>(137)->setint64(4, 7);
                return sim::BrowseRouterPeer::Answer{std::shared_ptr<KZMessageBase>(v1.clone())};
            });
            ASSERT_EQ(client.Initialize(callerRequest(), nullptr, 2000, nullptr, &interrupt), 0);
        } else {
            initialise(client, nullptr, [](BrowseRequest& r) {
                r.getobject<RequestDetails>(21)->getobject<IndexServerContext>(2)->getobject<RequestFlags>(3)->setint64(4, 7);
            }, &interrupt);
        }
        rylog::Capture capture;
        BrowseResponseList list;
        // Browse returns 2 for a browse ended by the stop switch, whether or not it waited for the
        // end.
        EXPECT_EQ(client.Browse(nullptr, &list), 2);
        EXPECT_EQ(list.getlist<BrowseResponse>(1)->size(), 1u) << "what came after the stop is discarded";
        ASSERT_TRUE(peer.waitForRequests(before + 2));
        auto stop = peer.requests()[before + 1];
        if (c.v1) {
            const Indexing::BrowseReq* current = client.getV1BrowseReq();
            ASSERT_EQ(stop->getTagID(), Indexing::Tag_BrowseReq);
            EXPECT_EQ(stop->getint64(3), idxbrowse::kV1StopBit);
            // A version-1 stop is a BrowseReq again: fields 125 and 138 repeat those of the
            // current request, field 3 holds the stop bit and field 136 is left out.
            EXPECT_EQ(stop->getstring(125), current->getstring(125));
            EXPECT_EQ(stop->getstring(138), current->getstring(138));
            EXPECT_EQ(stop->findobject(137)->getint64(4), 1);
            EXPECT_FALSE(stop->isset(136));
        } else {
            EXPECT_EQ(stop->getint64(1), 5);
            EXPECT_EQ(stop->findobject(2)->getstring(1), client.getSessionId());
            EXPECT_EQ(stop->findobject(21)->findobject(2)->getstring(20), "simsn");
            EXPECT_EQ(stop->findobject(21)->findobject(2)->findobject(3)->getint64(4), 1);
        }
        if (c.logged) EXPECT_TRUE(capture.contains(c.logged));
        if (c.wait) continue;
        // The stop closed the kept session: the next browse's send fails on it and is made once
        // more on a new one.
        size_t sessions = peer.sessions();
        // The client still holds this interrupt, which has run out; a high count lets the next
        // browse finish.
        interrupt.left = 1000;
        BrowseResponseList next;
        EXPECT_EQ(client.Browse(nullptr, &next), 0);
        EXPECT_EQ(peer.sessions(), sessions + 1);
        EXPECT_TRUE(capture.contains("Attempting to launch index service and resend msg"));
    }
}

// Messages after which the browse reads nothing more: an error of code 30 (the index server
// takes only secured requests) is handed on and ends it; a message of another class ends it
// with an error response of code 6.
TEST_F(Browse, MessagesThatEndTheBrowseAtOnce) {
    struct Case {
        const char* name;
        std::shared_ptr<KZMessageBase> message;
        int64_t code;   // of the one response in the list
        const char* logged;
    };
    const Case cases[] = {
        {"code 30", std::make_shared<BrowseResponse>(BrowseServicePeer::response(3, 30)), 30,
         "Index server only accepts secured browse request."},
        {"unknown message class", std::make_shared<Indexing::BrowseReq>(), 6,
         "received unknown message while trying to wait for browse request"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Results and an end follow the message, so a client that read on would hold more than one
        // response.
        indexServer.pushScript({BrowseServicePeer::expectRequest(), BrowseServicePeer::send(*c.message),
                                BrowseServicePeer::sendAll(BrowseServicePeer::resultStream(2, 1, {"k"})),
                                BrowseServicePeer::end(), BrowseServicePeer::silence()});
        IdxBrowseClient client;
        initialise(client);
        rylog::Capture capture;
        BrowseResponseList list;
        EXPECT_EQ(client.Browse(nullptr, &list), -1);
        auto* responses = list.getlist<BrowseResponse>(1);
        ASSERT_EQ(responses->size(), 1u) << "nothing after it is read";
        // In the first row this is the server's own error handed on; in the second the client made
        // the response itself, as the message carried none.
        EXPECT_EQ(errorCodes(&responses->at(0)), std::vector<int64_t>{c.code});
        EXPECT_TRUE(capture.contains(c.logged));
    }
}

TEST_F(Browse, FilesTheMediaServerAsksForStayWithinTheirFolders) {
    idxtest::TempDir staging, outside, downloads, peerFiles;
    idxtest::writeFile(staging.file("wanted.txt"), "wanted");
    idxtest::writeFile(outside.file("secret.txt"), "secret");
    idxtest::writeFile(peerFiles.file("pushed.txt"), "pushed");
    // The link lies inside the staging folder while its target lies outside, so a check of the
    // path text alone would accept it.
    ASSERT_EQ(0, ::symlink(outside.file("secret.txt").c_str(), staging.file("innocent.txt").c_str()));
    // Both settings last for this scope. The first names the folder that uploads may be read from,
    // the second the folder that downloads are written below.
    ryconfig::ScopedValue roots("BrowseClient", "sUploadStagingRoots", staging.path());
    ryconfig::ScopedValue root("BrowseClient", "sDownloadRoot", downloads.path());
    // Four requests are to be refused: another folder, ".." in the file name, ".." in the folder,
    // and a link. receiveUpload comes after the fifth, so the file it takes must be wanted.txt.
    indexServer.pushScript({BrowseServicePeer::expectRequest(),
                            BrowseServicePeer::requestUpload(outside.path(), "secret.txt", "/dest"),
                            BrowseServicePeer::requestUpload(staging.path(), "../secret.txt", "/dest"),
                            BrowseServicePeer::requestUpload(staging.path() + "/..", "wanted.txt", "/dest"),
                            BrowseServicePeer::requestUpload(staging.path(), "innocent.txt", "/dest"),
                            BrowseServicePeer::requestUpload(staging.path(), "wanted.txt", "/dest"),
                            BrowseServicePeer::receiveUpload(peerFiles.path()),
                            BrowseServicePeer::pushDownload(peerFiles.path(), "pushed.txt", "/etc"),
                            BrowseServicePeer::end()});
    IdxBrowseClient client;
    initialise(client);
    BrowseResponseList list;
    ASSERT_EQ(client.Browse(nullptr, &list), 0);
    auto* responses = list.getlist<BrowseResponse>(1);
    ASSERT_EQ(responses->size(), 2u);
    EXPECT_EQ((*responses)[0].getint64(1), 8);
    // The peer asked for /etc; the file lands in etc below the download root instead.
    EXPECT_EQ(idxtest::readFile(downloads.path() + "/etc/pushed.txt"), "pushed");
    EXPECT_EQ(idxtest::readFile(peerFiles.path() + "/dest/wanted.txt"), "wanted");
    EXPECT_NE(0, ::access((peerFiles.path() + "/dest/innocent.txt").c_str(), F_OK)) << "a link in a staging folder";
}

TEST_F(Browse, APipeInAStagingFolderIsRefusedAtOnceAndTheBrowseGoesOn) {
    idxtest::TempDir staging, peerFiles;
    // Opening a pipe for reading normally blocks until a writer opens it, and no writer exists
    // here, so an ordinary open would hold up the browse.
    ASSERT_EQ(0, ::mkfifo(staging.file("pipe.txt").c_str(), 0644));
    idxtest::writeFile(staging.file("wanted.txt"), "wanted");
    ryconfig::ScopedValue roots("BrowseClient", "sUploadStagingRoots", staging.path());
    indexServer.pushScript({BrowseServicePeer::expectRequest(),
                            BrowseServicePeer::requestUpload(staging.path(), "pipe.txt", "/dest"),
                            BrowseServicePeer::requestUpload(staging.path(), "wanted.txt", "/dest"),
                            BrowseServicePeer::receiveUpload(peerFiles.path()), BrowseServicePeer::end()});
    IdxBrowseClient client;
    initialise(client);
    BrowseResponseList list;
    // Run on another thread so that this one can limit the wait. It uses client and list by
    // reference; get() below waits until it is done with them.
    std::future<int> browsed = std::async(std::launch::async, [&] { return client.Browse(nullptr, &list); });
    // A browse stuck opening the pipe is freed by a writer, so the test itself never hangs.
    bool hung = browsed.wait_for(std::chrono::seconds(20)) != std::future_status::ready;
    // O_NONBLOCK keeps this open from blocking in turn: when nobody reads the pipe it fails at
    // once.
    if (hung) ::close(::open(staging.file("pipe.txt").c_str(), O_WRONLY | O_NONBLOCK));
    EXPECT_FALSE(hung) << "the browse waited on the pipe";
    EXPECT_EQ(browsed.get(), 0);
    EXPECT_EQ(idxtest::readFile(peerFiles.path() + "/dest/wanted.txt"), "wanted");
    EXPECT_NE(0, ::access((peerFiles.path() + "/dest/pipe.txt").c_str(), F_OK));
}

TEST_F(Browse, AnEndSentTwiceNeverEndsTheNextBrowse) {
    // Shared because the step is copied into the script, while a promise can only be moved.
    auto duplicateSent = std::make_shared<std::promise<void>>();
    std::future<void> sent = duplicateSent->get_future();
    BrowseServicePeer::Step signal = [duplicateSent](sim::PeerSession& s, BrowseServicePeer&) {
        // Signals after delivery, so the second browse starts with the extra end already on the
        // session.
        s.awaitDelivered();
        duplicateSent->set_value();
    };
    indexServer.pushScript({BrowseServicePeer::expectRequest(),
                            BrowseServicePeer::sendAll(BrowseServicePeer::resultStream(3, 1, {"k"})),
                            BrowseServicePeer::end(), BrowseServicePeer::end(), signal,
                            BrowseServicePeer::silence()});
    indexServer.pushScript({BrowseServicePeer::expectRequest(),
                            BrowseServicePeer::sendAll(BrowseServicePeer::resultStream(5, 1, {"k"})),
                            BrowseServicePeer::end()});
    IdxBrowseClient client;
    initialise(client);
    BrowseResponseList first;
    ASSERT_EQ(client.Browse(nullptr, &first), 0);
    ASSERT_EQ(itemsOf(first.getlist<BrowseResponse>(1)->front()), 3u);
    sent.wait();   // the second end now waits on the kept session
    BrowseResponseList second;
    ASSERT_EQ(client.Browse(nullptr, &second), 0);
    auto* responses = second.getlist<BrowseResponse>(1);
    ASSERT_EQ(responses->size(), 2u);
    // Five items show that the new browse heard its own answer; taking the leftover end would have
    // given none.
    EXPECT_EQ(itemsOf((*responses)[0]), 5u);
    EXPECT_EQ(indexServer.sessions(), 2u);
}

// The session a browse leaves behind takes the next browses only while it is in step. After an
// end response the five browses of a caller share it. An answer that ends the browse while the
// rest of it may still come (a message of another class, code 30, a response the callback
// refuses), and a session the media server closed or half-closed while idle, are dropped: each
// later browse goes out on a new session and hears its own answer (four items), never the late
// rest of the first (three).
TEST_F(Browse, TheNextBrowsesGoOutOnASessionInStep) {
    struct Counter : IdxBrowseClientResp {
        bool processResp(KZMessageBase* response) override {
            items += itemsOf(*response);
            // Refuses as many responses as refusals says: with 1, the comparison 1 <= 0 fails and
            // leaves 0, and the calls after it return true.
            return refusals-- <= 0;
        }
        size_t items = 0;
        int refusals = 0;
    };
    std::vector<std::string> own;   // each later browse's answer: four items
    for (const BrowseResponse& r : BrowseServicePeer::resultStream(4, 2, {"k"})) {
        own.emplace_back();
        r.serialize(own.back());
    }
    // Shared ownership lets the scripts of several sessions use the same texts.
    const auto ownAnswers = std::make_shared<const std::vector<std::string>>(own);
    const std::vector<BrowseResponse> lateRest = BrowseServicePeer::resultStream(3, 1, {"k"});
    // The first browse ends early on `first`; the rest of its answer comes after the client's
    // next request (or not at all, when the client dropped the session).
    auto endsEarly = [&](const KZMessageBase& first) -> BrowseServicePeer::Script {
        // After the late rest the session goes on answering, so a client that wrongly kept it
        // would count three items instead of hanging.
        return {BrowseServicePeer::expectRequest(), BrowseServicePeer::send(first), BrowseServicePeer::lateRest(lateRest),
                BrowseServicePeer::streamEachRequest(ownAnswers)};
    };
    struct Case {
        const char* name;
        BrowseServicePeer::Script first;   // the first session's script
        int refusals;                      // of the callback, at the start
        int firstResult;
        BrowseServicePeer::Step idleEnd;   // after the first browse, on the idle session
        size_t sessions;
    };
    // sessions counts the whole row of five browses: 1 when all share one, 2 when the first is
    // dropped and the other four share its successor. The idle rows leave first empty, because
    // their script is put together in the loop.
    const Case cases[] = {
        {"in step: one session", {BrowseServicePeer::streamEachRequest(ownAnswers)}, 0, 0, nullptr, 1},
        {"a message of another class", endsEarly(Common::Ack()), 0, -1, nullptr, 2},
        {"code 30", endsEarly(BrowseServicePeer::response(3, 30)), 0, -1, nullptr, 2},
        {"a response the callback refuses", endsEarly(BrowseServicePeer::resultStream(1, 1, {"k"})[0]), 1, -1,
         nullptr, 2},
        {"half-closed while idle", {}, 0, 0, BrowseServicePeer::halfClose(), 2},
        {"closed while idle", {}, 0, 0, BrowseServicePeer::close(), 2},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const size_t before = indexServer.sessions();
        auto idle = std::make_shared<std::promise<void>>();
        std::future<void> idleReached = idle->get_future();
        if (c.idleEnd) {
            // Does the idle end first and then signals, so that the second browse starts when the
            // session is already closed or half-closed.
            BrowseServicePeer::Step endThenSignal = [idle, end = c.idleEnd](sim::PeerSession& s, BrowseServicePeer& p) {
                end(s, p);
                idle->set_value();
            };
            indexServer.pushScript({BrowseServicePeer::expectRequest(),
                                    BrowseServicePeer::sendAll(BrowseServicePeer::resultStream(4, 2, {"k"})),
                                    BrowseServicePeer::end(), endThenSignal, BrowseServicePeer::silence()});
        } else {
            indexServer.pushScript(c.first);
        }
        // One script for the second session answers all four later browses; a client that opened a
        // session for each would exceed the expected count of 2.
        if (c.sessions > 1) indexServer.pushScript({BrowseServicePeer::streamEachRequest(ownAnswers)});
        Counter counter;
        counter.refusals = c.refusals;
        IdxBrowseClient client;
        initialise(client, &counter);
        EXPECT_EQ(client.Browse(nullptr, nullptr), c.firstResult);
        if (c.idleEnd) ASSERT_EQ(idleReached.wait_for(std::chrono::seconds(60)), std::future_status::ready);
        for (int browse = 2; browse <= 5; ++browse) {
            SCOPED_TRACE(browse);
            // The same counter serves all five browses, so it starts from zero each time.
            counter.items = 0;
            EXPECT_EQ(client.Browse(nullptr, nullptr), 0);
            EXPECT_EQ(counter.items, 4u) << "three: the first browse's late rest; none: no answer";
            // After a wrong answer the session is out of step, and further rounds would repeat the
            // same failure.
            if (counter.items != 4u) break;
        }
        EXPECT_EQ(indexServer.sessions() - before, c.sessions);
        indexServer.clearScripts();   // what a failing row left must not serve the next
    }
}

} // namespace

// The response type is a 32-bit number: an end whose field carries bits above it still ends the
// browse, on the list and the callback roads alike, as the reply readers take it.
TEST_F(Browse, AnEndWithBitsAboveItsTypeEndsTheBrowse) {
    // This is 4294967301, whose low 32 bits are 5, the type of an end.
    const int64_t wideEnd = (int64_t(1) << 32) + 5;
    for (bool withList : {true, false}) {
        SCOPED_TRACE(withList ? "list" : "callback");
        indexServer.pushScript({BrowseServicePeer::expectRequest(),
                                BrowseServicePeer::sendAll(BrowseServicePeer::resultStream(2, 1, {"k"})),
                                BrowseServicePeer::send(BrowseServicePeer::response(wideEnd)),
                                BrowseServicePeer::close()});
        Collector collector;
        IdxBrowseClient client;
        initialise(client, withList ? nullptr : &collector);
        BrowseResponseList list;
        EXPECT_EQ(0, client.Browse(nullptr, withList ? &list : nullptr));
        if (withList) {
            auto* responses = list.getlist<BrowseResponse>(1);
            ASSERT_EQ(2u, responses->size());
            // The low bits decide that this is the end, but the response is handed over with its
            // full value.
            EXPECT_EQ(wideEnd, responses->back().getint64(1));
        } else {
            EXPECT_EQ(collector.types, std::vector<int64_t>({0, wideEnd}));
        }
    }
}
