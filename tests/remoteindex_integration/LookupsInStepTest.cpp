// A look-up that ends early, or a media server that answers twice, never hands its replies to
// the next look-up on the session: three look-ups in a row, each sink sees only its own items.
#include "LookupFixture.h"

#include <chrono>
#include <future>
#include <map>
#include <mutex>

namespace lookuptest {
namespace {

using sim::PeerSession;
using sim::RemoteIndexRequest;
using sim::RemoteIndexScript;

// Keeps the paths of the items it is handed; `abortAt` > 0 aborts at that call.
class PathSink : public FetchIndexInfoSendRes {
public:
    int function(FetchIndexInfoResp* b) override {
        for (const FInfoRespItem& i : b->items) paths.push_back(i.path);
        return ++calls == abortAt ? -1 : 0;
    }
    std::vector<std::string> paths;
    int calls = 0;
    int abortAt = 0;
};

// Sends `replies` once `release` is set; the client may have gone by then.
RemoteIndexReply heldBack(std::shared_future<void> release, std::vector<RemoteIndexReply> replies,
                          std::shared_ptr<std::promise<void>> sent = nullptr) {
    return RemoteIndexReply::answer([=](PeerSession& peer, const RemoteIndexRequest&) {
        release.wait();
        // The client may have dropped the session meanwhile: what it must do.
        bool connected = peer.answerUnlessDropped([&] {
            for (const RemoteIndexReply& r : replies) peer.sendMessage(*r.message);
        });
        if (sent) {
            if (connected) peer.awaitDelivered();
            sent->set_value();
        }
        return connected;
    });
}

class LookupsInStep : public LookupTest {
protected:
    // Each look-up is answered by the replies set for its first path, on whatever session it
    // comes: a request that the client dropped before the media server read it takes no other
    // look-up's replies.
    void SetUp() override {
        library.setDefault(Indexing::Tag_FetchIndexInfoLookupReq,
                           {RemoteIndexReply::answer([this](PeerSession& peer, const RemoteIndexRequest& r) {
                               RemoteIndexScript replies;
                               {
                                   std::lock_guard<std::mutex> lock(mutex_);
                                   replies = byPath_[r.message->getlist<Indexing::FilePath>(1)->front().getstring(1)];
                               }
                               for (const RemoteIndexReply& reply : replies) {
                                   if (reply.kind == RemoteIndexReply::Answer) {
                                       if (!reply.handler(peer, r)) return false;
                                       continue;
                                   }
                                   if (!peer.answerUnlessDropped([&] { peer.sendMessage(*reply.message); }))
                                       return false;
                               }
                               return true;
                           })});
        ASSERT_EQ(0, session.initBySubclient(2, 11));
    }
    void answer(const std::string& path, RemoteIndexScript replies) {
        std::lock_guard<std::mutex> lock(mutex_);
        byPath_[path] = std::move(replies);
    }
    // Two more look-ups (paths `prefix`2 and `prefix`3): each gets a first and a last batch of
    // its own.
    void expectTwoOwnLookups(const std::string& prefix) {
        for (const char* n : {"2", "3"}) {
            std::string own = prefix + n;
            SCOPED_TRACE(own);
            answer(own, {batch({item(own + "a")}, false), batch({item(own + "b")}, true)});
            PathSink sink;
            EXPECT_EQ(0, session.lookup(std::vector<std::string>{own}, sink));
            EXPECT_EQ((std::vector<std::string>{own + "a", own + "b"}), sink.paths);
        }
    }
    FetchIndexInfo session;
    std::mutex mutex_;
    std::map<std::string, RemoteIndexScript> byPath_;
};

TEST_F(LookupsInStep, AnEarlyEndLeavesNothingForTheNextLookups) {
    useClock(std::make_unique<nettest::ScaledClock>(2000));   // the 1800-s wait: 0.9 s, an attach 60 ms
    ryconfig::ScopedValue wait("~Ryd", "nFIINFORECVOBJTIMEOUTSEC", 1800);
    struct Case {
        const char* name;
        int result;
        int abortAt;
        bool quit;
        bool refuseJobControl;
        bool heldBack;   // the replies come after the wait ran out
        bool wrongClassFirst;
    };
    const Case cases[] = {
        {"sink aborts", -4, 1, false, false, false, false},
        {"job told to quit", -4, 0, true, false, false, false},
        {"job control cannot start", -4, 0, false, true, false, false},
        {"reply wait runs out", -3, 0, false, false, true, false},
        {"reply of another class", -3, 0, false, false, false, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string prefix = std::string("/") + c.name + "/";
        std::promise<void> release;
        RemoteIndexScript replies = {batch({item(prefix + "1a")}, false), batch({item(prefix + "1b")}, true)};
        if (c.wrongClassFirst) replies.insert(replies.begin(), RemoteIndexReply::send(Indexing::FetchIndexInfoEndReq()));
        if (c.heldBack) replies = {heldBack(release.get_future().share(), replies)};
        answer(prefix + "1", replies);
        if (c.quit) {
            EvEvent::setProcessJobId(77);
            rysite::JobManager::instance().raiseQuitFlag(77);
        }
        rysite::JobManager::instance().refuseInit(c.refuseJobControl);
        PathSink first;
        first.abortAt = c.abortAt;
        EXPECT_EQ(c.result, session.lookup(std::vector<std::string>{prefix + "1"}, first));
        EvEvent::setProcessJobId(0);
        rysite::JobManager::instance().refuseInit(false);
        release.set_value();
        EXPECT_LE(first.paths.size(), 1u);
        expectTwoOwnLookups(prefix);
    }
}

TEST_F(LookupsInStep, AReplyTwiceIsNotTheNextLookupsAnswer) {
    auto sent = std::make_shared<std::promise<void>>();
    std::future<void> duplicateSent = sent->get_future();
    std::promise<void> now;
    now.set_value();
    RemoteIndexReply last = batch({item("/1b")}, true);
    answer("/1", {heldBack(now.get_future().share(), {batch({item("/1a")}, false), last, last}, sent)});
    PathSink first;
    EXPECT_EQ(0, session.lookup(std::vector<std::string>{"/1"}, first));
    duplicateSent.wait();   // the duplicate now waits on the client's session
    EXPECT_EQ((std::vector<std::string>{"/1a", "/1b"}), first.paths);
    expectTwoOwnLookups("/");
}

// The media server may acknowledge a look-up anywhere among its replies, also after the last
// batch, where the look-up no longer reads: an acknowledgement of code 0 there is no lost
// session, and the next look-up is answered on the same session, also when re-initialisation
// is forbidden. A failed acknowledgement there still leaves the session out of step.
TEST_F(LookupsInStep, AnAcknowledgementAfterTheLastBatchKeepsTheSession) {
    struct Case {
        const char* name;
        int64_t ackCode;
        bool noReinit;
        size_t newSessions;
    };
    const Case cases[] = {
        {"code 0", 0, false, 0},
        {"failed", 5, false, 1},
        {"code 0, re-initialisation forbidden", 0, true, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        if (c.noReinit) session.setInitFlags(NoReinit);
        const size_t sessions = library.sessions();
        const size_t inits = library.count(Indexing::Tag_FetchIndexInfoInitReq);
        const std::string prefix = std::string("/") + c.name + "/";
        auto sent = std::make_shared<std::promise<void>>();
        std::future<void> ackSent = sent->get_future();
        std::promise<void> now;
        now.set_value();
        answer(prefix + "1", {heldBack(now.get_future().share(),
                                       {batch({item(prefix + "1a")}, false), batch({item(prefix + "1b")}, true),
                                        RemoteIndexReply::ack(c.ackCode)},
                                       sent)});
        PathSink first;
        EXPECT_EQ(0, session.lookup(std::vector<std::string>{prefix + "1"}, first));
        ackSent.wait();   // the acknowledgement now waits on the client's session
        EXPECT_EQ((std::vector<std::string>{prefix + "1a", prefix + "1b"}), first.paths);
        expectTwoOwnLookups(prefix);
        EXPECT_EQ(c.newSessions, library.sessions() - sessions);
        EXPECT_EQ(c.newSessions, library.count(Indexing::Tag_FetchIndexInfoInitReq) - inits);
    }
}

// An acknowledgement of code 0 after the last batch that the network cut in two is waited for
// and dropped: the next look-up is answered on the same session, re-initialisation forbidden
// (the peer's pause and the look-ups run on the real clock).
TEST_F(LookupsInStep, AnAcknowledgementInTwoWritesAfterTheLastBatchKeepsTheSession) {
    Common::Ack ok;
    ok.setint64(1, 0);
    session.setInitFlags(NoReinit);
    auto begun = std::make_shared<std::promise<void>>();
    std::future<void> ackBegun = begun->get_future();
    RemoteIndexReply ackInTwo = RemoteIndexReply::answer([=](PeerSession& peer, const RemoteIndexRequest&) {
        return peer.answerUnlessDropped([&] {
            // Header and half the text; the rest after a pause in which look-up 2 starts.
            peer.sendMessageInTwoWrites(ok, [&] {
                begun->set_value();
                ryclock::sleepMs(300);
            });
        });
    });
    answer("/1", {batch({item("/1a")}, false), batch({item("/1b")}, true), ackInTwo});
    PathSink first;
    EXPECT_EQ(0, session.lookup(std::vector<std::string>{"/1"}, first));
    ackBegun.wait();
    const auto start = std::chrono::steady_clock::now();
    expectTwoOwnLookups("/");
    const auto took = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start);
    EXPECT_LT(took.count(), 900) << "ms for the next two look-ups";
    EXPECT_EQ(1u, library.sessions());
}

// A media server that keeps acknowledging one request, among its batches or after the last
// one, does not hold the session: 64 acknowledgements of code 0 are read, the 65th leaves the
// session out of step. A look-up that meets it gets -3 at once; the next look-up is answered
// on a new session.
TEST_F(LookupsInStep, AcknowledgementsPastTheirCountLeaveTheSessionOutOfStep) {
    struct Case {
        const char* name;
        long acks;
        bool afterLastBatch;   // of look-up 1, all waiting when look-up 2 starts; else look-up 2's first replies
        int result;            // of look-up 2
        size_t newSessions;
    };
    const Case cases[] = {
        {"64 before the batches", 64, false, 0, 0},
        {"65 before the batches", 65, false, -3, 1},
        {"100000 before the batches", 100000, false, -3, 1},
        {"64 after the last batch", 64, true, 0, 0},
        {"65 after the last batch", 65, true, 0, 1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const size_t sessions = library.sessions();
        const std::string prefix = std::string("/") + c.name + "/";
        auto sent = std::make_shared<std::promise<void>>();
        std::future<void> acksSent = sent->get_future();
        RemoteIndexReply signal = RemoteIndexReply::answer([=](PeerSession& peer, const RemoteIndexRequest&) {
            peer.awaitDelivered();
            sent->set_value();
            return true;
        });
        RemoteIndexScript one = {batch({item(prefix + "1a")}, false), batch({item(prefix + "1b")}, true)};
        RemoteIndexScript two = {batch({item(prefix + "2a")}, false), batch({item(prefix + "2b")}, true)};
        RemoteIndexScript& acked = c.afterLastBatch ? one : two;
        acked.insert(c.afterLastBatch ? acked.end() : acked.begin(), RemoteIndexReply::acks(c.acks));
        one.push_back(signal);
        answer(prefix + "1", one);
        answer(prefix + "2", two);

        PathSink first;
        EXPECT_EQ(0, session.lookup(std::vector<std::string>{prefix + "1"}, first));
        acksSent.wait();   // what was sent now waits on the client's session
        EXPECT_EQ((std::vector<std::string>{prefix + "1a", prefix + "1b"}), first.paths);

        PathSink second;
        const auto start = std::chrono::steady_clock::now();
        EXPECT_EQ(c.result, session.lookup(std::vector<std::string>{prefix + "2"}, second));
        const auto took = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start);
        EXPECT_LT(took.count(), 900) << "ms for look-up 2";
        if (c.result == 0) EXPECT_EQ((std::vector<std::string>{prefix + "2a", prefix + "2b"}), second.paths);
        else EXPECT_TRUE(second.paths.empty());

        const std::string own = prefix + "3";
        answer(own, {batch({item(own + "a")}, false), batch({item(own + "b")}, true)});
        PathSink third;
        EXPECT_EQ(0, session.lookup(std::vector<std::string>{own}, third));
        EXPECT_EQ((std::vector<std::string>{own + "a", own + "b"}), third.paths);
        EXPECT_EQ(c.newSessions, library.sessions() - sessions);
    }
}

// `reply` after a pause of `pauseSec` clock seconds.
RemoteIndexReply paused(int64_t pauseSec, RemoteIndexReply reply) {
    return RemoteIndexReply::answer([=](PeerSession& peer, const RemoteIndexRequest&) {
        ryclock::sleepMs(pauseSec * 1000);
        return peer.answerUnlessDropped([&] { peer.sendMessage(*reply.message); });
    });
}

// Every message starts the reply wait again, an acknowledgement as much as a batch: a media
// server that acknowledges late and sends its batches later still, each within the 1800-s wait
// of the message before, is answered in full. Silence past the wait still ends the look-up with
// -3 and drops the session (with re-initialisation forbidden, the next look-up gets -5).
TEST_F(LookupsInStep, EveryMessageStartsTheReplyWaitAgain) {
    useClock(std::make_unique<nettest::ScaledClock>(2000));   // the 1800-s wait: 0.9 s
    ryconfig::ScopedValue wait("~Ryd", "nFIINFORECVOBJTIMEOUTSEC", 1800);
    session.setInitFlags(NoReinit);
    struct Case {
        const char* name;
        RemoteIndexScript replies;
        int result;
        std::vector<std::string> paths;
    };
    const Case cases[] = {
        {"an acknowledgement at 1200 s, the last batch 1200 s later",
         {paused(1200, RemoteIndexReply::ack(0)), paused(1200, batch({item("/a")}, true))}, 0, {"/a"}},
        {"ten acknowledgements 200 s apart, then the batches",
         {RemoteIndexReply::acks(10, 200), batch({item("/a")}, false), paused(1200, batch({item("/b")}, true))},
         0,
         {"/a", "/b"}},
        {"an acknowledgement, then silence past the wait", {RemoteIndexReply::ack(0), paused(2400, batch({}, true))}, -3,
         {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        answer(c.name, c.replies);
        PathSink sink;
        const int64_t start = ryclock::nowMs();
        EXPECT_EQ(c.result, session.lookup(std::vector<std::string>{c.name}, sink));
        if (c.result == -3) EXPECT_GE(ryclock::nowMs() - start, 1800 * 1000);
        EXPECT_EQ(c.paths, sink.paths);
    }
    answer("/2", {batch({item("/2a")}, true)});
    PathSink second;
    EXPECT_EQ(-5, session.lookup(std::vector<std::string>{"/2"}, second));
    EXPECT_EQ(1u, library.sessions());
}

} // namespace
} // namespace lookuptest
