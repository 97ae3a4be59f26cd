// The look-up session's initialisation and upkeep against the simulated remote index library:
// option-bit validation, time stamps, configured waits, re-opening of lost and aged sessions.
#include "LookupFixture.h"

namespace lookuptest {
namespace {

class Session : public LookupTest {
protected:
    // Returns every init recorded so far in the test, so back() is the newest one and size()
    // counts across all sessions.
    std::vector<sim::RemoteIndexRequest> inits() { return library.requests(Indexing::Tag_FetchIndexInfoInitReq); }
    void lookupOnce(FetchIndexInfo& session, int expected = 0) {
        // Queued before the call, because the look-up waits for its reply. When the session
        // refuses to look up, the reply is simply left unused.
        library.script(Indexing::Tag_FetchIndexInfoLookupReq, {batch({}, true)});
        CollectingSink sink;
        EXPECT_EQ(expected, session.lookup(std::vector<std::string>{"/a"}, sink));
    }
};

TEST_F(Session, OptionBitsAndTimeStampsOfInit) {
    struct Case {
        const char* name;
        // These bits are added to the default ones, as the sent value checked below shows. That is
        // why a row with ByJobId alone tests its clash with LatestBackup.
        unsigned flags;
        const char* token;   // null: the plain init
        unsigned appType;
        int result;
        int64_t sentTimeStamp;   // -1: nothing sent
    };
    const Case cases[] = {
        {"default bits send the time stamp as 0", 0, nullptr, 29, 0, 0},
        {"ExactIndex keeps it", ExactIndex, nullptr, 29, 0, 5000},
        {"LastInCycle keeps it", LastInCycle, nullptr, 29, 0, 5000},
        {"ExactIndex with LastInCycle", ExactIndex | LastInCycle, nullptr, 29, -2, -1},
        {"LatestBackup with ByJobId", ByJobId, nullptr, 29, -2, -1},
        {"LatestBackup with LatestBackupPIT", LatestBackupPIT, nullptr, 29, -2, -1},
        {"AllVersions with AllVersionsPIT", AllVersions | AllVersionsPIT, nullptr, 29, -2, -1},
        {"application type 0", 0, nullptr, 0, -2, -1},
        {"current backup", 0, "1234:1:1", 29, 0, 0},
        {"current backup of job 0", 0, "0:1:1", 29, -2, -1},
        {"current backup, token with one colon", 0, "a:b", 29, -2, -1},
        {"current backup, empty token", 0, "", 29, -2, -1},
        {"current backup with ExactIndex", ExactIndex, "1234:1:1", 29, -2, -1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // The library keeps the requests of earlier rows, so each row compares against the count
        // it started with.
        size_t before = inits().size();
        FetchIndexInfo session;
        session.setInitFlags(c.flags);
        std::string sn = name();
        int result = c.token ? session.initByCurrentJobId(sn, 2, 11, c.appType, c.token)
                             : session.init(sn, 2, 11, 5000, c.appType);
        EXPECT_EQ(c.result, result);
        std::vector<sim::RemoteIndexRequest> sent = inits();
        // A refused row must leave the count unchanged: the bits, the application type and the
        // token are checked before anything is sent.
        ASSERT_EQ(before + (c.sentTimeStamp >= 0 ? 1 : 0), sent.size());
        if (c.sentTimeStamp < 0) continue;
        const KZMessageBase& init = *sent.back().message;
        // 5000 was passed to the plain init, but it goes out only with ExactIndex or LastInCycle.
        // With the default bits, and with a token, the field is 0.
        EXPECT_EQ(c.sentTimeStamp, init.getint64(8));
        // Starting from a token adds UseCurrentBackup by itself; the rows do not set it.
        EXPECT_EQ(int64_t(FetchIndexInfo::kDefaultInitFlags | c.flags | (c.token ? unsigned(UseCurrentBackup) : 0u)),
                  init.getint64(12));
        EXPECT_EQ("simsn", init.getstring(13));
        EXPECT_EQ(1000, init.getint64(17));
        EXPECT_EQ(20, init.getint64(18));
        EXPECT_EQ(bool(c.token), init.isset(19));
        if (c.token) {
            EXPECT_EQ(c.token, init.getstring(19));
            // The job id is the part of the token before its first colon: "1234:1:1" gives 1234.
            EXPECT_EQ(1234, session.getJobIdFromToken());
        }
    }
}

TEST_F(Session, TidewellTimeStamps) {
    // Installed before any session exists, because the configured to-time is counted back from the
    // current time.
    useClock(std::make_unique<ryclock::FakeClock>(1700000000));
    std::string sn = name();
    {
        // Without a configured to-time and without a DR backup the time stamp cannot be made:
        // -4, even for a request that validation would refuse.
        FetchIndexInfo session(TidewellToTime);
        EXPECT_EQ(-4, session.init(sn, 2, 11, 0, 0));
    }
    {
        // The time stamp is the part after the colon. The value goes away with this block, so the
        // next one is decided by the configured minutes alone.
        ryconfig::ScopedValue dr("DRBackups", "11", "500:1690000000");
        FetchIndexInfo session(TidewellToTime);
        EXPECT_EQ(0, session.init(sn, 2, 11, 0, 29));
        EXPECT_EQ(1690000000, inits().back().message->getint64(8));
    }
    {
        ryconfig::ScopedValue minutes("EventManager", "TIDEWELL_TO_TIME_IN_MINUTES", 90);
        FetchIndexInfo session(TidewellToTime);
        EXPECT_EQ(0, session.init(sn, 2, 11, 0, 29));
        // 90 minutes are 5400 seconds, so 1699994600 is sent.
        EXPECT_EQ(1700000000 - 5400, inits().back().message->getint64(8));
    }
    // The first block sent nothing: it failed while making the time stamp.
    EXPECT_EQ(2u, inits().size());
}

TEST_F(Session, ConfiguredWaits) {
    struct Case {
        const char* value;   // null: not configured
        int seconds;
    };
    // A value past int is not found (never its low bits, never a negative wait): the default.
    const Case cases[] = {{"600", 1800},         {"1800", 1800},       {"7200", 7200},
                          {nullptr, 21600},      {"4294974496", 21600}, {"2147483648", 21600}};
    // A configured 600 is raised to the lower limit of 1800, while 7200 is taken as it is.
    // 4294974496 is 2^32 + 7200, so cutting it to 32 bits would pass for a valid 7200; 2147483648
    // is one past the largest int and would turn negative. Both fall back to 21600.
    for (const Case& c : cases) {
        FetchIndexInfo session;
        // Held by pointer so that the null row can leave the entry unset, and so that each value
        // is gone before the next row.
        std::unique_ptr<ryconfig::ScopedValue> value;
        if (c.value) value = std::make_unique<ryconfig::ScopedValue>("~Ryd", "nFIINFORECVOBJTIMEOUTSEC", c.value);
        session.setTimeout("nFIINFORECVOBJTIMEOUTSEC");
        EXPECT_EQ(c.seconds, session.getReceiveObjectTimeoutSeconds()) << (c.value ? c.value : "absent");
    }
    FetchIndexInfo session;
    ryconfig::ScopedValue age("~Ryd", "nFETCHINDEXINFOTIMEOUTMIN", 0);
    session.setTimeout("nFETCHINDEXINFOTIMEOUTMIN");
    // Zero is accepted as configured here; this setting has no lower limit like the one for the
    // receive wait.
    EXPECT_EQ(0, session.getFetchIndexInfoTimeoutMin());
    // This is 2^32 + 5: the result must be the default 60 and not the low bits, 5.
    ryconfig::ScopedValue wide("~Ryd", "nFETCHINDEXINFOTIMEOUTMIN", std::string("4294967301"));
    session.setTimeout("nFETCHINDEXINFOTIMEOUTMIN");
    EXPECT_EQ(60, session.getFetchIndexInfoTimeoutMin());
    session.setTimeout(nullptr);   // logged, nothing changes
}

TEST_F(Session, AnAgedSessionIsEndedAndOpenedAgain) {
    ryclock::FakeClock& fake = useClock(std::make_unique<ryclock::FakeClock>(1700000000));
    FetchIndexInfo session;
    ASSERT_EQ(0, session.initBySubclient(2, 11));
    // One second short of the default 60 minutes, so the look-up still uses the first session.
    fake.advanceSeconds(3599);
    lookupOnce(session);
    EXPECT_EQ(1u, inits().size());
    // The age now reaches 3600 seconds. It is counted from the init: had the look-up a second ago
    // renewed it, no second init would follow.
    fake.advanceSeconds(1);
    lookupOnce(session);
    ASSERT_EQ(2u, inits().size());
    // The order matters as well as the count: the old session gets its end request before the new
    // init, and the look-up runs only on the new session.
    std::vector<uint32_t> tags = library.tags();
    const std::vector<uint32_t> expected = {Indexing::Tag_FetchIndexInfoInitReq, Indexing::Tag_FetchIndexInfoLookupReq,
                                            Indexing::Tag_FetchIndexInfoEndReq, Indexing::Tag_FetchIndexInfoInitReq,
                                            Indexing::Tag_FetchIndexInfoLookupReq};
    EXPECT_EQ(expected, tags);
    EXPECT_EQ(2u, library.sessions());
}

TEST_F(Session, NoReinitRefusesToReopen) {
    {
        // A local clock in nested blocks, so that the session is destroyed first, then the peer
        // finishes, and only then the clock goes away.
        ryclock::FakeClock fake(1700000000);
        ryclock::ScopedClock clock(&fake);
        {
            FetchIndexInfo session(NoReinit);
            ASSERT_EQ(0, session.initBySubclient(2, 11));
            fake.advanceSeconds(3600);
            // With NoReinit an aged session fails with -5 where the default would end it and open
            // another.
            lookupOnce(session, -5);
        }
        // The peer answers the session's end on this clock: let it finish before the clock goes.
        ASSERT_TRUE(server.waitSessionsEnded(1));
    }
    FetchIndexInfo session(NoReinit);
    // The init succeeds and the connection is then dropped, so this half tests a lost session and
    // not an aged one.
    library.script(Indexing::Tag_FetchIndexInfoInitReq, {RemoteIndexReply::ack(0), RemoteIndexReply::drop()});
    ASSERT_EQ(0, session.initBySubclient(2, 11));
    // Two sessions: the aged one above and the dropped one. Without this wait the look-up could
    // start before the connection is gone.
    ASSERT_TRUE(server.waitSessionsEnded(2));
    lookupOnce(session, -5);
    // One init from each half, so neither refused look-up tried to open a session.
    EXPECT_EQ(2u, inits().size());
    EXPECT_EQ(0u, library.count(Indexing::Tag_FetchIndexInfoLookupReq));
}

TEST_F(Session, ALostSessionIsOpenedAgainWithItsJobToken) {
    FetchIndexInfo session;
    std::string sn = name();
    // Only the first init is scripted to lose its connection; the re-opening gets the library's
    // usual answer.
    library.script(Indexing::Tag_FetchIndexInfoInitReq, {RemoteIndexReply::ack(0), RemoteIndexReply::drop()});
    ASSERT_EQ(0, session.initByCurrentJobId(sn, 2, 11, 29, "1234:1:1"));
    ASSERT_TRUE(server.waitSessionsEnded(1));
    lookupOnce(session);
    std::vector<sim::RemoteIndexRequest> sent = inits();
    ASSERT_EQ(2u, sent.size());
    // The session has to keep its token, since the caller passes it only once and the second init
    // must name the same job.
    EXPECT_EQ("1234:1:1", sent[1].message->getstring(19));
    EXPECT_NE(sent[0].session, sent[1].session);
    // The loss is noticed before the look-up is sent, so the library sees the look-up once, on the
    // new session.
    EXPECT_EQ(1u, library.count(Indexing::Tag_FetchIndexInfoLookupReq));
}

TEST_F(Session, InitialisationsThatFindTheMediaServer) {
    // Job 100 has a spool node for its index file. The newer job 200 has only a restore node, for
    // copy 9 of file 21, so the LastAfileOfApp case below can find a server only by asking for the
    // restore copy.
    rysite::ArchiveDatabase::instance().load(
        "afile id=10 orbGrid=2 group=3 app=11 type=1 created=500 job=100 level=1\n"
        "afile id=11 orbGrid=2 group=4 app=11 type=34 created=600 job=100 level=1\n"
        "spoolnode job=100 op=12 level=1 app=11 type=34 name=" + name() + "\n"
        "afile id=20 orbGrid=2 group=3 app=11 type=2 created=900 job=200 level=1\n"
        "afile id=21 orbGrid=2 group=4 app=11 type=34 created=950 job=200 level=1\n"
        "copy afile=21 copy=9\n"
        "restorenode afile=21 orbGrid=2 copy=9 name=" + name() + "\n");
    {
        FetchIndexInfo session(100, 2, 0);   // by job: ExactIndex, the index file's end time
        EXPECT_EQ(0, session.getInitStatus());
        // 600 is the creation time of index file 11, not the 500 of data file 10. It is sent
        // because this constructor sets ExactIndex.
        EXPECT_EQ(600, inits().back().message->getint64(8));
        EXPECT_TRUE(session.getInitFlags() & ExactIndex);
        EXPECT_TRUE(session.getInitFlags() & NoJobControl);
    }
    {
        FetchIndexInfo session(999, 2, 0);   // a job without archive files
        EXPECT_EQ(-4, session.getInitStatus());
    }
    {
        // The application's last archive file; the same bit asks for the restore copy's server.
        FetchIndexInfo session(LastAfileOfApp);
        EXPECT_EQ(0, session.initBySubclient(2, 11));
        EXPECT_EQ(0, inits().back().message->getint64(8));   // no ExactIndex: sent as 0
    }
    {
        FetchIndexInfo session;
        EXPECT_EQ(-4, session.initByAfileId(2, 12345));   // no such archive file
        EXPECT_EQ(-1, session.initBySubClientWithWebDb(2, 11, 0));
        EXPECT_EQ(-4, session.initBySubclient(2, 99));     // no media server for the subclient
    }
    // Only the two successful sessions sent an init; the four failures ended before reaching the
    // library.
    EXPECT_EQ(2u, inits().size());
}

} // namespace
} // namespace lookuptest
