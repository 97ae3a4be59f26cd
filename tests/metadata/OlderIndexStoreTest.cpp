// The older index store interface hands every call to an index store: signed job ids keep
// their bits, an `int` cache id is sign-extended, and each backupData form reaches the full
// write with its fixed arguments.
#include "tests/metadata/StoreFixture.h"

#include "Indexing/Metadata/JobInfoIndexStore.h"
#include "site/ArchiveDatabase.h"

namespace {

class OlderIndexStore : public mdtest::StoreFixture {
protected:
    std::vector<std::string> entryPaths() const {
        std::vector<std::string> out;
        for (const auto& e : connections.record->entries) out.push_back(e.path);
        return out;
    }
    std::string logLine(const std::string& prefix) const {
        for (const std::string& line : connections.record->log)
            if (line.rfind(prefix, 0) == 0) return line;
        return std::string();
    }
};

} // namespace

TEST_F(OlderIndexStore, SignedJobIdsKeepTheirBits) {
    struct {
        bool byDefault;
        long job;
        const char* folder;
    } table[] = {{true, 0, "/JOBINFO/JOB_0"}, {false, -1, "/JOBINFO/JOB_18446744073709551615"}};
    for (const auto& row : table) {
        connections.record->entries.clear();
        std::unique_ptr<JobInfoIndexStore> store(row.byDefault ? new JobInfoIndexStore()
                                                               : new JobInfoIndexStore(row.job, 2, 3));
        mdtest::RecordingConnection conn(connections.record);
        ASSERT_FALSE(store->backupData(&conn).IsError());
        ASSERT_LE(2u, entryPaths().size());
        EXPECT_EQ(row.folder, entryPaths()[1]);
    }
}

TEST_F(OlderIndexStore, EachBackupFormReachesTheFullWrite) {
    rysite::ArchiveDatabase::instance().load("afile id=5 orbGrid=2 group=5 app=3 type=34 created=800 flags=4 job=7 level=1\n");
    JobInfoIndexStore store(7, 2, 3);
    ASSERT_FALSE(store.addFileContentForKey("cfg", localFile("a.txt", "hi")).IsError());
    std::list<std::string> names;
    ASSERT_FALSE(store.getFiles("cfg", names).IsError());
    EXPECT_EQ(std::list<std::string>{"a.txt"}, names);

    ASSERT_FALSE(store.backupData2("host1*ms1*8400*8402", "tok", 0, -1).IsError());
    EXPECT_EQ(-1, rysite::ArchiveDatabase::instance().lastMsgCacheParams().second);
    EXPECT_EQ("setSkipPushForPlayback 0", logLine("setSkipPush"));

    connections.record->log.clear();
    JobInfoIndexStore second(7, 2, 3);
    ASSERT_FALSE(second.backupData("host1*ms1*8400*8402", "tok", 5, true).IsError());
    EXPECT_EQ("setSkipPushForPlayback 1", logLine("setSkipPush"));
    EXPECT_EQ(0u, logLine("sendAfileInfo (2,5,5)").find("sendAfileInfo")) << "archive file 5";

    connections.record->log.clear();
    JobInfoIndexStore third(7, 2, 3);
    third.SetIndexType(JobInfoIndexStore::INDEXTYPE_OPTIONS_10);
    ASSERT_FALSE(third.backupData("host1*ms1*8400*8402", "tok", 0).IsError());
    EXPECT_NE(std::string::npos, logLine("initialize").find("options=0x10"));
    EXPECT_EQ(50, number(third.saveToDisk("cfg")));
}
