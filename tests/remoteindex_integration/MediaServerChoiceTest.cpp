// Choosing the media server of a backup's index from one of its archive files, over an archive
// database fixture: both roads of getSNByAFile, and the host-name and application look-ups.
#include "remoteIndexOps.h"
#include "config/ConfigStore.h"
#include "site/ApplicationId.h"
#include "site/ArchiveDatabase.h"
#include "site/ClientApplicationList.h"
#include "site/RYClient.h"

#include <gtest/gtest.h>

namespace {

// The sections join up: application 2:11 names client7, [Clients] gives client7 the id 42, and
// 42:29 (client id and application type) leads to indexing subclient 90. Jobs 500 and 600 of the
// archive fixture and the three look-up tests below depend on that chain, so changing one number
// here means changing it there as well.
const char* const kSite = R"(
[Clients]
client7=42
mediaA=77

[ClientHostNames]
mediaA=hostA

[Applications]
2:11=client7|File System||set|default|29

[IndexingSubclients]
42:29=90
)";

// Job 100: data file 10, index file 11 listed last though it is the oldest.
// Job 200: the last job of file 10's cycle. Job 300: its list ends with a file of job 301.
// Job 400: a snapshot backup (empty media server name, BCD decides).
// Job 500: no type-34 file; the indexing subclient 90 has file 51 (of job 501).
// Job 600: ends after the indexing subclient's last file.
const char* const kArchive = R"(
afile id=10 orbGrid=2 group=3 app=11 type=1 created=500 job=100 level=1
afile id=12 orbGrid=2 group=3 app=11 type=1 created=600 job=100 level=1
afile id=11 orbGrid=2 group=4 app=11 type=34 created=400 job=100 level=1
spoolnode job=100 op=12 level=1 app=11 type=34 name=h1*sn1*8400*8402
copy afile=11 copy=7
restorenode afile=11 orbGrid=2 copy=7 name=h9*snRestore*8400*8402
cycle afile=10 job=200 level=2
afile id=20 orbGrid=2 group=5 app=11 type=34 created=950 job=200 level=2
spoolnode job=200 op=12 level=2 app=11 type=34 name=h2*snCycle*8400*8402
afile id=30 orbGrid=2 group=3 app=11 type=1 created=500 job=300 level=1
afile id=31 orbGrid=2 group=3 app=11 type=34 created=500 job=301 level=1
joblist job=300 afiles=30,31
afile id=40 orbGrid=2 group=3 app=11 type=1 created=500 job=400 level=1
afile id=41 orbGrid=2 group=8 app=11 type=34 created=510 job=400 level=1
spoolnode job=400 op=12 level=1 app=11 type=34 name=
bcd job=400 op=12 level=1 app=11 name=h4*snBcd*8400*8402
afile id=50 orbGrid=2 group=3 app=11 type=1 created=600 job=500 level=1
afile id=51 orbGrid=2 group=6 app=90 type=5 created=700 job=501 level=1
spoolnode job=500 op=12 level=1 app=11 type=5 name=h5*snType5*8400*8402
afile id=60 orbGrid=2 group=3 app=11 type=1 created=800 job=600 level=1
)";

// Both stores and the client table are process-wide instances, so each test reloads them. Nothing
// one test loads or counts may reach the next.
class MediaServerChoice : public ::testing::Test {
protected:
    void SetUp() override {
        ryconfig::Store::instance().loadText(kSite);
        rysite::ArchiveDatabase::instance().clear();
        rysite::ArchiveDatabase::instance().load(kArchive);
        // MangledHostNames expects a look-up count of zero, which holds only if the table starts
        // out cleared.
        rysite::ClientTable::instance().clear();
    }
    void TearDown() override {
        rysite::ArchiveDatabase::instance().clear();
        ryconfig::Store::instance().loadText("");
    }
};

// What one call must leave in the parameters. With result 0 the job, the level and sometimes the
// end time are still filled in, while file id, file type, copy id and name stay empty: file 60
// gives job 600 and end time 800 but no index file.
struct Expected {
    int result;
    // The end time is normally the creation time of the index file chosen, such as 400 for file
    // 11. When the older road takes the indexing subclient's file 51, it stays the backup's own
    // 600 (file 50) and not the 700 of file 51.
    int64_t jobId, aFileId, backupEndTime;
    // copyId follows the group of the chosen index file: 4 for file 11, 5 for file 20. The
    // restore-copy row still expects 4, although the name there comes from copy 7.
    int32_t backupLevel, aFileType, copyId;
    const char* spoolNodeName;
};

struct ChoiceCase {
    const char* name;
    // Selects the overload under test. The older one takes no flags, so the flags column has no
    // effect in those rows.
    bool older;
    int64_t aFile;
    unsigned long flags;
    const char* failCall;   // an archive-manager call made to fail, or null
    Expected expected;
};

