// The choices of the two shared roads, without a network: which indexing service a stream
// joins, which legacy connection a stream joins, the pool operations of a service entry, the
// failed-job list and the reply waits of the request helpers.
#include "support/UIConnectionProbe.h"
#include "base/RyClock.h"
#include "config/ConfigStore.h"
#include "log/RyLogBackend.h"

#include <gtest/gtest.h>

#include <memory>
#include <vector>

namespace {

using ryconfig::ScopedValue;

// Checks the join rules, pool counting and failed-job list of UIConnection by planting entries in
// its process-wide state and asking for a decision, without a peer to talk to. That state includes
// the service list and settings that are kept after their first reading, so it is cleared before
// and after each case and, in the table cases, again for each row. Values have to be configured
// after such a reset and before the first question that reads them. Most cases also check the log,
// which the fixture captures from its construction on.
class SharedRoadChoice : public ::testing::Test {
protected:
    void SetUp() override {
        rylog::setLevel(3);
        UIConnectionProbe::resetProcessState();
    }
    void TearDown() override {
        UIConnectionProbe::resetProcessState();
        rylog::setLevel(-1);
    }
    rylog::Capture capture;
};

// A running service entry with `connections` streams of one job each (jobs from `firstJob`).
IndexingServiceInfo service(int id, uint32_t connections, bool running = true, bool single = false,
                            long long firstJob = 0) {
    IndexingServiceInfo info;
    info.serviceName = "IndexingService_" + std::to_string(id);
    info.isRunning = running;
    info.singleConnectionMode = single;
    info.numConnections = connections;
    // Without firstJob the ids come from the service, so service 2 with one stream holds job 2000.
    // No two services of a table row then share a job, and the job 1 that most rows ask about is
    // held by none. With firstJob 77 and ten streams the jobs are 77 to 86.
    for (uint32_t i = 0; i < connections; ++i) info.jobs[firstJob ? firstJob + i : id * 1000 + i].numStreams = 1;
    return info;
}

// Result 1 means joining the running service whose id is returned, and 0 means starting a new one
// under the returned id. That new id is 1 for an empty list and otherwise one above the highest
// listed: 3 after two full services, 21 after twenty.
TEST_F(SharedRoadChoice, ServiceChoiceFillsAndSpills) {
    struct Row {
        const char* name;
        std::vector<std::pair<int, IndexingServiceInfo>> services;
        bool spillAndFill;
        bool singleConnection;
        long long job;
        int result;
        int id;
    };
    std::vector<std::pair<int, IndexingServiceInfo>> twenty;
    // Every service carries 5 streams except number 7, which carries 2, so the least loaded one is
    // unambiguous and is neither the first nor the last.
    for (int id = 1; id <= 20; ++id) twenty.emplace_back(id, service(id, id == 7 ? 2 : 5));
    // Filling joins the least loaded running service below 10 streams. Spilling starts new
    // services until 20 run, even when service 2 is idle, and then joins the least loaded. A job
    // already held wins over both: job 77 returns to service 4 although that is full at 10 and
    // service 3 is empty.
    const Row rows[] = {
        {"first stream of the process", {}, false, false, 1, 0, 1},
        {"least loaded of 3 and 1", {{1, service(1, 3)}, {2, service(2, 1)}}, false, false, 1, 1, 2},
        {"every service at 10", {{1, service(1, 10)}, {2, service(2, 10)}}, false, false, 1, 0, 3},
        {"stopped service skipped", {{1, service(1, 0, false)}, {2, service(2, 4)}}, false, false, 1, 1, 2},
        {"idle single-connection service first",
         {{1, service(1, 0)}, {2, service(2, 0, true, true)}}, false, false, 1, 1, 2},
        {"busy single-connection service skipped", {{1, service(1, 1, true, true)}}, false, false, 1, 0, 2},
        {"spill: 2 of 20 services run", {{1, service(1, 1)}, {2, service(2, 0)}}, true, false, 1, 0, 3},
        {"spill: 20 services run", twenty, true, false, 1, 1, 7},
        {"spill: single connection starts one", twenty, true, true, 1, 0, 21},
        {"job already at service 4", {{3, service(3, 0)}, {4, service(4, 10, true, false, 77)}}, true, false, 77, 1, 4},
        {"job at service 4, fill mode", {{3, service(3, 0)}, {4, service(4, 10, true, false, 77)}}, false, false, 77, 1,
         4},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        // Also forgets the mode read by the previous row. Without that, the spill rows would be
        // decided by the fill mode of the first row.
        UIConnectionProbe::resetProcessState();
        for (const auto& s : row.services) UIConnection::m_connectionlst[s.first] = s.second;
        ScopedValue mode("SpoolNode", "IDX_SERVICE_SPILL_AND_FILL_MODE", row.spillAndFill ? 1 : 0);
        UIConnection connection;
        // Needed for any choice at all: in Unix mode the answer is 0 with id 0, whatever the list
        // holds.
        connection.setUnixMode(false);
        connection.setSingleConnectionMode(row.singleConnection);
        // No row expects -5, so an id that was never written is noticed.
        int id = -5;
        EXPECT_EQ(row.result, connection.shouldJobJoinService(row.job, id));
        EXPECT_EQ(row.id, id);
    }
}

TEST_F(SharedRoadChoice, ServiceChoiceSettingsAreReadOnceAndUnixModeChoosesNothing) {
    UIConnection::m_connectionlst[1] = service(1, 2);
    ScopedValue perService("SpoolNode", "IDX_MAX_CONNECTIONS_PER_SERVICE", 2);
    ScopedValue noSingle("SpoolNode", "IDX_DISABLE_NAS_SINGLE_CONNECTION_MODE", 1);
    UIConnection connection;
    connection.setUnixMode(false);
    connection.setSingleConnectionMode(true);
    int id = 0;
    EXPECT_EQ(0, connection.shouldJobJoinService(1, id)); // service 1 is full at 2
    EXPECT_EQ(2, id);
    // The mode was requested above and is switched off by the choice itself, once it finds the
    // setting that disables it.
    EXPECT_FALSE(UIConnectionProbe::singleConnection(connection));
    EXPECT_TRUE(capture.contains("Single connection mode is disabled for NAS FLN"));
    EXPECT_TRUE(capture.contains("Maximum number connections handled by each IndexingService is set to 2"));
    {
        // With a limit of 50, service 1 would have room and the result would be 1. It stays 0
        // because the limit of 2 is kept from the first reading.
        ScopedValue more("SpoolNode", "IDX_MAX_CONNECTIONS_PER_SERVICE", 50); // not read again
        EXPECT_EQ(0, connection.shouldJobJoinService(1, id));
    }
    EXPECT_EQ(1u, capture.count("FILL and SPILL mode"));

    // Left in the Unix mode it starts with. The id must be overwritten with 0, not left at the
    // value from the earlier calls.
    UIConnection unixMode;
    EXPECT_EQ(0, unixMode.shouldJobJoinService(1, id));
    EXPECT_EQ(0, id);
}

// An accepted pool belongs to the entry, which may replace or delete it only while nobody holds
// it. Each acquire needs one matching release, and a release counts only for the entry's own pool.
TEST_F(SharedRoadChoice, PoolOperationsCountHolders) {
    IndexingServiceInfo entry;
    auto* first = new RyNetworkPool;
    RyNetworkPool foreign;
    ASSERT_TRUE(entry.assignSessionPoolIfPossible(first));
    EXPECT_FALSE(entry.releaseSessionPool(first)); // nobody acquired it
    EXPECT_TRUE(capture.contains("unable to release non-acquired pool"));
    EXPECT_EQ(first, entry.acquireSessionPool());
    // A release with the wrong pool is refused and must not lower the count, or the real holder
    // would lose its protection.
    EXPECT_FALSE(entry.releaseSessionPool(&foreign));
    EXPECT_EQ(1, entry.poolAcquireCount);

    // Held: neither replaced nor deleted.
    auto* second = new RyNetworkPool;
    // A refused pool stays with the caller. This one is offered again below, after the release,
    // and is accepted then.
    EXPECT_FALSE(entry.assignSessionPoolIfPossible(second));
    EXPECT_FALSE(entry.deleteSessionPoolIfPossible(false));
    EXPECT_EQ(first, entry.sessionPool);

    // A copy shares the pool; copies never free it.
    {
        IndexingServiceInfo copy = entry;
        EXPECT_EQ(first, copy.sessionPool);
    }
    // Brings the count from 1 to 0, which is what allows the replacement two steps on. The pointer
    // in first must not be used after that.
    EXPECT_TRUE(entry.releaseSessionPool(first));
    EXPECT_EQ(0, entry.poolAcquireCount);
    EXPECT_TRUE(entry.assignSessionPoolIfPossible(second)); // first destroyed here
    EXPECT_EQ(second, entry.sessionPool);

    // Forced: a held pool is only forgotten, left to its holder.
    EXPECT_EQ(second, entry.acquireSessionPool());
    EXPECT_TRUE(entry.deleteSessionPoolIfPossible(true));
    EXPECT_EQ(nullptr, entry.sessionPool);
    EXPECT_EQ(0, entry.poolAcquireCount);
    // The forced removal cleared pointer and count without destroying the pool, so freeing it has
    // become the holder's task.
    delete second;
    // An entry without a pool reports success, so the call may be repeated.
    EXPECT_TRUE(entry.deleteSessionPoolIfPossible(false));
}

TEST_F(SharedRoadChoice, StaticReleaseFindsTheOwningEntry) {
    auto* pool = new RyNetworkPool;
    UIConnection::m_connectionlst[3].assignSessionPoolIfPossible(pool);
    // Indexing the map creates an empty entry, so the search has to cope with a service that has
    // no pool beside the one that owns it.
    UIConnection::m_connectionlst[5];
    // Releasing no pool counts as success, so a caller that never got one needs no test of its
    // own.
    EXPECT_TRUE(UIConnection::releaseSessionPool(nullptr));
    EXPECT_FALSE(UIConnection::releaseSessionPool(pool)); // nobody acquired it
    UIConnection::m_connectionlst[3].acquireSessionPool();
    EXPECT_TRUE(UIConnection::releaseSessionPool(pool));
    EXPECT_EQ(0, UIConnection::m_connectionlst[3].poolAcquireCount);
}

TEST_F(SharedRoadChoice, FailedJobsAreListedOnceByTheServiceIdOfTheName) {
    UIConnection::m_connectionlst[12] = service(12, 1, true, false, 40);
    UIConnection connection;
    // The name must end in an underscore and a plain number that fits an int. These lack the
    // number, add a letter or a sign, or exceed the range; a null name is refused in the same way.
    const char* badNames[] = {"IndexingService", "IndexingService_", "IndexingService_1x", "IndexingService_-1",
                              "IndexingService_99999999999", nullptr};
    for (const char* name : badNames) {
        // Every bad name produces the same line, so the capture is emptied first. Otherwise the
        // first name would satisfy the check for the rest.
        capture.clear();
        connection.markJobAsFailed(name, 40);
        EXPECT_TRUE(capture.contains("markJobAsFailed:service name does not contain id")) << (name ? name : "null");
    }
    connection.markJobAsFailed("IndexingService_7", 40);
    EXPECT_TRUE(capture.contains("markJobAsFailed:service [IndexingService_7] not found in connection list"));
    // The service must exist and must carry the job before anything is recorded. Service 12 holds
    // only job 40, so job 41 leaves its list empty.
    connection.markJobAsFailed("IndexingService_12", 41);
    EXPECT_TRUE(capture.contains("markJobAsFailed: Job41 not found in connection map"));
    EXPECT_TRUE(UIConnection::m_connectionlst[12].failedJobs.empty());

    connection.markJobAsFailed("IndexingService_12", 40);
    connection.markJobAsFailed("IndexingService_12", 40);
    EXPECT_EQ(1u, UIConnection::m_connectionlst[12].failedJobs.size());
    EXPECT_TRUE(capture.contains("Job 40 is already present in failed jobs list"));

    // Ties the connection to service 12 without a pool, because isJobFailed looks in the list of
    // the connection's own service.
    UIConnectionProbe::pooled(connection, nullptr, 12);
    EXPECT_TRUE(connection.isJobFailed(40));
    EXPECT_FALSE(connection.isJobFailed(41));
    UIConnectionProbe::pooled(connection, nullptr, 13); // no such service: every job counts as failed
    EXPECT_TRUE(connection.isJobFailed(41));
}

TEST_F(SharedRoadChoice, ReplyWaitIsRaisedOnlyAboveTheDefault) {
    struct Row {
        const char* value;
        int seconds;
    };
    // Past int: not found, never its low bits (2^32 + 3600 is no hour).
    const Row rows[] = {{nullptr, 1800}, {"600", 1800}, {"3600", 3600}, {"4294970896", 1800}};
    // The default is 1800 seconds. A configured 600 would shorten the wait and is ignored, while
    // 3600 lengthens it and is used.
    for (const Row& row : rows) {
        UIConnection::resetServiceSettings();
        // Created only for rows with a value, so the first row really runs without the key, and
        // destroyed at the end of the pass, before the next row sets its own.
        std::unique_ptr<ScopedValue> set;
        if (row.value) set = std::make_unique<ScopedValue>("iFetchling", "nReceiveTimeout", row.value);
        EXPECT_EQ(row.seconds, UIConnection::xmlReplyTimeoutSec()) << (row.value ? row.value : "absent");
        EXPECT_EQ(row.seconds, UIConnection::xdrReplyTimeoutSec());
    }
}

// --- the legacy join rule -----------------------------------------------------------------------------

TEST_F(SharedRoadChoice, LegacyJoinRuleHonoursTheLimits) {
    struct Row {
        const char* name;
        const char* maxUpdateIndexes;     // null: absent
        const char* maxPerUpdateIndex;
        int minRefReferences;
        unsigned count;
        unsigned pass;
        bool carriesJob;
        bool join;
    };
    // By default one process is allowed, with up to 5 streams. A stream joins when the process
    // limit is reached and the candidate still has room: 4 references join, 5 do not. With a limit
    // of 3, two processes leave room for a third, so nothing is joined until count is 3. Pass 0
    // accepts only a candidate that carries the job, and then even 9 references do not matter.
    const Row rows[] = {
        {"defaults: one process exists", nullptr, nullptr, 4, 1, 1, false, true},
        {"defaults: full at 5", nullptr, nullptr, 5, 1, 1, false, false},
        {"limit 3: two processes", "3", nullptr, 1, 2, 1, false, false},
        {"limit 3: three processes", "3", nullptr, 1, 3, 1, false, true},
        {"per-process 0 keeps 5", nullptr, "0", 5, 1, 1, false, false},
        {"per-process 7", nullptr, "7", 6, 1, 1, false, true},
        {"carried job passes the limit", nullptr, nullptr, 9, 1, 0, true, true},
        {"pass 0 wants the job", nullptr, nullptr, 1, 1, 0, false, false},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        UIConnectionProbe::resetProcessState();
        std::unique_ptr<ScopedValue> a, b;
        if (row.maxUpdateIndexes) a = std::make_unique<ScopedValue>("SpoolNode", "dMAXUPDATEINDEXES", row.maxUpdateIndexes);
        if (row.maxPerUpdateIndex) b = std::make_unique<ScopedValue>("SpoolNode", "dMAXPERUPDATEINDEX", row.maxPerUpdateIndex);
        UIConnection candidate;
        UIConnectionProbe::list(candidate, row.carriesJob ? 8 : 0, row.minRefReferences);
        EXPECT_EQ(row.join, candidate.shouldJobJoin(8, row.count, &candidate, row.pass));
        // The candidate is a local of this pass and was entered in the process-wide state, so it
        // is taken out again before it is destroyed.
        UIConnectionProbe::resetProcessState();
    }
    // The capture is not cleared between rows, so these lines may come from any of the passes
    // above.
    EXPECT_TRUE(capture.contains("registry dMAXPERUPDATEINDEX is zero, using default 5"));
    EXPECT_TRUE(capture.contains("registry dMAXUPDATEINDEXES is 3, overriding default 1"));

    UIConnection candidate, other;
    UIConnectionProbe::list(candidate, 0, 1);
    EXPECT_FALSE(candidate.shouldJobJoin(8, 1, nullptr, 1));
    EXPECT_TRUE(capture.contains("minRef NULL"));
    EXPECT_FALSE(candidate.shouldJobJoin(8, 1, &other, 1)); // only minRef is joined
    // One reference, one process and pass 1 would allow the join, as in the rows above, so the
    // refusal comes from Unix mode alone.
    candidate.setUnixMode(true);
    EXPECT_FALSE(candidate.shouldJobJoin(8, 1, &candidate, 1));
}

// A busy carrier gives 1, which tells the caller to try again, and a failed one gives -1, which
// ends the attempt.
TEST_F(SharedRoadChoice, LegacyStreamMeetsABusyOrFailedCarrier) {
    struct Row {
        bool busy;
        bool failed;
        int result;
        const char* line;
    };
    const Row rows[] = {
        {true, false, 1, "UI_DEBUG exited globalLock in initialize (busy)"},
        {false, true, -1, "jobId 8 delegate in failed state"},
    };
    for (const Row& row : rows) {
        UIConnectionProbe::resetProcessState();
        capture.clear();
        UIConnection carrier;
        UIConnectionProbe::list(carrier, 8, 2, row.busy, row.failed);
        UIConnection stream;
        stream.setUnixMode(false);
        EXPECT_EQ(row.result, stream.initializeCheckBusy("sn", 1, 2, 3, 1, "8:1:1", "h*sn*1*2", false, true));
        EXPECT_TRUE(capture.contains(row.line)) << row.line;
        // Neither outcome may count the new stream as a holder, so the carrier keeps the 2
        // references it was listed with.
        EXPECT_EQ(2, carrier.references());
        UIConnectionProbe::resetProcessState();
    }
}

// Initialising a live legacy connection again is refused, and its failed sends stay failed.
TEST_F(SharedRoadChoice, ASecondInitialisationKeepsAFailure) {
    UIConnection connection;
    UIConnectionProbe::list(connection, 8, 1, false, true);
    UIConnectionProbe::connected(connection);
    EXPECT_EQ(-1, connection.initializeCheckBusy("sn", 1, 2, 3, 1, "8:1:1", "h*sn*1*2", false, true));
    EXPECT_TRUE(capture.contains("already connected"));
    EXPECT_TRUE(connection.hasSendFailed());
}

// Both legacy busy waits run out against a carrier that stays busy: a stream's init (tries 0
// to its time-out, a second apart), whose pointer then ends it with a suspended done, and the
// end of a backup (10800 tries).
TEST_F(SharedRoadChoice, LegacyBusyWaitsRunOut) {
    // Records the sleeps instead of waiting, so waits of up to three hours of protocol time finish
    // at once and can be counted.
    ryclock::FakeClock clock;
    ryclock::ScopedClock useClock(&clock);
    // Turns the indexing services off, so that initialize takes the legacy road with its busy
    // wait.
    ScopedValue legacy("SpoolNode", "nDisableIndexingService", 1);
    UIConnection carrier;
    UIConnectionProbe::list(carrier, 8, 1, true);

    // Allocated on the heap because the pointer below takes it over; the case has no delete of its
    // own for it.
    auto* stream = new UIConnection;
    {
        UIConnectionPtr ptr;
        ptr.set(stream);
        stream->setUnixMode(false);
        EXPECT_EQ(-1, stream->initialize("sn", 1, 2, 3, 1, "8:1:1", "h*sn*1*2", false, true, 3, false, TCacheTape,
                                         false));
        EXPECT_EQ(4u, capture.count("UI_DEBUG exited globalLock in initialize (busy)")) << "tries 0 to 3";
        // Four tries with a sleep between each two make three sleeps of 1000 ms, so there is none
        // after the last try.
        EXPECT_EQ(std::vector<int64_t>(3, 1000), clock.sleeps());
        EXPECT_TRUE(capture.contains("initialize timed out after 3 tries (this=0x"));
        EXPECT_TRUE(stream->isInitialized()) << "the init-timed-out flag";
        // Emptied just before the pointer goes out of scope, so the lines checked next can only
        // come from its destruction.
        capture.clear();
    }
    EXPECT_TRUE(capture.contains("UI_DEBUG UIConnectionPtr destroyed, connection=0x"));
    EXPECT_TRUE(capture.contains(", suspended")) << "the pointer's end sends a suspended done";

    clock.clearSleeps();
    capture.clear();
    EXPECT_EQ(-1, carrier.backupDone(true, 8));
    // One sleep more than the 10800 tries named in the log, unlike the init above, which sleeps
    // exactly as often as its time-out of 3.
    EXPECT_EQ(10801u, clock.sleeps().size());
    // The waiting line comes once in 60 tries: 10800 / 60 = 180.
    EXPECT_EQ(180u, capture.count("(job 8) still waiting to finish after "));
    EXPECT_TRUE(capture.contains("waitToSetBusy timed out after 10800 tries (this=0x"));
    EXPECT_TRUE(capture.contains("backupDone: timed out waiting for exclusive access"));
    EXPECT_FALSE(capture.contains("UI_DEBUG backupDone ack received")) << "nothing was sent";
}

} // namespace
