// What a record rewrite costs in disk syncs: none of its own. Rewrites of records on the disk wait
// for a sync that many changes share (a flush, a close, or the bound on what waits), and a record
// rewritten longer and longer moves once between two syncs. The syncs are counted by wrapping
// fdatasync in this program.
#include "IsamFixture.h"

#include "isam/Bytes.h"
#include "isam/RecordFile.h"

#include <atomic>
#include <dlfcn.h>
#include <random>

namespace {
std::atomic<long> g_syncs{0};
} // namespace

extern "C" int fdatasync(int fd) {
    using Real = int (*)(int);
    static Real real = reinterpret_cast<Real>(dlsym(RTLD_NEXT, "fdatasync"));
    g_syncs.fetch_add(1, std::memory_order_relaxed);
    return real(fd);
}

namespace isamtest {
long countedSyncs() { return g_syncs.load(); }
} // namespace isamtest

namespace {

using isam::RecordFile;

std::vector<uint8_t> versioned(uint32_t id, uint32_t version, uint32_t length) {
    std::vector<uint8_t> r(length, uint8_t('a' + (id + version) % 26));
    isam::putLe32(r.data(), id);
    isam::putLe32(r.data() + 4, version);
    return r;
}

// A rewrite as the table layer makes it: in the record's block when it goes there, else a move.
int rewriteRecord(RecordFile& f, uint64_t& at, const std::vector<uint8_t>& r) {
    isam::BlockHeader h;
    if (int rc = f.readHeader(at, h)) return rc;
    const uint32_t n = uint32_t(r.size());
    if (f.rewritesInPlace(at, n, h.capacity)) {
        bool fitted = false;
        int rc = f.rewrite(at, r.data(), n, fitted);
        return rc ? rc : fitted ? 0 : -1;
    }
    RecordFile::Spot spot;
    int rc = f.prepareMove(at);
    if (rc == 0) rc = f.choose(n + RecordFile::kMoveExtra, spot);
    if (rc == 0) rc = f.move(spot, r.data(), n, at);
    if (rc == 0) at = spot.offset;
    return rc;
}

class IsamRewriteSyncs : public ::testing::Test {
protected:
    void expectRecords(RecordFile& f, const std::map<uint64_t, std::vector<uint8_t>>& records) {
        std::vector<uint8_t> read;
        for (const auto& r : records) {
            ASSERT_EQ(0, f.read(r.first, read)) << r.first;
            ASSERT_EQ(r.second, read) << r.first;
        }
    }
    // Closed and opened again: clean, `count` records, those given as they were.
    void expectReopened(RecordFile& f, const std::string& path, uint64_t count,
                        const std::map<uint64_t, std::vector<uint8_t>>& records) {
        ASSERT_EQ(0, f.close());
        ASSERT_EQ(0, f.open(path, true));
        EXPECT_FALSE(f.wasDirty());
        EXPECT_EQ(count, f.recordCount());
        ASSERT_NO_FATAL_FAILURE(expectRecords(f, records));
        ASSERT_EQ(0, f.close());
    }
    std::unique_ptr<idxtest::TempDir> dir_ = idxtest::memoryTempDir();
};

// 1,000 rewrites of random 300-byte records in a table of 2,000, closed and opened again (every
// record on the disk). Before: 1,252 syncs, about half of the rewrites two each.
TEST_F(IsamRewriteSyncs, InPlaceRewritesOfFixedLengthRecordsWaitForTheFlush) {
    const std::string path = dir_->file("fixed.dat");
    isam::RecordFileSetup setup;
    setup.fixedLength = 300;
    std::map<uint64_t, std::vector<uint8_t>> records;
    std::vector<uint64_t> at(2000);
    {
        RecordFile f;
        ASSERT_EQ(0, f.create(path, setup));
        for (uint32_t id = 0; id < at.size(); ++id) {
            std::vector<uint8_t> r = versioned(id, 0, 300);
            ASSERT_EQ(0, f.add(r.data(), 300, at[id]));
            records[at[id]] = r;
        }
        ASSERT_EQ(0, f.close());
    }
    RecordFile f;
    ASSERT_EQ(0, f.open(path, true));
    std::mt19937_64 rng(5);
    const long before = g_syncs.load();
    for (uint32_t i = 1; i <= 1000; ++i) {
        const uint32_t id = uint32_t(rng() % at.size());
        std::vector<uint8_t> r = versioned(id, i, 300);
        bool fitted = false;
        ASSERT_EQ(0, f.rewrite(at[id], r.data(), 300, fitted));
        ASSERT_TRUE(fitted);
        records[at[id]] = r;
    }
    // The first change's own sync (the dirty mark) only.
    EXPECT_EQ(1, g_syncs.load() - before) << "syncs between the open and the flush";
    ASSERT_NO_FATAL_FAILURE(expectRecords(f, records));
    ASSERT_EQ(0, f.flush());
    EXPECT_LE(g_syncs.load() - before, 100) << "syncs for 1,000 rewrites and a flush";
    ASSERT_NO_FATAL_FAILURE(expectRecords(f, records));
    // Again after the flush: the copies of the last round are free blocks that this one reuses.
    const uint64_t end = f.endOfData();
    const long again = g_syncs.load();
    for (uint32_t i = 1; i <= 1000; ++i) {
        const uint32_t id = uint32_t(rng() % at.size());
        std::vector<uint8_t> r = versioned(id, 1000 + i, 300);
        bool fitted = false;
        ASSERT_EQ(0, f.rewrite(at[id], r.data(), 300, fitted));
        records[at[id]] = r;
    }
    EXPECT_EQ(0, g_syncs.load() - again) << "syncs between two flushes";
    ASSERT_EQ(0, f.flush());
    EXPECT_LE(f.endOfData(), end + 1100 * (RecordFile::kHeaderSize + 8 + 24 + 304)) << "the copies' room is reused";
    ASSERT_NO_FATAL_FAILURE(expectReopened(f, path, 2000, records));
}

// One record rewritten 1,000 times from 100 to 2,000 bytes, then 1,000 times at random lengths
// between: before, 1,452 syncs (every growth settled the move before, every in-place rewrite
// across a sector synced twice).
TEST_F(IsamRewriteSyncs, AVariableLengthRecordRewrittenLongerAndShorterWaitsForTheFlush) {
    const std::string path = dir_->file("variable.dat");
    isam::RecordFileSetup setup;
    setup.variableLength = true;
    std::map<uint64_t, std::vector<uint8_t>> others;
    uint64_t at = 0;
    {
        RecordFile f;
        ASSERT_EQ(0, f.create(path, setup));
        for (uint32_t id = 1; id <= 20; ++id) {
            std::vector<uint8_t> r = versioned(id, 0, 100 + id * 37);
            uint64_t offset = 0;
            ASSERT_EQ(0, f.add(r.data(), uint32_t(r.size()), offset));
            others[offset] = r;
        }
        std::vector<uint8_t> r = versioned(0, 0, 100);
        ASSERT_EQ(0, f.add(r.data(), 100, at));
        ASSERT_EQ(0, f.close());
    }
    RecordFile f;
    ASSERT_EQ(0, f.open(path, true));
    std::mt19937_64 rng(9);
    std::vector<uint8_t> last;
    for (int round = 0; round < 2; ++round) {
        const long before = g_syncs.load();
        for (uint32_t i = 0; i < 1000; ++i) {
            const uint32_t length = round == 0 ? 100 + i * 1900 / 999 : uint32_t(100 + rng() % 1901);
            last = versioned(0, round * 1000 + i + 1, length);
            ASSERT_EQ(0, rewriteRecord(f, at, last)) << i;
        }
        EXPECT_EQ(round == 0 ? 1 : 0, g_syncs.load() - before) << "syncs between two flushes, round " << round;
        std::vector<uint8_t> read;
        ASSERT_EQ(0, f.read(at, read));
        ASSERT_EQ(last, read);
        ASSERT_EQ(0, f.flush());
        EXPECT_LE(g_syncs.load() - before, 100) << "round " << round;
    }
    others[at] = last;
    ASSERT_NO_FATAL_FAILURE(expectReopened(f, path, 21, others));
}

// One large record rewritten many times between two flushes: each rewrite takes a new copy and
// lets the last one go, held until the next sync. The copies made since the last sync are bounded
// as the bytes waiting are (16 MiB): the file grows by twice that at most (those copies, and the
// ones the last settling let go, reused after the sync that follows), not by a copy for every
// rewrite. Before: 135 MiB for 128 rewrites of 1 MiB.
TEST_F(IsamRewriteSyncs, CopiesOfOneLargeRecordRewrittenManyTimesStayWithinTheByteBound) {
    const std::string path = dir_->file("large.dat");
    isam::RecordFileSetup setup;
    setup.variableLength = true;
    const uint32_t length = 1 << 20;
    uint64_t at = 0;
    {
        RecordFile f;
        ASSERT_EQ(0, f.create(path, setup));
        std::vector<uint8_t> r = versioned(1, 0, length);
        ASSERT_EQ(0, f.add(r.data(), length, at));
        ASSERT_EQ(0, f.close());
    }
    const off_t before = idxtest::readFile(path).size();
    RecordFile f;
    ASSERT_EQ(0, f.open(path, true));
    std::vector<uint8_t> last;
    for (uint32_t version = 1; version <= 128; ++version) {
        last = versioned(1, version, length);
        ASSERT_EQ(0, rewriteRecord(f, at, last)) << version;
    }
    std::vector<uint8_t> read;
    ASSERT_EQ(0, f.read(at, read));
    EXPECT_EQ(last, read);
    const off_t grown = off_t(idxtest::readFile(path).size()) - before;
    EXPECT_LE(grown, off_t(34) << 20) << "the file grew by " << (grown >> 20) << " MiB between two flushes";
    ASSERT_EQ(0, f.close());
    ASSERT_EQ(0, f.open(path, true));
    ASSERT_EQ(0, f.read(at, read));
    EXPECT_EQ(last, read);
    ASSERT_EQ(0, f.close());
}

} // namespace

