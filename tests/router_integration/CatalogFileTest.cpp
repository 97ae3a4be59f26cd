// The remote catalog file against the simulated "RyMountdServer"'s in-memory files.
#include "RouterFixture.h"

#include "config/ConfigStore.h"
#include "sim/FakeCatalogFiles.h"
#include "support/ScaledClock.h"

#include <functional>

using namespace routertest;
using namespace catalogwire;

namespace {

std::string pattern(size_t size) {
    std::string bytes(size, '\0');
    for (size_t i = 0; i < size; ++i) bytes[i] = char((i * 7 + i / 251) & 0xFF);
    return bytes;
}

class CatalogFile : public RouterTest {
protected:
    // The write requests the peer received: (bytes carried, acknowledgement asked).
    std::vector<std::pair<size_t, long long>> writes() const {
        std::vector<std::pair<size_t, long long>> out;
        for (const KZMessageBase& r : mountd.requests(Indexing::CatalogServerRemoteFileReq::Tag))
            if (r.getint64(kReqOperation) == kWrite)
                out.emplace_back(r.getstring(kReqWriteData).size(), r.getint64(kReqFirstArgument));
        return out;
    }
    size_t requestsOf(int op) const {
        size_t n = 0;
        for (const KZMessageBase& r : mountd.requests(Indexing::CatalogServerRemoteFileReq::Tag))
            n += r.getint64(kReqOperation) == op;
        return n;
    }

    sim::FakeCatalogFiles files{mountd};
    const std::string data = pattern(70000);
    // A reply delay (real milliseconds) longer than a 60-s wait lasts on the 1000-times clock,
    // and short beside a wait on a slower clock.
    static constexpr int kLateReplyMs = 2000;
};

} // namespace

TEST_F(CatalogFile, WrittenBytesReadBackAfterReopening) {
    {
        CCatalogServerRemoteFile file(router.get());
        ASSERT_TRUE(file.open("catalog.dat", 1));
        ASSERT_EQ(file.write(data.data(), unsigned(data.size()), false), 0);
        ASSERT_TRUE(file.close());
    }
    EXPECT_EQ(files.contents("catalog.dat"), data);
    CCatalogServerRemoteFile file(router.get());
    ASSERT_TRUE(file.open("catalog.dat", 0));
    EXPECT_EQ(file.size(), 70000u);
    std::string back(data.size(), '\0');
    ASSERT_EQ(file.read(&back[0], unsigned(back.size())), 70000u);
    EXPECT_EQ(back, data);
    EXPECT_EQ(file.read(&back[0], 10), 0u);   // at the end

    ASSERT_TRUE(file.seek(1000, 0));
    EXPECT_EQ(file.tell(), 1000u);
    char some[16];
    ASSERT_EQ(file.read(some, sizeof some), 16u);
    EXPECT_EQ(std::string(some, sizeof some), data.substr(1000, 16));
    ASSERT_TRUE(file.seek(0, 2));
    EXPECT_EQ(file.tell(), 70000u);
}

// How a 70,000-byte write goes out: full buffers without waiting unless the switch or force
// asks for acknowledgements; the tail waits in the buffer unless forced, and close delivers it.
TEST_F(CatalogFile, WritesGoOutInBufferSizedRequests) {
    struct Case {
        bool ackSwitch, force;
        std::vector<std::pair<size_t, long long>> requests;
        int result;
        unsigned buffered;
    } cases[] = {
        {false, false, {{32768, 0}, {32768, 0}}, 0, 4464},
        {true, false, {{32768, 1}, {32768, 1}}, 32768, 4464},
        {false, true, {{32768, 1}, {32768, 1}, {4464, 1}}, 4464, 0},
    };
    int n = 0;
    for (const Case& c : cases) {
        std::string name = "w" + std::to_string(n++);
        size_t before = writes().size();
        CCatalogServerRemoteFile file(router.get());
        file.setAckRequiredForWrite(c.ackSwitch);
        ASSERT_TRUE(file.open(name, 1));
        EXPECT_EQ(file.write(data.data(), unsigned(data.size()), c.force), c.result) << name;
        EXPECT_EQ(file.bufferedBytes(), c.buffered) << name;
        // Unacknowledged requests have no reply to wait for: wait until the peer has them.
        EXPECT_TRUE(eventually([&] { return writes().size() >= before + c.requests.size(); })) << name;
        using Writes = std::vector<std::pair<size_t, long long>>;
        Writes sent = writes();
        EXPECT_EQ(Writes(sent.begin() + long(before), sent.end()), c.requests) << name;
        ASSERT_TRUE(file.close());
        EXPECT_EQ(files.contents(name), data) << name;
    }
}

