// An index-version-2 stream whose entry is refused on its own: the entry's record makes the
// batch it travels in larger than a frame, so it never reaches the log keeper. The stream goes
// on, and its end says that an entry is missing.
#include "KeeperFixture.h"

#include "daverudifc/RecordStreamTables.h"
#include "net/WireFrame.h"
#include "site/I2LogShipper.h"
#include "site/JobManager.h"

namespace {

using keepertest::KeeperTest;
using keepertest::file;

class RefusedEntry : public KeeperTest {
protected:
    RefusedEntry() { rysite::JobManager::instance().clear(); }
    ~RefusedEntry() override { rysite::JobManager::instance().clear(); }
};

// The large record comes after few records (it travels alone) or after many (it joins a batch
// of others): either way only it is missing, and the causes name it alone.
TEST_F(RefusedEntry, ARecordOverTheFrameCostsOnlyItselfAndEndsItsJobNotCompleted) {
    const struct {
        uint64_t job;
        int before;
    } rows[] = {{51, 10}, {52, 1040}};
    for (const auto& row : rows) {
        SCOPED_TRACE("job " + std::to_string(row.job));
        rysite::JobManager::instance().clear();
        auto connection = open(row.job, 1);
        const std::string folder = "/j" + std::to_string(row.job);
        std::vector<keepertest::Item> before, after;
        for (int i = 0; i < row.before; ++i) before.push_back(file(folder + "/before" + std::to_string(i), 1));
        for (int i = 0; i < 10; ++i) after.push_back(file(folder + "/after" + std::to_string(i), 1));
        send(*connection, before);

        // One metadata value larger than a frame can carry.
        const std::string huge(rywire::kMaxFrameBody + 1, 'v');
        IndexMetaDataStruct value;
        value.magic = 0x5599AA44;
        value.version = 2;
        value.type = 0x3885F29C;
        value.valueLength = uint32_t(huge.size() + 1);
        connection->sendMetaDataInfo(value, const_cast<char*>(huge.c_str()));
        ZBFileHeader header;
        header.magic = kZBFileHeaderMagic;
        header.mode = 0x81A4;
        const std::string hugePath = folder + "/huge";
        std::strncpy(header.name, hugePath.c_str(), sizeof header.name - 1);
        header.nameLength = uint32_t(hugePath.size());
        EXPECT_EQ(-1, connection->sendFileInfo(&header, 0, nullptr, 0));

        send(*connection, after);
        EXPECT_EQ(-1, connection->backupDone(1)) << "an entry is missing: the stream did not complete";
        auto causes = rysite::JobManager::instance().requests(rysite::JobRequest::PendingCause);
        ASSERT_EQ(1u, causes.size());
        EXPECT_EQ(recordstream::kCauseRecordRefused, causes[0].cause);
        EXPECT_EQ(std::vector<std::string>{hugePath}, causes[0].texts);
        std::optional<sim::KeeperJob> job = keeper.store().job(row.job);
        ASSERT_TRUE(job.has_value());
        EXPECT_EQ(sim::KeeperJob::Suspended, job->state);
        // Every other entry reached the keeper (and went with the failed stream: no restart point).
        size_t received = 0;
        for (const auto& call : keeper.calls(I2::logship::kRecordOp))
            if (call.jobId == static_cast<long long>(row.job) && call.path.compare(0, folder.size() + 1, folder + "/") == 0)
                ++received;
        EXPECT_EQ(size_t(row.before) + after.size(), received);
        EXPECT_TRUE(keeper.children(folder).empty());
    }
}

} // namespace
