// Whether indexing is enabled, as one table of (data type, application type, pipeline flag,
// the subclient's release and index version) against (answer, result, log line).
#include "support/AppPropsSite.h"

#include "daverudifc/IndexingConnection.h"
#include "log/RyLogBackend.h"
#include "sim/StoredProcedures.h"

#include <gtest/gtest.h>

namespace {

using namespace idxtest;

// Runs the indexing decision for one combination of inputs after another and compares the return
// code, the flag written back and the log with what the row expects. Every pass empties the
// property cache and scripts the version reply anew, so rows do not depend on their order. A
// second, shorter case asks about a component index through a domain that does not hold the
// subclient. In both cases the site is loaded before the first question and unloaded after the
// last.
struct Row {
    int dataType;
    int appType;
    bool pipeline;
    int appId;          // the subclient asked about (release, index version)
    int version;        // the central server's answer: 1 or 2
    // Names the look-up that ScopedRefusal makes fail with code 8, the number that turns up as
    // "error [8]" in the expected text.
    const char* refused; // a look-up made to fail, or null
    bool enable;
    // Separate from the flag, because a failure does not imply a false answer: the refused release
    // look-up returns -1 and still expects indexing enabled, while data type 7 with application
    // type 5 returns -1 with it disabled.
    int result;
    const char* line;   // the expected log line (null: no line at all)
};

TEST(IndexingEnablement, AnswersFollowDataTypeApplicationTypeAndSubclient) {
    const Row rows[] = {
        {1, 6, false, kFileSystemApp, 1, nullptr, true, 0, "Enabling indexing for application type [6]."},
        {1, 139, false, kFileSystemApp, 1, nullptr, true, 0, "Enabling indexing for application type [139]."},
        {1, 135, true, kFileSystemApp, 1, nullptr, true, 0,
         "Enabling indexing because useIndexing pipeline flag is set for application type [135]."},
        {1, 135, false, kFileSystemApp, 1, nullptr, false, 0, nullptr},
        {1, 81, false, kFileSystemApp, 1, nullptr, false, 0, "Enabling indexing for SQL [0]."},
        {1, 81, true, kFileSystemApp, 1, nullptr, true, 0, "Enabling indexing for SQL [1]."},
        {1, 1, true, kFileSystemApp, 1, nullptr, false, 0, "Not enabling indexing for application type [1]."},
        {1, 140, true, kFileSystemApp, 1, nullptr, false, 0, nullptr},
        {1, -1, true, kFileSystemApp, 1, nullptr, false, 0, nullptr},
        {1, 53, false, kRelease15App, 1, nullptr, false, 0,
         "Not enabling indexing for application type [53], subclient ID [53], release ID [15]"},
        {1, 53, false, kRelease16App, 1, nullptr, true, 0,
         "Enabling indexing for application type [53], subclient ID [54], release ID [16]"},
        {1, 53, false, kRelease16App, 1, "Subclient::getClientVersion", true, -1,
         "Unable to check if indexing needs to be enabled for application type [53]. Release ID lookup returned "
         "error [8] for subclient ID [54]."},
        {2, 6, true, kFileSystemApp, 1, nullptr, false, 0, nullptr},
        {33, 6, true, kFileSystemApp, 1, nullptr, false, 0, nullptr},
        {4, 77, false, kFileSystemApp, 1, nullptr, true, 0, "Enabling indexing for application type [77]."},
        {4, 135, true, kFileSystemApp, 1, nullptr, true, 0,
         "Enabling indexing because useIndexing pipeline flag is set for application type [135]."},
        {4, 135, false, kFileSystemApp, 1, nullptr, false, 0, nullptr},
        {4, 2, true, kFileSystemApp, 1, nullptr, false, 0, nullptr},
        {4, 81, true, kFileSystemApp, 1, nullptr, false, 0, nullptr},
        {4, 3, true, kDatabaseApp, 1, nullptr, false, 0, nullptr},
        {4, 3, true, kDatabaseApp, 2, nullptr, true, 0,
         "Setting enableIndex to TRUE for application type [3] as Indexing V2 is set for the client"},
        {4, 3, false, kDatabaseApp, 2, nullptr, false, 0, nullptr},
        {4, 59, false, kTranLogApp, 1, nullptr, false, 0,
         "Not enabling indexing for application type [59], subclient ID [59], release ID [15]"},
        {4, 59, false, kRelease15App, 1, nullptr, true, 0,
         "Enabling indexing for application type [59], subclient ID [53], release ID [15]"},
        {7, 106, false, kDatabaseApp, 2, nullptr, false, 0,
         "Disabling indexing for component index type [7] and app type [106] for Indexing V2"},
        {36, 1, false, kDatabaseApp, 1, nullptr, true, 0,
         "Enabling indexing for component index datatype [36] and apptype [1]"},
        {7, 5, false, kDatabaseApp, 2, nullptr, false, -1, "Datatype [7] is not expected for appType [5]"},
        {-1, 6, true, kFileSystemApp, 1, nullptr, false, 0, "Unhandled dataType for indexing.. [-1]."},
    };
    loadSite();
    rylog::setLevel(3);
    sim::StoredProcedures procedures;
    for (const Row& row : rows) {
        SCOPED_TRACE(::testing::Message() << "data type " << row.dataType << ", app type " << row.appType
                                          << ", pipeline " << row.pipeline << ", app " << row.appId);
        // Consecutive rows ask about the same subclient with another version, such as kDatabaseApp
        // with 1 and then 2. Properties cached by the earlier row would hide the new reply.
        resetAppPropsCache();
        procedures.answer(Indexing::GetIndexingVersionReq::Tag, versionReply(row.version));
        // Held outside the if so that the refusal lasts through the call below and ends with this
        // pass, before the next row looks anything up.
        std::unique_ptr<rysite::ScopedRefusal> refusal;
        if (row.refused) refusal.reset(new rysite::ScopedRefusal(row.refused, 8));
        rylog::Capture capture;
        // Starts as the opposite of the expected answer, so a call that returns without writing
        // the flag fails the row.
        bool enable = !row.enable;
        EXPECT_EQ(row.result, IndexingConnection::ShouldEnableIndexing(row.dataType, row.appType, row.pipeline,
                                                                       row.appId, 2, enable));
        EXPECT_EQ(row.enable, enable);
        size_t lines = 0;
        // Counts by prefix, so lines logged by other functions during the call do not matter. A
        // row without a text demands that the function itself stays silent.
        for (const auto& record : capture.records())
            if (record.prefix == "ShouldEnableIndexing") ++lines;
        EXPECT_EQ(row.line ? 1u : 0u, lines);
        if (row.line) {
            EXPECT_TRUE(capture.contains(row.line));
        }
    }
    rylog::setLevel(-1);
    unloadSite();
}

TEST(IndexingEnablement, TheComponentIndexQuestionUsesDomainTwo) {
    loadSite();
    sim::StoredProcedures procedures;
    // Version 2 makes the answer for data type 7 a disabled one, as in the table's row with
    // application type 106. The flag starts true below, so the false must come from the call.
    procedures.answer(Indexing::GetIndexingVersionReq::Tag, versionReply(2));
    bool enable = true;
    // Domain 5 knows application 11 nowhere; the question goes to domain 2, which does.
    EXPECT_EQ(0, IndexingConnection::ShouldEnableIndexing(7, 1, false, kDatabaseApp, 5, enable));
    EXPECT_FALSE(enable);
    I2::LibDaverudCacheAppProps props;
    // Asking under domain 5 succeeds, yet the entry carries orbGridId 2, so the properties show
    // the domain that really answered and not the one in the question.
    ASSERT_EQ(0, I2::getAppPropsFromCache(5, kDatabaseApp, props));
    EXPECT_EQ(2u, props.orbGridId);
    unloadSite();
}

} // namespace