TEST_F(CatalogFile, OpeningWhileOpenClosesFirstAndAFailedCloseKeepsTheOldFile) {
    CCatalogServerRemoteFile file(router.get());
    ASSERT_TRUE(file.open("first", 1));
    files.failNext(kClose, 5, "busy");
    EXPECT_FALSE(file.open("second", 1));
    EXPECT_TRUE(file.isOpen());
    EXPECT_EQ(file.getLastError(), 5);
    ASSERT_EQ(file.write("abc", 3, true), 3);
    EXPECT_EQ(files.contents("first"), "abc");
    ASSERT_TRUE(file.open("second", 1));
    EXPECT_EQ(files.openHandles(), 1u);
    EXPECT_EQ(requestsOf(kClose), 2u);
}

TEST_F(CatalogFile, AnOpenAnsweredWithHandleZeroLeavesTheFileClosed) {
    CCatalogServerRemoteFile file(router.get());
    files.openWithHandleZeroNext();
    EXPECT_TRUE(file.open("zero", 1));
    EXPECT_FALSE(file.isOpen());
    EXPECT_EQ(file.write("x", 1, false), -1);
    EXPECT_EQ(file.tell(), ~0ull);
}

TEST_F(CatalogFile, FailedRepliesGiveTheOperationsFailureValue) {
    CCatalogServerRemoteFile file(router.get());
    ASSERT_TRUE(file.open("f", 1));
    files.omitErrorCodeNext(kTell);
    EXPECT_EQ(file.tell(), ~0ull);
    EXPECT_EQ(file.getLastError(), kMissingErrorCode);
    files.failNext(kSize, 12, "gone");
    EXPECT_EQ(file.size(), ~0ull);
    EXPECT_EQ(file.getLastError(), 12);
    files.failNext(kSeek, 22);
    EXPECT_FALSE(file.seek(5, 0));
    files.failNext(kFlush, 28);
    EXPECT_FALSE(file.flush());
    files.damageNextRead();
    char some[4];
    EXPECT_EQ(file.read(some, sizeof some), ~0u);
    EXPECT_TRUE(file.flush());   // the object stays usable
}

// The code field carries 64 bits and the code is 32-bit signed: a value beyond is no success,
// even where its low half is 0. Flush, an acknowledged write and close all fail on it.
TEST_F(CatalogFile, ACodeBeyondThirtyTwoBitsIsNoSuccess) {
    const int64_t codes[] = {int64_t(1) << 32, -(int64_t(1) << 32), INT64_MIN, 5};
    for (int64_t code : codes) {
        SCOPED_TRACE(code);
        CCatalogServerRemoteFile file(router.get());
        ASSERT_TRUE(file.open("wide", 1));
        files.failNext(kFlush, code);
        EXPECT_FALSE(file.flush());
        files.failNext(kWrite, code);
        EXPECT_EQ(file.write("abc", 3, true), -1);
        files.failNext(kClose, code);
        EXPECT_FALSE(file.close());
        EXPECT_TRUE(file.isOpen());
        EXPECT_NE(file.getLastError(), 0);
        EXPECT_TRUE(file.close());
    }
}

TEST_F(CatalogFile, CloseDeliversTheTailOrStaysOpen) {
    {
        CCatalogServerRemoteFile file(router.get());
        ASSERT_TRUE(file.open("tail", 1));
        ASSERT_EQ(file.write(data.data(), 100, false), 0);
        files.failNext(kWrite, 28, "disk full");
        EXPECT_FALSE(file.close());
        EXPECT_TRUE(file.isOpen());
        ASSERT_EQ(file.write(data.data() + 100, 100, false), 0);
        // the destructor's close delivers these
    }
    // The peer refused the first hundred bytes; the next hundred arrived before the close.
    EXPECT_EQ(files.contents("tail"), data.substr(100, 100));
    EXPECT_EQ(requestsOf(kClose), 1u);   // the failed close never got to send its request
    EXPECT_EQ(files.openHandles(), 0u);
}

