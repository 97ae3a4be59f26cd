// A backup stream's IndexingConnection set up against the update-index peer (index version 1)
// or the recording index-version-2 logging client, with the version answer of a stored
// procedure that counts its calls.
#include "StreamFixture.h"

#include "net/WireMessageIds.h"
#include "site/I2Utils.h"

#include <regex>

namespace {

using namespace idxtest;
using uitest::kVersionTag;

// Adds nothing to the shared fixture; the name only groups the cases below. They tell the two
// index versions apart by where the traces land: version 1 shows up as messages at the peer,
// version 2 as recorded logging-client calls.
class IndexingConnectionInit : public uitest::IndexingConnectionTest {};

TEST_F(IndexingConnectionInit, VersionOneStreamsReachThePeerAndTheServerIsAskedOnce) {
    answer(1);
    IndexingConnection first, second;
    ASSERT_EQ(0, first.initialize(2, kDatabaseApp, 22, 1, "12:3:1", mangled.c_str(), nullptr, 0x3));
    ASSERT_EQ(0, second.initialize(2, kDatabaseApp, 22, 1, "13:1:1", mangled.c_str(), "uisn", 0x3));
    EXPECT_FALSE(first.isIndexingV2());
    // Two streams but a single version question: the second initialize reuses the first answer.
    // This is why tests that change the answer part-way call resetAppPropsCache() first.
    EXPECT_EQ(1u, procedures.count(kVersionTag));
    ASSERT_EQ(2u, peer.count(rymsg::UiInit80));
    for (size_t i = 0; i < 2; ++i) {
        const auto& init = peer.message(rymsg::UiInit80, i)->as<FSIUpdateIndexInit80>();
        // Options 0x3 carry two bits that end up in separate fields: 0x1 gives cache kind 2 and
        // 0x2 gives init flag 1. The table in OptionsChooseTheClientKindAndTheCacheKind takes the
        // bits one at a time.
        EXPECT_EQ(2, init.cacheType);
        EXPECT_EQ(1, init.initFlag);
        // The first stream passed a null client name and the second passed "uisn", yet both
        // messages must carry the same name.
        EXPECT_STREQ("uisn", init.mediaServerClientName) << "the client part of the mangled name";
        EXPECT_EQ(22u, init.appType);
    }
    EXPECT_EQ(2u, capture.count("Update Index has connected successfully"));
    EXPECT_EQ(IndexingConnection::kRecordSlots, first.getRecordCapacity());
    EXPECT_EQ(0u, first.getRecordCount());
    EXPECT_TRUE(I2::LoggingCalls::all().empty());
}

TEST_F(IndexingConnectionInit, VersionTwoStreamOpensNoSessionAndInitialisesTheLoggingClient) {
    answer(2);
    IndexingConnection connection;
    ASSERT_EQ(0, connection.initialize(2, kDatabaseApp, 22, 1, "12:3:1", mangled.c_str(), "uisn", 0x4));
    EXPECT_TRUE(connection.isIndexingV2());
    EXPECT_EQ(nullptr, connection.getUIConnection());
    EXPECT_EQ(0u, peer.messageCount());
    EXPECT_TRUE(capture.contains("*****************USING NEW INDEXING LAYER**************"));
    EXPECT_TRUE(capture.contains("Stream Id not set, Generating it"));
    EXPECT_TRUE(std::regex_match(connection.getStreamId(),
                                 std::regex("[0-9A-F]{8}-[0-9A-F]{4}-[0-9A-F]{4}-[0-9A-F]{4}-[0-9A-F]{12}")));

    auto calls = I2::LoggingCalls::all();
    // The count is exact, so an extra call made during initialize fails here. The order matters
    // too: InitLogging has to come before SetAppId.
    ASSERT_EQ(2u, calls.size());
    EXPECT_EQ("IdxLoggingClient", calls[0].kind);
    EXPECT_EQ("InitLogging", calls[0].op);
    // InitLogging's arguments are compared by position. Other tests pick single ones out by index:
    // 7 is the backup type and 11 the inline flag, so an argument inserted before those shifts
    // them as well.
    const std::vector<std::string> expected = {
        "12", "0", connection.getStreamId(), "{SC-11}", "7", "2", "9", "1", mangled, "uisn", "{BS-11}",
        "0",  // inline: no focus client and uisn is not active here
        "0", "0", "1", "0"};
    EXPECT_EQ(expected, calls[0].args);
    EXPECT_EQ("SetAppId", calls[1].op);
    EXPECT_EQ(std::vector<std::string>{"11"}, calls[1].args);
    EXPECT_EQ(2u, connection.getLoggingClient()->GetOrbGridId());
    EXPECT_EQ(1, connection.getLoggingClient()->GetBkpType());
    EXPECT_EQ("uisn", connection.getLoggingClient()->getClientName());
}

TEST_F(IndexingConnectionInit, OptionsChooseTheClientKindAndTheCacheKind) {
    struct Row {
        int version;
        int app;
        unsigned long appType;
        unsigned long long options;
        const char* kind;   // v2: the logging client made
        int bkpType;        // v2: InitLogging's backup type
        int cacheType;      // v1: the init message's cache kind
        int initFlag;
    };
    // For version 2, bit 0x100 selects the live-crawl client, even for app type 106, which
    // otherwise gets the Kestrel logger; bit 0x1 adds the snap flag to the backup type, so 0x101
    // does both. For version 1, 0x101 gives cache kind 2 with init flag 0, and 0x2 gives cache
    // kind 0 with init flag 1.
    const Row rows[] = {
        {2, kDatabaseApp, 22, 0x101, "IdxLiveCrawlLogClient", 1 | I2::Utils::kSnapIndexBkpType, 0, 0},
        {2, kKestrelApp, 106, 0x0, "IdxKestrelLogger", 1, 0, 0},
        {2, kKestrelApp, 106, 0x100, "IdxLiveCrawlLogClient", 1, 0, 0},
        {1, kDatabaseApp, 22, 0x101, nullptr, 0, 2, 0},
        {1, kDatabaseApp, 22, 0x2, nullptr, 0, 0, 1},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(::testing::Message() << "version " << row.version << " options " << row.options);
        // The version answer outlives a connection, so without this reset a row could run with the
        // version of the row before it.
        resetAppPropsCache();
        I2::LoggingCalls::clear();
        answer(row.version);
        // The peer keeps its messages from row to row. The count taken here is therefore also the
        // index of the init message this row is about to send.
        size_t inits = peer.count(rymsg::UiInit80);
        {
            // The inner block destroys the connection before the "destroy" calls are read further
            // down.
            IndexingConnection connection;
            ASSERT_EQ(0, connection.initialize(2, row.app, row.appType, 1, "12:1:1", mangled.c_str(), "uisn",
                                               row.options));
            EXPECT_EQ(row.appType == 106, connection.isKestrelBackup());
            if (row.kind) {
                auto init = I2::LoggingCalls::of("InitLogging").at(0);
                EXPECT_EQ(row.kind, init.kind);
                EXPECT_EQ(std::to_string(row.bkpType), init.args.at(7));
            } else {
                ASSERT_EQ(inits + 1, peer.count(rymsg::UiInit80));
                const auto& init = peer.message(rymsg::UiInit80, inits)->as<FSIUpdateIndexInit80>();
                EXPECT_EQ(row.cacheType, init.cacheType);
                EXPECT_EQ(row.initFlag, init.initFlag);
            }
        }
        if (row.kind) {
            auto destroyed = I2::LoggingCalls::of("destroy");
            ASSERT_EQ(1u, destroyed.size());
            EXPECT_EQ(row.kind, destroyed[0].kind) << "destroyed as the kind that was made";
        }
    }
}

TEST_F(IndexingConnectionInit, InlineLoggingFollowsTheServedClientUnlessConfigured) {
    ryconfig::Store::instance().set("ClientHostNames", "uisn", "127.0.0.1");
    struct Row {
        const char* focus;       // this process's focus client ("" none)
        bool uisnActive;
        const char* nLogInline;  // null: not configured
        const char* expected;
        const char* line;
    };
    // A configured nLogInline wins in both directions. Without it, logging is inline when the
    // focus client is the served client, compared without regard to case ("UISN" matches "uisn"),
    // or when there is no focus client and uisn is active here. A different focus client means
    // offline.
    const Row rows[] = {
        {"", true, nullptr, "1", "Initializing Indexing connection to client [uisn] from [uisn], Setting log mode as inline"},
        {"", false, nullptr, "0", nullptr},
        {"", true, "0", "0", nullptr},
        {"other", false, nullptr, "0",
         "Initializing Indexing connection to client [uisn] from [other], Setting log mode as offline"},
        {"other", false, "1", "1", nullptr},
        {"UISN", false, nullptr, "1", nullptr},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(::testing::Message() << "focus '" << row.focus << "' nLogInline "
                                          << (row.nLogInline ? row.nLogInline : "-"));
        resetAppPropsCache();
        I2::LoggingCalls::clear();
        capture.clear();
        answer(2);
        ryconfig::ScopedValue focus("Identity", "sClientName", row.focus);
        // The pointers stay empty when the row configures nothing, which differs from configuring
        // "0". They are declared before the connection, so the settings still hold while it is
        // destroyed at the end of the row.
        std::unique_ptr<ryconfig::ScopedValue> active, configured;
        if (row.uisnActive) active.reset(new ryconfig::ScopedValue("ActiveClients", "uisn", "1"));
        if (row.nLogInline) configured.reset(new ryconfig::ScopedValue("Ryd", "nLogInline", row.nLogInline));
        IndexingConnection connection;
        ASSERT_EQ(0, connection.initialize(2, kDatabaseApp, 22, 1, "12:1:1", mangled.c_str(), "uisn", 0));
        EXPECT_EQ(row.expected, I2::LoggingCalls::of("InitLogging").at(0).args.at(11));
        if (row.line) {
            EXPECT_TRUE(capture.contains(row.line));
        }
    }
}

TEST_F(IndexingConnectionInit, BadArgumentsFailBeforeAnythingIsMade) {
    answer(1);
    struct Row {
        const char* token;
        const char* mangledName;
        const char* line;
        unsigned int capacity;
    };
    // The rows keep only the c_str() pointer, so this string has to outlive the table.
    const std::string noClient = "127.0.0.1";
    const Row rows[] = {
        {nullptr, mangled.c_str(), "Error parsing jobToken 'NULL'", 0},
        {"12:1:1", nullptr, "SN mangled hostName not passed", 0},
        {"12:1:1", noClient.c_str(), "SN mangled hostName not passed [127.0.0.1]", 0},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.line);
        capture.clear();
        IndexingConnection connection;
        EXPECT_EQ(-1, connection.initialize(2, kDatabaseApp, 22, 1, row.token, row.mangledName, nullptr, 0));
        EXPECT_TRUE(capture.contains(row.line));
        // Capacity 0 shows that the arguments are checked before the record buffer is made. A
        // failure at the later version question leaves the buffer in place, as
        // FailuresOfEachRoadAreReported expects.
        EXPECT_EQ(row.capacity, connection.getRecordCapacity());
        EXPECT_FALSE(connection.isInitialized());
    }
    // Checked once after the loop, so it covers all the rows: a rejected argument costs neither a
    // stored-procedure call nor a message to the peer.
    EXPECT_EQ(0u, procedures.count(kVersionTag));
    EXPECT_EQ(0u, peer.messageCount());
}

