// The record file (".dat"): a header, then blocks at 8-byte aligned offsets.
//
// Layout (little-endian):
//   0     two header slots of 2048 bytes (written alternately, the valid one with the higher
//         sequence wins, so a torn header write never loses the file)
//   4096  blocks, one after the other up to the end of data. Block = 24-byte header + payload
//         capacity (a multiple of 8):
//           0  u32 CRC-32C of bytes 4..23, seeded with the block's own offset
//           4  u8 kind (1 data, 2 free, 3 meta, 4 pad, 5 moving, 6 redo), 2 zero bytes, u8 marker 0xD5
//           8  u32 payload length      12 u32 payload capacity
//           16 u32 CRC-32C of the payload bytes
//           20 u32 span of the block before (0 for the first block)
//   After the end of data, at a clean close only: the free table (offset and capacity of every
//   free block), so that a clean open need not scan.
//
// A record's offset is its block's offset. Data blocks never start at an offset whose low 32 bits
// are 0. Files with 4-byte offsets end at 4 GiB. Every block read is checked (header CRC, bounds,
// payload CRC) before use: a damaged record is an error, never data.
#pragma once

#include "isam/BlockCache.h"
#include "isam/FileIo.h"
#include "isam/FileMap.h"

#include <array>
#include <cstdint>
#include <functional>
#include <map>
#include <set>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <vector>

namespace isam {

// Moving: the new copy of a record being moved, followed by the old copy's offset (8 bytes
// after the record, counted in the length); it becomes Data once the old copy is freed. A sound
// one is the record: a scan frees the old copy if it is still there.
// Redo: the offset (8 bytes) and the bytes of a write over a live block that a crash could tear;
// a header's copy lies just past the end of data while that write runs, a record rewrite's is a
// block of the data until the sync after its write (see rewrite), and a repairing scan writes it
// again.
enum class BlockKind : uint8_t { Data = 1, Free = 2, Meta = 3, Pad = 4, Moving = 5, Redo = 6 };

struct BlockHeader {
    BlockKind kind = BlockKind::Free;
    uint32_t length = 0;
    uint32_t capacity = 0;
    uint32_t payloadCrc = 0;
    uint32_t prevSpan = 0;
    uint64_t span() const { return 24ull + capacity; }
};

// What a file is made with.
struct RecordFileSetup {
    bool variableLength = false;
    bool eightByteOffsets = false;
    uint32_t fixedLength = 0; // the fixed record length (variable-length files: the fixed part)
    uint32_t fileMode = 0;
    uint32_t extendSize = 0;
    uint64_t generation = 1;     // start above an old index's generation when a file is remade
    uint8_t dataBlock[64] = {};  // extended create blocks as given at create
    uint8_t indexBlock[64] = {};
};

// I/O counters of one file.
struct RecordFileStats {
    uint64_t requests = 0, hits = 0, reads = 0, bytesRead = 0, writes = 0, bytesWritten = 0;
};

// Result of a scan of every block.
struct ScanResult {
    uint64_t records = 0;        // data records with sound bytes
    uint64_t damaged = 0;        // data records or regions whose bytes failed their checks
    uint64_t repairedBytes = 0;  // bytes turned into free space or cut off (repairing scan)
};

class RecordFile {
public:
    static constexpr uint64_t kFirstBlock = 4096;
    static constexpr uint32_t kHeaderSize = 24;

    RecordFile() = default;
    RecordFile(const RecordFile&) = delete;
    RecordFile& operator=(const RecordFile&) = delete;

    // Number of 4 KiB blocks kept in memory for reads (the data buffers) when the file cannot be
    // mapped; 0 keeps none.
    void setCacheBlocks(size_t blocks) { cache_.resize(blocks); }

    // Makes a new file (17 when it exists or cannot be made), open for writing. 0 or an ISAM code.
    int create(const std::string& path, const RecordFileSetup& setup);
    // Opens an existing file: 0, 12 missing/unreadable, 36 (EBADMSG) not a record file.
    int open(const std::string& path, bool writable);
    // The two steps of open, for a caller that locks the file between them: the state is read
    // under the lock, never one that a writer of another process changed before it let go.
    // openUnread reads nothing (0 or 12); load reads the header and free table (0 or 36, the
    // file closed on a failure).
    int openUnread(const std::string& path, bool writable);
    int load();
    // Writes what a clean close needs (free table, header without the dirty mark) unless read-only
    // or unchanged, then closes. 0 or an ISAM code (the file is closed either way).
    int close();
    // Closes without writing anything (after a failure, or a read-only use).
    void abandon();
    // Makes what was written so far durable and the header current (the file stays marked dirty).
    int flush();