// The peer refuses the first unacknowledged write (disk full): it refuses the writes of that
// handle that follow unheard, and the next acknowledged reply carries the error, once.
TEST_F(CatalogFile, ARefusedUnacknowledgedWriteFailsTheNextAcknowledgedReply) {
    struct Case {
        const char* what;
        size_t bytes;   // written without acknowledgements: two full buffers go out unheard
        std::function<bool(CCatalogServerRemoteFile&)> reports;
    } cases[] = {
        {"close sending the tail", 70000, [](CCatalogServerRemoteFile& f) { return !f.close() && f.isOpen(); }},
        {"close", 65536, [](CCatalogServerRemoteFile& f) { return !f.close() && f.isOpen(); }},
        {"flush", 65536, [](CCatalogServerRemoteFile& f) { return !f.flush(); }},
        {"the flush before a command", 70000, [](CCatalogServerRemoteFile& f) { return f.size() == ~0ull; }},
        {"a forced write", 65536, [](CCatalogServerRemoteFile& f) { return f.write("x", 1, true) == -1; }},
    };
    int n = 0;
    for (const Case& c : cases) {
        std::string name = "full" + std::to_string(n++);
        CCatalogServerRemoteFile file(router.get());
        ASSERT_TRUE(file.open(name, 1));
        files.failNext(kWrite, 28, "disk full");
        ASSERT_EQ(file.write(data.data(), unsigned(c.bytes), false), 0) << c.what;
        EXPECT_TRUE(c.reports(file)) << c.what;
        EXPECT_EQ(file.getLastError(), 28) << c.what;
        EXPECT_TRUE(files.contents(name).empty()) << c.what;   // nothing of the refused writes landed
        EXPECT_TRUE(file.flush()) << c.what;             // reported once
        ASSERT_TRUE(file.close()) << c.what;
    }
}

// A file written in unacknowledged writes while the peer stops reading for longer than the
// session's time limit: the writes that went out with the session are gone, so the close
// fails, also once the router works again; while the peer reads on, the file closes whole.
// Each stop begins on a new connection, whose socket buffers hold far less than the 8 MiB
// written (a connection's buffers grow while a peer reads fast, up to more than that). Where
// the stopped peer's buffers happen to fill at a frame's start, that frame never begins and the
// session stays: the write fails alone, its bytes wait, and the close delivers the file whole.
// The stop is then tried again on a new file, until one cuts a frame and loses the session.
TEST_F(CatalogFile, UnacknowledgedWritesLostWithTheirSessionFailTheFile) {
    const std::string bytes = pattern(size_t(8) << 20);
    // The router takes a dropped session again at its next poll.
    router->setPollingTime(20);
    router->setIdleCyclesBeforeRetake(1);
    auto newConnection = [&] {
        const size_t sessions = mountd.sessionsAccepted();
        mountd.dropConnection();
        EXPECT_TRUE(mountd.waitSessionsAccepted(sessions + 1));
        EXPECT_TRUE(eventually([&] { return roundTrip(3, 2000) == 3; }));
    };
    // Writes 8 MiB to a new file (the peer stopping after the first when asked) and closes it
    // once the router works again: whether the close succeeded; `written` tells how many bytes
    // the writes took before one failed.
    auto writeAndClose = [&](const std::string& name, bool peerStops, size_t& written) {
        CCatalogServerRemoteFile file(router.get());
        EXPECT_TRUE(file.open(name, 1)) << name;
        if (peerStops) mountd.stopReadingAfterNext(60000);
        written = 0;
        while (written < bytes.size() &&
               file.write(bytes.data() + written, CCatalogServerRemoteFile::kBufferSize, false) == 0)
            written += CCatalogServerRemoteFile::kBufferSize;
        mountd.resumeReading();
        // The router works again (on a new session after a dropped one) before the close.
        EXPECT_TRUE(eventually([&] { return roundTrip(1, 2000) == 1; })) << name;
        return file.close();
    };
    size_t written = 0;
    // A peer that reads on: a limit that no loaded machine reaches between two of its reads.
    router->setSessionTimeLimitMs(30000 * idxtest::clockSlowdown());
    ASSERT_TRUE(writeAndClose("read", false, written));
    EXPECT_EQ(written, bytes.size());
    EXPECT_TRUE(files.contents("read") == bytes) << "the peer holds " << files.contents("read").size() << " of "
                                                 << bytes.size() << " bytes";
    // A peer that stops: the limit is what the writer waits before it gives a frame up.
    router->setSessionTimeLimitMs(300 * idxtest::clockSlowdown());
    bool lost = false;
    for (int trial = 0; trial < 10 && !lost; ++trial) {
        const std::string name = "stopped" + std::to_string(trial);
        newConnection();
        lost = !writeAndClose(name, true, written);
        if (!lost) {
            // The failed write's bytes waited in the file's buffer and went out with the close.
            const size_t delivered = std::min(written + CCatalogServerRemoteFile::kBufferSize, bytes.size());
            EXPECT_LT(written, bytes.size()) << name << ": the stopped peer took every write";
            EXPECT_TRUE(files.contents(name) == bytes.substr(0, delivered))
                << name << ": the peer holds " << files.contents(name).size() << " of " << delivered << " bytes";
        }
    }
    EXPECT_TRUE(lost) << "no stop cut a frame";
}

