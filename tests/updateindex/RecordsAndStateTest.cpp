// The payload records start as zero bytes (padding included), the property-cache entry reads
// its refresh interval once per process, and the connection's flags and messages answer as
// the protocol fixes them.
#include "config/ConfigStore.h"
#include "daverudifc.h"
#include "log/RyLogBackend.h"
#include "net/records/IndexCacheRecords.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <new>
#include <vector>

namespace {

// Builds T over bytes that are all 0xFF and tells whether every byte became zero. Default
// initialisation (no "()"), so padding that the constructor leaves alone stays 0xFF and shows.
template <typename T>
bool freshIsAllZero() {
    // Placement new needs storage aligned for T, and a plain unsigned char array promises no more
    // than byte alignment.
    alignas(T) unsigned char area[sizeof(T)];
    std::fill(area, area + sizeof area, 0xFF);
    T* record = new (area) T;
    // Looks at the raw bytes and not at the fields, so a single padding byte left at 0xFF makes
    // the result false. This has to happen while the record is still alive.
    bool zero = std::all_of(area, area + sizeof area, [](unsigned char c) { return c == 0; });
    // An object made by placement new is not destroyed with its array, so the destructor is called
    // by hand. There is nothing to delete, as the storage is local.
    record->~T();
    return zero;
}

TEST(UpdateIndexRecords, FreshRecordsAreAllZeroBytes) {
    struct Row {
        const char* name;
        bool zero;
    };
    // The checks run while the table is being built, and the loop below only reports them. A new
    // record type is covered by adding one row.
    const Row rows[] = {
        {"FSIIsInCacheReq", freshIsAllZero<FSIIsInCacheReq>()},
        {"FSIIsInCacheReqKZ_80", freshIsAllZero<FSIIsInCacheReqKZ_80>()},
        {"FSIIsInCacheRep", freshIsAllZero<FSIIsInCacheRep>()},
        {"FSIMetaData", freshIsAllZero<FSIMetaData>()},
        {"FSIUpdateIndexItem10", freshIsAllZero<FSIUpdateIndexItem10>()},
        {"FSIUpdateIndexArray90", freshIsAllZero<FSIUpdateIndexArray90>()},
        {"FSIUpdateIndexArray10", freshIsAllZero<FSIUpdateIndexArray10>()},
        {"FSIUpdateIndexOffset90", freshIsAllZero<FSIUpdateIndexOffset90>()},
        {"FSICacheAck", freshIsAllZero<FSICacheAck>()},
        {"FSIRIDeleteFileIndexResp", freshIsAllZero<FSIRIDeleteFileIndexResp>()},
        {"FSUIReopenIndexCacheSNReq", freshIsAllZero<FSUIReopenIndexCacheSNReq>()},
        {"FSUIReopenIndexCacheSNResp", freshIsAllZero<FSUIReopenIndexCacheSNResp>()},
        {"FSIRIRestartString", freshIsAllZero<FSIRIRestartString>()},
        {"FSIRIRestartStringsArrayReq_100", freshIsAllZero<FSIRIRestartStringsArrayReq_100>()},
        {"FSIRIRestartStringsArrayResp", freshIsAllZero<FSIRIRestartStringsArrayResp>()},
        {"FSIBeginNewImage", freshIsAllZero<FSIBeginNewImage>()},
        {"FSIEndImage", freshIsAllZero<FSIEndImage>()},
        {"FSIGetPageCacheLastImageTimeReq_100", freshIsAllZero<FSIGetPageCacheLastImageTimeReq_100>()},
        {"FSIGetPageCacheLastImageTimeResp", freshIsAllZero<FSIGetPageCacheLastImageTimeResp>()},
        {"IncrDirChangeBuffer", freshIsAllZero<IncrDirChangeBuffer>()},
    };
    for (const Row& row : rows) EXPECT_TRUE(row.zero) << row.name;
}

// A service entry copies its pool as a bare pointer. Copy construction and assignment are checked
// apart, since each could be changed without the other.
TEST(UpdateIndexRecords, JobEntryAndServiceEntryStartEmptyAndCopiesShareThePool) {
    DaverudJobIdDescriptor job;
    EXPECT_EQ(0, job.numStreams);
    EXPECT_FALSE(job.incomplete);

    IndexingServiceInfo info;
    EXPECT_FALSE(info.isRunning);
    EXPECT_TRUE(info.serviceName.empty() && info.jobs.empty() && info.failedJobs.empty());
    EXPECT_EQ(nullptr, info.sessionPool);
    // A non-null address is enough here. It also relies on the entries leaving the pool alone when
    // they are destroyed: three of them hold this address at the end of the case, and it belongs
    // to a local variable.
    auto* pool = reinterpret_cast<RyNetworkPool*>(&job); // never used as a pool, only compared
    info.sessionPool = pool;
    info.serviceName = "IndexingService_1";
    IndexingServiceInfo copy(info);
    IndexingServiceInfo assigned;
    assigned = info;
    EXPECT_EQ(pool, copy.sessionPool);
    EXPECT_EQ(pool, assigned.sessionPool);
    EXPECT_EQ("IndexingService_1", assigned.serviceName);
}

TEST(UpdateIndexRecords, CacheKindIsLoggedAsTapeOrSnap) {
    EXPECT_STREQ("Tape", cacheTypeText(TCacheTape));
    EXPECT_STREQ("Snap", cacheTypeText(TCacheSnap));
    EXPECT_STREQ("Snap", cacheTypeText(7));
}

// The refresh interval is read by the first entry of the process; the reset stands for a new process.
TEST(AppPropsCacheEntry, RefreshIntervalIsReadOnceWithItsOverrideLine) {
    struct Row {
        const char* configured; // null: absent
        int64_t interval;
        const char* line;       // null: no override line
    };
    // A configured 60 replaces the default of 300. A configured 0 is still reported in the
    // override line, with its 0, but the interval in force stays 300.
    const Row rows[] = {
        {nullptr, 300, nullptr},
        {"60", 60, "Overriding refresh time of the V2 property to 60 seconds due to registry key "
                   "[SpoolNode/nRefreshIntervalOfV2Property] present"},
        {"0", 300, "Overriding refresh time of the V2 property to 0 seconds"},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.configured ? row.configured : "absent");
        // The previous pass left "7" in the store, so the key is removed before the row decides
        // whether it is present.
        ryconfig::Store::instance().remove("~SpoolNode", "nRefreshIntervalOfV2Property");
        if (row.configured) ryconfig::Store::instance().set("~SpoolNode", "nRefreshIntervalOfV2Property", row.configured);
        // Has to follow the configuration and precede the first entry: that entry fixes the
        // interval, and without the reset it would still be the previous row's.
        I2::LibDaverudCacheAppPropsInternal::resetConfiguredInterval();
        rylog::Capture capture;
        I2::LibDaverudCacheAppPropsInternal first(1000);
        ryconfig::Store::instance().set("~SpoolNode", "nRefreshIntervalOfV2Property", "7"); // not read again
        I2::LibDaverudCacheAppPropsInternal second(2000);
        EXPECT_EQ(row.interval, first.refreshInterval);
        EXPECT_EQ(row.interval, second.refreshInterval);
        EXPECT_EQ(1000, first.loadTime);
        // Two entries were built by now, so a count of one shows that the second neither read the
        // key nor logged again.
        EXPECT_EQ(row.line ? 1u : 0u, capture.count("Overriding refresh time of the V2 property"));
        if (row.line) {
            EXPECT_TRUE(capture.contains(row.line));
        }
        // Freshness ends exactly at load time plus interval. With 60, an entry loaded at 1000 is
        // fresh at 1059 and stale at 1060.
        EXPECT_TRUE(first.isFresh(1000 + row.interval - 1));
        EXPECT_FALSE(first.isFresh(1000 + row.interval));
    }
    // Clears both the key, still "7", and the interval kept from the last row, so that later cases
    // in this process start with the default.
    ryconfig::Store::instance().remove("~SpoolNode", "nRefreshIntervalOfV2Property");
    I2::LibDaverudCacheAppPropsInternal::resetConfiguredInterval();
}