    bool isOpen() const { return file_.isOpen(); }
    // Reads go through a mapping of the file (the data buffers stay empty).
    bool mapped() const { return map_.active(); }
    bool writable() const { return writable_; }
    const File& file() const { return file_; }
    const std::string& path() const { return path_; }
    int lastErrno() const { return errno_; }
    // The errno of a failed write, sync or truncate of this session (0: none).
    int writeFailure() const { return failed_; }

    // Header facts.
    bool variableLength() const { return (flags_ & kVarlen) != 0; }
    bool eightByteOffsets() const { return (flags_ & kEightByte) != 0; }
    bool wasDirty() const { return openedDirty_; } // the file was not closed cleanly last time
    uint32_t fixedLength() const { return fixedLength_; }
    uint32_t fileMode() const { return fileMode_; }
    void setFileMode(uint32_t mode) { fileMode_ = mode; headerChanged_ = true; }
    uint32_t extendSize() const { return extendSize_; }
    const uint8_t* dataBlock() const { return dataBlock_; }
    const uint8_t* indexBlock() const { return indexBlock_; }
    uint64_t recordCount() const { return recordCount_; }
    uint64_t endOfData() const { return endOfData_; }
    uint64_t generation() const { return generation_; }
    // The largest end of data the file may reach.
    uint64_t limit() const { return limit_; }
    void setLimit(uint64_t limit) { limit_ = limit; }

    // Before the first change of a session: marks the file dirty with a new generation, durably.
    int beginChange();
    bool changing() const { return changing_; }

    // Records.
    // Where a new record of that length goes: choose() decides without changing anything (so
    // that keys holding the offset can be checked first), commit() writes it there. Nothing else
    // may change the file in between. 0 or an ISAM code (648: past the 4 GiB of the file).
    struct Spot {
        uint64_t offset = 0;       // the record's offset
        uint32_t capacity = 0;     // its capacity
        uint32_t prevSpan = 0;     // span of the block before it
        bool fromFree = false;     // reuses a free block ...
        uint32_t freeCapacity = 0; // ... of this capacity
        bool split = false;        // whose rest stays free
        bool padFirst = false;     // a pad block goes first (keeps the low half of the offset non-zero)
    };
    int choose(uint32_t length, Spot& spot);
    int commit(const Spot& spot, const void* data, uint32_t length, BlockKind kind = BlockKind::Data);
    // choose() and commit() in one.
    int add(const void* data, uint32_t length, uint64_t& offset, BlockKind kind = BlockKind::Data);
    // Rewrites the record at offset when the new bytes fit its capacity: true in `fitted`. A
    // record moved since the last sync is rewritten in its new block without settling the move
    // when the bytes fit there with the old copy's offset; else the moves are settled first.
    // A record that may be on the disk, rewritten over bytes a power cut could tear, is written in
    // place only at the next sync (a flush, a close, or the bound on rewrites waiting): till then a
    // redo copy in the data holds the new bytes, and reads are answered from memory.
    int rewrite(uint64_t offset, const void* data, uint32_t length, bool& fitted);
    // Whether a rewrite of that length at offset goes in the record's block of that capacity: it
    // fits, or the record moved there since the last sync and is the last block, which then grows
    // (a record rewritten longer and longer moves once between two syncs, not at every step).
    bool rewritesInPlace(uint64_t offset, uint32_t length, uint32_t capacity) const;
    // Frees the block at offset (a data or meta record). 0 or an ISAM code.
    int release(uint64_t offset);
    // Moves the record at `from` to a spot chosen for length + kMoveExtra bytes, as one change
    // that a crash leaves either undone or done (never both copies, never none). Where the old
    // copy was on the disk at the last open or flush, a power cut too: the old copy stays until
    // the next sync, which first makes the new copies whole there (settleMoves).
    static constexpr uint32_t kMoveExtra = 8;
    int move(const Spot& spot, const void* data, uint32_t length, uint64_t from);
    // Before choose() for a move from `from`: a record moved since the last sync is settled first,
    // as that frees blocks (and may join them with the spot choose() would give).
    int prepareMove(uint64_t from) { return movedHere(from) ? settleMoves() : 0; }
    // Reads the record at offset: 0; 749 out of bounds or misaligned; 158 not an active record
    // (kind other than `kind`); 36 with EBADMSG when damaged; 36/35 on I/O failures.
    int read(uint64_t offset, std::vector<uint8_t>& out, BlockKind kind = BlockKind::Data);
    // Reads the header of the block at offset (checked).
    int readHeader(uint64_t offset, BlockHeader& header);

