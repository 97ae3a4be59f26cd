// The index-version decision and its property cache on a fake clock: when the central server
// is asked, what an answer or a failure leaves in the cache, the laptop client's stored copy,
// and two threads meeting on a new application id.
#include "support/AppPropsSite.h"

#include "base/RyClock.h"
#include "log/RyLogBackend.h"
#include "sim/StoredProcedures.h"
#include "site/App_ExecuteSP.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

namespace {

using namespace idxtest;

constexpr uint32_t kVersionTag = Indexing::GetIndexingVersionReq::Tag;

// The site data is loaded and unloaded around each test, since the cache and the site are global.
// clock must stay declared above useClock: the scoped clock is given its address and, being
// destroyed first, is gone before the clock it points to.
class AppPropsCache : public ::testing::Test {
protected:
    AppPropsCache() : useClock(&clock) {
        loadSite();
        rylog::setLevel(3);
    }
    ~AppPropsCache() override {
        rylog::setLevel(-1);
        unloadSite();
    }

    int look(int appId, I2::LibDaverudCacheAppProps& props, unsigned long orbGridId = 2) {
        return I2::getAppPropsFromCache(orbGridId, appId, props);
    }
    // The map's lock covers the look-up and the read. The entry must have been made by an earlier
    // look(), as at() does not add one. A result of 0 means not loaded.
    int64_t loadTimeOf(int appId) {
        RyCriticalSectionLock hold(&I2::mapAppPropsCacheCriticalSection);
        return I2::mapAppPropsCache.at(uint32_t(appId))->loadTime.load();
    }
    size_t asked() const { return procedures.count(kVersionTag); }

