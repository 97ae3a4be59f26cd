// Look-ups of an initialised session against the simulated remote index library: reply
// batches handed to the sink as they come, and every way a look-up ends.
#include "LookupFixture.h"
#include "remoteIndexOps/LookupReplyDecoder.h"

#include <atomic>
#include <future>
#include <thread>

namespace lookuptest {
namespace {

class Lookups : public LookupTest {
protected:
    void SetUp() override { ASSERT_EQ(0, session.initBySubclient(2, 11)); }
    // The look-up requests the library received, in order.
    std::vector<sim::RemoteIndexRequest> lookups() { return library.requests(Indexing::Tag_FetchIndexInfoLookupReq); }

    FetchIndexInfo session;
};

TEST_F(Lookups, BatchesReachTheSinkAsTheyCome) {
    library.script(Indexing::Tag_FetchIndexInfoLookupReq,
                   {RemoteIndexReply::ack(0), batch({item("/a"), item("/b", 0), item("/c", 1)}, false),
                    batch({}, false), batch({item("/d"), item("/e")}, true)});
    CollectingSink sink;
    EXPECT_EQ(0, session.lookup(std::vector<std::string>{"/a", "/b", "/c", "/d", "/e"}, sink));
    ASSERT_EQ(2u, sink.batches.size());
    EXPECT_EQ(3u, sink.batches[0].items.size());
    EXPECT_EQ(2u, sink.batches[1].items.size());
    const FInfoRespItem& a = sink.batches[0].items.front();
    EXPECT_EQ("/a", a.path);
    EXPECT_TRUE(a.isValid);
    EXPECT_EQ(2u, a.orbGridId);
    EXPECT_EQ(5u, a.archGroupId);
    EXPECT_EQ(7u, a.archFileId);
    EXPECT_EQ(4096u, a.offset);
    EXPECT_EQ(1234u, a.size);
    EXPECT_EQ(0x20u, a.flags);
    EXPECT_EQ(1700000000u, a.modTime);
    ASSERT_EQ(1u, a.metadata.size());
    EXPECT_EQ(0x85ED33A1u, a.metadata.front().type);
    EXPECT_EQ("turbo-/a", a.metadata.front().value);
    EXPECT_FALSE(std::next(sink.batches[0].items.begin(), 2)->isValid);

    std::vector<sim::RemoteIndexRequest> sent = lookups();
    ASSERT_EQ(1u, sent.size());
    std::vector<Indexing::FilePath>* paths = sent[0].message->getlist<Indexing::FilePath>(1);
    ASSERT_EQ(5u, paths->size());
    EXPECT_EQ("/e", paths->back().getstring(1));
    // The session went through job control: one completion report for the look-up.
    EXPECT_EQ(1u, rysite::JobManager::instance().requests(rysite::JobRequest::FinishedWork).size());
    EXPECT_EQ(1u, library.sessions());
}

TEST_F(Lookups, EndingsOfALookup) {
    struct Case {
        const char* name;
        sim::RemoteIndexScript replies;
        int sinkResult;
        int result;
        size_t batchesSeen;
        const char* logged;   // a line the look-up must log, or nullptr
    };
    const Case cases[] = {
        {"non-zero acknowledgement", {RemoteIndexReply::ack(5, "no index")}, 0, -1, 0, nullptr},
        {"an acknowledgement whose low half is 0", {RemoteIndexReply::ack(int64_t(1) << 32, "no index")}, 0, -1, 0,
         "errorCode=4294967295"},
        // A peer that holds the code as 32-bit unsigned writes it as such; it keeps its value.
        {"a 32-bit unsigned code", {RemoteIndexReply::ack(0xC0000001LL, "no index")}, 0, -1, 0, "errorCode=3221225473"},
        {"a negative 32-bit code", {RemoteIndexReply::ack(-1073741823, "no index")}, 0, -1, 0, "errorCode=3221225473"},
        {"an acknowledgement without a code", {RemoteIndexReply::ackWithoutCode("ok"), batch({}, true)}, 0, 0, 0,
         nullptr},
        {"unexpected class", {RemoteIndexReply::send(Indexing::FetchIndexInfoEndReq())}, 0, -3, 0, nullptr},
        {"acknowledgements do not end it", {RemoteIndexReply::ack(0), RemoteIndexReply::ack(0), batch({}, true)}, 0, 0, 0,
         nullptr},
        // Last: the batch it leaves unread stays on the session.
        {"sink aborts; later batches unread", {batch({item("/a")}, false), batch({item("/b")}, true)}, -1, -4, 1,
         nullptr},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        rylog::Capture capture;
        library.script(Indexing::Tag_FetchIndexInfoLookupReq, c.replies);
        CollectingSink sink;
        sink.result = c.sinkResult;
        EXPECT_EQ(c.result, session.lookup(std::vector<std::string>{"/a"}, sink));
        EXPECT_EQ(c.batchesSeen, sink.batches.size());
        if (c.logged) EXPECT_TRUE(capture.contains(c.logged));
    }
}

TEST_F(Lookups, SilenceAfterABatchWithoutTheLastFlagRunsOutTheWait) {
    ryconfig::ScopedValue wait("~Ryd", "nFIINFORECVOBJTIMEOUTSEC", 1800);
    useClock(std::make_unique<nettest::ScaledClock>(10000));
    library.script(Indexing::Tag_FetchIndexInfoLookupReq, {batch({item("/a")}, false)});
    CollectingSink sink;
    EXPECT_EQ(-3, session.lookup(std::vector<std::string>{"/a"}, sink));
    EXPECT_EQ(1u, sink.batches.size());
}

// A job told to quit ends its look-up within one slice of the reply wait, whether the media
// server is silent after its acknowledgement or keeps acknowledging (one every 10 s, fewer than
// their bound). The end request goes out either way; the acknowledging peer may not read it,
// since a session closed with replies unread is reset, and the reset may overtake it.
TEST_F(Lookups, QuitWhileWaitingSendsTheEndRequestWithinOneSlice) {
    EvEvent::setProcessJobId(77);
    useClock(std::make_unique<nettest::ScaledClock>(100));
    struct Case {
        const char* name;
        bool acksGoOn;
    };
    const Case cases[] = {
        {"one acknowledgement, then nothing", false},
        {"acknowledgements going on", true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        rysite::JobManager::instance().clear();
        const size_t before = library.requests().size();
        // The flag is raised once the look-up request came and, with acknowledgements going
        // on, once three of them were sent.
        auto ready = std::make_shared<std::promise<void>>();
        std::future<void> quitNow = ready->get_future();
        RemoteIndexReply signal = RemoteIndexReply::answer([=](sim::PeerSession&, const sim::RemoteIndexRequest&) {
            ready->set_value();
            return true;
        });
        if (c.acksGoOn)
            library.script(Indexing::Tag_FetchIndexInfoLookupReq,
                           {RemoteIndexReply::acks(3), signal, RemoteIndexReply::acks(40, 10)});
        else
            library.script(Indexing::Tag_FetchIndexInfoLookupReq, {RemoteIndexReply::ack(0), signal});
        std::atomic<int64_t> raisedAt{0};
        std::thread quitter([&] {
            quitNow.wait();
            raisedAt = ryclock::nowMs();
            rysite::JobManager::instance().raiseQuitFlag(77);
        });
        CollectingSink sink;
        EXPECT_EQ(-4, session.lookup(std::vector<std::string>{"/a"}, sink));
        int64_t endedAt = ryclock::nowMs();
        quitter.join();
        EXPECT_LE(endedAt - raisedAt, (FetchIndexInfo::kQuitCheckSliceSec + 20) * 1000);
        if (!c.acksGoOn) {
            ASSERT_TRUE(library.waitRequests(before + 2));   // the look-up and the end request
            EXPECT_EQ(Indexing::Tag_FetchIndexInfoEndReq, library.tags().back());
        }
        EXPECT_EQ(1u, rysite::JobManager::instance().requests(rysite::JobRequest::FinishedWork).size());
    }
}

// A job told to quit while acknowledgements of the last look-up trickle in, each cut in two and
// completed just before the wait for its rest runs out, is not held by them: the next look-up
// ends with -4 within one slice of the quit, its request never sent.
TEST_F(Lookups, QuitWhileCutAcknowledgementsTrickleBeforeARequest) {
    EvEvent::setProcessJobId(77);
    useClock(std::make_unique<nettest::ScaledClock>(100));
    Common::Ack ok;
    ok.setint64(1, 0);
    auto begun = std::make_shared<std::promise<void>>();
    std::future<void> trickling = begun->get_future();
    RemoteIndexReply trickle = RemoteIndexReply::answer([=](sim::PeerSession& peer, const sim::RemoteIndexRequest&) {
        return peer.answerUnlessDropped([&] {
            for (int i = 0; i < 64; ++i)
                peer.sendMessageInTwoWrites(ok, [&] {
                    if (i == 0) begun->set_value();
                    ryclock::sleepMs(4900);
                });
        });
    });
    library.script(Indexing::Tag_FetchIndexInfoLookupReq, {batch({item("/a")}, true), trickle});
    CollectingSink first;
    ASSERT_EQ(0, session.lookup(std::vector<std::string>{"/a"}, first));
    trickling.wait();
    const int64_t raisedAt = ryclock::nowMs();
    rysite::JobManager::instance().raiseQuitFlag(77);
    CollectingSink second;
    EXPECT_EQ(-4, session.lookup(std::vector<std::string>{"/b"}, second));
    EXPECT_LE(ryclock::nowMs() - raisedAt, (FetchIndexInfo::kQuitCheckSliceSec + 20) * 1000);
    EXPECT_EQ(1u, lookups().size());
    EXPECT_TRUE(second.batches.empty());
}

TEST_F(Lookups, FlagsOfOneRequest) {
    session.setLookupFlags(0x900);
    CollectingSink sink;
    library.setDefault(Indexing::Tag_FetchIndexInfoLookupReq, {batch({}, true)});
    EXPECT_EQ(0, session.lookup(std::vector<std::string>{"/a"}, sink));
    EXPECT_EQ(0, session.lookup(std::list<std::string>{"/b"}, &sink));
    session.setLookupFlags(0x900);
    EXPECT_EQ(0, session.lookupStubsNotInImage(&sink));
    EXPECT_EQ(0, session.lookupExtentSizes("/c", &sink));
    EXPECT_EQ(0, session.lookupByJobAndPath(4242, "/d", sink));
    std::vector<sim::RemoteIndexRequest> sent = lookups();
    ASSERT_EQ(5u, sent.size());
    const int64_t flags[] = {0x900, 0, 0x1000, 0x40000, 0};
    for (size_t i = 0; i < 5; ++i) EXPECT_EQ(flags[i], sent[i].message->getint64(3)) << i;
    std::vector<Indexing::MetaData>* stub = sent[2].message->getlist<Indexing::MetaData>(2);
    ASSERT_EQ(1u, stub->size());
    EXPECT_EQ(0, stub->front().getint64(1));
    EXPECT_EQ("", stub->front().getstring(2));
    EXPECT_EQ(4242, sent[4].message->getint64(4));
    EXPECT_EQ(FetchIndexInfo::kDefaultInitFlags, session.getInitFlags());
    EXPECT_EQ(1u, library.sessions()) << "five look-ups, one session";
}

TEST_F(Lookups, NullSinksAreRefusedBeforeAnythingIsSent) {
    EXPECT_EQ(-2, session.lookup(std::list<std::string>{"/a"}, nullptr));
    EXPECT_EQ(-2, session.lookup(std::list<MetaData>{MetaData{}}, nullptr));
    EXPECT_EQ(-2, session.lookupStubsNotInImage(nullptr));
    EXPECT_EQ(-2, session.lookupExtentSizes("/a", nullptr));
    EXPECT_EQ(0u, library.count(Indexing::Tag_FetchIndexInfoLookupReq));
}

TEST_F(Lookups, SingleItemKeepsTheFirstItemAndAddsMetadata) {
    library.script(Indexing::Tag_FetchIndexInfoLookupReq, {batch({item("/first"), item("/second")}, true)});
    FInfoRespItem found;
    found.metadata = {MetaData{1, "kept"}, MetaData{2, "kept too"}};
    EXPECT_EQ(0, session.lookup(std::string("/first"), found, "text21"));
    EXPECT_EQ("/first", found.path);
    EXPECT_EQ(3u, found.metadata.size());
    EXPECT_EQ("text21", lookups().back().message->getstring(21));

    library.script(Indexing::Tag_FetchIndexInfoLookupReq, {batch({}, true)});
    FInfoRespItem untouched;
    untouched.path = "before";
    EXPECT_EQ(0, session.lookup(MetaData{9, "v"}, untouched));
    EXPECT_EQ("before", untouched.path);
    EXPECT_EQ(9, lookups().back().message->getlist<Indexing::MetaData>(2)->front().getint64(1));
    EXPECT_EQ(1u, library.sessions());
}

TEST_F(Lookups, ASinkMayEndTheSessionOnItsOwnThread) {
    struct EndingSink : FetchIndexInfoSendRes {
        FetchIndexInfo* session = nullptr;
        int function(FetchIndexInfoResp*) override { return session->end(); }
    } sink;
    sink.session = &session;
    library.script(Indexing::Tag_FetchIndexInfoLookupReq, {batch({item("/a")}, true)});
    EXPECT_EQ(0, session.lookup(std::vector<std::string>{"/a"}, sink));
    ASSERT_TRUE(library.waitRequests(3));
    EXPECT_EQ(1u, library.count(Indexing::Tag_FetchIndexInfoEndReq));
}

TEST(LookupReplyDecoding, ValidityOfAnItem) {
    struct Case {
        const char* name;
        bool flagsObject;
        int64_t validity;   // -1: field 3 not set
        bool valid;
    };
    const Case cases[] = {
        {"no flags object", false, -1, true},
        {"validity not set", true, -1, true},
        {"validity 0", true, 0, true},
        {"validity 1", true, 1, false},
    };
    for (const Case& c : cases) {
        databrowse::BrowseItem b;
        if (c.flagsObject) {
            databrowse::ItemFlags* flags = b.getobject<databrowse::ItemFlags>(1);
            flags->setint64(2, 0);
            if (c.validity >= 0) flags->setint64(3, c.validity);
        }
        FInfoRespItem decoded;
        EXPECT_TRUE(decodeLookupItem(b, false, decoded));
        EXPECT_EQ(c.valid, decoded.isValid) << c.name;
        EXPECT_TRUE(decoded.path.empty());
        EXPECT_EQ(0u, decoded.archFileId);
    }
}

} // namespace
} // namespace lookuptest