TEST(AppPropsCacheEntry, PropertiesStartEmptyAndCopyEveryField) {
    I2::LibDaverudCacheAppProps props;
    EXPECT_EQ(0u, props.appType);
    EXPECT_FALSE(props.useIndexingV2);
    EXPECT_TRUE(props.clientGuid.empty() && props.backupSetGuid.empty() && props.subclientGuid.empty());
    // Each value differs from what a new object holds, so an assignment that skipped one of these
    // fields would show. The negative boundary also proves that its sign survives.
    props.appType = 33;
    props.subclientGuid = "{S}";
    props.v2Boundary = -5;
    props.useIndexingV2 = true;
    I2::LibDaverudCacheAppProps copy;
    copy = props;
    EXPECT_EQ(33u, copy.appType);
    EXPECT_EQ("{S}", copy.subclientGuid);
    EXPECT_EQ(-5, copy.v2Boundary);
    EXPECT_TRUE(copy.useIndexingV2);
}

// A new connection starts in Unix mode, which is why other cases switch it off before they ask
// about services. Its acknowledgment code reads kNoAck until something has been received.
TEST(UIConnectionFlags, ServiceFlagNeedsUnixModeOff) {
    UIConnection connection;
    EXPECT_FALSE(connection.getServiceFlag()); // service switch on, Unix mode on
    connection.setUnixMode(false);
    EXPECT_TRUE(connection.getServiceFlag());
    EXPECT_FALSE(connection.isInitialized()); // the init-timed-out flag
    EXPECT_EQ(UIConnection::kNoAck, connection.getAck());
}

