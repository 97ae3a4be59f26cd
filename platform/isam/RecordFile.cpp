#include "isam/RecordFile.h"

#include "isam/Bytes.h"
#include "isam/Crc32.h"
#include "isam/ctree.h"

#include <algorithm>
#include <array>
#include <cerrno>
#include <fcntl.h>
#include <iterator>

namespace isam {
namespace {

constexpr char kMagic[8] = {'R', 'Y', 'I', 'S', 'D', 'A', 'T', '1'};
constexpr uint32_t kVersion = 1;
constexpr size_t kSlotSize = 2048;
constexpr uint8_t kMarker = 0xD5;
constexpr size_t kWindow = 65536;
constexpr uint64_t kReadAhead = 1 << 20;
constexpr size_t kPage = 4096;
constexpr uint32_t kMaxCapacity = 0xFFFF0000u;
constexpr uint64_t kLow32 = 0xFFFFFFFFull;
// Writes are whole only within a sector: a killed process stops between the pages of a write,
// a power cut between sectors.
constexpr uint64_t kSector = 512;
constexpr uint32_t kRedoExtra = 8;
// How far past damaged bytes the successor of the damaged block is looked for.
constexpr uint64_t kResyncReach = 1 << 20;
// Damaged places a reader remembers where it went on past (each look-ahead a budget could cut).
constexpr size_t kReaderPlaces = 1 << 16;
// Headers across a sector written as they are between two syncs (a bound on what is kept of them).
constexpr size_t kMaxCrossedSinceSync = 4096;
// Headers joins absorbed that wait for a sync before they are zeroed (a bound on what waits).
constexpr size_t kMaxUnzeroed = 4096;
// Rewrites that wait for the next sync behind their redo copies (a bound on the copies in the
// data, and on the bytes kept in memory for them).
constexpr size_t kMaxDeferred = 4096;
constexpr size_t kMaxDeferredBytes = size_t(16) << 20;

// Header slot fields.
enum : size_t {
    hMagic = 0, hVersion = 8, hFlags = 12, hMode = 16, hFixed = 20, hExtend = 24,
    hRecords = 32, hEnd = 40, hGeneration = 48, hMeta = 56, hFreeTable = 64, hFreeCount = 72,
    hFreeCrc = 76, hSequence = 80, hLastBlock = 88, hDataBlock = 96, hIndexBlock = 160,
    hCrc = kSlotSize - 4,
};

// Block header fields (after the header's CRC, its kind and marker).
enum : size_t { bLength = 8, bCapacity = 12, bPayloadCrc = 16, bPrevSpan = 20 };

uint64_t floor8(uint64_t v) { return v & ~uint64_t(7); }

// Whether n bytes at offset cross a sector (a power cut may tear them).
bool crossesSector(uint64_t offset, uint64_t n) { return n && offset / kSector != (offset + n - 1) / kSector; }
bool headerCrosses(uint64_t offset) { return crossesSector(offset, RecordFile::kHeaderSize); }

} // namespace

int RecordFile::ioError(int code, int err) {
    errno_ = err;
    return code;
}

// ---------------------------------------------------------------------------------------------
// File life
// ---------------------------------------------------------------------------------------------

int RecordFile::create(const std::string& path, const RecordFileSetup& setup) {
    abandon();
    int err = file_.open(path, O_RDWR | O_CREAT | O_EXCL, 0644);
    if (err) return ioError(ctERR_FILE_CREATE, err);
    path_ = path;
    writable_ = true;
    map_.attach(file_.fd(), true);
    flags_ = (setup.variableLength ? uint32_t(kVarlen) : 0u) | (setup.eightByteOffsets ? uint32_t(kEightByte) : 0u);
    fileMode_ = setup.fileMode;
    fixedLength_ = setup.fixedLength;
    extendSize_ = setup.extendSize;
    std::memcpy(dataBlock_, setup.dataBlock, 64);
    std::memcpy(indexBlock_, setup.indexBlock, 64);
    recordCount_ = 0;
    endOfData_ = kFirstBlock;
    lastBlock_ = 0;
    generation_ = setup.generation;
    metaOffset_ = 0;
    sequence_ = 0;
    durableEnd_ = kFirstBlock;
    startReaderWalk();
    limit_ = eightByteOffsets() ? (uint64_t(1) << 62) : (uint64_t(1) << 32);
    // Both slots valid from the start.
    int rc = writeHeader();
    if (rc == 0) rc = writeHeader();
    if (rc == 0) rc = syncFile();
    if (rc) abandon();
    return rc;
}

int RecordFile::open(const std::string& path, bool writable) {
    int rc = openUnread(path, writable);
    return rc ? rc : load();
}

int RecordFile::openUnread(const std::string& path, bool writable) {
    abandon();
    int err = file_.open(path, writable ? O_RDWR : O_RDONLY);
    if (err) return ioError(ctERR_FILE_OPEN, err);
    path_ = path;
    writable_ = writable;
    map_.attach(file_.fd(), writable);
    return 0;
}

int RecordFile::load() {
    int rc = readHeaderSlots();
    if (rc) {
        abandon();
        return rc;
    }
    long long size = file_.size();
    if (size < 0) {
        int e = errno;
        abandon();
        return ioError(ctERR_READ, e);
    }
    uint64_t fileEnd = std::max<uint64_t>(floor8(uint64_t(size)), kFirstBlock);
    openedDirty_ = (flags_ & kDirty) != 0;
    // A header that promises more than the file holds, or a last block outside the data, is not
    // to be trusted: the file is treated as not closed cleanly.
    if (endOfData_ > fileEnd || endOfData_ < kFirstBlock || (endOfData_ & 7)) {
        endOfData_ = std::min(std::max(endOfData_, kFirstBlock), fileEnd) & ~uint64_t(7);
        openedDirty_ = true;
    }
    if (lastBlock_ && (lastBlock_ < kFirstBlock || lastBlock_ >= endOfData_ || (lastBlock_ & 7))) {
        lastBlock_ = 0;
        openedDirty_ = true;
    }
    if (metaOffset_ && (metaOffset_ < kFirstBlock || metaOffset_ >= endOfData_ || (metaOffset_ & 7))) {
        metaOffset_ = 0;
        openedDirty_ = true;
    }
    if (olderMetaOffset_ < kFirstBlock || olderMetaOffset_ >= fileEnd || (olderMetaOffset_ & 7)) olderMetaOffset_ = 0;
    if (!openedDirty_ && loadFreeTable() != 0) openedDirty_ = true;
    if (openedDirty_) {
        // Records written after the last header may lie past the recorded end of data, and
        // past them the room a writer grew the file by.
        endOfData_ = writtenEnd(fileEnd);
        lastBlock_ = 0;
        clearFree();
    }
    needsScan_ = openedDirty_;
    durableEnd_ = endOfData_;
    startReaderWalk();
    limit_ = eightByteOffsets() ? (uint64_t(1) << 62) : (uint64_t(1) << 32);
    return 0;
}

int RecordFile::close() {
    if (!file_.isOpen()) return 0;
    int rc = failed_ ? ioError(ctERR_WRITE, failed_) : 0;
    if (rc == 0 && writable_ && !needsScan_ && (changing_ || headerChanged_)) {
        // The records and the free table reach the disk before the header that calls them clean;
        // the rewrites' copies are free blocks there first.
        rc = writeWaiting();
        if (rc == 0 && !writtenCopies_.empty()) rc = syncOnly(false);
        for (const auto& block : held_) addFree(block.first, block.second);
        held_.clear();
        if (rc == 0) rc = zeroWaiting();
        uint64_t tableOffset = 0;
        uint32_t count = 0, crc = 0;
        if (rc == 0) rc = writeFreeTable(tableOffset, count, crc);
        if (rc == 0) rc = truncateFile(endOfData_ + uint64_t(count) * 16);
        if (rc == 0) rc = syncFile();
        if (rc == 0) {
            freeTableOffset_ = tableOffset;
            freeTableCount_ = count;
            freeTableCrc_ = crc;
            flags_ &= ~kDirty;
            rc = writeHeader();
        }
        if (rc == 0) rc = syncFile();
    }
    abandon();
    return rc;
}

void RecordFile::abandon() {
    map_.detach();
    readAhead_ = 0;
    file_.close();
    changing_ = false;
    headerChanged_ = false;
    failed_ = 0;
    openedDirty_ = false;
    needsScan_ = false;
    letGoRedo_ = 0;
    crossedSinceSync_.clear();
    unzeroed_.clear();
    deferred_.clear();
    deferredBytes_ = 0;
    copiesSinceSync_ = 0;
    copyBytesSinceSync_ = 0;
    writtenCopies_.clear();
    letGoTargets_.clear();
    spanBefore_.clear();
    clearFree();
    held_.clear();
    movedFrom_.clear();
    movedAway_.clear();
    window_.clear();
    windowLength_ = 0;
    windowStart_ = 0;
    cache_.clear();
}

int RecordFile::flush() {
    if (!writable_ || !changing_) return 0;
    int rc = zeroWaiting();
    if (rc == 0) rc = writeHeader();
    if (rc == 0) rc = syncFile();
    if (rc == 0) durableEnd_ = endOfData_;
    return rc;
}

int RecordFile::beginChange() {
    if (!writable_ || needsScan_) return ioError(ctERR_BAD_PARAMETER, 0);
    if (changing_) return 0;
    flags_ |= kDirty;
    ++generation_;
    int rc = writeHeader();
    if (rc == 0) rc = syncFile();
    if (rc) return rc;
    changing_ = true;
    return 0;
}

// ---------------------------------------------------------------------------------------------
// Header
// ---------------------------------------------------------------------------------------------

int RecordFile::readHeaderSlots() {
    uint8_t raw[2 * kSlotSize];
    long long got = file_.readAt(raw, sizeof raw, 0);
    if (got < 0) return ioError(ctERR_READ, errno);
    if (got < static_cast<long long>(sizeof raw)) return ioError(ctERR_READ, EBADMSG);
    const uint8_t* best = nullptr;
    const uint8_t* older = nullptr;
    uint64_t bestSeq = 0;
    for (int slot = 0; slot < 2; ++slot) {
        const uint8_t* p = raw + slot * kSlotSize;
        if (std::memcmp(p + hMagic, kMagic, 8) != 0) continue;
        if (getLe32(p + hCrc) != crc32c(p, hCrc)) continue;
        if (getLe32(p + hVersion) != kVersion) continue;
        uint64_t seq = getLe64(p + hSequence);
        if (!best || seq > bestSeq) {
            older = best;
            best = p;
            bestSeq = seq;
        } else {
            older = p;
        }
    }
    if (!best) return ioError(ctERR_READ, EBADMSG);
    olderMetaOffset_ = older ? getLe64(older + hMeta) : 0;
    flags_ = getLe32(best + hFlags);
    fileMode_ = getLe32(best + hMode);
    fixedLength_ = getLe32(best + hFixed);
    extendSize_ = getLe32(best + hExtend);
    recordCount_ = getLe64(best + hRecords);
    endOfData_ = getLe64(best + hEnd);
    generation_ = getLe64(best + hGeneration);
    metaOffset_ = getLe64(best + hMeta);
    freeTableOffset_ = getLe64(best + hFreeTable);
    freeTableCount_ = getLe32(best + hFreeCount);
    freeTableCrc_ = getLe32(best + hFreeCrc);
    sequence_ = bestSeq;
    lastBlock_ = getLe64(best + hLastBlock);
    std::memcpy(dataBlock_, best + hDataBlock, 64);
    std::memcpy(indexBlock_, best + hIndexBlock, 64);
    if (flags_ & ~uint32_t(kVarlen | kEightByte | kDirty)) return ioError(ctERR_READ, EBADMSG);
    return 0;
}

int RecordFile::writeHeader() {
    uint8_t p[kSlotSize] = {};
    ++sequence_;
    std::memcpy(p + hMagic, kMagic, 8);
    putLe32(p + hVersion, kVersion);
    putLe32(p + hFlags, flags_);
    putLe32(p + hMode, fileMode_);
    putLe32(p + hFixed, fixedLength_);
    putLe32(p + hExtend, extendSize_);
    putLe64(p + hRecords, recordCount_);
    putLe64(p + hEnd, endOfData_);
    putLe64(p + hGeneration, generation_);
    putLe64(p + hMeta, metaOffset_);
    putLe64(p + hFreeTable, freeTableOffset_);
    putLe32(p + hFreeCount, freeTableCount_);
    putLe32(p + hFreeCrc, freeTableCrc_);
    putLe64(p + hSequence, sequence_);
    putLe64(p + hLastBlock, lastBlock_);
    std::memcpy(p + hDataBlock, dataBlock_, 64);
    std::memcpy(p + hIndexBlock, indexBlock_, 64);
    putLe32(p + hCrc, crc32c(p, hCrc));
    int rc = writeBytes(p, kSlotSize, (sequence_ % 2) * kSlotSize);
    if (rc == 0) headerChanged_ = false;
    return rc;
}

int RecordFile::loadFreeTable() {
    clearFree();
    if (freeTableCount_ == 0) return 0;
    if (freeTableOffset_ != endOfData_) return -1;
    long long size = file_.size();
    uint64_t bytes = uint64_t(freeTableCount_) * 16;
    if (size < 0 || freeTableOffset_ + bytes > uint64_t(size)) return -1;
    std::vector<uint8_t> table(bytes);
    if (file_.readAt(table.data(), bytes, freeTableOffset_) != static_cast<long long>(bytes)) return -1;
    if (crc32c(table.data(), bytes) != freeTableCrc_) return -1;
    for (uint32_t i = 0; i < freeTableCount_; ++i) {
        uint64_t off = getLe64(&table[i * 16]);
        uint32_t cap = getLe32(&table[i * 16 + 8]);
        if (off < kFirstBlock || (off & 7) || (cap & 7) || cap < 8 || off + kHeaderSize + cap > endOfData_) {
            clearFree();
            return -1;
        }
        addFree(off, cap);
    }
    return 0;
}

int RecordFile::writeFreeTable(uint64_t& tableOffset, uint32_t& count, uint32_t& crc) {
    std::vector<uint8_t> table(freeByOffset_.size() * 16);
    size_t i = 0;
    for (const auto& entry : freeByOffset_) {
        putLe64(&table[i * 16], entry.first);
        putLe32(&table[i * 16 + 8], entry.second);
        putLe32(&table[i * 16 + 12], 0);
        ++i;
    }
    tableOffset = endOfData_;
    count = static_cast<uint32_t>(freeByOffset_.size());
    crc = crc32c(table.data(), table.size());
    return table.empty() ? 0 : writeBytes(table.data(), table.size(), tableOffset);
}

// ---------------------------------------------------------------------------------------------
// Raw bytes through the read window
// ---------------------------------------------------------------------------------------------

int RecordFile::readBytes(void* dst, size_t n, uint64_t offset, bool backward) {
    ++stats_.requests;
    if (map_.active()) {
        switch (map_.copy(dst, offset, n)) {
        case FileMap::kCopied:
            ++stats_.hits;
            return 0;
        case FileMap::kCut:
            // A file cut short under the mapping is damage; a page the file still holds that the
            // kernel could not give (no room for it on a memory file system) is read through the
            // descriptor, which needs none.
            if (!map_.cutWithinFile()) return ioError(ctERR_READ, EIO);
            break;
        case FileMap::kOutside:
            break; // through the descriptor, where a short read is damage
        }
    }
    if (windowLength_ && offset >= windowStart_ && offset + n <= windowStart_ + windowLength_) {
        ++stats_.hits;
        std::memcpy(dst, window_.data() + (offset - windowStart_), n);
        return 0;
    }
    if (cache_.read(offset, dst, n)) {
        ++stats_.hits;
        return 0;
    }
    if (n >= kWindow) {
        long long got = file_.readAt(dst, n, offset);
        if (got < 0) return ioError(ctERR_READ, errno);
        ++stats_.reads;
        stats_.bytesRead += uint64_t(got);
        return got == static_cast<long long>(n) ? 0 : ioError(ctERR_READ, EBADMSG);
    }
    // Walks read a large window ahead (or, backwards, behind); a lone read only its pages.
    uint64_t windowEnd = windowStart_ + windowLength_;
    if (windowLength_ && offset < windowStart_ && windowStart_ - offset <= kWindow) backward = true;
    bool ahead = windowLength_ && offset >= windowEnd && offset - windowEnd < kWindow;
    uint64_t start = offset;
    size_t want = kWindow;
    if (backward) {
        start = (offset + n > kWindow) ? offset + n - kWindow : 0;
    } else if (!ahead) {
        start = offset & ~uint64_t(kPage - 1);
        want = size_t(((offset + n - start) + kPage - 1) & ~uint64_t(kPage - 1));
    }
    // No further than the file reached when last seen (a small file needs no 64 KiB window),
    // yet always to the end of the bytes asked for.
    uint64_t known = std::max<uint64_t>(map_.knownSize(), offset + n);
    want = size_t(std::min<uint64_t>(want, ((known - start) + kPage - 1) & ~uint64_t(kPage - 1)));
    if (window_.size() < want) window_.resize(want);
    long long got = file_.readAt(window_.data(), want, start);
    if (got < 0) {
        windowLength_ = 0;
        return ioError(ctERR_READ, errno);
    }
    ++stats_.reads;
    stats_.bytesRead += uint64_t(got);
    windowStart_ = start;
    windowLength_ = size_t(got);
    cache_.fill(start, window_.data(), windowLength_, windowLength_ < want);
    if (offset + n > windowStart_ + windowLength_) return ioError(ctERR_READ, EBADMSG);
    std::memcpy(dst, window_.data() + (offset - windowStart_), n);
    return 0;
}

int RecordFile::syncFile() {
    if (int rc = writeWaiting()) return rc;
    return syncOnly(true);
}

int RecordFile::writeWaiting() {
    // The settling's releases may change the span before a record whose header crosses a sector,
    // which then waits behind a copy too (see setPrevSpan): written with the others, so that no
    // copy outlives the sync (nor a close's free table, which it would miss once let go).
    int rc = writeDeferred();
    if (rc == 0) rc = settleMoves();
    if (rc == 0) rc = writeDeferred();
    return rc;
}

int RecordFile::syncOnly(bool letPagesGo) {
    if (failed_) return ioError(ctERR_WRITE, failed_);
    if (letPagesGo) map_.unmapPages();
    int err = file_.sync();
    if (err) failed_ = err;
    if (err) return ioError(ctERR_WRITE, err);
    for (const auto& block : held_) addFree(block.first, block.second);
    held_.clear();
    letGoRedo_ = 0;
    crossedSinceSync_.clear();
    letGoTargets_.clear();
    copiesSinceSync_ = 0;
    copyBytesSinceSync_ = 0;
    // The joined headers and their naming are on the disk now: what the joins absorbed may go.
    int rc = unzeroed_.empty() ? 0 : zeroUnzeroed(0);
    // So are the writes of the rewrites that waited: their copies may go.
    if (rc == 0 && !writtenCopies_.empty()) rc = letGoCopies();
    return rc;
}

int RecordFile::truncateFile(uint64_t length) {
    if (failed_) return ioError(ctERR_WRITE, failed_);
    if (!readerPast_.empty()) readerPast_.clear();
    int err = file_.truncate(length);
    if (err) failed_ = err;
    if (err) return ioError(ctERR_WRITE, err);
    map_.truncated(length);
    return 0;
}

// Where the written blocks end: past the last sound block when only zeros lie from there to the
// file's end (the room a writer grew the file by, never written), else the file's end, and a
// scan tells damage from data. The walk starts at the first block: the end the header recorded
// may have drawn back since and a later block been written across it, and the bytes at the
// recorded last block may then be a record's, any a user chose.
uint64_t RecordFile::writtenEnd(uint64_t fileEnd) {
    ProbeBudget budget(*this, fileEnd);
    uint64_t p = kFirstBlock;
    BlockHeader h;
    for (;;) {
        while (p + kHeaderSize <= fileEnd && readHeaderWithin(p, fileEnd, h) == 0) p += h.span();
        if (p >= fileEnd) return fileEnd;
        if (onlyZeros(p, fileEnd)) return p;
        // Damage with sound blocks after it: the room, if any, lies past them.
        p = pastDamage(p, fileEnd);
    }
}

bool RecordFile::onlyZeros(uint64_t from, uint64_t to) {
    // Damage most often shows in its first bytes: the reads start small and grow.
    std::vector<uint8_t> chunk;
    for (uint64_t at = from, step = kSector; at < to; step = std::min<uint64_t>(step * 2, kWindow)) {
        size_t n = size_t(std::min<uint64_t>(step, to - at));
        chunk.resize(n);
        if (readBytes(chunk.data(), n, at) != 0) return false;
        for (size_t i = 0; i < n; ++i)
            if (chunk[i] != 0) return false;
        at += n;
    }
    return true;
}

// Writes through the writable mapping when there is one, so that an append costs a copy into
// the kernel's page cache, not a system call; bytes past the file's end first grow it, by a step
// ahead of the data (cut back at a clean close). 0, an errno, or -1: write through the
// descriptor instead (no mapping, or a test hook watches the descriptor's writes).
int RecordFile::putMapped(const void* src, size_t n, uint64_t offset) {
    if (!map_.writable() || File::writesWatched() || gapping_) return -1;
    uint64_t end = offset + n;
    if (end > map_.knownSize()) {
        if (offset < kFirstBlock) return -1; // a new file's header: the file holds no more yet
        uint64_t to = std::max(end, std::min(limit_, FileMap::grownSize(end, endOfData_)));
        if (file_.truncate(to) != 0) return -1; // the descriptor's write tells why
        map_.grew(offset, to);
    }
    switch (map_.put(offset, src, n)) {
    case FileMap::kCopied:
        return 0;
    case FileMap::kCut:
        return EIO;
    case FileMap::kOutside:
        break;
    }
    return -1;
}

int RecordFile::writeBytes(const void* src, size_t n, uint64_t offset) {
    if (failed_) return ioError(ctERR_WRITE, failed_);
    if (!readerPast_.empty()) readerPast_.clear();
    int err = putMapped(src, n, offset);
    if (err < 0) err = file_.writeAt(src, n, offset);
    // The blocks' bytes changed, or may have: a refused write may still have put some of its
    // bytes in place (past the end of data they are a torn tail no reader meets). The header
    // slots say where the blocks end and whether the file was closed cleanly, no record.
    if (offset >= kFirstBlock && (!err || offset < endOfData_)) ++changes_;
    if (err) failed_ = err;
    if (err) return ioError(ctERR_WRITE, err);
    ++stats_.writes;
    stats_.bytesWritten += n;
    map_.wrote(offset + n);
    cache_.write(offset, src, n);
    if (windowLength_) {
        uint64_t lo = std::max(offset, windowStart_);
        uint64_t hi = std::min(offset + n, windowStart_ + windowLength_);
        if (lo < hi)
            std::memcpy(window_.data() + (lo - windowStart_), static_cast<const uint8_t*>(src) + (lo - offset), hi - lo);
    }
    return 0;
}

// ---------------------------------------------------------------------------------------------
// Block headers
// ---------------------------------------------------------------------------------------------

void RecordFile::encodeHeader(uint64_t offset, const BlockHeader& h, uint8_t* raw) const {
    raw[4] = static_cast<uint8_t>(h.kind);
    raw[5] = 0;
    raw[6] = 0;
    raw[7] = kMarker;
    putLe32(raw + bLength, h.length);
    putLe32(raw + bCapacity, h.capacity);
    putLe32(raw + bPayloadCrc, h.payloadCrc);
    putLe32(raw + bPrevSpan, h.prevSpan);
    uint8_t salt[8];
    putLe64(salt, offset);
    putLe32(raw, crc32c(raw + 4, 20, crc32c(salt, 8)));
}

bool RecordFile::headerValid(uint64_t offset, const uint8_t* raw, uint64_t bound, BlockHeader& h) const {
    if (raw[7] != kMarker || raw[5] != 0 || raw[6] != 0) return false;
    if (raw[4] < uint8_t(BlockKind::Data) || raw[4] > uint8_t(BlockKind::Redo)) return false;
    uint8_t salt[8];
    putLe64(salt, offset);
    if (getLe32(raw) != crc32c(raw + 4, 20, crc32c(salt, 8))) return false;
    h.kind = static_cast<BlockKind>(raw[4]);
    h.length = getLe32(raw + bLength);
    h.capacity = getLe32(raw + bCapacity);
    h.payloadCrc = getLe32(raw + bPayloadCrc);
    h.prevSpan = getLe32(raw + bPrevSpan);
    if ((h.capacity & 7) || h.capacity < 8 || h.length > h.capacity) return false;
    if ((h.prevSpan & 7) || h.prevSpan > offset - kFirstBlock) return false;
    return offset + h.span() <= bound;
}

int RecordFile::readHeaderWithin(uint64_t offset, uint64_t bound, BlockHeader& h) {
    if (offset < kFirstBlock || (offset & 7) || offset + kHeaderSize > bound) return ioError(ctERR_BAD_PARAMETER, 0);
    uint8_t raw[kHeaderSize];
    int rc = readBytes(raw, kHeaderSize, offset);
    if (rc) return rc;
    if (!headerValid(offset, raw, bound, h)) return ioError(ctERR_READ, EBADMSG);
    return 0;
}

int RecordFile::readHeader(uint64_t offset, BlockHeader& h) { return readHeaderWithin(offset, endOfData_, h); }

int RecordFile::writeBlockHeader(uint64_t offset, const BlockHeader& h) {
    uint8_t raw[kHeaderSize];
    encodeHeader(offset, h, raw);
    return writeHeaded(raw, kHeaderSize, offset, h);
}

int RecordFile::writeHeaded(const void* src, size_t n, uint64_t offset, const BlockHeader& h) {
    // A header a power cut tears is damage that the header after it names (its span back), or
    // that the walk reaches from the one before: two neighbours torn by one cut leave nothing
    // naming it, and a repair could go on past it at a stale header in its bytes, over a record on
    // the disk. So the second of two neighbours written across a sector waits for a sync. Past
    // what may be on the disk, a cut can take only what was written since.
    // The neighbours are those of the layout the disk may still hold too: a join's absorbed
    // headers lie inside the block, between its neighbours now.
    if (headerCrosses(offset) && mayBeOnDisk(offset)) {
        bool neighbour = false;
        for (auto near = crossedSinceSync_.lower_bound(offset - h.prevSpan);
             !neighbour && near != crossedSinceSync_.end() && *near <= offset + h.span(); ++near)
            neighbour = *near != offset;
        if (neighbour || crossedSinceSync_.size() >= kMaxCrossedSinceSync)
            if (int rc = syncOnly(false)) return rc;
        crossedSinceSync_.insert(offset);
    }
    return writeBytes(src, n, offset);
}

int RecordFile::writeLiveHeader(uint64_t offset, const BlockHeader& h, bool kept) {
    uint8_t raw[kHeaderSize];
    encodeHeader(offset, h, raw);
    return writeInPlace(raw, kHeaderSize, offset, kept);
}

int RecordFile::writeInPlace(const void* src, size_t n, uint64_t offset, bool kept) {
    if (!crossesSector(offset, n) || n > kMaxCapacity - kRedoExtra)
        return writeBytes(src, n, offset);
    // A torn write would leave neither the old bytes nor the new ones: write them whole just past
    // the end of data first, so that a repairing scan can finish the write after a crash.
    uint64_t at = endOfData_;
    BlockHeader r;
    r.kind = BlockKind::Redo;
    r.length = uint32_t(n + kRedoExtra);
    r.capacity = uint32_t(roundUp8(r.length));
    r.prevSpan = lastBlock_ ? uint32_t(at - lastBlock_) : 0;
    std::vector<uint8_t> block(kHeaderSize + r.capacity, 0);
    putLe64(block.data() + kHeaderSize, offset);
    std::memcpy(block.data() + kHeaderSize + kRedoExtra, src, n);
    r.payloadCrc = crc32c(block.data() + kHeaderSize, r.length);
    encodeHeader(at, r, block.data());
    // A power cut keeps any of the writes since the last sync and loses the others: where the old
    // bytes may be on the disk, the redo copy is there before the write that may tear them, and
    // that write before the copy is let go.
    const bool onDisk = kept || mayBeOnDisk(offset);
    int rc = releasedCopiesFirst(at);
    if (rc == 0) rc = writeHeaded(block.data(), block.size(), at, r);
    if (rc == 0 && onDisk) rc = syncOnly(false);
    if (rc == 0) rc = writeBytes(src, n, offset);
    if (rc == 0 && onDisk) rc = syncOnly(false);
    if (rc) return rc;
    // Done: the redo block must never be written again.
    r.kind = BlockKind::Free;
    r.length = 0;
    r.payloadCrc = 0;
    if ((rc = writeBlockHeader(at, r))) return rc;
    letGoRedo_ = std::max(letGoRedo_, at);
    return 0;
}

int RecordFile::findTornTail(uint64_t bound, uint64_t& tail) {
    ProbeBudget budget(*this, bound);
    uint64_t p = kFirstBlock;
    tail = bound;
    while (p + kHeaderSize <= bound) {
        BlockHeader h;
        int rc = readHeaderWithin(p, bound, h);
        if (rc == ctERR_READ && errno_ == EBADMSG) {
            uint64_t q = pastDamage(p, bound);
            if (q >= bound) {
                tail = p;
                break;
            }
            p = q;
            continue;
        }
        if (rc) return rc;
        p += h.span();
    }
    return 0;
}

int RecordFile::cutTornTail(uint64_t tail, uint64_t& bound) {
    // The repair writes its redo copies at the end of data: after a torn tail, whose first header
    // may name a span past that end, those bytes would complete it, and the next repair would
    // take the copy for part of that block. The tail (damage with no sound header after it, which
    // the scan cuts all the same) leaves the disk first.
    if (tail >= bound) return 0;
    int rc = truncateFile(tail);
    if (rc == 0) rc = syncOnly(false);
    if (rc == 0) bound = endOfData_ = tail;
    return rc;
}

int RecordFile::replayRedo(uint64_t bound) {
    // The write a redo copy finishes was the last one under way, over any block: the moves are
    // judged after it, by the blocks as it left them (it may have rewritten a moved record's old
    // header). A power cut may keep any of the repair's own writes and lose the others, so each
    // step is on the disk before the next relies on it: the finished writes before their copies
    // are let go (else neither would be left), and the let-go copies and the old copies the moves'
    // pass frees before the scan turns a moving copy into a record (else a copy replayed again, or
    // an old copy kept, would bring the old record back beside the new one).
    std::vector<uint64_t> redone;
    int rc = replayKind(bound, BlockKind::Redo, &redone);
    if (rc == 0 && !redone.empty()) rc = syncOnly(false);
    // The copies go in the order of their places, the order they were written in and replayed:
    // where a later copy writes bytes an earlier one let go since the last sync also writes, that
    // release is on the disk first. A cut that kept the later one's release and lost the earlier
    // one's would have the next repair finish the earlier write alone, over the later bytes.
    std::map<uint64_t, uint64_t> letGo; // the targets of those releases: start -> end, disjoint
    std::vector<uint8_t> payload;
    for (size_t i = 0; i < redone.size() && rc == 0; ++i) {
        BlockHeader h;
        rc = readHeaderWithin(redone[i], bound, h);
        // A copy older than the data over it whose header a finished write fell on: gone with it.
        if (rc == ctERR_READ && errno_ == EBADMSG) {
            rc = 0;
            continue;
        }
        if (rc) return rc;
        if (h.kind != BlockKind::Redo) continue;
        uint64_t target = 0, targetEnd = 0;
        if (redoTarget(redone[i], h, payload, target)) {
            targetEnd = target + (h.length - kRedoExtra);
            auto after = letGo.lower_bound(targetEnd);
            if (after != letGo.begin() && std::prev(after)->second > target) {
                if ((rc = syncOnly(false))) return rc;
                letGo.clear();
            }
        }
        h.kind = BlockKind::Free;
        h.length = 0;
        h.payloadCrc = 0;
        rc = writeBlockHeader(redone[i], h);
        if (targetEnd) letGo.emplace(target, targetEnd);
    }
    return rc;
}

int RecordFile::replayKind(uint64_t bound, BlockKind kind, std::vector<uint64_t>* redone) {
    struct Copy {
        uint64_t at, end, target = 0;
        std::vector<uint8_t> bytes; // the write, when the copy is sound
    };
    std::vector<Copy> copies;
    std::unordered_set<uint64_t> letGo; // old copies of moved records, for the moves' pass
    ProbeBudget budget(*this, bound);
    uint64_t p = kFirstBlock;
    uint64_t last = 0;
    while (p + kHeaderSize <= bound) {
        BlockHeader h;
        int rc = readHeaderWithin(p, bound, h);
        if (rc == ctERR_READ && errno_ == EBADMSG) {
            // A new copy lets its old one go only where the scan after will meet it too (else a
            // copy in what the scan takes for a damaged tail would go with its old one).
            uint64_t q = kind == BlockKind::Moving ? pastDamage(p, bound) : probeForward(p, bound);
            // A repair writes its copies at its end of data, which a stale header past a header
            // its cut tore may span into: the walk then ends inside the copy, which it must not
            // take for a torn tail, or the torn header is never finished.
            if (q >= bound && kind == BlockKind::Redo && last) q = copyAcross(last, p, bound);
            p = q;
            continue;
        }
        if (rc) return rc;
        last = p;
        // A moving copy that an earlier one in the walk lets go is an old copy, not a record.
        if (h.kind == BlockKind::Moving && kind == BlockKind::Moving && !letGo.count(p)) {
            uint64_t from = movedCopyOf(p, h, bound);
            if (from && letGo.insert(from).second) redone->push_back(from);
        }
        if (h.kind == BlockKind::Redo && kind == BlockKind::Redo) {
            Copy c{p, p + h.span(), 0, {}};
            std::vector<uint8_t> payload;
            uint64_t target = 0;
            if (redoTarget(p, h, payload, target)) {
                c.target = target;
                c.bytes.assign(payload.begin() + kRedoExtra, payload.end());
            }
            copies.push_back(std::move(c));
        }
        p += h.span();
    }
    // A copy inside the target of another was finished before a block took its place there (a
    // copy lies past the end of data while its write runs): it is not written again. It is let go
    // where its header is still there once the writes are finished (a free header over what
    // another wrote would break that write): left, it would stay in the data, and once the copy
    // over it went, a later repair would finish its write over whatever its target holds by then.
    // A copy's own target lies before it. The targets by start, with the furthest end reached so far:
    std::vector<std::pair<uint64_t, uint64_t>> targets;
    for (const Copy& c : copies)
        if (!c.bytes.empty()) targets.emplace_back(c.target, c.target + c.bytes.size());
    std::sort(targets.begin(), targets.end());
    for (size_t i = 1; i < targets.size(); ++i) targets[i].second = std::max(targets[i].second, targets[i - 1].second);
    auto covered = [&](const Copy& c) {
        auto past = std::lower_bound(targets.begin(), targets.end(), std::make_pair(c.end, uint64_t(0)));
        return past != targets.begin() && std::prev(past)->second > c.at;
    };
    for (const Copy& c : copies) {
        if (!c.bytes.empty() && !covered(c) && !staleHeader(c.target, c.bytes, bound))
            if (int rc = writeBytes(c.bytes.data(), c.bytes.size(), c.target)) return rc;
        redone->push_back(c.at);
    }
    return 0;
}

bool RecordFile::staleHeader(uint64_t target, const std::vector<uint8_t>& bytes, uint64_t bound) {
    // A copy of a header alone names the record's bytes as they were when it was made: where a
    // later write of the record landed since (a rewrite's copy replayed before it, or written in
    // place), those bytes are gone and the header is older than the record.
    if (bytes.size() != kHeaderSize) return false;
    const uint32_t length = getLe32(bytes.data() + bLength);
    if (target + kHeaderSize + length > bound) return true;
    std::vector<uint8_t> payload(length);
    return (length && readBytes(payload.data(), length, target + kHeaderSize) != 0) ||
           crc32c(payload.data(), length) != getLe32(bytes.data() + bPayloadCrc);
}

uint64_t RecordFile::movedCopyOf(uint64_t at, const BlockHeader& h, uint64_t bound) {
    // A sound new copy of a moved record is the record: the move returned, or was under way at
    // the crash. Its old copy, still there until the move was settled, goes; its block held no
    // other record meanwhile. The old copy may itself be the new copy of an earlier move whose
    // settling a power cut took back (its old copy gone for good): it goes all the same.
    std::vector<uint8_t> payload;
    if (h.length < kMoveExtra || !readSoundPayload(at, h, payload)) return 0;
    uint64_t from = getLe64(payload.data() + h.length - kMoveExtra);
    BlockHeader old;
    if (from == at || readHeaderWithin(from, bound, old) != 0 ||
        (old.kind != BlockKind::Data && old.kind != BlockKind::Moving))
        return 0;
    return from;
}

int RecordFile::freeMovedCopies(const std::vector<uint64_t>& oldCopies, uint64_t bound) {
    // After the torn tail is cut, as a header across a sector goes through a redo copy at the
    // end of data; whole or not at all, as a torn one would no longer name the damage before it.
    for (uint64_t from : oldCopies) {
        BlockHeader old;
        if (readHeaderWithin(from, bound, old) != 0) continue;
        old.kind = BlockKind::Free;
        old.length = 0;
        old.payloadCrc = 0;
        if (int rc = writeLiveHeader(from, old, true)) return rc;
    }
    return 0;
}

int RecordFile::zeroBlockHeader(uint64_t offset) {
    uint8_t raw[kHeaderSize] = {};
    return writeBytes(raw, kHeaderSize, offset);
}

int RecordFile::setPrevSpan(uint64_t offset, uint32_t prevSpan) {
    // A copy being placed (whose block this change may come from) is not settled under it.
    const bool placing = placingFor_ != 0;
    BlockHeader h;
    int rc = readHeader(offset, h);
    // A hint for backward steps: a damaged neighbour is left to the next repairing scan.
    if (rc == ctERR_READ && errno_ == EBADMSG) return 0;
    if (rc) return rc;
    // A record whose rewrite waits for the next sync (or whose copy is being placed) gets its new
    // header from that write: its copy says so. Written here as well, through a copy of its own
    // above the other, a cut keeping both would have the repair write this older header last.
    if (offset == placingFor_) return 0;
    auto waiting = deferred_.empty() ? deferred_.end() : deferred_.find(offset);
    if (waiting != deferred_.end()) {
        std::vector<uint8_t> bytes = waiting->second.bytes;
        if (getLe32(bytes.data() + bPrevSpan) == prevSpan) return 0;
        setWaitingPrevSpan(offset, bytes, prevSpan);
        if ((rc = recopy(offset, waiting->second, bytes, copyCapacity(bytes)))) return rc;
        waiting->second.bytes.swap(bytes);
        return placing ? 0 : settleAtBound();
    }
    // An old copy whose span before only the move kept: its header learns the span now, the
    // settling's free header after it.
    if (!spanBefore_.empty()) spanBefore_.erase(offset);
    if (h.prevSpan == prevSpan) return 0;
    h.prevSpan = prevSpan;
    // A record on the disk whose header crosses a sector would take two syncs of its own through
    // a redo block: its new header waits for the next sync behind a copy of the header alone (the
    // record's bytes stay as they are, whatever its size), as a rewrite does (not while a copy is
    // being placed, whose block this change comes from).
    // Nor where no copy has room below the file's limit: a release or an add half done would fail.
    if (h.kind == BlockKind::Data && isRecord(offset, h) && headerCrosses(offset) && mayBeOnDisk(offset) &&
        !placing && roomForCopy(0)) {
        std::vector<uint8_t> bytes(kHeaderSize);
        encodeHeader(offset, h, bytes.data());
        return deferWrite(offset, 0, std::move(bytes));
    }
    // A rewrite's redo copy takes its header as it is: written through a copy of its own, whose
    // target holds the first copy's place, the repair would take the first for an older write
    // (see replayKind) and leave the rewrite undone. Torn, it leaves its target as it was.
    return h.kind == BlockKind::Redo ? writeBlockHeader(offset, h) : writeLiveHeader(offset, h);
}

// Damage and sound headers in turn would make every probe of a walk look on past its first find,
// over the same bytes again and again: those steps share a budget of a few times the bytes walked,
// which a power cut's many lost appends can spend. Each walk has its own: the moves' walk and the
// scan's must choose the same successors (a moved copy's old one is let go only where the scan
// meets the new), which they do over the same bytes to the same bound.
uint64_t RecordFile::ProbeBudget::stepsFor(uint64_t bound) { return 4 * (bound / 8) + kResyncReach / 8; }

RecordFile::ProbeBudget::ProbeBudget(RecordFile& f, uint64_t bound) : file_(f), saved_(f.probeSteps_) {
    file_.probeSteps_ = stepsFor(bound);
}

RecordFile::ProbeBudget::~ProbeBudget() { file_.probeSteps_ = saved_; }

uint64_t RecordFile::pastDamage(uint64_t damaged, uint64_t bound) {
    uint64_t q = probeForward(damaged, bound);
    // Too short for a block of its own: the damage reaches on to the next sound header.
    while (q < bound && q - damaged < kHeaderSize + 8) q = probeForward(q, bound);
    return q;
}

uint64_t RecordFile::probeForward(uint64_t damaged, uint64_t bound) {
    // Headers of earlier layouts may linger inside the damaged block (in its unused capacity):
    // its true successor is the sound header that names a block starting at `damaged` as the
    // one before it. Only when none is near is the first sound header taken.
    uint8_t raw[kHeaderSize];
    BlockHeader h;
    uint64_t first = bound;
    for (uint64_t p = damaged + 8; p + kHeaderSize <= bound; p += 8) {
        if (first != bound) {
            if (p - damaged > kResyncReach || probeSteps_ == 0) break;
            --probeSteps_;
        }
        if (readBytes(raw, kHeaderSize, p) != 0) break;
        if (raw[7] != kMarker || !headerValid(p, raw, bound, h)) continue;
        if (h.prevSpan == p - damaged) return p;
        // Or it names the sound block that ends at the damage: the damaged header is one that a
        // power cut took back to an earlier layout, where a block began there. So may a header
        // in a damaged record's bytes (any a user chose): one whose span holds a header that
        // names the damaged place loses to that header.
        if (h.prevSpan > p - damaged && endsAt(p - h.prevSpan, damaged)) return namerWithin(p, p + h.span(), damaged, bound);
        if (first == bound) first = p;
    }
    return first;
}

uint64_t RecordFile::namerWithin(uint64_t from, uint64_t to, uint64_t damaged, uint64_t bound) {
    uint8_t raw[kHeaderSize];
    BlockHeader h;
    for (uint64_t p = from + 8; p < to && p + kHeaderSize <= bound && probeSteps_ != 0; p += 8, --probeSteps_) {
        if (readBytes(raw, kHeaderSize, p) != 0) break;
        if (raw[7] == kMarker && headerValid(p, raw, bound, h) && h.prevSpan == p - damaged) return p;
    }
    return from;
}

// A reader's walk from the first block: a fresh budget, and no place met yet.
void RecordFile::startReaderWalk() {
    readerSteps_ = ProbeBudget::stepsFor(endOfData_);
    readerPast_.clear();
}

bool RecordFile::redoTarget(uint64_t at, const BlockHeader& h, std::vector<uint8_t>& payload, uint64_t& target) {
    if (h.length <= kRedoExtra || !readSoundPayload(at, h, payload)) return false;
    target = getLe64(payload.data());
    // A rewrite's copy waiting for a sync lies anywhere in the data, its target before or after it.
    return target >= kFirstBlock && (target + (h.length - kRedoExtra) <= at || target >= at + h.span());
}

bool RecordFile::readSoundPayload(uint64_t at, const BlockHeader& h, std::vector<uint8_t>& payload) {
    payload.resize(h.length);
    return readBytes(payload.data(), h.length, at + kHeaderSize) == 0 && crc32c(payload.data(), h.length) == h.payloadCrc;
}

uint64_t RecordFile::copyAcross(uint64_t from, uint64_t tail, uint64_t bound) {
    uint8_t raw[kHeaderSize];
    BlockHeader h;
    uint64_t start = from + 8;
    // Bytes that still check against the block's own sum are its payload (a user's record may
    // hold what reads as a redo copy), not a copy written over them since: look past them.
    std::vector<uint8_t> payload;
    if (readHeaderWithin(from, bound, h) == 0 && h.length > 0 && readSoundPayload(from, h, payload))
        start = std::max(start, (from + kHeaderSize + h.length + 7) & ~uint64_t(7));
    for (uint64_t p = start; p < tail && probeSteps_ != 0; p += 8, --probeSteps_) {
        if (readBytes(raw, kHeaderSize, p) != 0) break;
        if (raw[7] == kMarker && raw[4] == uint8_t(BlockKind::Redo) && headerValid(p, raw, bound, h) &&
            p + h.span() > tail)
            return p;
    }
    return bound;
}

bool RecordFile::endsAt(uint64_t block, uint64_t end) {
    uint8_t raw[kHeaderSize];
    BlockHeader h;
    return block >= kFirstBlock && readBytes(raw, kHeaderSize, block) == 0 && headerValid(block, raw, end, h) &&
           block + h.span() == end;
}

int RecordFile::zeroStaleHeaders(uint64_t start, uint64_t end, bool& walkSynced) {
    uint8_t raw[kHeaderSize];
    BlockHeader h;
    for (uint64_t p = start; p + kHeaderSize <= end; p += 8) {
        if (readBytes(raw, kHeaderSize, p) != 0) return 0;
        if (raw[7] != kMarker || !headerValid(p, raw, end, h)) continue;
        // The scan's own writes (damage turned free, moves settled, links mended) reach the disk
        // before the first stale header goes: a power cut that kept a zeroed one and lost them
        // would send the next repair's probe past that damage another way, over records kept.
        if (!walkSynced) {
            if (int rc = syncOnly(false)) return rc;
            walkSynced = true;
        }
        zeroBlockHeader(p);
    }
    return 0;
}

// ---------------------------------------------------------------------------------------------
// Free space
// ---------------------------------------------------------------------------------------------

uint32_t RecordFile::capacityFor(uint32_t length) const {
    uint64_t n = variableLength() ? length : std::max(length, fixedLength_);
    return static_cast<uint32_t>(std::max<uint64_t>(roundUp8(n), 8));
}

void RecordFile::addFree(uint64_t offset, uint32_t capacity) {
    removeFree(offset);
    freeByOffset_[offset] = capacity;
    sizeEntry_[offset] = freeBySize_.emplace(capacity, offset);
}

// By the entry's own place: the blocks of one size may be very many (a fixed-length table's).
void RecordFile::removeFree(uint64_t offset) {
    auto it = sizeEntry_.find(offset);
    if (it == sizeEntry_.end()) return;
    freeBySize_.erase(it->second);
    sizeEntry_.erase(it);
    freeByOffset_.erase(offset);
}

void RecordFile::clearFree() {
    freeBySize_.clear();
    freeByOffset_.clear();
    sizeEntry_.clear();
}

// ---------------------------------------------------------------------------------------------
// Records
// ---------------------------------------------------------------------------------------------

int RecordFile::choose(uint32_t length, Spot& spot) {
    if (!writable_ || needsScan_) return ioError(ctERR_BAD_PARAMETER, 0);
    if (failed_) return ioError(ctERR_WRITE, failed_);
    if (length > kMaxCapacity - 8) return ioError(ctERR_BAD_PARAMETER, 0);
    uint32_t cap = capacityFor(length);
    spot = Spot();
    // Best fit among the free blocks; each candidate is checked on disk before it is trusted.
    for (auto it = freeBySize_.lower_bound(cap); it != freeBySize_.end();) {
        uint64_t off = it->second;
        uint32_t freeCap = it->first;
        if (!variableLength() && freeCap != cap) break;
        if (eightByteOffsets() && (off & kLow32) == 0) {
            ++it;
            continue;
        }
        BlockHeader h;
        if (readHeader(off, h) != 0 || h.kind != BlockKind::Free || h.capacity != freeCap) {
            ++it;
            removeFree(off);
            it = freeBySize_.lower_bound(cap);
            continue;
        }
        spot.offset = off;
        spot.fromFree = true;
        spot.freeCapacity = freeCap;
        spot.prevSpan = h.prevSpan;
        spot.split = variableLength() && freeCap >= cap + kHeaderSize + 8;
        spot.capacity = spot.split ? cap : freeCap;
        return 0;
    }
    uint64_t at = endOfData_;
    if (eightByteOffsets() && (at & kLow32) == 0) {
        spot.padFirst = true;
        at += kHeaderSize + 8;
    }
    if (at + kHeaderSize + cap > limit_) return ioError(ctERR_ABOVE_4GB, EFBIG);
    spot.offset = at;
    spot.capacity = cap;
    spot.prevSpan = spot.padFirst ? kHeaderSize + 8 : (lastBlock_ ? uint32_t(endOfData_ - lastBlock_) : 0);
    return 0;
}

int RecordFile::commit(const Spot& spot, const void* data, uint32_t length, BlockKind kind) {
    int rc = beginChange();
    if (rc) return rc;
    if (spot.fromFree) {
        // Headers the block absorbed go before its bytes are used, the block's own on the disk.
        auto waiting = unzeroed_.lower_bound(spot.offset);
        if (waiting != unzeroed_.end() && *waiting < spot.offset + kHeaderSize + spot.freeCapacity &&
            (rc = syncOnly(false)))
            return rc;
        removeFree(spot.offset);
        if (spot.split) {
            uint64_t rest = spot.offset + kHeaderSize + spot.capacity;
            BlockHeader rh;
            rh.kind = BlockKind::Free;
            rh.capacity = spot.freeCapacity - spot.capacity - kHeaderSize;
            rh.prevSpan = kHeaderSize + spot.capacity;
            if ((rc = writeBlockHeader(rest, rh))) return rc;
            uint64_t after = spot.offset + kHeaderSize + spot.freeCapacity;
            if (after < endOfData_ && (rc = setPrevSpan(after, uint32_t(rh.span())))) return rc;
            // The record's header, torn across a sector, is damage that the leftover's names: a cut
            // that kept the naming of the leftover by the block after and lost the leftover's own
            // header would leave nothing naming it. Both are on the disk first.
            if (after < endOfData_ && headerCrosses(spot.offset) && mayBeOnDisk(spot.offset) &&
                (rc = syncOnly(false)))
                return rc;
            if (lastBlock_ == spot.offset) lastBlock_ = rest;
            addFree(rest, rh.capacity);
        }
    } else {
        if (spot.padFirst) {
            BlockHeader pad;
            pad.kind = BlockKind::Pad;
            pad.capacity = 8;
            pad.prevSpan = lastBlock_ ? uint32_t(endOfData_ - lastBlock_) : 0;
            if ((rc = writeBlockHeader(endOfData_, pad))) return rc;
            lastBlock_ = endOfData_;
            endOfData_ += pad.span();
        }
        if (spot.offset != endOfData_) return ioError(ctERR_BAD_PARAMETER, 0);
    }
    BlockHeader h;
    h.kind = kind;
    h.length = length;
    h.capacity = spot.capacity;
    h.prevSpan = spot.prevSpan;
    h.payloadCrc = crc32c(data, length);
    // An appended block is written to its full span, so that the file always holds the whole
    // block: a scan after a crash measures blocks against the file's size.
    size_t bytes = kHeaderSize + (spot.fromFree ? length : spot.capacity);
    scratch_.resize(bytes);
    encodeHeader(spot.offset, h, scratch_.data());
    if (length) std::memcpy(scratch_.data() + kHeaderSize, data, length);
    if (bytes > kHeaderSize + length) std::memset(scratch_.data() + kHeaderSize + length, 0, bytes - kHeaderSize - length);
    if ((rc = writeHeaded(scratch_.data(), bytes, spot.offset, h))) return rc;
    if (!spot.fromFree) {
        lastBlock_ = spot.offset;
        endOfData_ = spot.offset + h.span();
    }
    if (kind == BlockKind::Data) ++recordCount_;
    return 0;
}

int RecordFile::add(const void* data, uint32_t length, uint64_t& offset, BlockKind kind) {
    Spot spot;
    int rc = choose(length, spot);
    if (rc == 0) rc = commit(spot, data, length, kind);
    if (rc == 0) offset = spot.offset;
    return rc;
}

int RecordFile::rewrite(uint64_t offset, const void* data, uint32_t length, bool& fitted) {
    fitted = false;
    BlockHeader h;
    int rc = 0;
    if (movedHere(offset)) {
        if ((rc = readHeader(offset, h))) return rc;
        if (h.kind == BlockKind::Moving && (uint64_t(length) + kMoveExtra <= h.capacity || growsAtEnd(offset, length, h.capacity)))
            return rewriteMoved(offset, h, data, length, fitted);
        if ((rc = settleMoves())) return rc;
    }
    if ((rc = readHeader(offset, h))) return rc;
    if (!isRecord(offset, h)) return ioError(ctERR_NOT_ACTIVE, 0);
    if (variableLength() ? length > h.capacity : capacityFor(length) != h.capacity) return 0;
    if ((rc = beginChange())) return rc;
    // What a longer version left past a shorter one is zeroed: a user's bytes there, no longer
    // the record's, could read as a repair's own redo copy.
    std::vector<uint8_t> bytes(kHeaderSize + std::max(length, h.length), 0);
    // A rewrite waiting already holds the record's span before, which the header on the disk
    // learns only from its write (see setPrevSpan).
    auto waiting = deferred_.empty() ? deferred_.end() : deferred_.find(offset);
    if (waiting != deferred_.end()) h.prevSpan = getLe32(waiting->second.bytes.data() + bPrevSpan);
    h.length = length;
    h.payloadCrc = crc32c(data, length);
    encodeHeader(offset, h, bytes.data());
    if (length) std::memcpy(bytes.data() + kHeaderSize, data, length);
    // Where the record may be on the disk and a cut could tear the write (or a rewrite waits
    // already), it waits for the next sync behind a redo copy, instead of two syncs of its own.
    bool wait = mayBeOnDisk(offset) && (waiting != deferred_.end() || crossesSector(offset, bytes.size()));
    // No copy can hold it, or none has room below the file's limit: what waits goes first, then
    // this write in place.
    if (wait && !roomForCopy(h.capacity)) {
        if (waiting != deferred_.end() && (rc = settleDeferred())) return rc;
        wait = false;
    }
    if ((rc = wait ? deferWrite(offset, h.capacity, std::move(bytes)) : writeInPlace(bytes.data(), bytes.size(), offset)))
        return rc;
    fitted = true;
    return 0;
}

bool RecordFile::growsAtEnd(uint64_t offset, uint32_t length, uint32_t capacity) const {
    // Nothing lies past it: its block grows over room no record was in since the last sync.
    const uint64_t want = uint64_t(length) + kMoveExtra;
    return variableLength() && movedHere(offset) && offset == lastBlock_ &&
           offset + kHeaderSize + capacity == endOfData_ && want <= kMaxCapacity - 8 &&
           offset + kHeaderSize + roundUp8(want) <= limit_;
}

bool RecordFile::rewritesInPlace(uint64_t offset, uint32_t length, uint32_t capacity) const {
    return !variableLength() || length <= capacity || growsAtEnd(offset, length, capacity);
}

int RecordFile::deferWrite(uint64_t target, uint32_t capacity, std::vector<uint8_t> bytes) {
    // The copy is written now; the target keeps the bytes it has on the disk until the next sync,
    // which first makes the copies durable, then writes the targets (a cut tearing one leaves its
    // copy to the repair), then lets the copies go. A cut before leaves the target as it was and
    // the copy whole or not: the record is found once, old or new. Rewritten again before then,
    // it gets a new copy (see recopy).
    int rc = 0;
    auto waiting = deferred_.find(target);
    if (waiting != deferred_.end()) {
        if ((rc = recopy(waiting->first, waiting->second, bytes, capacity))) return rc;
        deferredBytes_ -= waiting->second.bytes.size();
        deferredBytes_ += bytes.size();
        waiting->second.bytes.swap(bytes);
    } else {
        uint64_t copy = 0;
        if ((rc = newCopy(target, capacity, bytes, copy))) return rc;
        deferredBytes_ += bytes.size();
        deferred_[target] = Deferred{copy, std::move(bytes)};
    }
    return settleAtBound();
}

int RecordFile::settleAtBound() {
    // The copies made since the last sync are bounded as the rewrites waiting are: a record
    // rewritten again (or its span before changed again) takes a new copy, its last one held
    // until the next sync.
    return deferred_.size() >= kMaxDeferred || deferredBytes_ >= kMaxDeferredBytes || copiesSinceSync_ >= kMaxDeferred ||
                   copyBytesSinceSync_ >= kMaxDeferredBytes
               ? settleDeferred()
               : 0;
}

bool RecordFile::roomForCopy(uint32_t capacity) {
    if (uint64_t(capacity) + kHeaderSize + kRedoExtra > kMaxCapacity - 8) return false; // no block holds such a copy
    // Far below the limit an append at the end has room (a pad block first at most); near it, only
    // where choose() finds a place.
    const uint32_t length = uint32_t(kRedoExtra + kHeaderSize + capacity);
    if (endOfData_ + 2 * kHeaderSize + 8 + capacityFor(length) <= limit_) return true;
    Spot spot;
    return choose(length, spot) == 0;
}

int RecordFile::newCopy(uint64_t target, uint32_t capacity, std::vector<uint8_t>& bytes, uint64_t& at) {
    std::vector<uint8_t> payload(kRedoExtra + bytes.size());
    putLe64(payload.data(), target);
    std::memcpy(payload.data() + kRedoExtra, bytes.data(), bytes.size());
    Spot spot;
    int rc = choose(uint32_t(kRedoExtra + kHeaderSize + capacity), spot);
    if (rc) return rc;
    // A redo copy let go above this one since the last sync goes first, as for every copy.
    if ((rc = releasedCopiesFirst(spot.offset))) return rc;
    const uint64_t outer = placingFor_; // a copy placed for a change the placing of another made
    placingFor_ = target;
    rc = commit(spot, payload.data(), uint32_t(payload.size()), BlockKind::Redo);
    placingFor_ = outer;
    if (rc) return rc;
    at = spot.offset;
    ++copiesSinceSync_;
    copyBytesSinceSync_ += kHeaderSize + payload.size();
    // The rest of a free block split right before the target is the block before it now: the
    // write that waits says so (the target's header on the disk keeps naming the copy, whose
    // block ends where the rest starts, until that write).
    if (!spot.split || spot.offset + kHeaderSize + spot.freeCapacity != target) return 0;
    setWaitingPrevSpan(target, bytes, spot.freeCapacity - spot.capacity);
    return rewriteCopy(at, target, bytes);
}

void RecordFile::setWaitingPrevSpan(uint64_t target, std::vector<uint8_t>& bytes, uint32_t prevSpan) const {
    BlockHeader w;
    w.kind = BlockKind::Data;
    w.length = getLe32(bytes.data() + bLength);
    w.capacity = getLe32(bytes.data() + bCapacity);
    w.payloadCrc = getLe32(bytes.data() + bPayloadCrc);
    w.prevSpan = prevSpan;
    encodeHeader(target, w, bytes.data());
}

uint32_t RecordFile::copyCapacity(const std::vector<uint8_t>& bytes) {
    return bytes.size() > kHeaderSize ? getLe32(bytes.data() + bCapacity) : 0;
}

int RecordFile::releasedCopiesFirst(uint64_t at) {
    // A copy let go past this one since the last sync (the end of data drew back since) may come
    // back as a redo copy after a cut that keeps this one; the repair, going by place, would
    // finish that older write after this one's. Its release is on the disk first.
    return letGoRedo_ > at ? syncOnly(false) : 0;
}

int RecordFile::recopy(uint64_t target, Deferred& waiting, std::vector<uint8_t>& bytes, uint32_t capacity) {
    // A new copy, and the old one let go after it: the old copy holds the version the last call
    // answered for, which a death halfway through a write over it (a copy into a mapped page
    // stops anywhere) would lose. A death between the two leaves both, whose replay ends with
    // either version; a cut that keeps the old one's release and loses the new one leaves the
    // target as the last sync left it.
    uint64_t copy = 0;
    int rc = newCopy(target, capacity, bytes, copy);
    if (rc == 0) rc = freeCopy(waiting.copy);
    if (rc == 0) waiting.copy = copy;
    return rc;
}

int RecordFile::freeCopy(uint64_t at) {
    BlockHeader h;
    int rc = readHeader(at, h);
    if (rc) return rc;
    if (h.kind != BlockKind::Redo) return ioError(ctERR_READ, EBADMSG);
    h.kind = BlockKind::Free;
    h.length = 0;
    h.payloadCrc = 0;
    if ((rc = writeBlockHeader(at, h))) return rc;
    held_.emplace_back(at, h.capacity);
    return 0;
}

int RecordFile::rewriteCopy(uint64_t at, uint64_t target, const std::vector<uint8_t>& bytes) {
    BlockHeader h;
    int rc = readHeader(at, h);
    if (rc) return rc;
    if (h.kind != BlockKind::Redo || kRedoExtra + bytes.size() > h.capacity) return ioError(ctERR_READ, EBADMSG);
    h.length = uint32_t(kRedoExtra + bytes.size());
    std::vector<uint8_t> block(kHeaderSize + h.length);
    putLe64(block.data() + kHeaderSize, target);
    std::memcpy(block.data() + kHeaderSize + kRedoExtra, bytes.data(), bytes.size());
    h.payloadCrc = crc32c(block.data() + kHeaderSize, h.length);
    encodeHeader(at, h, block.data());
    return writeHeaded(block.data(), block.size(), at, h);
}

int RecordFile::writeDeferred() {
    if (deferred_.empty()) return 0;
    // The copies are on the disk before the writes that could tear their targets.
    int rc = syncOnly(false);
    for (auto it = deferred_.begin(); rc == 0 && it != deferred_.end(); it = deferred_.erase(it)) {
        if ((rc = writeBytes(it->second.bytes.data(), it->second.bytes.size(), it->first))) break;
        deferredBytes_ -= it->second.bytes.size();
        writtenCopies_.emplace_back(it->second.copy, it->first);
    }
    return rc;
}

int RecordFile::settleDeferred() {
    int rc = writeDeferred();
    if (rc == 0 && !writtenCopies_.empty()) rc = syncOnly(false);
    return rc;
}

int RecordFile::letGoCopies() {
    // After the sync that made their writes durable. A cut may still keep a copy whose release
    // it loses: its replay writes what the target holds, as long as the target's block stays the
    // record's until the next sync (letGoTargets_) and the copy's block holds nothing else (held_).
    std::vector<std::pair<uint64_t, uint64_t>> copies;
    copies.swap(writtenCopies_);
    for (const auto& copy : copies) {
        if (int rc = freeCopy(copy.first)) return rc;
        letGoTargets_.insert(copy.second);
    }
    return 0;
}

int RecordFile::dropCopyOf(uint64_t target) {
    auto waiting = deferred_.find(target);
    if (waiting == deferred_.end()) return 0;
    int rc = freeCopy(waiting->second.copy);
    if (rc) return rc;
    // Moved away: the span before that only the waiting write held goes to the free header the
    // settling of the move writes there (see releaseBlock).
    const uint32_t prevSpan = getLe32(waiting->second.bytes.data() + bPrevSpan);
    BlockHeader h;
    if ((rc = readHeader(target, h))) return rc;
    if (h.prevSpan != prevSpan) spanBefore_[target] = prevSpan;
    deferredBytes_ -= waiting->second.bytes.size();
    deferred_.erase(waiting);
    return 0;
}

int RecordFile::rewriteMoved(uint64_t offset, BlockHeader h, const void* data, uint32_t length, bool& fitted) {
    // The record's old copy stays until the next sync settles the move, so this copy is not yet
    // the one a cut must keep: a write that a cut tears or loses leaves the old copy, one that
    // lands whole is the record. It goes as it is, still naming the old copy, with no sync (a
    // settling here would cost two for every rewrite of a record that moved since the last).
    // The last block grows as it is rewritten (whole, to its new capacity, as an appended block):
    // a cut that tears or loses it leaves the old copy all the same.
    int rc = beginChange();
    if (rc) return rc;
    h.length = length + kMoveExtra;
    const bool grows = h.length > h.capacity;
    if (grows) h.capacity = capacityFor(h.length);
    scratch_.assign(kHeaderSize + (grows ? h.capacity : h.length), 0);
    if (length) std::memcpy(scratch_.data() + kHeaderSize, data, length);
    putLe64(scratch_.data() + kHeaderSize + length, movedFrom_.at(offset));
    h.payloadCrc = crc32c(scratch_.data() + kHeaderSize, h.length);
    encodeHeader(offset, h, scratch_.data());
    if ((rc = writeHeaded(scratch_.data(), scratch_.size(), offset, h))) return rc;
    if (grows) endOfData_ = offset + h.span();
    fitted = true;
    return 0;
}

int RecordFile::release(uint64_t offset) {
    if ((!movedAway_.empty() && movedAway_.count(offset)) || absorbed(offset)) return ioError(ctERR_NOT_ACTIVE, 0);
    if (int rc = movedHere(offset) ? settleMoves() : 0) return rc;
    auto waiting = deferred_.empty() ? deferred_.end() : deferred_.find(offset);
    if (waiting == deferred_.end() && (letGoTargets_.empty() || !letGoTargets_.count(offset)))
        return releaseBlock(offset, nullptr);
    // A copy of the record's last write, waiting or let go since the last sync, that a cut or a
    // death keeps writes the record back in its block: the block is freed and held until the next
    // sync, so that nothing else takes it meanwhile, and the record comes back once (a version it
    // had, where its release was under way). The waiting copy is let go after the release: a death
    // between the two leaves the last version to the repair, never the one on the disk before it.
    std::pair<uint64_t, uint32_t> held;
    int rc = releaseBlock(offset, &held);
    if (rc) return rc;
    held_.push_back(held);
    if (waiting == deferred_.end()) return 0;
    rc = freeCopy(waiting->second.copy);
    deferredBytes_ -= waiting->second.bytes.size();
    deferred_.erase(waiting);
    return rc;
}

int RecordFile::releaseBlock(uint64_t offset, std::pair<uint64_t, uint32_t>* held) {
    BlockHeader h;
    int rc = readHeader(offset, h);
    if (rc) return rc;
    if (h.kind != BlockKind::Data && h.kind != BlockKind::Meta) return ioError(ctERR_NOT_ACTIVE, 0);
    if ((rc = beginChange())) return rc;
    auto spanBefore = spanBefore_.empty() ? spanBefore_.end() : spanBefore_.find(offset);
    if (spanBefore != spanBefore_.end()) {
        h.prevSpan = spanBefore->second;
        spanBefore_.erase(spanBefore);
    }
    if (h.kind == BlockKind::Data && recordCount_) --recordCount_;
    uint64_t start = offset;
    uint64_t capacity = h.capacity;
    uint32_t prevSpan = h.prevSpan;
    std::vector<uint64_t> absorbed;
    if (variableLength()) {
        // Join the free neighbours, so that space freed bit by bit serves larger records later.
        uint64_t next = offset + h.span();
        auto nf = freeByOffset_.find(next);
        BlockHeader nh;
        if (next < endOfData_ && nf != freeByOffset_.end() && readHeader(next, nh) == 0 &&
            nh.kind == BlockKind::Free && capacity + nh.span() <= kMaxCapacity) {
            capacity += nh.span();
            removeFree(next);
            absorbed.push_back(next);
        }
        BlockHeader ph;
        uint64_t prev = offset - prevSpan;
        if (prevSpan && freeByOffset_.count(prev) && readHeader(prev, ph) == 0 && ph.kind == BlockKind::Free &&
            ph.span() == prevSpan && capacity + prevSpan <= kMaxCapacity) {
            removeFree(prev);
            absorbed.push_back(offset);
            start = prev;
            capacity += prevSpan;
            prevSpan = ph.prevSpan;
        }
    }
    // The joined block's header, and its naming by the block after, go first; the headers it
    // absorbed are zeroed after the next sync, once those are on the disk. A power cut keeps any of
    // the writes since the last sync: till then the old headers lead past the joined one, torn or
    // not, and name it; zeroed before, with the naming lost, they left damage that nothing named,
    // and the repair went on at a stale header in the released record's bytes, over the record after.
    BlockHeader fh;
    fh.kind = BlockKind::Free;
    fh.capacity = static_cast<uint32_t>(capacity);
    fh.prevSpan = prevSpan;
    if ((rc = writeBlockHeader(start, fh))) return rc;
    const uint64_t after = start + fh.span();
    const bool last = !held && after >= endOfData_;
    if (!absorbed.empty() && after < endOfData_ && (rc = setPrevSpan(after, uint32_t(fh.span())))) return rc;
    unzeroed_.insert(absorbed.begin(), absorbed.end());
    if (held) {
        *held = {start, fh.capacity};
    } else if (last) {
        // The last block: the data simply ends earlier. No record lies past it, and appends will
        // write there: what it absorbed is zeroed now.
        endOfData_ = start;
        lastBlock_ = (start == kFirstBlock || prevSpan == 0) ? 0 : start - prevSpan;
        return zeroUnzeroed(start);
    } else {
        addFree(start, fh.capacity);
    }
    // Where no record may be on the disk, a cut has nothing there to lose: nothing waits. Past the
    // bound on what waits, a sync comes (and the zeroing after it).
    if (!mayBeOnDisk(start)) return zeroUnzeroed(start);
    return unzeroed_.size() >= kMaxUnzeroed ? syncOnly(false) : 0;
}

int RecordFile::zeroWaiting() {
    // A sync zeroes them once the joined headers are on the disk; the caller's sync after then has
    // the zeros there too. Zeroed only after that one, a cut could keep what it made durable (a
    // clean mark, a flush's answer) and lose them: a record released before would stay valid
    // inside its free block, and a later torn header there could lead a repair back to it.
    return unzeroed_.empty() ? 0 : syncOnly(false);
}

int RecordFile::zeroUnzeroed(uint64_t from) {
    // Zeroed, so that no free block covers a record header still valid (a scan after a crash
    // would take the record as both free and there).
    for (auto it = unzeroed_.lower_bound(from); it != unzeroed_.end(); it = unzeroed_.erase(it))
        if (int rc = zeroBlockHeader(*it)) return rc;
    return 0;
}

namespace {
// Moves made between two syncs before the next sync settles them (a bound on what they hold).
constexpr size_t kMaxUnsettledMoves = 4096;
} // namespace

int RecordFile::move(const Spot& spot, const void* data, uint32_t length, uint64_t from) {
    if (length > kMaxCapacity - 16) return ioError(ctERR_BAD_PARAMETER, 0);
    int rc = 0;
    if (movedHere(from)) return ioError(ctERR_BAD_PARAMETER, 0); // prepareMove() comes first
    // The new copy names the old one: a scan after a crash takes a sound new copy and frees the
    // old one if it is still there, else keeps the old one.
    std::vector<uint8_t> payload(length + kMoveExtra);
    if (length) std::memcpy(payload.data(), data, length);
    putLe64(payload.data() + length, from);
    if ((rc = commit(spot, payload.data(), uint32_t(payload.size()), BlockKind::Moving))) return rc;
    // A power cut keeps any of the writes since the last sync and loses the others, so the old
    // copy is left as it is until the new one is on the disk; the same for a record written
    // since the last sync, which a cut may lose but must never leave twice.
    movedFrom_[spot.offset] = from;
    movedAway_.insert(from);
    // A rewrite of the old copy waiting for a sync is dropped once the new copy is written: the
    // copy, kept by a cut or a death, writes a version of the record over the old copy, which the
    // new one lets go. Its block is freed only after the sync that settles this move.
    if (!deferred_.empty() && (rc = dropCopyOf(from))) return rc;
    return movedFrom_.size() >= kMaxUnsettledMoves ? settleMoves() : 0;
}

int RecordFile::settleMoves() {
    if (movedFrom_.empty()) return 0;
    std::vector<std::pair<uint64_t, uint64_t>> moves(movedFrom_.begin(), movedFrom_.end());
    std::sort(moves.begin(), moves.end());
    movedFrom_.clear();
    // Both copies are whole on the disk before the old one is let go, and it is gone there before
    // the new one is called Data (else both could stay). Its block holds no other record until the
    // new kind is on the disk too (held_): a scan would take that record for the old copy.
    int rc = syncOnly(false);
    // From here a new copy is the only one: a later move or free of it is one of a record on the
    // disk (as is any block before the end of data, after this sync).
    if (rc == 0) durableEnd_ = std::max(durableEnd_, endOfData_);
    std::vector<std::pair<uint64_t, uint32_t>> freed(moves.size());
    for (size_t i = 0; i < moves.size() && rc == 0; ++i) rc = releaseBlock(moves[i].second, &freed[i]);
    // The old copies count as moved away until they are free: a release's change of the span
    // before one still to be released must not take it for a record (see setPrevSpan).
    movedAway_.clear();
    if (rc == 0) rc = syncOnly(false);
    std::vector<uint8_t> payload;
    // The new kinds: a header across a sector goes whole or not at all, through a redo copy; the
    // copies of all of them are written first and share two syncs (see writeHeadersAcross).
    std::vector<std::pair<uint64_t, std::array<uint8_t, kHeaderSize>>> across;
    for (const auto& move : moves) {
        if (rc) return rc;
        BlockHeader h;
        if ((rc = readHeader(move.first, h))) return rc;
        if (h.kind != BlockKind::Moving || h.length < kMoveExtra) return ioError(ctERR_READ, EBADMSG);
        h.kind = BlockKind::Data;
        h.length -= kMoveExtra;
        payload.resize(h.length);
        if (h.length && (rc = readBytes(payload.data(), h.length, move.first + kHeaderSize))) return rc;
        h.payloadCrc = crc32c(payload.data(), h.length);
        std::array<uint8_t, kHeaderSize> raw;
        encodeHeader(move.first, h, raw.data());
        if (headerCrosses(move.first))
            across.emplace_back(move.first, raw);
        else if ((rc = writeBytes(raw.data(), kHeaderSize, move.first)))
            return rc;
        ++recordCount_;
    }
    if (rc == 0 && !across.empty()) rc = writeHeadersAcross(across);
    held_.insert(held_.end(), freed.begin(), freed.end());
    return rc;
}

int RecordFile::writeHeadersAcross(const std::vector<std::pair<uint64_t, std::array<uint8_t, kHeaderSize>>>& headers) {
    // The immediate form of writeInPlace for many headers at once: their redo copies one after
    // the other just past the end of data, a sync, the headers, a sync, the copies let go. A cut
    // keeps the copies whole before any header is written over, as with one.
    int rc = releasedCopiesFirst(endOfData_);
    uint64_t at = endOfData_;
    uint32_t prevSpan = lastBlock_ ? uint32_t(at - lastBlock_) : 0;
    std::vector<uint64_t> copies;
    std::array<uint8_t, kHeaderSize + kRedoExtra + kHeaderSize> block;
    for (const auto& header : headers) {
        if (rc) return rc;
        BlockHeader r;
        r.kind = BlockKind::Redo;
        r.length = r.capacity = kRedoExtra + kHeaderSize;
        r.prevSpan = prevSpan;
        putLe64(block.data() + kHeaderSize, header.first);
        std::memcpy(block.data() + kHeaderSize + kRedoExtra, header.second.data(), kHeaderSize);
        r.payloadCrc = crc32c(block.data() + kHeaderSize, r.length);
        encodeHeader(at, r, block.data());
        rc = writeHeaded(block.data(), block.size(), at, r);
        copies.push_back(at);
        prevSpan = uint32_t(r.span());
        at += r.span();
    }
    if (rc == 0) rc = syncOnly(false);
    for (size_t i = 0; i < headers.size() && rc == 0; ++i) rc = writeBytes(headers[i].second.data(), kHeaderSize, headers[i].first);
    if (rc == 0) rc = syncOnly(false);
    for (size_t i = 0; i < copies.size() && rc == 0; ++i) {
        // Done: the copies must never be written again.
        BlockHeader f;
        f.kind = BlockKind::Free;
        f.capacity = kRedoExtra + kHeaderSize;
        f.prevSpan = i ? uint32_t(copies[i] - copies[i - 1]) : (lastBlock_ ? uint32_t(copies[0] - lastBlock_) : 0);
        rc = writeBlockHeader(copies[i], f);
        letGoRedo_ = std::max(letGoRedo_, copies[i]);
    }
    return rc;
}

bool RecordFile::isRecord(uint64_t offset, const BlockHeader& h) const {
    if (h.kind == BlockKind::Data) return (movedAway_.empty() || movedAway_.count(offset) == 0) && !absorbed(offset);
    return h.kind == BlockKind::Moving && movedHere(offset);
}

int RecordFile::read(uint64_t offset, std::vector<uint8_t>& out, BlockKind kind) {
    // The header is read first and the record after it: both lines are asked for at once.
    if (!variableLength()) map_.prefetch(offset, kHeaderSize + fixedLength_);
    BlockHeader h;
    int rc = readHeader(offset, h);
    if (rc) return rc;
    if (kind == BlockKind::Data && !deferred_.empty()) {
        // A rewrite waiting for the next sync: its bytes are the record.
        auto waiting = deferred_.find(offset);
        if (waiting != deferred_.end() && isRecord(offset, h) && waiting->second.bytes.size() > kHeaderSize) {
            const std::vector<uint8_t>& bytes = waiting->second.bytes;
            out.assign(bytes.begin() + kHeaderSize, bytes.begin() + kHeaderSize + getLe32(bytes.data() + bLength));
            return 0;
        }
    }
    const bool moved = kind == BlockKind::Data && h.kind == BlockKind::Moving && movedHere(offset);
    if (moved ? h.length < kMoveExtra : (h.kind != kind || (kind == BlockKind::Data && !isRecord(offset, h))))
        return ioError(ctERR_NOT_ACTIVE, 0);
    if (kind == BlockKind::Data && !variableLength() && h.length - (moved ? kMoveExtra : 0) != fixedLength_)
        return ioError(ctERR_READ, EBADMSG);
    out.resize(h.length);
    if (h.length && (rc = readBytes(out.data(), h.length, offset + kHeaderSize))) return rc;
    if (crc32c(out.data(), h.length) != h.payloadCrc) return ioError(ctERR_READ, EBADMSG);
    if (moved) out.resize(h.length - kMoveExtra);
    return 0;
}

// ---------------------------------------------------------------------------------------------
// Physical order
// ---------------------------------------------------------------------------------------------

int RecordFile::forwardFrom(uint64_t from, uint64_t& found) {
    // A physical walk reads on through the file: the kernel reads ahead of it.
    if (map_.active() && (from >= readAhead_ || from + kReadAhead < readAhead_)) {
        map_.willNeed(from, kReadAhead);
        readAhead_ = from + kReadAhead / 2;
    }
    if (from == kFirstBlock) {
        // A walk from the first block meets every place anew, as the scan does.
        startReaderWalk();
    }
    while (from + kHeaderSize <= endOfData_) {
        BlockHeader h;
        int rc = readHeader(from, h);
        if (rc) {
            found = from;
            return rc;
        }
        if (isRecord(from, h)) {
            found = from;
            return 0;
        }
        from += h.span();
    }
    return ctERR_NO_RECORD;
}

uint64_t RecordFile::blockAfter(uint64_t offset) {
    BlockHeader h;
    if (offset >= kFirstBlock) {
        int rc = readHeader(offset, h);
        if (rc == 0) return offset + h.span();
        // The file failed (it was cut under its mapping), its bytes are not damaged: the walk
        // stays where it is and meets the failure, instead of ending quietly.
        if (rc == ctERR_READ && errno_ == EIO) return offset;
    }
    if (offset < kFirstBlock) return kFirstBlock;
    // A reader's steps past damage, one call at a time, make one walk from the first block: they
    // spend a budget of the same form as a repair's walk, renewed where a walk starts there. Each
    // place spends it once: met again, by that walk or a later one that starts further on, it
    // leads where it led before, never where a spent budget would.
    auto known = readerPast_.find(offset);
    if (known != readerPast_.end()) return known->second;
    const uint64_t left = readerSteps_;
    std::swap(probeSteps_, readerSteps_);
    uint64_t next = probeForward(offset, endOfData_);
    std::swap(probeSteps_, readerSteps_);
    // A probe that took no step past its first find went where it would with any budget left.
    // The places remembered are bounded: past that many, a place met again is probed anew with
    // what is left of the budget, and leads where it led before while that covers its look-ahead.
    // (Spending the budget there instead sent every place after to its first sound header, a
    // stale one in a damaged record's bytes among them, past records the scan keeps.)
    if (readerSteps_ != left && readerPast_.size() < kReaderPlaces) readerPast_.emplace(offset, next);
    return next;
}

int RecordFile::blockBefore(uint64_t x, uint64_t& before) {
    if (x <= kFirstBlock) return ctERR_NO_RECORD;
    BlockHeader h;
    uint64_t candidate = 0;
    if (x >= endOfData_) {
        x = endOfData_;
        candidate = lastBlock_;
    } else if (readHeader(x, h) == 0) {
        // A record whose write waits for the next sync has its span before in that write.
        auto waiting = deferred_.empty() ? deferred_.end() : deferred_.find(x);
        if (waiting != deferred_.end()) h.prevSpan = getLe32(waiting->second.bytes.data() + bPrevSpan);
        // So has an old copy moved away from such a write: its header on the disk may name a
        // header a join absorbed since, still valid inside the free block until the next sync.
        auto kept = spanBefore_.empty() ? spanBefore_.end() : spanBefore_.find(x);
        if (kept != spanBefore_.end()) h.prevSpan = kept->second;
        if (h.prevSpan) candidate = x - h.prevSpan;
    }
    if (candidate && readHeader(candidate, h) == 0 && candidate + h.span() == x) {
        before = candidate;
        return 0;
    }
    // The chain is broken (damaged bytes, or a block freed under us): look back for the nearest
    // sound block that ends at or before x.
    uint8_t raw[kHeaderSize];
    for (uint64_t p = x - 32; p >= kFirstBlock && p < x; p -= 8) {
        if (readBytes(raw, kHeaderSize, p, true) != 0) break;
        if (raw[7] == kMarker && headerValid(p, raw, x, h)) {
            before = p;
            return 0;
        }
    }
    return ctERR_NO_RECORD;
}

int RecordFile::backwardFrom(uint64_t before, uint64_t& found) {
    uint64_t x = std::min(before, endOfData_);
    for (;;) {
        uint64_t y;
        int rc = blockBefore(x, y);
        if (rc) return rc;
        BlockHeader h;
        if (readHeader(y, h) == 0 && isRecord(y, h)) {
            found = y;
            return 0;
        }
        x = y;
    }
}

// ---------------------------------------------------------------------------------------------
// Meta record
// ---------------------------------------------------------------------------------------------

int RecordFile::writeMeta(const std::vector<uint8_t>& bytes) {
    uint64_t old = metaOffset_;
    uint64_t offset = 0;
    int rc = add(bytes.data(), static_cast<uint32_t>(bytes.size()), offset, BlockKind::Meta);
    // The record is on the disk before a header names it: a power cut leaves the header before
    // (naming the old record, freed only after this) or the new one with its record.
    if (rc == 0) rc = syncFile();
    if (rc) return rc;
    // From here a write over it (its header, when its neighbour's span changes) may tear what a
    // header names: it goes through a synced redo copy, as over any block on the disk.
    durableEnd_ = std::max(durableEnd_, endOfData_);
    metaOffset_ = offset;
    if ((rc = writeHeader()) || (rc = syncFile())) {
        // Not known to be on the disk: the file goes on with the record it had, its header says
        // so again, and the new copy is freed (or, after a failed write, left to the next
        // repairing scan). The header is put back even where a failed write refuses all others:
        // one that went through before its sync failed would otherwise name the new record to
        // every later open, while this call answers that the file keeps the old. It goes where
        // the failed one went, never over the slot of the last synced header: a power cut then
        // leaves that header, or one of the two naming a record on the disk.
        metaOffset_ = old;
        ++sequence_;
        const int failed = failed_;
        failed_ = 0;
        const bool putBack = writeHeader() == 0;
        if (failed)
            failed_ = failed;
        else if (putBack)
            release(offset);
        return rc;
    }
    // The new record is in place; freeing the old one is tidying that a repairing scan also does,
    // so its failure does not undo a write that happened.
    if (old) release(old);
    return 0;
}

int RecordFile::readMeta(std::vector<uint8_t>& bytes) {
    int rc = metaOffset_ ? read(metaOffset_, bytes, BlockKind::Meta) : ioError(ctERR_READ, EBADMSG);
    // A file whose header reached the disk before the meta record it names (written so by
    // earlier versions, and cut by a power failure): the record the header before named, which
    // stays until the new one is in place. A repairing scan then frees the lost record's block.
    const bool missing = rc == ctERR_NOT_ACTIVE || rc == ctERR_BAD_PARAMETER || (rc == ctERR_READ && errno_ == EBADMSG);
    if (missing && olderMetaOffset_ && olderMetaOffset_ != metaOffset_ &&
        read(olderMetaOffset_, bytes, BlockKind::Meta) == 0) {
        metaOffset_ = olderMetaOffset_;
        return 0;
    }
    return rc;
}

// ---------------------------------------------------------------------------------------------
// Scan and repair
// ---------------------------------------------------------------------------------------------

int RecordFile::scan(bool repair, const std::function<int(uint64_t, const std::vector<uint8_t>&)>& visit,
                     ScanResult& result) {
    int rc = scanBlocks(repair, visit, result);
    // Half repaired (the free lists, the count and the moves' new copies not all done): as after
    // a crash, nothing more is written, and the next open repairs the file whole.
    if (rc && repair && writable_) needsScan_ = true;
    return rc;
}

int RecordFile::scanBlocks(bool repair, const std::function<int(uint64_t, const std::vector<uint8_t>&)>& visit,
                           ScanResult& result) {
    result = ScanResult();
    repair = repair && writable_;
    if (writable_ && !failed_) {
        // Nothing waits behind a copy that the repair below would take for a crash's and let go.
        if (int rc = writeWaiting()) return rc;
        if (int rc = writtenCopies_.empty() ? 0 : syncOnly(false)) return rc;
    }
    uint64_t bound = endOfData_;
    if (repair) {
        needsScan_ = false;
        int rc = beginChange();
        if (rc == 0) rc = replayRedo(bound);
        const uint64_t ended = bound;
        // The torn tail is found after the replay of the redo copies, whose finished writes may
        // be the headers that lead the walk to it. The moves' walk stops there: it then reads the
        // bytes the scan's does, to the same bound, and so goes the same way past damage (its
        // look-ahead depends on both).
        uint64_t tail = bound;
        if (rc == 0) rc = findTornTail(bound, tail);
        std::vector<uint64_t> oldCopies;
        if (rc == 0) rc = replayKind(tail, BlockKind::Moving, &oldCopies);
        if (rc == 0) rc = syncOnly(false);
        if (rc == 0) rc = cutTornTail(tail, bound);
        if (rc == 0) rc = freeMovedCopies(oldCopies, bound);
        if (rc == 0 && !oldCopies.empty()) rc = syncOnly(false);
        if (rc) return rc;
        if (bound < ended) {
            // Counted as the walk below would have counted that tail.
            ++result.damaged;
            result.repairedBytes += ended - bound;
        }
        clearFree();
        held_.clear();
        recordCount_ = 0;
    }
    ProbeBudget budget(*this, bound);
    std::vector<uint8_t> payload;
    // Free blocks whose stale headers go once the walk is done: a probe past damage further on
    // may ask whether one of them ends at that damage, and the moves' pass before answered over
    // the bytes as they were.
    std::vector<std::pair<uint64_t, uint64_t>> tidy;
    uint64_t p = kFirstBlock;
    uint64_t prev = 0;
    uint64_t dataBlocks = 0;
    bool metaSeen = false;
    while (p + kHeaderSize <= bound) {
        BlockHeader h;
        int rc = readHeaderWithin(p, bound, h);
        if (rc == ctERR_READ && errno_ == EBADMSG) {
            ++result.damaged;
            uint64_t q = pastDamage(p, bound);
            if (q >= bound) {
                if (repair) {
                    result.repairedBytes += bound - p;
                    bound = p; // a torn or damaged tail: the data ends here
                }
                break;
            }
            if (repair && q - p >= kHeaderSize + 8) {
                BlockHeader fh;
                fh.kind = BlockKind::Free;
                fh.capacity = static_cast<uint32_t>(std::min<uint64_t>(q - p - kHeaderSize, kMaxCapacity));
                fh.prevSpan = prev ? uint32_t(p - prev) : 0;
                if (fh.span() == q - p) {
                    // Whole or not at all, even across a sector: a torn header here could bring
                    // back an older one of another span, over the sound block that follows.
                    if ((rc = writeLiveHeader(p, fh))) return rc;
                    addFree(p, fh.capacity);
                    result.repairedBytes += q - p;
                    prev = p;
                }
            }
            p = q;
            continue;
        }
        if (rc) return rc;
        if (repair && h.prevSpan != (prev ? p - prev : 0)) {
            h.prevSpan = prev ? uint32_t(p - prev) : 0;
            if ((rc = writeLiveHeader(p, h))) return rc;
        }
        if (h.kind == BlockKind::Data) {
            ++dataBlocks;
            bool sound = readSoundPayload(p, h, payload) && (variableLength() || h.length == fixedLength_);
            if (sound) {
                ++result.records;
                if (visit && (rc = visit(p, payload)) != 0) return rc;
            } else {
                ++result.damaged;
                if (repair) {
                    // Its bytes are gone: free space, so that no walk meets a record that the
                    // scan (and so a rebuilt index) leaves out. Whole or not at all, as every
                    // header this walk turns free: torn across a sector, it would no longer name
                    // the damage before it, and the next repair's probe past that damage could
                    // go on at a stale header over the records after it.
                    --dataBlocks;
                    h.kind = BlockKind::Free;
                    h.length = 0;
                    h.payloadCrc = 0;
                    if ((rc = writeLiveHeader(p, h))) return rc;
                    tidy.emplace_back(p + 8, p + h.span());
                    addFree(p, h.capacity);
                    result.repairedBytes += h.span();
                }
            }
        } else if (h.kind == BlockKind::Moving && repair) {
            // A move cut short: keep the old copy while it is there, else finish the move. (The
            // redo pass before freed the old copy of every sound new one.)
            bool sound = h.length >= kMoveExtra && readSoundPayload(p, h, payload);
            BlockHeader old;
            uint64_t from = sound ? getLe64(payload.data() + h.length - kMoveExtra) : 0;
            bool oldThere = sound && from != p && readHeaderWithin(from, bound, old) == 0 && old.kind == BlockKind::Data;
            if (!sound || oldThere) {
                h.kind = BlockKind::Free;
                h.length = 0;
                h.payloadCrc = 0;
                if ((rc = writeLiveHeader(p, h))) return rc;
                addFree(p, h.capacity);
            } else {
                h.kind = BlockKind::Data;
                h.length -= kMoveExtra;
                payload.resize(h.length);
                h.payloadCrc = crc32c(payload.data(), h.length);
                if ((rc = writeLiveHeader(p, h))) return rc;
                ++dataBlocks;
                ++result.records;
                if (visit && (rc = visit(p, payload)) != 0) return rc;
            }
        } else if (h.kind == BlockKind::Free && repair) {
            tidy.emplace_back(p + 8, p + h.span());
            addFree(p, h.capacity);
        } else if (h.kind == BlockKind::Meta) {
            if (p == metaOffset_) {
                metaSeen = true;
            } else if (repair) {
                // A meta record left behind by an interrupted replacement.
                h.kind = BlockKind::Free;
                h.length = 0;
                h.payloadCrc = 0;
                if ((rc = writeLiveHeader(p, h))) return rc;
                addFree(p, h.capacity);
            }
        }
        prev = p;
        p += h.span();
    }
    if (repair) {
        bool walkSynced = false;
        for (const auto& block : tidy)
            if (int rc = zeroStaleHeaders(block.first, block.second, walkSynced)) return rc;
        endOfData_ = std::min(p, bound);
        // A free block at the very end is just unused file.
        while (prev && freeByOffset_.count(prev) && prev + 24 + freeByOffset_[prev] == endOfData_) {
            BlockHeader ph;
            if (readHeader(prev, ph) != 0) break;
            removeFree(prev);
            endOfData_ = prev;
            prev = ph.prevSpan ? prev - ph.prevSpan : 0;
        }
        lastBlock_ = prev;
        recordCount_ = dataBlocks;
        if (!metaSeen) metaOffset_ = 0;
        // What lies past the new end (a torn tail, blocks of earlier layouts, redo copies a cut
        // kept) leaves the disk before anything is written there: else a close that writes its
        // free table at the end, cut before it cuts the file, leaves those bytes behind a header
        // that is no block's, and the next repair, going on past that damage, takes them for
        // blocks (a redo copy among them would write over the record now in its target).
        long long size = file_.size();
        int rc = 0;
        if (size >= 0 && uint64_t(size) > endOfData_ && (rc = truncateFile(endOfData_)) == 0) rc = syncOnly(false);
        if (rc == 0) rc = writeHeader();
        if (rc) return rc;
    }
    return 0;
}

int RecordFile::appendGap(uint64_t bytes) {
    int rc = beginChange();
    if (rc) return rc;
    // Room grown ahead of the data may hold pages made ready for writing: cut it, so that the
    // gap stays sparse.
    long long grown = file_.size();
    if (grown > 0 && uint64_t(grown) > endOfData_ && (rc = truncateFile(endOfData_))) return rc;
    gapping_ = true;
    struct Done {
        bool& flag;
        ~Done() { flag = false; }
    } done{gapping_};
    while (bytes >= kHeaderSize + 8) {
        BlockHeader pad;
        pad.kind = BlockKind::Pad;
        pad.capacity = static_cast<uint32_t>(std::min<uint64_t>(floor8(bytes - kHeaderSize), 0xF0000000u));
        pad.prevSpan = lastBlock_ ? uint32_t(endOfData_ - lastBlock_) : 0;
        if (endOfData_ + pad.span() > limit_) return ioError(ctERR_ABOVE_4GB, EFBIG);
        if ((rc = writeBlockHeader(endOfData_, pad))) return rc;
        lastBlock_ = endOfData_;
        endOfData_ += pad.span();
        bytes -= pad.span();
    }
    // The file covers the gap (sparse), as it covers every block.
    long long size = file_.size();
    if (size >= 0 && uint64_t(size) < endOfData_) return truncateFile(endOfData_);
    return 0;
}

} // namespace isam
