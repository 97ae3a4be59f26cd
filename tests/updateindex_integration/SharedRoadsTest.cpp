// Streams of several jobs on the two shared roads: pooled sessions to an indexing service that
// the first stream launches, and one legacy "updateIndex.exe" session shared by streams.
#include "SharedRoadsFixture.h"

#include <algorithm>
#include <optional>
#include <thread>
#include <vector>

namespace {

using uitest::SharedRoadsTest;

class SharedRoads : public SharedRoadsTest {
protected:
    // Two legacy streams of `jobA` and `jobB`, the second joined to the first's process.
    void openSharing(long long jobA, long long jobB, Stream& a, Stream& b) {
        int result = -9;
        a = open(jobA, false, result, true);
        ASSERT_EQ(0, result);
        b = open(jobB, false, result, true);
        ASSERT_EQ(0, result);
        ASSERT_EQ(2, a.connection->references()) << "the second stream joined the first's process";
    }
};

TEST_F(SharedRoads, ServiceRoadLaunchesPoolsAndEndsAnIncompleteJobOnce) {
    sim::AckScript ok, refused;
    refused.status = 5;
    peer.script(rymsg::UiDone, ok);
    peer.script(rymsg::UiDone, refused); // the second done (job 21's second stream) fails

    std::vector<Stream> streams;
    for (long long job : {21LL, 21LL, 22LL, 22LL}) {
        int result = -9;
        streams.push_back(open(job, false, result));
        ASSERT_EQ(0, result) << "job " << job;
    }
    // The name was refused until the command launched the service; later streams joined it.
    size_t refusedByName = 0;
    for (const auto& e : server.log().entries()) refusedByName += e.attach == "refused remote service IndexingService_1";
    EXPECT_EQ(1u, refusedByName);
    EXPECT_EQ(std::vector<std::string>{"-serviceName IndexingService_1"}, services.launches());
    const IndexingServiceInfo& entry = UIConnection::m_connectionlst.at(1);
    EXPECT_EQ(4u, entry.numConnections);
    EXPECT_EQ(2, entry.jobs.at(21).numStreams);
    EXPECT_EQ(4, entry.poolAcquireCount);

    std::vector<std::thread> senders;
    std::vector<char> sent(streams.size());
    for (size_t i = 0; i < streams.size(); ++i)
        senders.emplace_back([&, i] { sent[i] = sendRecords(streams[i], 20); });
    for (auto& t : senders) t.join();
    EXPECT_EQ(std::vector<char>(4, 1), sent);

    EXPECT_EQ(0, streams[0].ptr->backupDone(true, 21));
    EXPECT_EQ(-1, streams[1].ptr->backupDone(true, 21));
    EXPECT_EQ(0, streams[2].ptr->backupDone(true, 22));
    EXPECT_EQ(0, streams[3].ptr->backupDone(true, 22));
    EXPECT_TRUE(entry.jobs.at(21).incomplete);
    EXPECT_EQ(std::list<long long>{21}, entry.failedJobs);

    streams[0].ptr->freeConnection(21, true);
    EXPECT_TRUE(services.backupDones().empty()); // job 21 still has a stream
    for (size_t i = 1; i < streams.size(); ++i) streams[i].ptr->freeConnection(streams[i].job, true);
    EXPECT_EQ(std::vector<long long>{21}, services.backupDones());
    EXPECT_TRUE(capture.contains("Index is suspended and updateIndex exited gracefully"));
    EXPECT_TRUE(entry.jobs.empty());
    EXPECT_TRUE(entry.failedJobs.empty());
    EXPECT_EQ(0u, entry.numConnections);
    EXPECT_EQ(0, entry.poolAcquireCount);

    EXPECT_EQ(4u, peer.count(rymsg::UiInit80));
    EXPECT_TRUE(eventually([&] { return peer.count(rymsg::UiArray10) == 80; })) << peer.count(rymsg::UiArray10);
    EXPECT_EQ(4u, peer.count(rymsg::UiDone));
}

// A job that one of its streams left unfinished ends with a BackupDone to its service, whose
// reply may come late: that round trip holds no lock a set-up needs, so another job's stream is
// set up meanwhile, and a new stream of the ending job is counted only once the service answered.
TEST_F(SharedRoads, ALateBackupDoneReplyHoldsNoOtherJobsSetUp) {
    services.holdBackupDoneReply(1500 * 1000);
    sim::AckScript refused;
    refused.status = 5;
    peer.script(rymsg::UiDone, refused);
    int result = -9;
    Stream first = open(41, false, result);
    ASSERT_EQ(0, result);
    EXPECT_EQ(-1, first.ptr->backupDone(true, 41)) << "the job is left unfinished";
    std::thread ending([&] { first.ptr->freeConnection(41, true); });
    EXPECT_TRUE(eventually([&] { return services.backupDones().size() == 1; }));

    const int64_t before = clock.nowMs();
    Stream other = open(42, false, result);
    EXPECT_EQ(0, result);
    EXPECT_LT(clock.nowMs() - before, 500 * 1000) << "job 42's set-up waited for job 41's done reply";
    EXPECT_TRUE(services.backupDonesAnswered().empty());

    Stream again = open(41, false, result);
    EXPECT_EQ(0, result);
    EXPECT_EQ(std::vector<long long>{41}, services.backupDonesAnswered()) << "counted before its job had ended";
    ending.join();
    const IndexingServiceInfo& entry = UIConnection::m_connectionlst.at(1);
    EXPECT_EQ(1, entry.jobs.at(41).numStreams) << "a fresh job, not the ended one";
    EXPECT_FALSE(entry.jobs.at(41).incomplete);
    for (Stream* s : {&other, &again}) {
        EXPECT_EQ(0, s->ptr->backupDone(true, s->job));
        s->ptr->freeConnection(s->job, true);
    }
    EXPECT_EQ(std::vector<long long>{41}, services.backupDones());
}

TEST_F(SharedRoads, AJoinedServiceThatAnswersIsNotLaunchedAgain) {
    services.markRunning("IndexingService_1");
    int result = -9;
    Stream first = open(31, false, result);
    ASSERT_EQ(0, result);
    EXPECT_TRUE(capture.contains("Service IndexingService_1 is already running"));
    Stream second = open(31, false, result);
    ASSERT_EQ(0, result);
    EXPECT_TRUE(capture.contains("Service IndexingService_1 is running"));
    EXPECT_TRUE(services.launches().empty());
    EXPECT_EQ(2, UIConnection::m_connectionlst.at(1).jobs.at(31).numStreams);
    // A job whose streams all delivered their done messages ends without an XML message.
    EXPECT_EQ(0, first.ptr->backupDone(true, 31));
    EXPECT_EQ(0, second.ptr->backupDone(true, 31));
    first.ptr->freeConnection(31, true);
    EXPECT_EQ(1, UIConnection::m_connectionlst.at(1).jobs.at(31).numStreams);
    second.ptr->freeConnection(31, true);
    EXPECT_TRUE(services.backupDones().empty());
    EXPECT_TRUE(UIConnection::m_connectionlst.at(1).jobs.empty());
}

TEST_F(SharedRoads, SingleThreadModeStartsAServiceUnderANewId) {
    std::string host = server.mangledName();
    UIConnectionPtr firstPtr, secondPtr;
    auto* first = new UIConnection;
    firstPtr.set(first);
    first->setUnixMode(false);
    ASSERT_EQ(0, first->connectToIndexingService(host.c_str(), 50));

    ryconfig::ScopedValue single("SpoolNode", "IdxSingleThreadMode", 1);
    auto* second = new UIConnection;
    secondPtr.set(second);
    second->setUnixMode(false);
    ASSERT_EQ(0, second->connectToIndexingService(host.c_str(), 50)); // the choice named service 1
    EXPECT_EQ(2, UIConnectionProbe::serviceId(*second));
    EXPECT_EQ((std::vector<std::string>{"-serviceName IndexingService_1", "-serviceName IndexingService_2"}),
              services.launches());
    // Service 1 kept its job and its pool.
    EXPECT_EQ(1, UIConnection::m_connectionlst.at(1).jobs.at(50).numStreams);
    EXPECT_EQ(UIConnectionProbe::pool(*first), UIConnection::m_connectionlst.at(1).sessionPool);
    firstPtr.freeConnection(50, true);
    secondPtr.freeConnection(50, true);
}

// A stream whose send is refused on the service road gives its pooled session back (the pool
// closes it): after many refused streams no session of the pool is still lent.
TEST_F(SharedRoads, ARefusedSendLeavesNoPooledSessionLent) {
    constexpr int kStreams = 150;
    sim::AckScript refused;
    refused.status = 5;
    for (int i = 0; i < kStreams; ++i) {
        SCOPED_TRACE(i);
        peer.script(rymsg::UiDone, refused);
        int result = -9;
        Stream s = open(60 + i, false, result);
        ASSERT_EQ(0, result);
        EXPECT_EQ(-1, s.ptr->backupDone(true, s.job));
        RyNetworkPool* pool = UIConnectionProbe::pool(*s.connection);
        ASSERT_NE(nullptr, pool);
        EXPECT_EQ(0u, pool->lentCount()) << "lent after the refused done";
        s.ptr->freeConnection(s.job, true);
    }
}

// With IdxSingleThreadMode each job has a service and a pool of its own, which nobody asks once
// the job has ended: their idle sessions are closed once the idle time has passed, at the next
// use of any pool, instead of staying open for the life of the process.
TEST_F(SharedRoads, SingleModeJobsLeaveNoIdleSessionsOpen) {
    ryconfig::ScopedValue single("SpoolNode", "IdxSingleThreadMode", 1);
    constexpr int kJobs = 30;
    for (int i = 0; i < kJobs; ++i) {
        int result = -9;
        Stream s = open(300 + i, false, result);
        ASSERT_EQ(0, result) << i;
        EXPECT_EQ(0, s.ptr->backupDone(true, s.job));
        s.ptr->freeConnection(s.job, true);
    }
    auto idle = [] {
        size_t open = 0;
        for (auto& entry : UIConnection::m_connectionlst)
            if (entry.second.sessionPool) open += entry.second.sessionPool->idleCount();
        return open;
    };
    clock.sleepMs(61 * 1000);   // past the pools' idle time
    int result = -9;
    Stream last = open(400, false, result);
    ASSERT_EQ(0, result);
    EXPECT_LE(idle(), 1u) << "only the newest job's pool keeps a session";
    EXPECT_EQ(0, last.ptr->backupDone(true, last.job));
    last.ptr->freeConnection(last.job, true);
}

// Single-mode jobs that only connect to their service take no pooled session: the sweep runs
// when a job ends and when a pool is made, so their pools' sessions do not stay open either.
TEST_F(SharedRoads, SingleModeJobsThatOnlyConnectLeaveNoIdleSessionsOpen) {
    ryconfig::ScopedValue single("SpoolNode", "IdxSingleThreadMode", 1);
    constexpr int kJobs = 30;
    const std::string host = server.mangledName();
    auto connectAndEnd = [&](long long job) {
        UIConnectionPtr ptr;
        auto* connection = new UIConnection;
        ptr.set(connection);
        connection->setUnixMode(false);
        EXPECT_EQ(0, connection->connectToIndexingService(host.c_str(), job)) << job;
        ptr.freeConnection(job, true);
    };
    auto idle = [] {
        size_t open = 0;
        for (auto& entry : UIConnection::m_connectionlst)
            if (entry.second.sessionPool) open += entry.second.sessionPool->idleCount();
        return open;
    };
    for (int i = 0; i < kJobs; ++i) connectAndEnd(600 + i);
    // Past the pools' idle time, a job more. The sweep runs at most once a clock second of the
    // process, whose last run may be on an earlier test's clock: a few such steps until it is due.
    for (int step = 0; step < 60 && (step == 0 || idle() > 1); ++step) {
        clock.sleepMs(61 * 1000);
        connectAndEnd(700 + step);
    }
    EXPECT_LE(idle(), 1u) << "only the newest job's pool keeps a session";
}

TEST_F(SharedRoads, LegacyStreamsShareOneUpdateIndexProcessUpToFiveReferences) {
    ryconfig::ScopedValue legacy("SpoolNode", "nDisableIndexingService", 1);
    std::vector<Stream> streams;
    for (long long job : {31LL, 32LL, 31LL, 33LL, 34LL, 35LL}) {
        int result = -9;
        streams.push_back(open(job, false, result, true));
        ASSERT_EQ(0, result) << "job " << job;
    }
    // Three streams of two jobs first, then two more jobs: five references on one session, so
    // the sixth stream starts a second process.
    std::map<long long, int> sessions = initSessions("remote command");
    ASSERT_EQ(2u, sessions.size());
    std::vector<int> inits;
    for (const auto& s : sessions) inits.push_back(s.second);
    EXPECT_EQ((std::vector<int>{5, 1}), inits);
    EXPECT_EQ(streams[0].connection, UIConnectionProbe::next(*firstUIConnection));
    EXPECT_EQ(5, streams[0].connection->references());
    EXPECT_EQ(2, streams[0].connection->getNumReferences(31, true));
    EXPECT_TRUE(capture.contains("jobId 32 delegate now has 1 multiplexed updateIndex streams"));

    for (Stream& s : streams) ASSERT_TRUE(sendRecords(s, 3)) << s.job;
    for (Stream& s : streams) {
        EXPECT_EQ(0, s.ptr->backupDone(true, s.job)) << s.job;
        s.ptr->freeConnection(s.job, true);
    }
    EXPECT_EQ(nullptr, firstUIConnection);
    EXPECT_EQ(6u, peer.count(rymsg::UiDone));
    EXPECT_TRUE(eventually([&] { return peer.count(rymsg::UiArray10) == 18; })) << peer.count(rymsg::UiArray10);
    EXPECT_EQ(2u, capture.count("disposing of updateIndex connection object") -
                      capture.count("NOT disposing of updateIndex connection object"));
    size_t donesElsewhere = 0;
    for (const auto& e : server.log().entries()) donesElsewhere += e.id == rymsg::UiDone && e.attach != "remote command";
    EXPECT_EQ(0u, donesElsewhere);
}

TEST_F(SharedRoads, LegacyStreamWaitsForABusyCarrierAndUnixModeSharesNothing) {
    ryconfig::ScopedValue legacy("SpoolNode", "nDisableIndexingService", 1);
    int result = -9;
    Stream first = open(41, false, result, true);
    ASSERT_EQ(0, result);
    ASSERT_TRUE(first.connection->setBusy(true));
    std::thread release([&] {
        // Cleared only once the second stream has met the busy carrier (and is waiting).
        eventually([&] { return capture.contains("UI_DEBUG exited globalLock in initialize (busy)"); });
        first.connection->clearBusy(true);
    });
    Stream second = open(41, false, result, true); // its job is carried: it waits, then joins
    release.join();
    EXPECT_EQ(0, result);
    EXPECT_TRUE(capture.contains("UI_DEBUG exited globalLock in initialize (busy)"));
    EXPECT_EQ(2, first.connection->references());
    EXPECT_EQ(1u, initSessions("remote command").size());
    for (Stream* s : {&first, &second}) {
        EXPECT_EQ(0, s->ptr->backupDone(true, s->job));
        s->ptr->freeConnection(s->job, true);
    }

    // In Unix mode every stream attaches its own session to the remote library.
    Stream a = open(43, true, result, true);
    EXPECT_EQ(0, result);
    Stream b = open(44, true, result, true);
    EXPECT_EQ(0, result);
    EXPECT_EQ(2u, initSessions("remote library").size());
    for (Stream* s : {&a, &b}) {
        EXPECT_EQ(0, s->ptr->backupDone(true, s->job));
        s->ptr->freeConnection(s->job, true);
    }
}

// One stream's refused message marks the shared process failed: the other stream's sends fail
// at once, nothing more goes through it, and the next job starts a process of its own.
TEST_F(SharedRoads, AFailedSendFailsTheSharedProcessForEveryStream) {
    ryconfig::ScopedValue legacy("SpoolNode", "nDisableIndexingService", 1);
    Stream first, second;
    openSharing(61, 62, first, second);
    if (HasFatalFailure()) return;

    sim::AckScript refuse;
    refuse.status = 3;
    peer.script(rymsg::UiDone, refuse);
    EXPECT_EQ(-1, second.ptr->backupDone(true, 62));
    EXPECT_TRUE(capture.contains("marking delegate updateIndex connection as failed, jobId 62 (this=0x"));
    EXPECT_TRUE(first.connection->hasSendFailed());
    second.ptr->freeConnection(62, true);

    EXPECT_FALSE(sendRecords(first, 1));
    EXPECT_EQ(-1, first.ptr->backupDone(true, 61));
    EXPECT_EQ(1u, peer.count(rymsg::UiDone)) << "only the refused done went out";

    int result = -9;
    Stream third = open(63, false, result, true);
    EXPECT_EQ(0, result);
    EXPECT_EQ(2u, initSessions("remote command").size());
    EXPECT_EQ(0, third.ptr->backupDone(true, 63));
    first.ptr->freeConnection(61, true);
    third.ptr->freeConnection(63, true);
}

// The update-index side may write a heartbeat just behind an answer: the next request passes
// over it as the answer wait would, on every road, and the stream goes on on the same session.
TEST_F(SharedRoads, AHeartbeatBehindAnAnswerIsPassedOverOnEveryRoad) {
    struct Road {
        const char* name;
        bool unixMode;
        bool legacy;
    };
    const Road roads[] = {{"default road", true, false}, {"pooled road", false, false}, {"shared legacy", false, true}};
    long long job = 500;
    for (const Road& road : roads) {
        SCOPED_TRACE(road.name);
        std::optional<ryconfig::ScopedValue> legacy;
        if (road.legacy) legacy.emplace("SpoolNode", "nDisableIndexingService", 1);
        ++job;
        sim::AckScript heartbeatBehind;
        heartbeatBehind.heartbeatsBehind = 1;
        peer.script(rymsg::UiInit80, heartbeatBehind);
        peer.script(rymsg::UiOffset90, heartbeatBehind);
        const size_t sessionsBefore = initSessions("").size();
        size_t answered = peer.answersSent();
        int result = -9;
        Stream s = open(job, road.unixMode, result, road.legacy);
        ASSERT_EQ(0, result);
        for (uint64_t offset : {100, 200, 300}) {
            // The heartbeat is on its way before the next request goes out.
            ASSERT_TRUE(peer.waitAnswersSent(++answered));
            FSIUpdateIndexOffset90 record;
            record.jobId = uint64_t(job);
            record.validThrough = offset;
            UIMessageOffset message(&record);
            EXPECT_FALSE(s.connection->send(&message, false)) << offset;
        }
        EXPECT_EQ(0, s.ptr->backupDone(true, job));
        std::set<long long> carried;
        for (const auto& e : server.log().entries())
            if (e.kind == 'B' && e.jobId == uint64_t(job)) carried.insert(e.session);
        EXPECT_EQ(1u, carried.size()) << "no session was replaced";
        EXPECT_EQ(sessionsBefore + 1, initSessions("").size());
        s.ptr->freeConnection(job, true);
    }
}

// An answer written twice leaves the shared process's session out of step: the stream that
// meets it fails, the process fails for every stream on it (each fails once), and the next
// job starts a process of its own instead of meeting the dropped session again.
TEST_F(SharedRoads, ASharedSessionOutOfStepFailsEveryStreamOnceAndIsReplaced) {
    ryconfig::ScopedValue legacy("SpoolNode", "nDisableIndexingService", 1);
    int result = -9;
    Stream first = open(71, false, result, true);
    ASSERT_EQ(0, result);
    sim::AckScript twice;
    twice.copies = 2;
    peer.script(rymsg::UiOffset90, twice);
    size_t answered = peer.answersSent();
    FSIUpdateIndexOffset90 record;
    record.jobId = 71;
    UIMessageOffset message(&record);
    ASSERT_FALSE(first.connection->send(&message, false));
    ASSERT_TRUE(peer.waitAnswersSent(answered + 2));

    Stream second = open(72, false, result, true);
    EXPECT_EQ(-1, result) << "its init met the second copy";
    EXPECT_TRUE(first.connection->hasSendFailed());
    EXPECT_FALSE(sendRecords(first, 1));
    Stream third = open(73, false, result, true);
    EXPECT_EQ(0, result);
    EXPECT_EQ(2u, initSessions("remote command").size());
    EXPECT_EQ(0, third.ptr->backupDone(true, 73));
    EXPECT_EQ(-1, first.ptr->backupDone(true, 71));
    for (Stream* s : {&first, &second, &third}) s->ptr->freeConnection(s->job, true);
}

// Two streams of one job on one shared process: B's offset report is refused 200 protocol
// seconds after it went out, while A's done waits for the process's send lock. Once A has the
// lock the process has failed: A's done fails without going out.
TEST_F(SharedRoads, ADoneWaitingForTheSendLockFailsWhenTheStreamBeforeItFailedTheProcess) {
    ryconfig::ScopedValue legacy("SpoolNode", "nDisableIndexingService", 1);
    Stream a, b;
    openSharing(91, 91, a, b);
    if (HasFatalFailure()) return;

    sim::AckScript refuseLate;
    refuseLate.status = 3;
    refuseLate.gapMs = 200 * 1000;
    peer.script(rymsg::UiOffset90, refuseLate);
    bool offsetFailed = false;
    std::thread reporter([&] {
        FSIUpdateIndexOffset90 offset;
        offset.jobId = 91;
        UIMessageOffset message(&offset);
        offsetFailed = b.connection->send(&message, false);
    });
    // A's done starts once B's report is with the peer, and so B holds the send lock.
    EXPECT_TRUE(eventually([&] { return peer.count(rymsg::UiOffset90) == 1; }));
    EXPECT_EQ(-1, a.ptr->backupDone(true, 91));
    reporter.join();
    EXPECT_TRUE(offsetFailed);
    EXPECT_EQ(0u, peer.count(rymsg::UiDone)) << "nothing goes through a process once it failed";
    b.ptr->freeConnection(91, true);
    a.ptr->freeConnection(91, true);
}

// Two streams on one shared process, each on its own thread, send directory-change brackets:
// a stream holds the shared session from a bracket's first message to its last, so the
// process receives every bracket whole.
TEST_F(SharedRoads, BracketsOfStreamsOnOneSharedProcessNeverInterleave) {
    ryconfig::ScopedValue legacy("SpoolNode", "nDisableIndexingService", 1);
    Stream a, b;
    openSharing(71, 72, a, b);
    if (HasFatalFailure()) return;

    constexpr int kBrackets = 20, kMessages = 4;
    auto brackets = [](Stream& s) {
        char text[] = "/dir\n";
        for (int n = 0; n < kBrackets; ++n) {
            for (int m = 0; m < kMessages; ++m) {
                FSIIncrDirChange change;
                change.jobId = uint64_t(s.job);
                change.flag = m == kMessages - 1 ? 1 : 0;
                change.used = sizeof text - 1;
                change.text = text;
                UIMessageIncrDirChange message(&change);
                if (s.connection->send(&message, change.flag == 0)) return false; // held until the last
            }
        }
        return true;
    };
    bool sentA = false, sentB = false;
    std::thread ta([&] { sentA = brackets(a); });
    std::thread tb([&] { sentB = brackets(b); });
    ta.join();
    tb.join();
    ASSERT_TRUE(sentA && sentB);
    for (Stream* s : {&a, &b}) {
        EXPECT_EQ(0, s->ptr->backupDone(true, s->job)); // acknowledged: everything before it arrived
        s->ptr->freeConnection(s->job, true);
    }

    ASSERT_EQ(size_t(2 * kBrackets * kMessages), peer.count(rymsg::UiIncrDirChange));
    for (size_t i = 0; i < peer.count(rymsg::UiIncrDirChange); i += kMessages) {
        const uint64_t job = peer.message(rymsg::UiIncrDirChange, i)->as<FSIIncrDirChange>().jobId;
        for (size_t m = 0; m < kMessages; ++m) {
            const auto& got = peer.message(rymsg::UiIncrDirChange, i + m)->as<FSIIncrDirChange>();
            ASSERT_EQ(job, got.jobId) << "message " << i + m << " broke into another stream's bracket";
            ASSERT_EQ(m == kMessages - 1 ? 1u : 0u, got.flag) << i + m;
        }
    }
}

} // namespace