// Files lost with their session (an unacknowledged write, then the peer drops the connection)
// leave no handle open at the peer, whether the caller closes the lost file, opens it again or
// only lets it go; the close still fails and a reopened file is served.
TEST_F(CatalogFile, AFileLostWithItsSessionLeavesNoHandleOpenAtThePeer) {
    enum class Then { Close, OpenAgain, LetGo };
    // The router takes a lost session again at its next poll.
    router->setPollingTime(20);
    router->setIdleCyclesBeforeRetake(1);
    const std::string buffer(CCatalogServerRemoteFile::kBufferSize, 'x');
    for (int i = 0; i < 200; ++i) {
        const Then then = Then(i % 3);
        SCOPED_TRACE(i);
        {
            CCatalogServerRemoteFile file(router.get());
            ASSERT_TRUE(file.open("lost", 1));
            ASSERT_EQ(file.write(buffer.data(), unsigned(buffer.size()), false), 0);   // goes out unheard
            const size_t sessions = mountd.sessionsAccepted();
            mountd.dropConnection();
            ASSERT_TRUE(mountd.waitSessionsAccepted(sessions + 1));
            ASSERT_TRUE(eventually([&] { return roundTrip(i, 2000) == i; }));   // the new session serves
            EXPECT_FALSE(file.flush());
            EXPECT_TRUE(file.isLost());
            if (then == Then::Close) EXPECT_FALSE(file.close());
            if (then == Then::OpenAgain) {
                ASSERT_TRUE(file.open("again", 1));
                EXPECT_EQ(files.openHandles(), 1u);
                EXPECT_TRUE(file.close());
            }
        }
        ASSERT_EQ(files.openHandles(), 0u);
    }
}

// A lost file's handle whose Close cannot go out (the router has no session yet) is still
// closed at the peer by a later close or the destructor, once a session is live again.
TEST_F(CatalogFile, ALostHandleWhoseCloseCouldNotGoOutIsClosedLater) {
    router->setPollingTime(20);
    router->setIdleCyclesBeforeRetake(1 << 30);   // no new session until the test allows it
    const std::string buffer(CCatalogServerRemoteFile::kBufferSize, 'x');
    for (bool closeAgain : {false, true}) {
        SCOPED_TRACE(closeAgain);
        {
            CCatalogServerRemoteFile file(router.get());
            ASSERT_TRUE(file.open("lost", 1));
            ASSERT_EQ(file.write(buffer.data(), unsigned(buffer.size()), false), 0);   // goes out unheard
            mountd.dropConnection();
            ASSERT_TRUE(eventually([&] { return roundTrip(1, 200) == -1; }));   // the session is gone
            EXPECT_FALSE(file.flush());
            EXPECT_TRUE(file.isLost());
            EXPECT_FALSE(file.close());   // its Close cannot go out: no session
            const size_t sessions = mountd.sessionsAccepted();
            router->setIdleCyclesBeforeRetake(1);
            ASSERT_TRUE(mountd.waitSessionsAccepted(sessions + 1));
            ASSERT_TRUE(eventually([&] { return roundTrip(2, 2000) == 2; }));
            EXPECT_EQ(files.openHandles(), 1u);
            if (closeAgain) {
                EXPECT_FALSE(file.close());
            }
            router->setIdleCyclesBeforeRetake(1 << 30);
        }
        ASSERT_EQ(files.openHandles(), 0u);
    }
}

// The answer to a first size comes after the wait ran out, and the peer answers one request
// at a time: the next operation never takes that answer for its own.
TEST_F(CatalogFile, ALateAnswerNeverAnswersTheNextOperation) {
    CCatalogServerRemoteFile file(router.get());
    ASSERT_TRUE(file.open("late", 1));
    ASSERT_EQ(file.write(data.data(), unsigned(data.size()), true), 4464);
    static idxtest::ScaledClock fast(1000);
    ryclock::ScopedClock use(&fast);
    mountd.setRepliesInOrder(true);
    mountd.delayNextReply(kLateReplyMs);
    EXPECT_EQ(file.size(), ~0ull);
    EXPECT_EQ(file.getLastError(), -1);
    files.setContents("late", "0123456789");
    unsigned long long next = file.size();
    EXPECT_TRUE(next == 10 || next == ~0ull) << next;
    EXPECT_TRUE(eventually([&] { return file.size() == 10; }));
}