    // Physical order. The first data record at or after the block start `from`: 0 with `found`;
    // 101 at the end; 36 (EBADMSG) when the block there is damaged (found = its offset).
    int forwardFrom(uint64_t from, uint64_t& found);
    // The last data record whose block ends at or before `before`: 0 or 101.
    int backwardFrom(uint64_t before, uint64_t& found);
    // The block start after the block at `offset` (resynchronising over damaged bytes; `offset`
    // itself when the file fails there).
    uint64_t blockAfter(uint64_t offset);

    // Meta record (the stored definition): replaces it as a whole.
    int writeMeta(const std::vector<uint8_t>& bytes);
    int readMeta(std::vector<uint8_t>& bytes);
    bool hasMeta() const { return metaOffset_ != 0; }

    // Visits every block: data records with sound bytes go to `visit`. With `repair` (writable
    // files), writes a crash cut short are completed from their redo blocks first, then damaged
    // records and regions become free space, a torn tail is cut, the free lists and counts are
    // rebuilt: afterwards every data block holds a sound record, so the physical order, the
    // scan and an index rebuilt from it hold the same records. A non-zero result of `visit`
    // stops the scan and is returned; a repair stopped so, or by a failure, leaves the file as a
    // crash would (changes refused, not called clean at the close), for the next open to repair.
    int scan(bool repair, const std::function<int(uint64_t, const std::vector<uint8_t>&)>& visit,
             ScanResult& result);

    // Appends a pad block of about `bytes` bytes, never written (a sparse gap): for tests of
    // large offsets.
    int appendGap(uint64_t bytes);

    RecordFileStats stats() const { return stats_; }
    // Writes that may have changed the blocks' bytes (every one made there, and a refused one that
    // began inside the data): the same before and after a refused call, the call left the records
    // as they were.
    uint64_t changes() const { return changes_; }

private:
    enum : uint32_t { kVarlen = 1, kEightByte = 2, kDirty = 4 };

