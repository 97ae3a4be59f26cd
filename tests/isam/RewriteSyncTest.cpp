// What a record rewrite costs in disk syncs: none of its own. Rewrites of records on the disk wait
// for a sync that many changes share (a flush, a close, or the bound on what waits), and a record
// rewritten longer and longer moves once between two syncs. The syncs are counted by wrapping
// fdatasync in this program.
#include "IsamFixture.h"

#include "isam/Bytes.h"
#include "isam/RecordFile.h"
#include "isam/ctree.h"

#include <algorithm>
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
    // A variable-length file of the records `before` (blocks of 512 bytes, headers across no
    // sector), a spacer (a block of 496), then a large record of `length` bytes, whose header
    // crosses a sector; closed.
    void largeAfterSmallRecords(const std::string& path, uint32_t length, std::vector<uint64_t>& before,
                                uint64_t& spacer, uint64_t& large) {
        isam::RecordFileSetup setup;
        setup.variableLength = true;
        RecordFile f;
        ASSERT_EQ(0, f.create(path, setup));
        for (auto& at : before) ASSERT_EQ(0, f.add(versioned(1, 0, 488).data(), 488, at));
        ASSERT_EQ(0, f.add(versioned(2, 0, 472).data(), 472, spacer));
        ASSERT_EQ(0, f.add(versioned(3, 0, length).data(), length, large));
        ASSERT_EQ(512u - 16, large % 512);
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

// 40 records of 1 MiB on the disk rewritten 120 times in turn, with no flush: the bytes waiting
// reach their bound (16 MiB) every few rewrites, which settles them; the file stays as large after
// the last round as after the first (the copies' room is reused).
TEST_F(IsamRewriteSyncs, LargeRecordsRewrittenManyTimesSettleAtTheByteBoundInAFlatFile) {
    const std::string path = dir_->file("large40.dat");
    isam::RecordFileSetup setup;
    setup.variableLength = true;
    const uint32_t length = 1 << 20;
    std::vector<uint64_t> at(40);
    {
        RecordFile f;
        ASSERT_EQ(0, f.create(path, setup));
        for (uint32_t id = 0; id < at.size(); ++id) ASSERT_EQ(0, f.add(versioned(id, 0, length).data(), length, at[id]));
        ASSERT_EQ(0, f.close());
    }
    RecordFile f;
    ASSERT_EQ(0, f.open(path, true));
    const long before = g_syncs.load();
    uint64_t firstRound = 0;
    std::map<uint64_t, std::vector<uint8_t>> records;
    for (uint32_t i = 0; i < 120; ++i) {
        const uint32_t id = i % at.size();
        records[at[id]] = versioned(id, 1 + i, length);
        bool fitted = false;
        ASSERT_EQ(0, f.rewrite(at[id], records[at[id]].data(), length, fitted));
        ASSERT_TRUE(fitted);
        if (i == at.size() - 1) firstRound = f.endOfData();
    }
    const long syncs = g_syncs.load() - before;
    RecordProperty("syncs", int(syncs));
    EXPECT_LE(syncs, 20) << "syncs for 120 rewrites of 1 MiB";
    EXPECT_EQ(firstRound, f.endOfData()) << "the file grew after the first round";
    ASSERT_NO_FATAL_FAILURE(expectReopened(f, path, at.size(), records));
}

// A variable-length file: 1 (freed at the last session), 2, 3 (its header across a sector), 4.
// Record 2 grows past its block: the settling of that move frees its old copy, joined with the
// free block before it, and so changes the span before record 3, whose new header waits behind a
// copy.
class IsamSettledSpan : public IsamRewriteSyncs {
protected:
    void SetUp() override {
        path_ = dir_->file("settled.dat");
        isam::RecordFileSetup setup;
        setup.variableLength = true;
        RecordFile f;
        ASSERT_EQ(0, f.create(path_, setup));
        uint64_t first = 0;
        ASSERT_EQ(0, f.add(versioned(1, 0, 200).data(), 200, first));
        for (uint32_t id = 2; id <= 4; ++id) {
            records_[id] = versioned(id, 0, id == 2 ? 248 : 100);
            ASSERT_EQ(0, f.add(records_[id].data(), uint32_t(records_[id].size()), at_[id]));
        }
        ASSERT_EQ(512u - 16, at_[3] % 512) << "record 3's header crosses a sector";
        ASSERT_EQ(0, f.release(first));
        ASSERT_EQ(0, f.close());
    }
    int grow(RecordFile& f) {
        records_[2] = versioned(2, 1, 600);
        return rewriteRecord(f, at_[2], records_[2]);
    }
    // The blocks from the first to the end the header names: free ones and redo copies; and the
    // free table's count.
    struct Blocks {
        uint32_t free = 0, copies = 0, table = 0;
        bool dirty = false;
    };
    Blocks blocks(uint64_t end = 0) const {
        const std::string bytes = idxtest::readFile(path_);
        const uint8_t* p = reinterpret_cast<const uint8_t*>(bytes.data());
        const uint8_t* slot = newerSlot(p);
        Blocks b;
        b.table = isam::getLe32(slot + 72);
        b.dirty = (isam::getLe32(slot + 12) & 4) != 0;
        if (!end) end = isam::getLe64(slot + 40);
        for (uint64_t at = RecordFile::kFirstBlock; at + RecordFile::kHeaderSize <= end;
             at += RecordFile::kHeaderSize + isam::getLe32(p + at + 12)) {
            b.free += p[at + 4] == uint8_t(isam::BlockKind::Free);
            b.copies += p[at + 4] == uint8_t(isam::BlockKind::Redo);
        }
        return b;
    }
    // The header slot of the file's bytes `p` written last.
    static const uint8_t* newerSlot(const uint8_t* p) {
        return isam::getLe64(p + 80) > isam::getLe64(p + 2048 + 80) ? p : p + 2048;
    }
    uint64_t blocksEnd() const {
        const std::string bytes = idxtest::readFile(path_);
        return isam::getLe64(newerSlot(reinterpret_cast<const uint8_t*>(bytes.data())) + 40);
    }
    // Record 3's rewrite waits (its bytes cross a sector); record 2 released, joined with the free
    // block before it, changes record 3's span before in that write; record 3 then grows and moves.
    void moveAwayAWaitingRecord(RecordFile& f) {
        records_[3] = versioned(3, 1, 90);
        ASSERT_EQ(0, rewriteRecord(f, at_[3], records_[3]));
        ASSERT_EQ(0, f.release(at_[2]));
        records_.erase(2);
        records_[3] = versioned(3, 2, 2657);
        ASSERT_EQ(0, rewriteRecord(f, at_[3], records_[3]));
    }
    std::map<uint64_t, std::vector<uint8_t>> byPlace() const {
        std::map<uint64_t, std::vector<uint8_t>> out;
        for (const auto& r : records_) out[at_.at(r.first)] = r.second;
        return out;
    }

    std::string path_;
    std::map<uint32_t, uint64_t> at_;
    std::map<uint32_t, std::vector<uint8_t>> records_;
};

// Settled at the close: the free table holds every free block (before, the copy let go after the
// table was written: 2 free blocks, 1 in the table).
TEST_F(IsamSettledSpan, ACloseLeavesNoCopyAndEveryFreeBlockInTheFreeTable) {
    RecordFile f;
    ASSERT_EQ(0, f.open(path_, true));
    ASSERT_EQ(0, grow(f));
    ASSERT_EQ(0, f.close());
    const Blocks b = blocks();
    EXPECT_FALSE(b.dirty);
    EXPECT_EQ(0u, b.copies);
    EXPECT_EQ(b.free, b.table) << "free blocks on the disk, and in the free table";
    ASSERT_EQ(0, f.open(path_, true));
    ASSERT_NO_FATAL_FAILURE(expectReopened(f, path_, 3, byPlace()));
}

// Settled at a flush: nothing waits after it (before, the copy stayed, its write waiting).
TEST_F(IsamSettledSpan, AFlushLeavesNoCopy) {
    RecordFile f;
    ASSERT_EQ(0, f.open(path_, true));
    ASSERT_EQ(0, grow(f));
    ASSERT_EQ(0, f.flush());
    EXPECT_EQ(0u, blocks(f.endOfData()).copies);
    ASSERT_NO_FATAL_FAILURE(expectReopened(f, path_, 3, byPlace()));
}

// Settled at a repairing scan of the open file: the repair takes no waiting copy for a crash's
// (before, it let the copy go, and the rewrite after failed with 749: the copy the write waited
// behind was gone).
TEST_F(IsamSettledSpan, ARepairingScanLetsNoWaitingCopyGo) {
    RecordFile f;
    ASSERT_EQ(0, f.open(path_, true));
    ASSERT_EQ(0, grow(f));
    isam::ScanResult result;
    ASSERT_EQ(0, f.scan(true, nullptr, result));
    EXPECT_EQ(3u, result.records);
    records_[3] = versioned(3, 1, 90);
    ASSERT_EQ(0, rewriteRecord(f, at_[3], records_[3]));
    ASSERT_EQ(0, f.flush());
    ASSERT_NO_FATAL_FAILURE(expectReopened(f, path_, 3, byPlace()));
}

// Record 2 released (joined with the free block before it): record 3's header waits, and a
// backward walk steps from it by the span before in that write, not by the one on the disk,
// which names the released record's header (valid there until the next sync).
TEST_F(IsamSettledSpan, ABackwardWalkPastAWaitingHeaderMeetsNoReleasedRecord) {
    RecordFile f;
    ASSERT_EQ(0, f.open(path_, true));
    ASSERT_EQ(0, f.release(at_[2]));
    records_.erase(2);
    std::vector<uint64_t> walked;
    uint64_t found = 0;
    for (uint64_t before = f.endOfData(); f.backwardFrom(before, found) == 0; before = found) walked.push_back(found);
    EXPECT_EQ((std::vector<uint64_t>{at_[4], at_[3]}), walked);
    ASSERT_NO_FATAL_FAILURE(expectReopened(f, path_, 2, byPlace()));
}

// Record 3's rewrite waits (its bytes cross a sector); record 2 released, joined with the free
// block before it, changes record 3's span before in that write; record 3 then grows and moves.
// The old copy's header on the disk still names record 2's, valid inside the free block until the
// next sync: a backward walk steps by the span the move kept, and meets no released record (before,
// it gave record 2, whose release answered 0 and freed a header inside a free block, so that the
// records added after it were lost at the reopen).
TEST_F(IsamSettledSpan, ABackwardWalkPastAMovedAwayWaitingRecordMeetsNoReleasedRecord) {
    RecordFile f;
    ASSERT_EQ(0, f.open(path_, true));
    ASSERT_NO_FATAL_FAILURE(moveAwayAWaitingRecord(f));
    const uint64_t released = at_[2];
    std::vector<uint64_t> forward, backward;
    uint64_t found = 0;
    for (uint64_t from = RecordFile::kFirstBlock; f.forwardFrom(from, found) == 0; from = f.blockAfter(found))
        forward.push_back(found);
    for (uint64_t before = f.endOfData(); f.backwardFrom(before, found) == 0; before = found) backward.push_back(found);
    EXPECT_EQ(std::vector<uint64_t>(forward.rbegin(), forward.rend()), backward);
    EXPECT_EQ(2u, forward.size());
    // Its header inside a free block is no record to release or rewrite.
    EXPECT_EQ(ctERR_NOT_ACTIVE, f.release(released));
    bool fitted = false;
    EXPECT_EQ(ctERR_NOT_ACTIVE, f.rewrite(released, records_[4].data(), 100, fitted));
    for (uint32_t id = 10; id < 30; ++id) {
        records_[id] = versioned(id, 0, 60 + id);
        ASSERT_EQ(0, f.add(records_[id].data(), uint32_t(records_[id].size()), at_[id]));
    }
    ASSERT_NO_FATAL_FAILURE(expectReopened(f, path_, records_.size(), byPlace()));
}

// As above, and then a record added in the free block before the moved-away copy changes its span
// before again: the free header the settling writes there names its real neighbour and joins it
// when that is free (before, it kept the span of the earlier join, naming the first block, which
// ends before it).
TEST_F(IsamSettledSpan, AMovedAwayCopyFreedAtTheSettlingNamesTheBlockBeforeItNow) {
    RecordFile f;
    ASSERT_EQ(0, f.open(path_, true));
    ASSERT_NO_FATAL_FAILURE(moveAwayAWaitingRecord(f));
    records_[5] = versioned(5, 0, 40);
    ASSERT_EQ(0, f.add(records_[5].data(), 40, at_[5]));
    ASSERT_EQ(0, f.close());
    // Every block names the one before it; no two free blocks lie side by side.
    const std::string bytes = idxtest::readFile(path_);
    const uint8_t* p = reinterpret_cast<const uint8_t*>(bytes.data());
    const uint64_t end = blocksEnd();
    uint64_t previous = 0;
    bool previousFree = false;
    for (uint64_t at = RecordFile::kFirstBlock; at + RecordFile::kHeaderSize <= end;
         at += RecordFile::kHeaderSize + isam::getLe32(p + at + 12)) {
        EXPECT_EQ(previous ? at - previous : 0, isam::getLe32(p + at + 20)) << "the span before the block at " << at;
        const bool free = p[at + 4] == uint8_t(isam::BlockKind::Free);
        EXPECT_FALSE(free && previousFree) << "free blocks side by side at " << at;
        previous = at;
        previousFree = free;
    }
    ASSERT_EQ(0, f.open(path_, true));
    ASSERT_NO_FATAL_FAILURE(expectReopened(f, path_, records_.size(), byPlace()));
}

// Near a 4 GiB file's limit no copy has room: a release whose join changes the span before
// record 3, and a rewrite of record 3, go in place (before, both failed with 648, the release
// after its block was freed on the disk: the record read back by its place, the walk without it).
TEST_F(IsamSettledSpan, NearTheLimitAReleaseAndARewriteGoInPlace) {
    RecordFile f;
    ASSERT_EQ(0, f.open(path_, true));
    ASSERT_EQ(0, f.appendGap(f.limit() - 100 - f.endOfData()));
    ASSERT_EQ(0, f.close());
    ASSERT_EQ(0, f.open(path_, true));
    ASSERT_EQ(0, f.release(at_[2]));
    records_.erase(2);
    records_[3] = versioned(3, 1, 100);
    bool fitted = false;
    ASSERT_EQ(0, f.rewrite(at_[3], records_[3].data(), 100, fitted));
    EXPECT_TRUE(fitted);
    ASSERT_NO_FATAL_FAILURE(expectReopened(f, path_, 2, byPlace()));
    ASSERT_EQ(0, f.open(path_, true));
    isam::ScanResult result;
    ASSERT_EQ(0, f.scan(false, nullptr, result));
    EXPECT_EQ(2u, result.records);
    ASSERT_EQ(0, f.close());
}

// A large record whose header crosses a sector, the records before it freed one by one from the
// nearest (each joined with the free block before the large one): each join changes its span
// before, and gives it a new copy. Those copies are bounded as a rewrite's are: the file grows by
// twice the 16 MiB at most (before: 105 MiB for 99 joins before a 1 MiB record).
TEST_F(IsamRewriteSyncs, CopiesForJoinsBeforeAWaitingRecordStayWithinTheByteBound) {
    const std::string path = dir_->file("joins.dat");
    std::vector<uint64_t> before(100);
    uint64_t spacer = 0, large = 0;
    const uint32_t length = 1 << 20;
    ASSERT_NO_FATAL_FAILURE(largeAfterSmallRecords(path, length, before, spacer, large));
    const off_t size = off_t(idxtest::readFile(path).size());
    RecordFile f;
    ASSERT_EQ(0, f.open(path, true));
    ASSERT_EQ(0, f.release(spacer));
    for (size_t i = before.size(); i-- > 1;) ASSERT_EQ(0, f.release(before[i]));
    const off_t grown = off_t(idxtest::readFile(path).size()) - size;
    EXPECT_LE(grown, off_t(34) << 20) << "the file grew by " << (grown >> 20) << " MiB between two syncs";
    ASSERT_NO_FATAL_FAILURE(expectReopened(f, path, 2, {{before[0], versioned(1, 0, 488)}, {large, versioned(3, 0, length)}}));
}

// Deletes of records on the disk, counted in syncs from the open to the last delete (the first
// change's own sync, the dirty mark, among them): of records rewritten just before (each in turn,
// or all the rewrites first), of records not rewritten, of every record in a row. A delete of a
// record whose rewrite waits lets the copy go and holds the block until the next sync (before:
// 1,250, 1,846 and 1,106 syncs for the first three rows; 129 for the variable row of every record
// in a row, whose deletes met records whose span before waited). 2,000 records of 300 bytes, or of
// 100 to 2,000 bytes rewritten to 50 to 150.
struct DeleteSyncCase {
    const char* name;
    bool variable;
    enum Script { RewriteThenDelete, RewritesThenDeletes, DeletesOnly, AllInARow } script;
    long most;
};
void PrintTo(const DeleteSyncCase& c, std::ostream* out) { *out << c.name; }

class IsamDeleteSyncs : public IsamRewriteSyncs, public ::testing::WithParamInterface<DeleteSyncCase> {};

TEST_P(IsamDeleteSyncs, ADeleteTakesNoSyncOfItsOwn) {
    const DeleteSyncCase& c = GetParam();
    const std::string path = dir_->file("deletes.dat");
    isam::RecordFileSetup setup;
    setup.variableLength = c.variable;
    setup.fixedLength = c.variable ? 0 : 300;
    std::mt19937_64 rng(11);
    std::vector<uint64_t> at(2000);
    std::map<uint64_t, std::vector<uint8_t>> records;
    {
        RecordFile f;
        ASSERT_EQ(0, f.create(path, setup));
        for (uint32_t id = 0; id < at.size(); ++id) {
            std::vector<uint8_t> r = versioned(id, 0, c.variable ? uint32_t(100 + rng() % 1901) : 300);
            ASSERT_EQ(0, f.add(r.data(), uint32_t(r.size()), at[id]));
            records[at[id]] = r;
        }
        ASSERT_EQ(0, f.close());
    }
    std::vector<uint32_t> picks(at.size());
    for (uint32_t id = 0; id < picks.size(); ++id) picks[id] = id;
    if (c.script != DeleteSyncCase::AllInARow) {
        std::shuffle(picks.begin(), picks.end(), rng);
        picks.resize(1000);
    }
    auto rewrite = [&](RecordFile& f, uint32_t id) {
        records.erase(at[id]); // deleted below
        std::vector<uint8_t> r = versioned(id, 1, c.variable ? uint32_t(50 + rng() % 101) : 300);
        ASSERT_EQ(0, rewriteRecord(f, at[id], r));
    };
    RecordFile f;
    ASSERT_EQ(0, f.open(path, true));
    const long before = g_syncs.load();
    for (uint32_t id : picks) {
        if (c.script == DeleteSyncCase::RewritesThenDeletes) ASSERT_NO_FATAL_FAILURE(rewrite(f, id));
    }
    for (uint32_t id : picks) {
        if (c.script == DeleteSyncCase::RewriteThenDelete) ASSERT_NO_FATAL_FAILURE(rewrite(f, id));
        ASSERT_EQ(0, f.release(at[id]));
        records.erase(at[id]);
    }
    const long syncs = g_syncs.load() - before;
    RecordProperty("syncs", int(syncs));
    EXPECT_LE(syncs, c.most) << syncs << " syncs for " << picks.size() << " deletes";
    ASSERT_NO_FATAL_FAILURE(expectReopened(f, path, records.size(), records));
}

INSTANTIATE_TEST_SUITE_P(
    Scripts, IsamDeleteSyncs,
    ::testing::Values(DeleteSyncCase{"FixedRewriteThenDelete", false, DeleteSyncCase::RewriteThenDelete, 100},
                      DeleteSyncCase{"VariableRewriteThenDelete", true, DeleteSyncCase::RewriteThenDelete, 100},
                      DeleteSyncCase{"FixedRewritesThenDeletes", false, DeleteSyncCase::RewritesThenDeletes, 100},
                      DeleteSyncCase{"VariableRewritesThenDeletes", true, DeleteSyncCase::RewritesThenDeletes, 100},
                      DeleteSyncCase{"FixedDeletesOnly", false, DeleteSyncCase::DeletesOnly, 1},
                      DeleteSyncCase{"VariableDeletesOnly", true, DeleteSyncCase::DeletesOnly, 9},
                      DeleteSyncCase{"FixedAllInARow", false, DeleteSyncCase::AllInARow, 2},
                      DeleteSyncCase{"VariableAllInARow", true, DeleteSyncCase::AllInARow, 20}),
    [](const ::testing::TestParamInfo<DeleteSyncCase>& info) { return std::string(info.param.name); });

// A large record whose header crosses a sector, after a spacer and 99 small records: the spacer
// and the small ones freed from the nearest (each joined with the free block before the large
// one), or the spacer freed and a small record added in its block (the rest stays free). Each
// changes the large record's span before, whose new header waits for the next sync behind a copy
// of the header alone: the bytes written stay far below the record's size (before: 105 MiB for
// the joins, a copy of the whole record at each).
class IsamSpanBeforeBytes : public IsamRewriteSyncs, public ::testing::WithParamInterface<bool> {};

TEST_P(IsamSpanBeforeBytes, AChangeOfTheSpanBeforeALargeRecordWritesAboutItsHeader) {
    const bool joins = GetParam();
    const std::string path = dir_->file("span.dat");
    std::vector<uint64_t> before(100);
    uint64_t spacer = 0, large = 0;
    const uint32_t length = 1 << 20;
    ASSERT_NO_FATAL_FAILURE(largeAfterSmallRecords(path, length, before, spacer, large));
    RecordFile f;
    ASSERT_EQ(0, f.open(path, true));
    std::map<uint64_t, std::vector<uint8_t>> kept{{large, versioned(3, 0, length)}, {before[0], versioned(1, 0, 488)}};
    ASSERT_EQ(0, f.release(spacer));
    const uint64_t written = f.stats().bytesWritten;
    uint64_t added = 0;
    if (joins) {
        for (size_t i = before.size(); i-- > 1;) ASSERT_EQ(0, f.release(before[i]));
    } else {
        for (size_t i = 1; i < before.size(); ++i) kept[before[i]] = versioned(1, 0, 488);
        ASSERT_EQ(0, f.add(versioned(4, 0, 100).data(), 100, added));
        ASSERT_EQ(spacer, added) << "the add takes the spacer's block";
        kept[added] = versioned(4, 0, 100);
    }
    const uint64_t bytes = f.stats().bytesWritten - written;
    RecordProperty("bytesWritten", std::to_string(bytes));
    EXPECT_LE(bytes, uint64_t(joins ? 3 << 20 : 64 << 10)) << bytes << " bytes written";
    std::vector<uint8_t> read;
    ASSERT_EQ(0, f.read(large, read));
    EXPECT_EQ(versioned(3, 0, length), read);
    uint64_t found = 0;
    ASSERT_EQ(0, f.backwardFrom(large, found));
    EXPECT_EQ(joins ? before[0] : added, found) << "the step back from the large record";
    ASSERT_NO_FATAL_FAILURE(expectReopened(f, path, kept.size(), kept));
}

INSTANTIATE_TEST_SUITE_P(Changes, IsamSpanBeforeBytes, ::testing::Bool(),
                         [](const ::testing::TestParamInfo<bool>& info) { return std::string(info.param ? "Joins" : "SplitByAnAdd"); });

} // namespace
