// The restore hook: which messages arbitrate and wait, what each reports to the restore
// process, the fetch from the central server, and the wait for the other restores.
#include "ArbiterFixture.h"

#include "net/WireMessageIds.h"
#include "sim/IndexCachePeer.h"

namespace arbitertest {
namespace {

// Drives the arbiter through messageHandler alone, as a message sequence on one RestoreArbiter:
// enable, then start with the folder's parameters, then the later messages. What start decides is
// kept in the object, so a test must use the same arbiter for the whole sequence.
class MessageHandler : public ArbiterTest {
protected:
    // Sends one message; the result, with the hands-off output in *out.
    int send(RestoreArbiter& arbiter, uint64_t code, bool* out, FSRSetParams* params = nullptr) {
        FclRestoreMsg message;
        message.code = code;
        *out = !*out;   // must be set by the handler whatever it was
        // Without parameters a null pointer goes in. Only start needs the folder here: the waits
        // below are sent without it and rely on what the arbiter kept.
        return arbiter.messageHandler(nullptr, params, nullptr, &message, out);
    }
    // The default options ask for arbitration, so a test of the opposite has to pass its own. The
    // folder lies under the test's cache base.
    FSRSetParams params(const std::string& key, uint64_t options = kRestoreOptArbitrate) {
        FSRSetParams p;
        p.indexCacheDir = cacheDir(key);
        p.options = options;
        return p;
    }
};

// A live process holds the folder in every case, so an arbitration that ran despite the settings
// would report true. False therefore shows that the holder was not consulted.
TEST_F(MessageHandler, NoArbitrationUnlessEnabledAndAsked) {
    auto live = liveProcess();
    idxtest::writeFile(arbiterFile, std::to_string(live->pid()) + " 2/11/1700\n");
    struct Case {
        const char* name;
        bool enable;
        uint64_t options;
        const char* useIndexingV2;
    };
    const Case cases[] = {
        {"not enabled", false, kRestoreOptArbitrate, nullptr},
        {"option 0x100 clear", true, 0, nullptr},
        {"option 0x40", true, kRestoreOptArbitrate | kRestoreOptNoArbiter1, nullptr},
        {"option 0x4000000", true, kRestoreOptArbitrate | kRestoreOptNoArbiter2, nullptr},
        {"index version 2", true, kRestoreOptArbitrate, "1"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Empty except in the last case. It lives for one round, so the setting is gone before
        // anything later runs.
        std::unique_ptr<ryconfig::ScopedValue> v2;
        if (c.useIndexingV2) v2 = std::make_unique<ryconfig::ScopedValue>("Ryd", "nUSEINDEXINGV2", c.useIndexingV2);
        RestoreArbiter arbiter(nullptr, nullptr, nullptr);
        bool out = false;
        FSRSetParams p = params("2/11/1700", c.options);
        if (c.enable) {
            EXPECT_EQ(0, send(arbiter, kRestoreMsgEnable, &out));
        }
        EXPECT_EQ(0, send(arbiter, kRestoreMsgStart, &out, &p));
        EXPECT_FALSE(out);
        // The later messages follow the skipped arbitration too. With out at false, send() passes
        // in true, so each handler call has to write the false itself.
        for (uint64_t code : {kRestoreMsg04, kRestoreMsgWait, kRestoreMsg0F, kRestoreMsg95}) {
            EXPECT_EQ(0, send(arbiter, code, &out));
            EXPECT_FALSE(out) << std::hex << code;
        }
    }
    // No line of this process was added, and the holder's line is untouched.
    EXPECT_EQ(std::to_string(live->pid()) + " 2/11/1700\n", fileText());
}

TEST_F(MessageHandler, HandsOffWhileAnotherRestoreHoldsTheFolderThenWaitsForIt) {
    auto live = liveProcess();
    idxtest::writeFile(arbiterFile, std::to_string(live->pid()) + " 2/11/1700\n");
    RestoreArbiter arbiter(nullptr, nullptr, nullptr);
    bool out = false;
    FSRSetParams p = params("2/11/1700");
    // Enabling reports false even with the parameters of a held folder: the file is consulted at
    // start, not here.
    EXPECT_EQ(0, send(arbiter, kRestoreMsgEnable, &out, &p));
    EXPECT_FALSE(out);
    EXPECT_EQ(0, send(arbiter, kRestoreMsgStart, &out, &p));
    EXPECT_TRUE(out);
    // Once start has handed off, a repeated start and the other restore messages keep reporting
    // true. The last code shows that the answer depends on the message: it gets false in the same
    // state.
    const std::pair<uint64_t, bool> later[] = {
        {kRestoreMsgStart, true}, {kRestoreMsg04, true}, {kRestoreMsg0F, true}, {kRestoreMsg95, true}, {0x18000001, false},
    };
    for (const auto& m : later) {
        EXPECT_EQ(0, send(arbiter, m.first, &out, &p));
        EXPECT_EQ(m.second, out) << std::hex << m.first;
    }
    // The wait sees the holder running, sleeps once, and ends right after the holder ended
    // (reaped at once: a zombie still counts as running).
    HookClock clock;
    // Runs inside the first sleep, after the fake time has moved on, so the next check finds the
    // holder gone.
    clock.onSleep = [&](int) { live->release(); };
    // Declared after the clock it points to, so it is destroyed first and the fake clock outlives
    // its use.
    ryclock::ScopedClock use(&clock);
    int64_t started = clock.nowMs();
    EXPECT_EQ(0, send(arbiter, kRestoreMsgWait, &out));
    EXPECT_TRUE(out);
    EXPECT_EQ(1, clock.sleeps);
    // One sleep of exactly one check interval, measured in fake time.
    EXPECT_EQ(int64_t(kRestoreArbiterCheckSec) * 1000, clock.nowMs() - started);
}

TEST_F(MessageHandler, BuildingItselfReportsFalseAndDoesNotWait) {
    RestoreArbiter arbiter(nullptr, nullptr, nullptr);
    bool out = true;
    FSRSetParams p = params("2/11/1700");
    send(arbiter, kRestoreMsgEnable, &out);
    EXPECT_EQ(0, send(arbiter, kRestoreMsgStart, &out, &p));
    EXPECT_FALSE(out);
    // No holder was recorded at start, so the wait returns at once; no fake clock is installed to
    // shorten it.
    EXPECT_EQ(0, send(arbiter, kRestoreMsgWait, &out));
    EXPECT_FALSE(out);
    EXPECT_EQ(std::to_string(getpid()) + " 2/11/1700\n", fileText());
    // A failed arbitration is the start message's result.
    RestoreArbiter failing(nullptr, nullptr, nullptr);
    FSRSetParams bad = p;
    // Only one slash, so the search for the key's second delimiter fails and the arbitration
    // returns -1. The output must still be written, as false.
    bad.indexCacheDir = "11/1700";
    send(failing, kRestoreMsgEnable, &out);
    EXPECT_EQ(-1, send(failing, kRestoreMsgStart, &out, &bad));
    EXPECT_FALSE(out);
}

TEST_F(MessageHandler, TwoHoldersAreBothWaitedFor) {
    auto first = liveProcess();
    auto second = liveProcess();
    idxtest::writeFile(arbiterFile, std::to_string(first->pid()) + " 2/11/1700\n" + std::to_string(second->pid()) +
                                        " 2/11/1700\n");
    RestoreArbiter arbiter(nullptr, nullptr, nullptr);
    bool out = false;
    FSRSetParams p = params("2/11/1700");
    send(arbiter, kRestoreMsgEnable, &out);
    ASSERT_EQ(0, send(arbiter, kRestoreMsgStart, &out, &p));
    HookClock clock;
    // The later child holds the earlier one's pipe: it goes first.
    clock.onSleep = [&](int n) { (n == 1 ? second : first)->release(); };
    ryclock::ScopedClock use(&clock);
    EXPECT_EQ(0, send(arbiter, kRestoreMsgWait, &out));
    // The first sleep ends one holder and the second sleep the other. A wait that stopped after
    // the first holder would count 1.
    EXPECT_EQ(2, clock.sleeps);
}

// A line of this process for the folder is its own restore's (an earlier arbitration in the
// process, or a reused pid): nobody to wait for. Another live holder still is.
TEST_F(MessageHandler, TwoArbitrationsOfOneFolderInOneProcessDoNotWaitForEachOther) {
    const std::string own = std::to_string(getpid()) + " 2/11/1700\n";
    HookClock clock;
    ryclock::ScopedClock use(&clock);
    // Each round arbitrates and then asks to wait; the hands-off output of both.
    auto arbitrateAndWait = [&](RestoreArbiter& arbiter) {
        bool out = false;
        FSRSetParams p = params("2/11/1700");
        send(arbiter, kRestoreMsgEnable, &out);
        EXPECT_EQ(0, send(arbiter, kRestoreMsgStart, &out, &p));
        // Kept aside because the wait message overwrites out.
        bool handsOff = out;
        EXPECT_EQ(0, send(arbiter, kRestoreMsgWait, &out));
        EXPECT_EQ(handsOff, out);
        return handsOff;
    };
    // Both objects live through both rounds, so the second arbitration meets the line the first
    // one wrote under the same pid.
    RestoreArbiter first(nullptr, nullptr, nullptr), second(nullptr, nullptr, nullptr);
    EXPECT_FALSE(arbitrateAndWait(first));
    EXPECT_FALSE(arbitrateAndWait(second));
    EXPECT_EQ(own, fileText()) << "one line of this process";
    EXPECT_EQ(0, clock.sleeps);

    auto live = liveProcess();
    const std::string other = std::to_string(live->pid()) + " 2/11/1700\n";
    idxtest::writeFile(arbiterFile, own + other);
    clock.onSleep = [&](int) { live->release(); };
    RestoreArbiter third(nullptr, nullptr, nullptr);
    EXPECT_TRUE(arbitrateAndWait(third)) << "the other live restore holds the folder";
    // Handing off leaves the file as it was: our old line is neither dropped nor written twice.
    EXPECT_EQ(own + other, fileText());
    // The count runs on from the two earlier rounds, which left it at 0.
    EXPECT_EQ(1, clock.sleeps) << "only the other restore is waited for";
}

TEST_F(MessageHandler, AStopFlagEndsTheWaitWithinOneCheck) {
    auto live = liveProcess();
    idxtest::writeFile(arbiterFile, std::to_string(live->pid()) + " 2/11/1700\n");
    int failed = 0, stopped = 0, terminating = 0;
    // Each flag in turn is the only one set, and it is set during the first sleep. The holder
    // stays alive throughout, so nothing else can end the wait.
    for (int* flag : {&failed, &stopped, &terminating}) {
        failed = stopped = terminating = 0;
        RestoreArbiter arbiter(&failed, &stopped, &terminating);
        bool out = false;
        FSRSetParams p = params("2/11/1700");
        send(arbiter, kRestoreMsgEnable, &out);
        ASSERT_EQ(0, send(arbiter, kRestoreMsgStart, &out, &p));
        HookClock clock;
        clock.onSleep = [flag](int) { *flag = 1; };
        ryclock::ScopedClock use(&clock);
        // A stopped wait still returns 0.
        EXPECT_EQ(0, send(arbiter, kRestoreMsgWait, &out));
        EXPECT_EQ(1, clock.sleeps);
    }
    // Confirms that the flags ended the waits, not the end of the holder.
    EXPECT_TRUE(live->holding());
}

class CentralServerFetch : public MessageHandler {
protected:
    CentralServerFetch()
        : helmhost("Platform4", "sHelmkeeperHostName", "cs1"),
          spoolNode("Identity", "sSpoolNodeHQClientName", "sn1"),
          platform("Identity", "nPlatformType", "2"),
          central("cs1"),
          cache(central) {
        // The key is the last three components of a folder's path and the arbiter file lies in
        // what precedes them, so the filtered folders have their own file here, apart from the one
        // in the base.
        std::filesystem::create_directories(dir.file("base/RY_Opt1"));
    }
    std::string filtered() const { return "RY_Opt1/2/11/1700"; }
    // The central server's index cache acknowledges each pull with `status`; 0 sends one file.
    void answerPulls(int32_t status) {
        // The status is captured by value because the handler runs after this function has
        // returned. A nonzero status is acknowledged without a file.
        cache.onRequest([status](sim::PeerSession& s, const sim::Received&) {
            sim::IndexCachePeer::ack(s, status);
            if (status == 0) sim::IndexCachePeer::sendFile(s, "X:\\filters\\filter.idx", "filter", true);
        });
    }

    // Members are built in this order: the settings first, then the server named like the
    // configured host, then the cache that is constructed on it.
    ryconfig::ScopedValue helmhost, spoolNode, platform;
    sim::PeerServer central;
    sim::IndexCachePeer cache;
};

TEST_F(CentralServerFetch, AFetchedFolderNeedsNoWait) {
    answerPulls(0);
    RestoreArbiter arbiter(nullptr, nullptr, nullptr);
    bool out = false;
    FSRSetParams p = params(filtered());
    std::filesystem::create_directories(p.indexCacheDir);
    send(arbiter, kRestoreMsgEnable, &out);
    EXPECT_EQ(0, send(arbiter, kRestoreMsgStart, &out, &p));
    // True although no other restore holds the folder: a fetched folder does not have to be built
    // here either.
    EXPECT_TRUE(out);
    EXPECT_TRUE(arbiter.isFetched());
    auto pulls = cache.requests();
    ASSERT_EQ(1u, pulls.size());
    ASSERT_EQ(rymsg::CachePull14, pulls[0]->id());
    const auto& q = pulls[0]->as<FSICachePullReqKZ_80>();
    EXPECT_EQ(1000u, q.pullKind);
    EXPECT_STREQ("sn1", q.clientName);
    // The key 2/11/1700 is split over the request's fields: 2, 11 and 1700 in turn.
    EXPECT_EQ(2u, q.orbGridId);
    EXPECT_EQ(11u, q.appId);
    EXPECT_EQ(1700u, q.indexTime);
    EXPECT_EQ(0, q.jobId);
    EXPECT_EQ("filter", idxtest::readFile(p.indexCacheDir + "/filter.idx"));
    HookClock clock;
    ryclock::ScopedClock use(&clock);
    EXPECT_EQ(0, send(arbiter, kRestoreMsgWait, &out));
    EXPECT_TRUE(out);
    // Hands-off alone does not cause a sleep; there is no other restore to wait for.
    EXPECT_EQ(0, clock.sleeps);
    // The successful fetch took the place of the arbitration, so no arbiter file was created.
    EXPECT_FALSE(std::filesystem::exists(dir.file("base/RY_Opt1/RestoresInProgress")));
}

TEST_F(CentralServerFetch, WithoutAFetchTheArbitrationIsOrdinary) {
    struct Case {
        const char* name;
        bool clientName;
        bool centralServer;
        size_t pulls;
    };
    const Case cases[] = {
        {"failed pull", true, false, 1},
        {"no client name at the central server", false, false, 0},
        {"this machine is the central server", true, true, 0},
    };
    // Only the first case gets as far as this refusal; the other two send no pull.
    answerPulls(5);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Each case starts without the line its predecessor wrote, so the line read at the end is
        // its own.
        std::filesystem::remove(dir.file("base/RY_Opt1/RestoresInProgress"));
        // The peer's list of requests grows over the cases, so each case counts the difference.
        size_t before = cache.requests().size();
        // These two override the fixture's values for one round only.
        ryconfig::ScopedValue name("Identity", "sSpoolNodeHQClientName", c.clientName ? "sn1" : "");
        ryconfig::ScopedValue role("Identity", "nPlatformType", c.centralServer ? "1" : "2");
        RestoreArbiter arbiter(nullptr, nullptr, nullptr);
        bool out = true;
        FSRSetParams p = params(filtered());
        send(arbiter, kRestoreMsgEnable, &out);
        EXPECT_EQ(0, send(arbiter, kRestoreMsgStart, &out, &p));
        // With no fetched folder and no other holder, this process builds the folder itself.
        EXPECT_FALSE(out);
        EXPECT_EQ(c.pulls, cache.requests().size() - before);
        EXPECT_EQ(std::to_string(getpid()) + " 2/11/1700\n",
                  idxtest::readFile(dir.file("base/RY_Opt1/RestoresInProgress")));
    }
}

} // namespace
} // namespace arbitertest