    int readHeaderSlots();
    int writeHeader();
    int loadFreeTable();
    int writeFreeTable(uint64_t& tableOffset, uint32_t& count, uint32_t& crc);
    bool headerValid(uint64_t offset, const uint8_t* raw, uint64_t bound, BlockHeader& header) const;
    int readHeaderWithin(uint64_t offset, uint64_t bound, BlockHeader& header);
    void encodeHeader(uint64_t offset, const BlockHeader& header, uint8_t* raw) const;
    int writeBlockHeader(uint64_t offset, const BlockHeader& header);
    // Writes n bytes that start with the encoded `header` as they are, after a sync where a power
    // cut could otherwise tear that header and a neighbour's (see crossedSinceSync_).
    int writeHeaded(const void* src, size_t n, uint64_t offset, const BlockHeader& header);
    // `kept`: the block's bytes must live through a power cut even if they were written since the
    // last open or flush (a settled move's new copy, whose old one is already gone).
    int writeLiveHeader(uint64_t offset, const BlockHeader& header, bool kept = false);
    int writeInPlace(const void* src, size_t n, uint64_t offset, bool kept = false);
    // Frees the old copies of the moves made since the last sync and makes their new copies Data:
    // a sync (the new copies on the disk), the frees, a sync (the old ones gone), the new kinds.
    int settleMoves();
    // Writes headers across a sector (offset, encoded header) each whole or not at all, the lot
    // sharing two syncs.
    int writeHeadersAcross(const std::vector<std::pair<uint64_t, std::array<uint8_t, kHeaderSize>>>& headers);
    // Rewrites a moved record's new copy, not yet settled, in its block (the bytes fit there).
    int rewriteMoved(uint64_t offset, BlockHeader h, const void* data, uint32_t length, bool& fitted);
    // The rewrite's bytes (header and record) for the target, kept for the next sync behind a redo
    // copy written now (a new one, or the target's copy rewritten where it waits already).
    int deferWrite(uint64_t target, uint32_t capacity, std::vector<uint8_t> bytes);
    // Past a bound on what waits: it is settled (settleDeferred).
    int settleAtBound();
    // Whether a copy for a record of that capacity fits a block and has a place below the file's limit.
    bool roomForCopy(uint32_t capacity);
    struct Deferred;
    // A new copy of `bytes` for target (its header's span before made current).
    int newCopy(uint64_t target, uint32_t capacity, std::vector<uint8_t>& bytes, uint64_t& at);
    // A waiting rewrite's copy made to hold `bytes`: a new one, the old one let go.
    int recopy(uint64_t target, Deferred& waiting, std::vector<uint8_t>& bytes, uint32_t capacity);
    void setWaitingPrevSpan(uint64_t target, std::vector<uint8_t>& bytes, uint32_t prevSpan) const;
    // The capacity a copy of a waiting write is made for: the record's, or none for a header alone
    // (a change of the span before, the record's bytes as they are on the disk).
    static uint32_t copyCapacity(const std::vector<uint8_t>& bytes);
    // Before a redo copy is written at `at`: the release of one let go above it since the last
    // sync is on the disk.
    int releasedCopiesFirst(uint64_t at);
    // A copy's block freed, held until the next sync.
    int freeCopy(uint64_t at);
    // Writes the redo copy block at `at` (an existing copy, its header read anew) for target.
    int rewriteCopy(uint64_t at, uint64_t target, const std::vector<uint8_t>& bytes);
    // At a sync: the copies on the disk (a sync), then the writes in place; the copies are let go
    // after the next sync (writtenCopies_).
    int writeDeferred();
    // writeDeferred() and the sync after it.
    int settleDeferred();
    // writeDeferred(), the moves settled, and what their releases made wait written too: at a
    // sync that leaves nothing waiting (a flush, a close, a scan).
    int writeWaiting();
    // The copies whose writes are on the disk become free blocks, held until the next sync.
    int letGoCopies();
    // After a record moved away: the rewrite of its old copy that waited is let go.
    int dropCopyOf(uint64_t target);
    bool growsAtEnd(uint64_t offset, uint32_t length, uint32_t capacity) const;
    bool movedHere(uint64_t offset) const { return !movedFrom_.empty() && movedFrom_.count(offset) != 0; }
    // Whether the block at offset with that header is a live record (a moved record's new copy
    // is, before it is settled; its old copy is not).
    bool isRecord(uint64_t offset, const BlockHeader& h) const;
    // Whether the header at offset is one a join absorbed (inside a free block, not yet zeroed).
    bool absorbed(uint64_t offset) const { return !unzeroed_.empty() && unzeroed_.count(offset) != 0; }
    // A sync without the moves' settling. `letPagesGo`: the mapping lets its pages go first, as
    // suits a sync after many writes; the syncs that only order a few writes keep them.
    int syncOnly(bool letPagesGo);
    // Frees the block at offset; with `held`, the block is not offered for reuse (nor the data
    // cut back over it) and `held` tells its start and capacity after any join.
    int releaseBlock(uint64_t offset, std::pair<uint64_t, uint32_t>* held);
    // Whether the block at offset may hold a record that was on the disk at the last open or flush.
    bool mayBeOnDisk(uint64_t offset) const { return offset < durableEnd_; }
    int scanBlocks(bool repair, const std::function<int(uint64_t, const std::vector<uint8_t>&)>& visit,
                   ScanResult& result);
    // Where the torn tail starts (damage with no sound header after it; `bound` when none), and
    // its cut before the repair writes past the end: 0 or an ISAM code.
    int findTornTail(uint64_t bound, uint64_t& tail);
    int cutTornTail(uint64_t tail, uint64_t& bound);
    int replayRedo(uint64_t bound);
    // One pass of the replay over the blocks of that kind: Redo finishes its write (the copies
    // go to `redone`, to be let go once the writes are on the disk), Moving puts there the old
    // copy of each sound new one, to be freed once the torn tail is cut.
    int replayKind(uint64_t bound, BlockKind kind, std::vector<uint64_t>* redone);
    // Whether a redo copy of a header alone (`bytes`) is older than the record's bytes at target.
    bool staleHeader(uint64_t target, const std::vector<uint8_t>& bytes, uint64_t bound);
    // The old copy a sound moving block at `at` lets go, or 0.
    uint64_t movedCopyOf(uint64_t at, const BlockHeader& h, uint64_t bound);
    int freeMovedCopies(const std::vector<uint64_t>& oldCopies, uint64_t bound);
    int zeroBlockHeader(uint64_t offset);
    // Zeroes the headers in unzeroed_ from `from` on.
    int zeroUnzeroed(uint64_t from);
    // Before a sync that makes the session durable: the headers still waiting zeroed, so that it
    // has them on the disk.
    int zeroWaiting();
    int setPrevSpan(uint64_t offset, uint32_t prevSpan);
    uint64_t probeForward(uint64_t damaged, uint64_t bound);
    bool endsAt(uint64_t block, uint64_t end);
    uint64_t namerWithin(uint64_t from, uint64_t to, uint64_t damaged, uint64_t bound);
    // Whether the redo block at `at` is sound with a write a block before it could take: its
    // payload in `payload`, the write's place in `target`.
    bool redoTarget(uint64_t at, const BlockHeader& h, std::vector<uint8_t>& payload, uint64_t& target);
    // The block's payload into `payload`: false where it cannot be read or fails its sum.
    bool readSoundPayload(uint64_t at, const BlockHeader& h, std::vector<uint8_t>& payload);
    // A redo copy whose header lies in (from, tail), past the block's sound payload, and whose
    // span reaches past tail; bound: none.
    uint64_t copyAcross(uint64_t from, uint64_t tail, uint64_t bound);
    // The block the scan goes on with after a damaged header at `damaged` (bound: a damaged tail).
    uint64_t pastDamage(uint64_t damaged, uint64_t bound);
    // The steps a walk's probes may take past their first find (see probeForward), for its span.
    struct ProbeBudget {
        static constexpr uint64_t kUnlimited = ~uint64_t(0);
        static uint64_t stepsFor(uint64_t bound);
        ProbeBudget(RecordFile& f, uint64_t bound);
        ~ProbeBudget();
        RecordFile& file_;
        uint64_t saved_;
    };
    int zeroStaleHeaders(uint64_t start, uint64_t end, bool& walkSynced);
    int blockBefore(uint64_t offset, uint64_t& before);
    int readBytes(void* dst, size_t n, uint64_t offset, bool backward = false);
    // Every write, sync and truncate goes through these: after one failed, all later ones fail
    // with its errno, so the file is never marked clean over bytes whose fate is unknown.
    int writeBytes(const void* src, size_t n, uint64_t offset);
    int putMapped(const void* src, size_t n, uint64_t offset);
    uint64_t writtenEnd(uint64_t fileEnd);
    bool onlyZeros(uint64_t from, uint64_t to);
    int syncFile();
    int truncateFile(uint64_t length);
    uint32_t capacityFor(uint32_t length) const;
    void addFree(uint64_t offset, uint32_t capacity);
    void removeFree(uint64_t offset);
    void clearFree();
    int ioError(int code, int err);

