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
        if (sent) sent->set_value();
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
    duplicateSent.wait();   // on loopback the duplicate now waits on the client's session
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
        ackSent.wait();   // on loopback the acknowledgement now waits on the client's session
        EXPECT_EQ((std::vector<std::string>{prefix + "1a", prefix + "1b"}), first.paths);
        expectTwoOwnLookups(prefix);
        EXPECT_EQ(c.newSessions, library.sessions() - sessions);
        EXPECT_EQ(c.newSessions, library.count(Indexing::Tag_FetchIndexInfoInitReq) - inits);
    }
}

// An acknowledgement of code 0 after the last batch that the network cut in two is waited for
// and dropped: the next look-up is answered on the same session, re-initialisation forbidden.
// A media server that sends acknowledgements without end does not hold the next look-up: it
// is answered on a new session well within its reply wait (the peer's pause and the look-ups
// run on the real clock).
TEST_F(LookupsInStep, AcknowledgementsInPiecesOrWithoutEndAfterTheLastBatch) {
    Common::Ack ok;
    ok.setint64(1, 0);
    struct Case {
        const char* name;
        bool endless;
        bool noReinit;
        size_t newSessions;
    };
    const Case cases[] = {
        {"without end", true, false, 1},
        {"in two writes", false, true, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        if (c.noReinit) session.setInitFlags(NoReinit);   // kept for the rows that follow
        const size_t sessions = library.sessions();
        const std::string prefix = std::string("/") + c.name + "/";
        auto begun = std::make_shared<std::promise<void>>();
        std::future<void> ackBegun = begun->get_future();
        RemoteIndexReply acks = RemoteIndexReply::answer([=](PeerSession& peer, const RemoteIndexRequest&) {
            return peer.answerUnlessDropped([&] {
                if (!c.endless) {
                    // Header and half the text; the rest after a pause in which look-up 2 starts.
                    peer.sendMessageInTwoWrites(ok, [&] {
                        begun->set_value();
                        ryclock::sleepMs(300);
                    });
                    return;
                }
                // One whole frame a write, faster than the client reads them.
                std::string text;
                ok.serialize(text);
                peer.sendXml(Common::Tag_Ack, text);
                begun->set_value();
                for (int i = 0; i < 2000000; ++i) peer.sendXml(Common::Tag_Ack, text);
            });
        });
        answer(prefix + "1", {batch({item(prefix + "1a")}, false), batch({item(prefix + "1b")}, true), acks});
        PathSink first;
        EXPECT_EQ(0, session.lookup(std::vector<std::string>{prefix + "1"}, first));
        ackBegun.wait();
        const auto start = std::chrono::steady_clock::now();
        expectTwoOwnLookups(prefix);
        const auto took = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start);
        EXPECT_LT(took.count(), 900) << "ms for the next two look-ups";
        EXPECT_EQ(c.newSessions, library.sessions() - sessions);
    }
}

} // namespace
} // namespace lookuptest