TEST_F(IndexingConnectionInit, ASecondInitializeIsRefusedAfterTakingItsIdentity) {
    answer(1);
    IndexingConnection connection;
    ASSERT_EQ(0, connection.initialize(2, kDatabaseApp, 22, 1, "12:1:1", mangled.c_str(), "uisn", 0));
    // Every argument that is checked afterwards differs from the first call, so the checks can
    // tell which values were taken over. App type 33 and domain 5 replace 22 and 2 although the
    // call returns -1.
    EXPECT_EQ(-1, connection.initialize(5, kFileSystemApp, 33, 1, "13:1:1", mangled.c_str(), "uisn", 0x1));
    EXPECT_TRUE(capture.contains("attempt to spawn another child\n"));
    EXPECT_EQ(33u, connection.getAppType());
    EXPECT_EQ(5u, connection.getOrbGridId());
    // Option 0x1 would have chosen another cache kind, so the unchanged value shows that the
    // refusal comes before the options are applied.
    EXPECT_EQ(TCacheTape, connection.getCacheType()) << "nothing else changes";
    EXPECT_EQ(1u, peer.count(rymsg::UiInit80));
}

TEST_F(IndexingConnectionInit, FailuresOfEachRoadAreReported) {
    // The version question cannot be answered: the look-up of the subclient is refused.
    {
        // The refusal is confined to this block, so the cases after it can look up the subclient
        // again. Its code 3 is not what gets logged; the message reports ret 1.
        rysite::ScopedRefusal refusal("ApplicationId::getAppType", 3);
        IndexingConnection connection;
        EXPECT_EQ(-1, connection.initialize(2, kDatabaseApp, 22, 1, "12:1:1", mangled.c_str(), "uisn", 0));
        EXPECT_TRUE(capture.contains("Error while determining whether to use new Indexing, ret 1"));
        EXPECT_EQ(IndexingConnection::kRecordSlots, connection.getRecordCapacity()) << "the buffer stays";
    }
    // Version 1: the peer refuses the init; the UIConnection stays with the stream.
    {
        answer(1);
        sim::AckScript refuse;
        refuse.status = 3;
        peer.script(rymsg::UiInit80, refuse);
        IndexingConnection connection;
        EXPECT_EQ(-1, connection.initialize(2, kDatabaseApp, 22, 1, "12:1:1", mangled.c_str(), "uisn", 0));
        EXPECT_TRUE(capture.contains("failed to initialize updateIndex"));
        EXPECT_NE(nullptr, connection.getUIConnection());
    }
    // Version 2: a domain without a number.
    {
        // Version 1 was answered in the block before; without the reset that answer could be used
        // again and the version 2 road would not be reached.
        resetAppPropsCache();
        answer(2);
        // Domain 3 gets an application entry of its own, so that initialize gets as far as asking
        // for the domain's number, which is the failure wanted here.
        ryconfig::Store::instance().set("Applications", "3:11", "cl|Database||set|sub|22||6|{SC-11}|{BS-11}");
        IndexingConnection connection;
        EXPECT_EQ(-1, connection.initialize(3, kDatabaseApp, 22, 1, "12:1:1", mangled.c_str(), "uisn", 0));
        EXPECT_TRUE(capture.contains(
            "Unable to create indexing connection. Reason: Can't get orbgrid number for orbgrid id 3"));
        EXPECT_TRUE(I2::LoggingCalls::all().empty());
    }
    // Version 2: the logging client refuses; a second try turns the kept stream id into a GUID again.
    {
        resetAppPropsCache();
        answer(2);
        I2::LoggingCalls::failWith("InitLogging", FXErrorUtil::ErrorInt(FX_HERE, 5, "no room"));
        IndexingConnection connection;
        EXPECT_EQ(-1, connection.initialize(2, kDatabaseApp, 22, 1, "12:1:1", mangled.c_str(), "uisn", 0));
        EXPECT_TRUE(capture.contains("Failed to get initialize Indexing V2 client, err ["));
        // Copied before the retry, because the second initialize replaces the connection's stream
        // id.
        std::string firstId = connection.getStreamId();
        // The scripted failure stays in force until it is overwritten; setting success lets the
        // retry through.
        I2::LoggingCalls::failWith("InitLogging", COzError::Success());
        // A failed initialize may be repeated on the same object, whereas one that succeeded makes
        // the next call fail.
        EXPECT_EQ(0, connection.initialize(2, kDatabaseApp, 22, 1, "12:1:1", mangled.c_str(), "uisn", 0));
        std::string again;
        // The expected id is computed from the first one with the same helper, so the test relies
        // on GetGUID giving the same result for the same input.
        GetGUID(firstId.c_str(), firstId.size(), again);
        EXPECT_EQ(again, connection.getStreamId());
    }
}

