// The older index store interface hands every call to an index store: signed job ids keep
// their bits, an `int` cache id is sign-extended, and each backupData form reaches the full
// write with its fixed arguments.
#include "support/MetadataStoreFixture.h"

#include "Indexing/Metadata/JobInfoIndexStore.h"
#include "site/ArchiveDatabase.h"

namespace {

class OlderIndexStore : public mdtest::StoreFixture {
protected:
    // The arguments of the last call of `op` the keeper took.
    std::vector<std::string> lastArgs(const std::string& op) const {
        // When `op` was never called this gives an empty list, so an equality check reports it;
        // `at()` on that list throws, which fails the test too.
        auto calls = keeper.calls(op);
        return calls.empty() ? std::vector<std::string>() : calls.back().args;
    }
};

} // namespace

TEST_F(OlderIndexStore, SignedJobIdsKeepTheirBits) {
    // -1 has all 64 bits set, so read as unsigned it names the folder 2^64 - 1 =
    // 18446744073709551615. The first row uses the default constructor, so its `job` is not passed
    // on.
    struct {
        bool byDefault;
        long job;
        const char* folder;
    } table[] = {{true, 0, "/JOBINFO/JOB_0"}, {false, -1, "/JOBINFO/JOB_18446744073709551615"}};
    for (const auto& row : table) {
        // Record paths pile up over the rows, so each row looks only past this count: `before + 1`
        // is the second path its own backup added, and the ASSERT_LE keeps that index in range.
        const size_t before = recordPaths().size();
        std::unique_ptr<JobInfoIndexStore> store(row.byDefault ? new JobInfoIndexStore()
                                                               : new JobInfoIndexStore(row.job, 2, 3));
        auto stream = openStream();
        ASSERT_FALSE(store->backupData(stream.get()).IsError());
        ASSERT_EQ(0, stream->backupDone(1));
        ASSERT_LE(before + 2, recordPaths().size());
        EXPECT_EQ(row.folder, recordPaths()[before + 1]);
    }
}

TEST_F(OlderIndexStore, EachBackupFormReachesTheFullWrite) {
    rysite::ArchiveDatabase::instance().load("afile id=5 orbGrid=2 group=5 app=3 type=34 created=800 flags=4 job=7 level=1\n");
    JobInfoIndexStore store(7, 2, 3);
    ASSERT_FALSE(store.addFileContentForKey("cfg", localFile("a.txt", "hi")).IsError());
    std::list<std::string> names;
    ASSERT_FALSE(store.getFiles("cfg", names).IsError());
    EXPECT_EQ(std::list<std::string>{"a.txt"}, names);

    // The `int` -1 must come out as -1; widened without its sign it would read 4294967295.
    ASSERT_FALSE(store.backupData2(ms(), "7:1:1", 0, -1).IsError());
    EXPECT_EQ(-1, rysite::ArchiveDatabase::instance().lastMsgCacheParams().second);
    EXPECT_EQ(std::vector<std::string>{"0"}, lastArgs("SetSkipPushForPlayback"));
    EXPECT_EQ("17", lastArgs("InitLogging").at(5)) << "a snapshot index by default";

    JobInfoIndexStore second(7, 2, 3);
    ASSERT_FALSE(second.backupData(ms(), "7:1:1", 5, true).IsError());
    EXPECT_EQ(std::vector<std::string>{"1"}, lastArgs("SetSkipPushForPlayback"));
    EXPECT_EQ(0u, lastArgs("CommitArchiveFile").at(0).find("(2,5,5)")) << "archive file 5";

    JobInfoIndexStore third(7, 2, 3);
    // Set before the write, where the type takes effect: the logging argument drops from 17 to 1,
    // a difference of 16, or 0x10.
    third.SetIndexType(JobInfoIndexStore::INDEXTYPE_OPTIONS_10);
    ASSERT_FALSE(third.backupData(ms(), "7:1:1", 0).IsError());
    EXPECT_EQ("1", lastArgs("InitLogging").at(5)) << "option flags 0x10: no snapshot index";
    EXPECT_EQ(50, number(third.saveToDisk("cfg")));
}