// The rows lean on the fixture's order and times. Bit 0x8000 moves from file 10 to job 200, so
// file 20 answers. File 30 gives 0 because the list of job 300 ends with file 31, which belongs to
// job 301. On the older road, file 51 (created 700) serves the backup of file 50 (600) but not
// that of file 60 (800), since it is older than that backup.
const ChoiceCase kCases[] = {
    {"newer, normal road", false, 10, 0, nullptr, {1, 100, 11, 400, 1, 34, 4, "h1*sn1*8400*8402"}},
    {"newer, last job of the cycle", false, 10, 0x8000, nullptr, {1, 200, 20, 950, 2, 34, 5, "h2*snCycle*8400*8402"}},
    {"newer, restore copy", false, 10, 0x4000000, nullptr, {1, 100, 11, 400, 1, 34, 4, "h9*snRestore*8400*8402"}},
    {"newer, index file of another job", false, 30, 0, nullptr, {0, 300, 0, 0, 1, 0, 0, ""}},
    {"newer, snapshot: BCD decides", false, 40, 0, nullptr, {1, 400, 41, 510, 1, 34, 8, "h4*snBcd*8400*8402"}},
    {"newer, list error", false, 10, 0, "getArchFileListForJob", {0, 100, 0, 0, 1, 0, 0, ""}},
    {"older, main road", true, 10, 0, nullptr, {1, 100, 11, 400, 1, 34, 4, "h1*sn1*8400*8402"}},
    {"older, indexing subclient's file, other job only logged", true, 50, 0, nullptr,
     {1, 500, 51, 600, 1, 5, 6, "h5*snType5*8400*8402"}},
    {"older, indexing subclient's file older than the backup", true, 60, 0, nullptr, {0, 600, 0, 800, 1, 0, 0, ""}},
    {"older, list error", true, 10, 0, "getArchFileListForJob", {0, 100, 0, 0, 1, 0, 0, ""}},
};

TEST_F(MediaServerChoice, RoadsOfGetSNByAFile) {
    for (const ChoiceCase& c : kCases) {
        SCOPED_TRACE(c.name);
        // This load adds to the fixture and does not replace it: the row still expects job 100 and
        // level 1 from the archive file's own record, found before the list call fails.
        if (c.failCall) rysite::ArchiveDatabase::instance().load(std::string("fail call=") + c.failCall + " code=9");
        // Fresh for each row, so a value left by the row before cannot satisfy an expectation.
        checkIdxEraseStatusRemoteParams params;
        int result = c.older ? getSNByAFile(2, c.aFile, params) : getSNByAFile(params, 2, c.aFile, c.flags);
        // Code 0 lifts the failure again. Without it the row after "newer, list error" would fail
        // too, as it needs the same list call to work.
        if (c.failCall) rysite::ArchiveDatabase::instance().load(std::string("fail call=") + c.failCall + " code=0");
        EXPECT_EQ(c.expected.result, result);
        EXPECT_EQ(2, params.orbGridId);
        EXPECT_EQ(c.expected.jobId, params.jobId);
        EXPECT_EQ(c.expected.backupLevel, params.backupLevel);
        EXPECT_EQ(c.expected.aFileId, params.aFileId);
        EXPECT_EQ(c.expected.backupEndTime, params.backupEndTime);
        EXPECT_EQ(c.expected.aFileType, params.aFileType);
        EXPECT_EQ(c.expected.copyId, params.copyId);
        // Stays 11 even when the chosen file is 51, which belongs to application 90: the
        // parameters keep the application of the backup that was asked about.
        EXPECT_EQ(11, params.appId);
        EXPECT_EQ(c.expected.spoolNodeName, params.spoolNodeName);
    }
}

TEST_F(MediaServerChoice, RestoreCopyQuestionNamesThisProcessesClient) {
    checkIdxEraseStatusRemoteParams params;
    ASSERT_EQ(1, getSNByAFile(params, 2, 10, 0x4000000));
    EXPECT_EQ(EvDebug::getClientName(), rysite::ArchiveDatabase::instance().lastRestoreRequester());
    // The restore question replaces the spool node question and does not follow it. Otherwise
    // h1*sn1 could have been fetched first and then overwritten unnoticed.
    EXPECT_EQ(0u, rysite::ArchiveDatabase::instance().calls(rysite::ArMgrCall::GetSpoolNode));
}

// The first argument is both input and output. A name already in the starred form stays as it is
// and its second part becomes the client; a plain client name is expanded with its host from
// [ClientHostNames].
TEST_F(MediaServerChoice, MangledHostNames) {
    std::string host = "h1*sn1*8400*8402", client;
    ASSERT_EQ(0, GetMangledHostName(host, client));
    EXPECT_EQ("h1*sn1*8400*8402", host);
    EXPECT_EQ("sn1", client);
    EXPECT_EQ(0u, rysite::ClientTable::instance().lookups());   // no database question

    host = "mediaA";
    ASSERT_EQ(0, GetMangledHostName(host, client));
    EXPECT_EQ("hostA*mediaA*8400*8402", host);
    EXPECT_EQ("mediaA", client);

    // On failure the caller's host string is left as it was passed in.
    host = "nosuchclient";
    EXPECT_EQ(-1, GetMangledHostName(host, client));
    EXPECT_EQ("nosuchclient", host);
}

TEST_F(MediaServerChoice, ClientAndApplicationType) {
    // Starting from 5 shows that the call writes both outputs, also on failure, where they must
    // come back as 0.
    unsigned long clientId = 5, appType = 5;
    EXPECT_EQ(0, getClientApptype_daverud(2, 11, clientId, appType));
    EXPECT_EQ(42u, clientId);
    EXPECT_EQ(29u, appType);
    clientId = appType = 5;
    EXPECT_EQ(-1, getClientApptype_daverud(2, 99, clientId, appType));
    EXPECT_EQ(0u, clientId);
    EXPECT_EQ(0u, appType);
}

TEST_F(MediaServerChoice, IndexingSubclientOfAClient) {
    unsigned long subclient = 0;
    EXPECT_EQ(0, ClientApplicationList::getIndexingSubclient(42, 29, &subclient, 0, nullptr));
    EXPECT_EQ(90u, subclient);
    // Type 30 has no 42:30 entry. That is reported with a code of its own, so callers can tell it
    // from success.
    EXPECT_EQ(ClientApplicationList::kNoIndexingSubclient,
              ClientApplicationList::getIndexingSubclient(42, 30, &subclient, 0, nullptr));
}

} // namespace
