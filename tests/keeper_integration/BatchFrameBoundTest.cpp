// Batches of an index-version-2 stream's log are bounded by what they put in the frame, empty
// metadata values included: entries with millions of empty values among small ones never make
// a batch too large for a frame, so no entry whose call returned 0 is lost, and an entry that
// could not be kept is named by its own call and in the job's causes.
#include "KeeperFixture.h"

#include "daverudifc/RecordStreamTables.h"
#include "site/JobManager.h"

#include <set>

namespace {

using keepertest::KeeperTest;

class BatchFrameBound : public KeeperTest {
protected:
    BatchFrameBound() { rysite::JobManager::instance().clear(); }
    ~BatchFrameBound() override { rysite::JobManager::instance().clear(); }

    // Sends one file entry with `emptyValues` empty metadata values; the call's result.
    static int sendEntry(IndexingConnection& connection, const std::string& path, size_t emptyValues, uint64_t offset) {
        IndexMetaDataStruct value;
        value.magic = 0x5599AA44;
        value.version = 2;
        value.type = 0x3885F29C;
        value.valueLength = 1;
        char empty[] = "";
        for (size_t i = 0; i < emptyValues; ++i) connection.sendMetaDataInfo(value, empty);
        ZBFileHeader header;
        header.magic = kZBFileHeaderMagic;
        header.mode = 0x81A4;
        header.size = 1;
        std::strncpy(header.name, path.c_str(), sizeof header.name - 1);
        header.nameLength = uint32_t(path.size());
        return connection.sendFileInfo(&header, offset, nullptr, 0);
    }
};

// Once the stream has grown its batches to their most records, 128 entries of 34,000 empty
// values each come in a row: they take far more than a frame together, and few bytes of text.
TEST_F(BatchFrameBound, EntriesOfManyEmptyValuesAmongSmallOnesAreAllKeptOrNamed) {
    constexpr size_t kSmallBefore = 922, kLarge = 128, kValues = 34000, kSmallAfter = 128;
    constexpr uint64_t kJob = 62;
    // Batches of tens of megabytes take their time on a loaded machine: the shipper's and the
    // keeper's waits run on the real clock here. Kept for the process: the keeper's threads may
    // still read it.
    static idxtest::ScaledClock realTime(1);
    ryclock::ScopedClock useRealTime(&realTime);
    auto connection = open(kJob, 1);
    const std::string folder = "/j" + std::to_string(kJob);
    std::set<std::string> kept, refused;   // names of the entries kept, paths of those refused
    uint64_t offset = 0;
    auto send = [&](const std::string& name, size_t values) {
        const std::string path = folder + "/" + name;
        if (sendEntry(*connection, path, values, offset) == 0)
            kept.insert(name);
        else
            refused.insert(path);
        offset += 512;
    };
    for (size_t i = 0; i < kSmallBefore; ++i) send("before" + std::to_string(i), 0);
    for (size_t i = 0; i < kLarge; ++i) send("large" + std::to_string(i), kValues);
    for (size_t i = 0; i < kSmallAfter; ++i) send("after" + std::to_string(i), 0);
    const int done = connection->backupDone(1);
    connection.reset();

    std::set<std::string> atKeeper;
    for (const sim::KeptEntry& e : keeper.children(folder)) atKeeper.insert(sim::keeperpath::nameOf(e.path));
    EXPECT_EQ(kept, atKeeper) << kept.size() << " entries whose calls returned 0, " << atKeeper.size()
                              << " at the keeper";
    std::set<std::string> named;
    for (const auto& cause : rysite::JobManager::instance().requests(rysite::JobRequest::PendingCause))
        if (cause.cause == recordstream::kCauseRecordRefused) named.insert(cause.texts.begin(), cause.texts.end());
    EXPECT_EQ(refused, named);
    EXPECT_EQ(refused.empty() ? 0 : -1, done);
    RecordProperty("refused", int(refused.size()));
}

} // namespace