    File file_;
    std::string path_;
    bool writable_ = false;
    int errno_ = 0;
    int failed_ = 0;
    bool gapping_ = false; // appendGap() is writing: the gap stays sparse

    uint32_t flags_ = 0;
    uint32_t fileMode_ = 0;
    uint32_t fixedLength_ = 0;
    uint32_t extendSize_ = 0;
    uint8_t dataBlock_[64] = {};
    uint8_t indexBlock_[64] = {};
    std::vector<uint8_t> scratch_;
    uint64_t recordCount_ = 0;
    uint64_t endOfData_ = kFirstBlock;
    uint64_t lastBlock_ = 0; // offset of the last block, 0 when none
    uint64_t generation_ = 0;
    uint64_t metaOffset_ = 0;
    uint64_t olderMetaOffset_ = 0; // the meta record the other header slot names
    // The end of data when the file was last known whole on the disk (opened, flushed): a block
    // before it may hold a record that a power cut must not take. Past it lies only what was
    // written since, which no caller was told is on the disk.
    uint64_t durableEnd_ = kFirstBlock;
    uint64_t letGoRedo_ = 0; // the furthest redo copy let go since the last sync (0: none)
    // Headers written as they are across a sector since the last sync, where a record may be on
    // the disk: a cut may tear any of them, so no two neighbours among them (at most a bound).
    std::set<uint64_t> crossedSinceSync_;
    // Headers that joins absorbed, inside free blocks whose headers and naming by the block after
    // may not be on the disk yet: zeroed after the next sync (see releaseBlock).
    std::set<uint64_t> unzeroed_;
    // Rewrites waiting for the next sync: target -> its redo copy and the bytes to write there
    // (bounded: kMaxDeferred of them, kMaxDeferredBytes in all).
    struct Deferred {
        uint64_t copy = 0;
        std::vector<uint8_t> bytes;
    };
    std::map<uint64_t, Deferred> deferred_;
    size_t deferredBytes_ = 0;
    uint64_t placingFor_ = 0; // the target newCopy() writes a copy for (0: none), which mends its bytes
    size_t copiesSinceSync_ = 0; // copies made since the last sync (bounded as the rewrites are)
    size_t copyBytesSinceSync_ = 0; // and their bytes (bounded as the bytes waiting are)
    // Copies (place, target) whose writes were made since the last sync: let go after it.
    std::vector<std::pair<uint64_t, uint64_t>> writtenCopies_;
    // Targets whose copies were let go since the last sync: a cut may keep such a copy, whose
    // replay writes the bytes the target held at that sync, so the target's block stays its.
    std::unordered_set<uint64_t> letGoTargets_;
    // Old copies of moves whose span before changed while their rewrite waited (their headers on
    // the disk still name the earlier one): the span their free header gets.
    std::unordered_map<uint64_t, uint32_t> spanBefore_;
    uint64_t freeTableOffset_ = 0;
    uint32_t freeTableCount_ = 0;
    uint32_t freeTableCrc_ = 0;
    uint64_t sequence_ = 0;
    uint64_t limit_ = 0;