TEST_F(IndexingConnectionInit, VersionTwoSettersAndJobIdsFollowTheRoad) {
    answer(1);
    IndexingConnection v1;
    // The last argument is the logging job id, kept apart from job 12 of the token. The stream
    // reports 555, while its UIConnection holds both: 12 from its own getJobId() and 555 from the
    // TDebuggable base, which only the qualified call reaches.
    ASSERT_EQ(0, v1.initialize(2, kDatabaseApp, 22, 1, "12:1:1", mangled.c_str(), "uisn", 0, 555));
    EXPECT_EQ(555, v1.getJobId()) << "the logging job id";
    EXPECT_EQ(12, v1.getUIConnection()->getJobId());
    EXPECT_EQ(555, v1.getUIConnection()->TDebuggable::getJobId());
    v1.setStreamJobId(99);
    v1.setSkipPushForPlayback(true);
    EXPECT_EQ(555, v1.getJobId()) << "nothing on version 1";

    resetAppPropsCache();
    answer(2);
    IndexingConnection v2;
    ASSERT_EQ(0, v2.initialize(2, kDatabaseApp, 22, 1, "12:1:1", mangled.c_str(), "uisn", 0));
    v2.setStreamJobId(99);
    v2.setSkipPushForPlayback(true);
    EXPECT_EQ(99, v2.getJobId());
    EXPECT_EQ(std::vector<std::string>{"99"}, I2::LoggingCalls::of("SetStreamJobId").at(0).args);
    EXPECT_EQ(std::vector<std::string>{"1"}, I2::LoggingCalls::of("SetSkipPushForPlayback").at(0).args);
    // The recorded calls are not cleared between the two halves, so a count of one also proves
    // that the version 1 setter made no logging call.
    EXPECT_EQ(1u, I2::LoggingCalls::of("SetStreamJobId").size());
}