// The answer has three values: 1 for a suspended backup, 2 for a completed one and 0 for a message
// that says nothing about the end. Testing it as a plain yes or no would mix up the first two.
TEST(UIMessageKinds, DoneTellsSuspendedOrCompletedAndOthersNothing) {
    FSIUpdateIndexDone done;
    UIMessageDone message(&done);
    message.setBackupSuspended(true);
    EXPECT_EQ(1, message.isBackupDone());
    // The message writes through to the caller's record and keeps no flag of its own, so the
    // record has to outlive the message.
    EXPECT_EQ(1, done.suspended);
    message.setBackupSuspended(false);
    EXPECT_EQ(2, message.isBackupDone());
    EXPECT_TRUE(message.ackRequired());

    FSIUpdateIndexOffset90 offset;
    UIMessageOffset offsetMessage(&offset);
    EXPECT_EQ(0, offsetMessage.isBackupDone());
    EXPECT_TRUE(offsetMessage.ackRequired());
    EXPECT_FALSE(offsetMessage.isInitialize());
}

TEST(UIMessageKinds, JobIdComesFromThePayloadAndIsZeroWithoutOne) {
    FSIUpdateIndexInit80 init;
    init.jobId = 11;
    // Only the first item is given a job. The array message is expected to answer 12, so it takes
    // the job of its first item for the whole array.
    FSIUpdateIndexItem10 items[2];
    items[0].jobId = 12;
    // The same message class is built from FSIUpdateIndexOffset here and from
    // FSIUpdateIndexOffset90 in the case above, so it has to find the job id in either layout.
    FSIUpdateIndexOffset older;
    older.jobId = 13;
    FSIUpdateIndexDone done;
    done.jobId = 14;
    FSIIncrDirChange incr;
    incr.jobId = 15;
    FSIUpdateIndexAck80 ack80;
    ack80.jobId = 16;

    struct Row {
        const char* name;
        long long got, expected;
    };
    UIMessageInit90 initMessage(&init, false);
    UIMessageArray10 arrayMessage(items, 2);
    // The two halves of the guard: a good pointer with a count of 0, and a null pointer with a
    // count of 3. Both must give job 0 without touching an item.
    UIMessageArray10 emptyArray(items, 0);
    UIMessageArray10 nullArray(nullptr, 3);
    UIMessageOffset offsetMessage(&older);
    UIMessageDone doneMessage(&done);
    UIMessageDone nullDone(nullptr);
    UIMessageIncrDirChange incrMessage(&incr);
    UIMessageAck80 ackMessage(&ack80);
    UIMessageInit90 nullInit(nullptr, false);
    const Row rows[] = {
        {"init", initMessage.getJobId(), 11},         {"array", arrayMessage.getJobId(), 12},
        {"empty array", emptyArray.getJobId(), 0},    {"null array", nullArray.getJobId(), 0},
        {"40-byte offset", offsetMessage.getJobId(), 13}, {"done", doneMessage.getJobId(), 14},
        {"null done", nullDone.getJobId(), 0},        {"incr", incrMessage.getJobId(), 15},
        {"ack80", ackMessage.getJobId(), 16},         {"null init", nullInit.getJobId(), 0},
    };
    for (const Row& row : rows) EXPECT_EQ(row.expected, row.got) << row.name;
    EXPECT_TRUE(initMessage.isInitialize());
    // Nothing has been sent yet, so there is neither an acknowledgment code nor a restart point to
    // report.
    EXPECT_EQ(UIMessage::kNoAck, initMessage.getAck());
    EXPECT_EQ("", initMessage.getIndexRestartPointXml());
}

TEST(UIMessageAckWait, TimeoutIsClampedAndAnOverrideIsLogged) {
    struct Row {
        const char* configured; // null: absent
        int seconds;
        bool logged;
    };
    // Values below 300 are raised to it, so 0 and 1 both give 300, while 301 stands as it is. An
    // absent key gives 10800, and configuring that same number counts as no override and logs
    // nothing.
    const Row rows[] = {{"0", 300, true},   {"1", 300, true},      {"300", 300, true},
                        {"301", 301, true}, {nullptr, 10800, false}, {"10800", 10800, false}};
    for (const Row& row : rows) {
        SCOPED_TRACE(row.configured ? row.configured : "absent");
        ryconfig::Store::instance().remove("Ryd", "nINDEXINGBUSYTIMEOUT");
        if (row.configured) ryconfig::Store::instance().set("Ryd", "nINDEXINGBUSYTIMEOUT", row.configured);
        // Drops the value kept from the previous row. It comes after the store is set, because the
        // next question reads the key and keeps the result.
        UIMessage::resetAckTimeout();
        rylog::Capture capture;
        EXPECT_EQ(row.seconds, UIMessage::ackTimeoutSec());
        ryconfig::Store::instance().set("Ryd", "nINDEXINGBUSYTIMEOUT", "999"); // kept for the process
        EXPECT_EQ(row.seconds, UIMessage::ackTimeoutSec());
        // The line names the clamped value and not the configured one: for "1" it says 300
        // seconds. It appears once although the time-out was asked for twice.
        EXPECT_EQ(row.logged ? 1u : 0u,
                  capture.count("Receive timeout is overridden by registry key Ryd\\nINDEXINGBUSYTIMEOUT to " +
                                std::to_string(row.seconds) + " seconds"));
    }
    ryconfig::Store::instance().remove("Ryd", "nINDEXINGBUSYTIMEOUT");
    UIMessage::resetAckTimeout();
}

} // namespace