    bool openedDirty_ = false;
    bool needsScan_ = false; // dirty and not yet scanned: no change allowed before a repairing scan
    bool changing_ = false;
    bool headerChanged_ = false;

    std::multimap<uint32_t, uint64_t> freeBySize_;
    // Blocks that moved records left: free on the disk, and offered for reuse only after the next
    // sync, when no power cut can take the move's end back while the block holds another record.
    std::vector<std::pair<uint64_t, uint32_t>> held_;
    // Moves not yet settled: new copy's offset -> old copy's, and the old copies.
    std::unordered_map<uint64_t, uint64_t> movedFrom_;
    std::unordered_set<uint64_t> movedAway_;
    std::map<uint64_t, uint32_t> freeByOffset_;
    std::unordered_map<uint64_t, std::multimap<uint32_t, uint64_t>::iterator> sizeEntry_; // each block's in freeBySize_

    // One read window: sequential walks read it once per 64 KiB.
    std::vector<uint8_t> window_;
    uint64_t windowStart_ = 0;
    size_t windowLength_ = 0;
    // The data buffers: blocks read before, so that searches find their records in memory.
    BlockCache cache_;
    // Reads go through the mapping when there is one (window and buffers then stay empty); a
    // writer's writes too (its file grows ahead of the data, and is cut back at a clean close).
    FileMap map_;
    uint64_t readAhead_ = 0; // where the kernel was last asked to read ahead of a physical walk

    RecordFileStats stats_;
    uint64_t changes_ = 0;
    uint64_t probeSteps_ = ProbeBudget::kUnlimited;
    uint64_t readerSteps_ = 0; // what is left of the budget of a walk by blockAfter()
    // Where blockAfter() went on past each damaged place whose look-ahead took steps of the budget,
    // until the file's bytes change or a walk starts at the first block: a reader that meets a
    // place again goes the same way. At most kReaderPlaces; past them a place is probed anew.
    std::unordered_map<uint64_t, uint64_t> readerPast_;
    void startReaderWalk();
};

} // namespace isam