// The peer answers a size twice, the copy arriving while the next operation waits.
TEST_F(CatalogFile, AnAnswerSentTwiceNeverAnswersTheNextOperation) {
    CCatalogServerRemoteFile file(router.get());
    ASSERT_TRUE(file.open("twice", 1));
    ASSERT_EQ(file.write(data.data(), unsigned(data.size()), true), 4464);
    mountd.setRepliesInOrder(true);
    mountd.duplicateNextReply(200);
    ASSERT_EQ(file.size(), 70000u);
    files.setContents("twice", "0123456789");
    EXPECT_EQ(file.size(), 10u);
}

// While a size waits, a copy of the previous answer comes (dropped: another request's number),
// and then its own answer comes too late. The exchange stays awaited through the copy, so the
// wait that ran out gives up the thread's key: the same thread's next exchange, of another kind,
// gets its own reply and never that late answer.
TEST_F(CatalogFile, AnAnswerToAnotherRequestKeepsItsWaitAwaited) {
    CCatalogServerRemoteFile file(router.get());
    ASSERT_TRUE(file.open("kept", 1));
    {
        // Kept for the process: the router's threads may still be inside a sleep on it.
        static idxtest::ScaledClock fast(1000);
        ryclock::ScopedClock use(&fast);
        mountd.setRepliesInOrder(true);
        mountd.duplicateNextReply(20);
        EXPECT_EQ(file.size(), 0u);
        mountd.delayNextReply(kLateReplyMs);
        EXPECT_EQ(file.size(), ~0ull);
    }
    EXPECT_EQ(roundTrip(77), 77);
}

// A peer that answers with the reply fields of the plain format alone (no request number):
// every operation takes its reply, and the late answer to one size never answers the next.
TEST_F(CatalogFile, APeerThatDoesNotNumberItsRepliesIsServed) {
    files.setNumberReplies(false);
    // Should a reply be dropped, its 60-s wait passes in 3 s. The clocks are kept for the
    // process: the router's threads may still be inside a sleep on one.
    static idxtest::ScaledClock fast(20);
    ryclock::ScopedClock use(&fast);
    CCatalogServerRemoteFile file(router.get());
    ASSERT_TRUE(file.open("plain", 1));
    ASSERT_EQ(file.write(data.data(), unsigned(data.size()), true), 4464);
    EXPECT_EQ(file.size(), 70000u);
    ASSERT_TRUE(file.seek(0, 0));
    std::string back(data.size(), '\0');
    ASSERT_EQ(file.read(&back[0], unsigned(back.size())), 70000u);
    EXPECT_EQ(back, data);
    {
        static idxtest::ScaledClock faster(1000);
        ryclock::ScopedClock useFaster(&faster);
        mountd.setRepliesInOrder(true);
        mountd.delayNextReply(kLateReplyMs);
        EXPECT_EQ(file.size(), ~0ull);
    }
    files.setContents("plain", "0123456789");
    EXPECT_EQ(file.size(), 10u);
    EXPECT_TRUE(file.close());
    EXPECT_EQ(files.openHandles(), 0u);
}

TEST_F(CatalogFile, AfterCloseTheDestructorSendsNoSecondClose) {
    {
        CCatalogServerRemoteFile file(router.get());
        ASSERT_TRUE(file.open("once", 1));
        ASSERT_TRUE(file.close());
        EXPECT_TRUE(file.close());   // not open: nothing to do
    }
    EXPECT_EQ(requestsOf(kClose), 1u);
}

TEST(CatalogFileWithoutRouter, EveryOperationFails) {
    ryconfig::ScopedValue host("Identity", "sHostName", "no-such-host-for-catalog");
    CXmlMsgRouter::unInitializeCommunicationRouter();
    CCatalogServerRemoteFile file;
    EXPECT_FALSE(file.init(nullptr));
    char some[4];
    EXPECT_FALSE(file.open("x", 1));
    EXPECT_EQ(file.write("x", 1, true), -1);
    EXPECT_EQ(file.read(some, 4), ~0u);
    EXPECT_EQ(file.tell(), ~0ull);
    EXPECT_EQ(file.size(), ~0ull);
    EXPECT_FALSE(file.seek(0, 0));
    EXPECT_FALSE(file.flush());
    EXPECT_FALSE(file.close());
}