    ryclock::FakeClock clock;
    ryclock::ScopedClock useClock;
    sim::StoredProcedures procedures;
    rylog::Capture capture;
};

TEST_F(AppPropsCache, IdentityIsLoadedOnceAndTheQuestionCarriesIt) {
    procedures.answer(kVersionTag, versionReply(1, 0, "", 5));
    I2::LibDaverudCacheAppProps props;
    ASSERT_EQ(0, look(kFileSystemApp, props));
    EXPECT_EQ(33u, props.appType);
    EXPECT_EQ(2u, props.orbGridId);
    EXPECT_EQ(kClientId, props.clientId);
    EXPECT_EQ(6u, props.backupSetId);
    EXPECT_EQ(10u, props.appId);
    EXPECT_EQ("{CL-GUID}", props.clientGuid);
    EXPECT_EQ("{BS-10}", props.backupSetGuid);
    EXPECT_EQ("{SC-10}", props.subclientGuid);
    EXPECT_EQ(77, props.v2Boundary);
    EXPECT_EQ(5u, props.idxAppType);
    EXPECT_FALSE(props.useIndexingV2);

    KZMessageBase request = procedures.requests(kVersionTag).at(0);
    EXPECT_EQ(10, request.getint64(1));
    EXPECT_EQ(42, request.getint64(2));
    EXPECT_EQ(33, request.getint64(3));
    EXPECT_FALSE(request.isset(4)) << "the backup set id is not part of the cached question";

    unsigned long lookups = rysite::ApplicationTable::instance().lookups();
    clock.advanceSeconds(300);
    ASSERT_EQ(0, look(kFileSystemApp, props));
    EXPECT_EQ(2u, asked()) << "version 1 is asked again after the interval";
    EXPECT_EQ(lookups, rysite::ApplicationTable::instance().lookups()) << "the identity is not read again";
}

TEST_F(AppPropsCache, AnApplicationTypeOffTheListIsNeverAsked) {
    I2::LibDaverudCacheAppProps props;
    ASSERT_EQ(0, look(kUnlistedApp, props));
    EXPECT_EQ(140u, props.appType);
    EXPECT_FALSE(props.useIndexingV2);
    EXPECT_EQ(1000000, loadTimeOf(kUnlistedApp)) << "marked loaded";
    // 1000 seconds is past the refresh interval, so the count of 0 below is due to the type and
    // not to an entry that is still fresh.
    clock.advanceSeconds(1000);
    ASSERT_EQ(0, look(kUnlistedApp, props));
    EXPECT_EQ(0u, asked());
}

TEST_F(AppPropsCache, VersionTwoIsNeverAskedAgainButItsLoadTimeIsRenewed) {
    procedures.answer(kVersionTag, versionReply(2));
    I2::LibDaverudCacheAppProps props;
    ASSERT_EQ(0, look(kDatabaseApp, props));
    EXPECT_TRUE(props.useIndexingV2);
    // From here the server would answer 1, so a repeated question would show both in the count and
    // in useIndexingV2. 301 seconds make the entry stale, and the clock starts at 1000000, which
    // gives the renewed load time 1000301.
    procedures.answer(kVersionTag, versionReply(1));
    clock.advanceSeconds(301);
    ASSERT_EQ(0, look(kDatabaseApp, props));
    EXPECT_TRUE(props.useIndexingV2);
    EXPECT_EQ(1u, asked());
    EXPECT_EQ(1000301, loadTimeOf(kDatabaseApp));
}

TEST_F(AppPropsCache, VersionOneIsAskedAgainOnlyAfterTheRefreshInterval) {
    struct Row {
        const char* configured;
        int64_t interval;
    };
    // 0 and 4294967356 both fall back to 300. The latter is 2^32 + 60, so a value cut to 32 bits
    // would pass for a valid 60 and this row would fail.
    for (const Row& row : {Row{nullptr, 300}, Row{"60", 60}, Row{"0", 300}, Row{"4294967356", 300}}) {
        SCOPED_TRACE(row.configured ? row.configured : "absent");
        resetAppPropsCache();
        procedures.answer(kVersionTag, versionReply(1));
        if (row.configured) ryconfig::Store::instance().set("~SpoolNode", "nRefreshIntervalOfV2Property", row.configured);
        // The procedures live for the whole test, so the count is taken anew for each row and
        // compared as a difference.
        size_t before = asked();
        I2::LibDaverudCacheAppProps props;
        ASSERT_EQ(0, look(kDatabaseApp, props));
        // One second short of the interval the entry still serves; the next second reaches it and
        // the question is due. With 60 configured, that is no question at 59 and one at 60.
        clock.advanceSeconds(row.interval - 1);
        ASSERT_EQ(0, look(kDatabaseApp, props));
        EXPECT_EQ(before + 1, asked());
        clock.advanceSeconds(1);
        ASSERT_EQ(0, look(kDatabaseApp, props));
        EXPECT_EQ(before + 2, asked());
        // The store is one shared instance: a value left in it would reach the next row or a later
        // test.
        ryconfig::Store::instance().remove("~SpoolNode", "nRefreshIntervalOfV2Property");
    }
}

TEST_F(AppPropsCache, AnErrorReplyFailsTheFirstCallerThenServesVersionOneForTheInterval) {
    // The reply has version 2 next to error 5; the error has to win, so useIndexingV2 stays false.
    procedures.answer(kVersionTag, versionReply(2, 5, "db down"));
    I2::LibDaverudCacheAppProps props;
    EXPECT_EQ(-1, look(kDatabaseApp, props));
    EXPECT_FALSE(props.useIndexingV2);
    EXPECT_TRUE(capture.contains(
        "Unable to obtain version of Indexing with error [db down]. Parameter: appId [11], clientId [42]"));

    bool useV2 = true;
    // The failure was stamped like an answer: this caller gets 0 and version 1 out of the cache,
    // and the server is not asked again until 300 seconds have gone by.
    EXPECT_EQ(0, shouldUseIndexingV2(2, kDatabaseApp, useV2));
    EXPECT_FALSE(useV2);
    EXPECT_EQ(1u, asked());

    procedures.answer(kVersionTag, versionReply(2));
    clock.advanceSeconds(300);
    EXPECT_EQ(0, shouldUseIndexingV2(2, kDatabaseApp, useV2));
    EXPECT_TRUE(useV2);
}

TEST_F(AppPropsCache, ApplicationTypeZeroLeavesThePropsUntouchedAndLoadsAgain) {
    I2::LibDaverudCacheAppProps props;
    // A marker: a copy out of the cache would overwrite it.
    props.subclientGuid = "mine";
    ASSERT_EQ(0, look(kTypeZeroApp, props));
    EXPECT_EQ("mine", props.subclientGuid);
    EXPECT_EQ(0u, props.appType);
    // Load time 0 keeps the entry marked as not loaded, which is why the next call goes back to
    // the application table.
    EXPECT_EQ(0, loadTimeOf(kTypeZeroApp));
    unsigned long lookups = rysite::ApplicationTable::instance().lookups();
    ASSERT_EQ(0, look(kTypeZeroApp, props));
    EXPECT_GT(rysite::ApplicationTable::instance().lookups(), lookups) << "loaded again on the next call";
    EXPECT_EQ(0u, asked());
}

TEST_F(AppPropsCache, TwoDomainsShareTheEntryOfAnApplicationId) {
    procedures.answer(kVersionTag, versionReply(1));
    I2::LibDaverudCacheAppProps first, second;
    ASSERT_EQ(0, look(kFileSystemApp, first, 2));
    // The map is keyed by the application id alone, so domain 5 finds the entry made for domain 2
    // and its own id has no effect.
    ASSERT_EQ(0, look(kFileSystemApp, second, 5));
    EXPECT_EQ(2u, second.orbGridId) << "the domain of the call that loaded the entry";
    EXPECT_EQ("{SC-10}", second.subclientGuid);
    EXPECT_EQ(1u, asked());
}

TEST_F(AppPropsCache, AFailedIdentityLoadIsReportedAndTriedAgain) {
    struct Row {
        const char* refused;   // null: nothing refused
        int code;
        int app;
        int result;
        const char* line;
    };
    // Codes from the type, client id and guid getters are passed on as they are, 7 giving 7; a
    // refused getBackupSet or getClient gives -1 for its code 1, as does an application without a
    // backup set id.
    const Row rows[] = {
        {"ApplicationId::getAppType", 7, kFileSystemApp, 7, nullptr},
        {"BackupSet::getGUIDStr", 9, kFileSystemApp, 9, "Unable to get backupset guid for appId [10] with error [9]"},
        {"ApplicationId::getBackupSet", 1, kFileSystemApp, -1, nullptr},
        {nullptr, 0, kNoBackupSetIdApp, -1, "Unable to get backupset ID for appId [14]"},
        {"ApplicationId::getClient", 1, kFileSystemApp, -1, nullptr},
        {"RYClient::getClientId", 4, kFileSystemApp, 4, nullptr},
        {"RYClient::getGUIDStr", 5, kFileSystemApp, 5, nullptr},
        {"Subclient::getGUIDStr", 6, kFileSystemApp, 6, nullptr},
    };
    procedures.answer(kVersionTag, versionReply(1));
    for (const Row& row : rows) {
        SCOPED_TRACE(row.refused ? row.refused : "no backup set id");
        resetAppPropsCache();
        capture.clear();
        I2::LibDaverudCacheAppProps props;
        props.clientGuid = "mine";
        {
            // The refusal lasts for this block: both calls inside fail, which shows that a failure
            // is not kept as an answer, and the call after the block finds the getter working
            // again.
            std::unique_ptr<rysite::ScopedRefusal> refusal;
            if (row.refused) refusal.reset(new rysite::ScopedRefusal(row.refused, row.code));
            EXPECT_EQ(row.result, look(row.app, props));
            EXPECT_EQ("mine", props.clientGuid);
            if (row.line) {
                EXPECT_TRUE(capture.contains(row.line));
            }
            bool useV2 = true;
            EXPECT_EQ(1, shouldUseIndexingV2(2, row.app, useV2)) << "1, not the look-up's code";
            EXPECT_FALSE(useV2);
        }
        // The row without a refusal fails because of its application's data, so a retry there
        // would fail again and is left out.
        if (row.refused) {
            EXPECT_EQ(0, look(row.app, props)) << "the next call loads again";
        }
    }
}

TEST_F(AppPropsCache, TheLaptopClientKeepsOnlyPositiveAnswers) {
    ryconfig::Store::instance().set("FileSystemFetchling", "nLaptopAgent", "1");
    const std::string key = "IndexingV2XML_42";
    struct Row {
        const char* name;
        std::string stored;   // empty: no stored copy
        int fresh;            // version the central server answers
        size_t requests;
        bool useV2;
        bool written;
    };
    // In the first row the server would answer 1, so version 2 without a request can come from the
    // stored copy alone. A stored version 1 or an unparsable copy counts as no copy: the server is
    // asked, and its 2 is written back.
    const Row rows[] = {
        {"stored positive copy", xmlOf(versionReply(2)), 1, 0, true, false},
        {"stored version 1", xmlOf(versionReply(1)), 2, 1, true, true},
        {"unparsable copy", "<not xml", 2, 1, true, true},
        {"fresh negative answer", "", 1, 1, false, false},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        resetAppPropsCache();
        // The test places copies in iFetchling and looks for written ones in ~iFetchling. Both are
        // cleared, or what one row wrote would still be there for the fresh negative row, which
        // expects none.
        ryconfig::Store::instance().remove("~iFetchling", key);
        ryconfig::Store::instance().remove("iFetchling", key);
        if (!row.stored.empty()) ryconfig::Store::instance().set("iFetchling", key, row.stored);
        procedures.answer(kVersionTag, versionReply(row.fresh));
        size_t before = asked();
        I2::LibDaverudCacheAppProps props;
        ASSERT_EQ(0, look(kFileSystemApp, props));
        EXPECT_EQ(row.useV2, props.useIndexingV2);
        EXPECT_EQ(before + row.requests, asked());
        EXPECT_EQ(row.written, ryconfig::Store::instance().has("~iFetchling", key));
    }

    // A type that is no file-system type never uses the copy.
    resetAppPropsCache();
    // The stored 2 and the server's 1 disagree, so the result shows which of them was used.
    ryconfig::Store::instance().set("iFetchling", key, xmlOf(versionReply(2)));
    procedures.answer(kVersionTag, versionReply(1));
    size_t before = asked();
    I2::LibDaverudCacheAppProps props;
    ASSERT_EQ(0, look(kDatabaseApp, props));
    EXPECT_FALSE(props.useIndexingV2);
    EXPECT_EQ(before + 1, asked());
}

TEST_F(AppPropsCache, TheUncachedQuestionAsksWithTheBackupSet) {
    procedures.answer(kVersionTag, versionReply(2, 0, "", 9));
    bool useV2 = false;
    unsigned long idxAppType = 0;
    EXPECT_EQ(0, shouldUseIndexingV2ByAppType(42, 6, 140, useV2, idxAppType, 11));
    EXPECT_EQ(0u, asked()) << "a type off the list is not asked";
    EXPECT_EQ(0, shouldUseIndexingV2ByAppType(42, 6, 22, useV2, idxAppType, 11));
    EXPECT_TRUE(useV2);
    EXPECT_EQ(9u, idxAppType);
    EXPECT_EQ(6, procedures.requests(kVersionTag).at(0).getint64(4));

    // This error reply carries version 2 and type 4. useV2 is turned to false while idxAppType
    // keeps the 9 of the earlier answer, so a caller cannot count on both outputs being reset.
    procedures.answer(kVersionTag, versionReply(2, 3, "no", 4));
    EXPECT_EQ(-1, shouldUseIndexingV2ByAppType(42, 6, 22, useV2, idxAppType, 11));
    EXPECT_FALSE(useV2);
    EXPECT_EQ(9u, idxAppType) << "unchanged after an error reply";
    EXPECT_TRUE(capture.contains("Unable to obtain version of Indexing with error [no]. Parameter: ClientId [42]"));
}

// Two threads ask for a new application id: the second finds the entry while the first is
// loading it and waits for the entry's lock. With platform-type bit 0 clear it takes the first
// one's answer; with it set it asks again.
class TwoCallers : public AppPropsCache, public ::testing::WithParamInterface<bool> {};

TEST_P(TwoCallers, TheSecondCallerWaitsForTheFirstLoad) {
    const bool bit0 = GetParam();
    I2::platformType.store(bit0 ? 1 : 0);
    std::atomic<int> questions{0};
    std::thread second;
    I2::LibDaverudCacheAppProps secondProps;
    std::atomic<int> secondResult{99};
    // The handler runs inside the first caller's load, so the second thread is started at a moment
    // when that load is surely still under way.
    App_ExecuteSP::registerHandler(kVersionTag, [&](const std::string&, std::string& out) {
        out = xmlOf(versionReply(1));
        // fetch_add gives the count before this question, so each question after the first answers
        // and leaves. Going on would assign to second while it is still joinable, which terminates
        // the program.
        if (questions.fetch_add(1) > 0) return 0;
        // Mark the entry stale-but-set; the second caller resets it to 0 under the map lock, the
        // last thing it does before waiting for the entry's lock.
        I2::LibDaverudCacheAppPropsInternal* entry = nullptr;
        {
            // The lock is confined to this block. The second caller needs it to find the entry, so
            // holding it through the wait below would leave both threads stuck.
            RyCriticalSectionLock hold(&I2::mapAppPropsCacheCriticalSection);
            entry = I2::mapAppPropsCache.at(uint32_t(kDatabaseApp)).get();
            // 1 is far more than an interval behind the clock's 1000000, so the entry is stale,
            // yet it differs from the 0 the loop below waits for.
            entry->loadTime.store(1);
        }
        second = std::thread([&] { secondResult = I2::getAppPropsFromCache(2, kDatabaseApp, secondProps); });
        while (entry->loadTime.load() != 0) std::this_thread::yield();
        return 0;
    });
    unsigned long lookups = rysite::ApplicationTable::instance().lookups();
    I2::LibDaverudCacheAppProps props;
    EXPECT_EQ(0, I2::getAppPropsFromCache(2, kDatabaseApp, props));
    second.join();
    // The handler holds references to this test's locals and must go before they do.
    App_ExecuteSP::removeHandler(kVersionTag);
    EXPECT_EQ(0, secondResult.load());
    EXPECT_EQ("{SC-11}", secondProps.subclientGuid);
    EXPECT_EQ(bit0 ? 2 : 1, questions.load());
    EXPECT_EQ(1u, rysite::ApplicationTable::instance().lookups() - lookups) << "one identity load";
}

INSTANTIATE_TEST_SUITE_P(PlatformTypeBit0, TwoCallers, ::testing::Bool());

// With bit 0 set, a caller that waited for another's load loads again although the entry is
// fresh by then, so other callers copy the entry meanwhile: readers started while that second
// load asks its question copy whole, unchanged props (and ThreadSanitizer sees no race).
TEST_F(AppPropsCache, ReadersCopyAFreshEntryWhileABitZeroCallerLoadsItAgain) {
    I2::platformType.store(1);
    std::atomic<int> questions{0};
    std::thread second;
    std::vector<std::thread> readers;
    // Sized before any reader starts: each thread writes its own slot, and growing the vector
    // would move the slots under them.
    std::vector<I2::LibDaverudCacheAppProps> read(4);
    std::atomic<int> readFailures{0};
    App_ExecuteSP::registerHandler(kVersionTag, [&](const std::string&, std::string& out) {
        out = xmlOf(versionReply(1, 0, "", 5));
        // Two loads reach this handler, told apart by the count: the first starts the second
        // caller and returns, the second starts the readers.
        if (questions.fetch_add(1) == 0) {
            // The first load: a second caller finds the entry stale and waits for its lock.
            I2::LibDaverudCacheAppPropsInternal* entry = nullptr;
            {
                RyCriticalSectionLock hold(&I2::mapAppPropsCacheCriticalSection);
                entry = I2::mapAppPropsCache.at(uint32_t(kDatabaseApp)).get();
                entry->loadTime.store(1);
            }
            second = std::thread([&] { I2::LibDaverudCacheAppProps props; I2::getAppPropsFromCache(2, kDatabaseApp, props); });
            while (entry->loadTime.load() != 0) std::this_thread::yield();
            return 0;
        }
        // The second caller's load, on an entry the first left fresh.
        for (size_t r = 0; r < read.size(); ++r)
            readers.emplace_back([&, r] {
                // The fake clock does not move, so the entry stays fresh and none of the 4 * 200 =
                // 800 copies should ask the server; the total of questions stays at 2.
                for (int i = 0; i < 200; ++i)
                    if (I2::getAppPropsFromCache(2, kDatabaseApp, read[r]) != 0) ++readFailures;
            });
        return 0;
    });
    I2::LibDaverudCacheAppProps props;
    EXPECT_EQ(0, I2::getAppPropsFromCache(2, kDatabaseApp, props));
    // second is joined first because its load fills the readers vector; walking through that
    // vector earlier would race with it.
    second.join();
    for (auto& t : readers) t.join();
    App_ExecuteSP::removeHandler(kVersionTag);
    EXPECT_EQ(2, questions.load());
    EXPECT_EQ(0, readFailures.load());
    for (const auto& r : read) {
        EXPECT_EQ("{SC-11}", r.subclientGuid);
        EXPECT_EQ(5u, r.idxAppType);
        EXPECT_FALSE(r.useIndexingV2);
    }
}

} // namespace
