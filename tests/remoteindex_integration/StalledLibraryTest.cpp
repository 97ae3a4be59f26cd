// A media server's library that stops reading while it keeps the session: a send to it ends
// once no byte has moved for the session's reply wait, and the session is not used again; one
// that pauses for less than that, however often, is served whole.
#include "LookupFixture.h"

#include <chrono>
#include <future>

namespace lookuptest {
namespace {

// How long a call took, in clock milliseconds.
template <class Call>
int64_t clockMsOf(Call call) {
    const int64_t start = ryclock::nowMs();
    call();
    return ryclock::nowMs() - start;
}

struct StallCase {
    const char* what;
    bool stops;   // the library reads nothing more until the test ends; else it pauses, then reads on
};
const StallCase kStallCases[] = {{"a library that pauses, then reads on", false},
                                 {"a library that stops reading", true}};

class StalledLibrary : public LookupTest {};

TEST_F(StalledLibrary, TheGuidStream) {
    const int64_t boundMs = int64_t(RemoteIndexBase::kAckWaitSec) * 1000;
    useClock(std::make_unique<nettest::ScaledClock>(RemoteIndexBase::kAckWaitSec));   // the bound: 1 s
    const std::string guid(4096, 'g');   // a buffer of 32 is 128 KB: the socket's buffers fill within 200
    for (const StallCase& c : kStallCases) {
        SCOPED_TRACE(c.what);
        Hold hold(c.stops ? -1 : boundMs / 3);
        library.setDefault(Indexing::Tag_TurboSynthFullBuffer, {hold.reply()});
        TurboSynthFullGUIDs guids;
        ASSERT_EQ(0, guids.init(server.mangledName(), 2, 11, 0, 29, 7));
        int result = 0;
        int sent = 0;
        const int64_t tookMs = clockMsOf([&] {
            for (; sent < 32 * 200 && result == 0; ++sent) result = guids.sendGuid(guid);
        });
        if (c.stops) {
            EXPECT_EQ(-1, result);
            EXPECT_GE(tookMs, boundMs);
            EXPECT_LT(tookMs, 20 * boundMs);
            EXPECT_EQ(-1, guids.sendGuid(guid));   // the session is not used again
            hold.release();
        } else {
            EXPECT_EQ(0, result);
            EXPECT_EQ(0, guids.end());
            ASSERT_TRUE(library.waitRequests(1 + 200 + 1));   // the init, every buffer, the end
            EXPECT_EQ(200u, library.count(Indexing::Tag_TurboSynthFullBuffer));
        }
        library.clear();
    }
}

TEST_F(StalledLibrary, ALookupOfManyPaths) {
    const int64_t boundMs = int64_t(FetchIndexInfo::kMinReceiveSec) * 1000;
    // The bound: 5 s, in which the library also reads the request's 300,000 paths.
    useClock(std::make_unique<nettest::ScaledClock>(FetchIndexInfo::kMinReceiveSec / 5));
    ryconfig::ScopedValue wait("~Ryd", "nFIINFORECVOBJTIMEOUTSEC", FetchIndexInfo::kMinReceiveSec);
    std::vector<std::string> paths;
    for (int i = 0; i < 300000; ++i) paths.push_back("/data/projects/archive/folder" + std::to_string(i % 977) +
                                                     "/file-" + std::to_string(i) + ".dat");
    for (const StallCase& c : kStallCases) {
        SCOPED_TRACE(c.what);
        // A pause of most of the bound before the library reads the request, and half of it
        // again before it answers: each wait on its own is shorter than the bound.
        Hold hold(c.stops ? -1 : boundMs * 3 / 4);
        Hold thinking(boundMs / 2);
        // The library acknowledges the init, then holds its session thread before the request.
        library.script(Indexing::Tag_FetchIndexInfoInitReq, {RemoteIndexReply::ack(0), hold.reply()});
        library.script(Indexing::Tag_FetchIndexInfoLookupReq, {thinking.reply(), batch({item("/a")}, true)});
        FetchIndexInfo session;
        ASSERT_EQ(0, session.initBySubclient(2, 11));
        CollectingSink sink;
        session.setLookupFlags(0x4);
        int result = 0;
        const int64_t tookMs = clockMsOf([&] { result = session.lookup(paths, sink); });
        if (c.stops) {
            EXPECT_EQ(-3, result);
            EXPECT_GE(tookMs, boundMs);
            EXPECT_LT(tookMs, 20 * boundMs);
            hold.release();
            // The next look-up goes on a new session, and without the failed one's option bits.
            library.script(Indexing::Tag_FetchIndexInfoLookupReq, {batch({item("/b")}, true)});
            EXPECT_EQ(0, session.lookup(std::vector<std::string>{"/b"}, sink));
            ASSERT_EQ(1u, library.count(Indexing::Tag_FetchIndexInfoLookupReq));
            EXPECT_EQ(0, library.requests(Indexing::Tag_FetchIndexInfoLookupReq)[0].message->getint64(3));
            EXPECT_EQ(2u, library.count(Indexing::Tag_FetchIndexInfoInitReq));
        } else {
            EXPECT_EQ(0x4, library.requests(Indexing::Tag_FetchIndexInfoLookupReq).at(0).message->getint64(3));
            EXPECT_EQ(0, result);
            EXPECT_EQ(1u, sink.batches.size());
            ASSERT_EQ(1u, library.count(Indexing::Tag_FetchIndexInfoLookupReq));
            EXPECT_EQ(paths.size(), library.requests(Indexing::Tag_FetchIndexInfoLookupReq)[0]
                                        .message->getlist<Indexing::FilePath>(1)
                                        ->size());
        }
        library.clear();
    }
}

} // namespace
} // namespace lookuptest