TEST_F(IndexingConnectionInit, AConnectionNeverInitialisedSendsNothing) {
    {
        // The block makes the destructor run before the checks below, so they cover destruction as
        // well as both forms of freeBuffers.
        IndexingConnection connection;
        connection.freeBuffers(false);
        connection.freeBuffers(true);
        EXPECT_EQ(0u, connection.getRecordCapacity());
    }
    EXPECT_EQ(0u, peer.messageCount());
    EXPECT_TRUE(I2::LoggingCalls::all().empty());
}

TEST(StreamId, NamesTheJobProcessThreadAndANewSequenceNumber) {
    // The declarators are initialised from left to right, so b takes its sequence number after a.
    // If a ends in 7, b has to end in 8.
    std::string a = generateStreamId("cl", 12), b = generateStreamId("cl", 12);
    std::smatch m;
    ASSERT_TRUE(std::regex_match(a, m, std::regex("cl_12_([0-9]+)_([0-9]+)_([0-9]+)")));
    EXPECT_EQ(std::to_string(getpid()), m[1].str());
    // Read out before m is used again for b. The second pattern captures only the sequence number,
    // so there it is group 1 instead of group 3.
    uint64_t first = std::stoull(m[3].str());
    ASSERT_TRUE(std::regex_match(b, m, std::regex("cl_12_[0-9]+_[0-9]+_([0-9]+)")));
    EXPECT_EQ(first + 1, std::stoull(m[1].str()));
}

} // namespace
