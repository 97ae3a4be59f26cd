// Life of the index file: create, open, meta page, clean state, page allocation.
#include "isam/btree/BTreeFile.h"

#include "isam/Crc32.h"
#include "isam/btree/BTreeBulk.h"

#include <algorithm>
#include <atomic>
#include <cstring>
#include <unistd.h>

namespace isam::bt {
namespace {

// Brings the index file into use and out of it again, and keeps the header in page 0 in step with
// the pages behind it. create and open both go through setup, which derives node capacities from
// the key lengths and makes the page cache. The order of writes carries the clean state:
// markChanging puts "not clean" on disk before a change, and setState syncs the pages before a
// clean header. allocPage and freePage work on the page count and free list in memory, which reach
// the disk through writeMeta.
bool validPageSize(uint32_t ps) {
    return ps >= kMinPageSize && ps <= kMaxPageSize && (ps & (ps - 1)) == 0;
}

// Smallest page size at least the node size asked for that gives every index kMinFanout
// entries per node and holds every descriptor; 0 when none does.
uint32_t choosePageSize(const std::vector<IndexDef>& defs, uint32_t asked) {
    uint32_t widest = 0;
    // An internal slot is the widest thing a node holds: key, offset and a 4-byte child number.
    for (const IndexDef& d : defs) widest = std::max(widest, d.keyLength + kOffsetBytes + 4);
    uint32_t ps = kMinPageSize;
    while (ps < asked && ps < kMaxPageSize) ps <<= 1;
    for (;; ps <<= 1) {
        if ((ps - kNodeHeader) / widest >= kMinFanout && kMetaDescriptors + defs.size() * kDescriptorSize <= ps)
            return ps;
        // Tested after the size itself was tried, so the largest size gets its chance too.
        if (ps >= kMaxPageSize) return 0;
    }
}

} // namespace

BTreeFile::BTreeFile() = default;

BTreeFile::~BTreeFile() { close(); }

uint64_t BTreeFile::nextVersion() {
    // One counter for all BTreeFile objects. The first value is 1, so a version differs from the 0
    // that hintVersion begins with.
    static std::atomic<uint64_t> counter{0};
    return ++counter;
}

void BTreeFile::setup(const std::vector<IndexDef>& defs, uint32_t pageSize, const IndexOptions& options) {
    pageSize_ = pageSize;
    idx_.clear();
    uint32_t widest = 0;
    for (const IndexDef& d : defs) {
        Tree t;
        t.def = d;
        t.entrySize = d.keyLength + kOffsetBytes;
        t.leafCap = (pageSize - kNodeHeader) / t.entrySize;
        t.innerCap = (pageSize - kNodeHeader) / (t.entrySize + 4);
        t.version = nextVersion();
        widest = std::max(widest, t.entrySize + 4);
        idx_.push_back(t);
    }
    entry_.assign(widest, 0);
    // insertInParent lays out one slot more than a full node holds, for whichever index is split.
    // With slots of 300 bytes and pages of 4096 this gives 15 * 300 = 4500 bytes, above the 4096 +
    // 300 that bound the need.
    scratch_.assign((pageSize / std::max<uint32_t>(widest, 1) + 2) * widest, 0);
    // The budget is in nodes of the size asked for; long keys make fewer, larger pages.
    uint64_t bytes = static_cast<uint64_t>(options.cachePages) * std::max<uint32_t>(options.nodeSize, 512);
    // For example, 1000 nodes of 512 bytes become 125 pages of 4096.
    cache_ = std::make_unique<PageCache>(file_, pageSize, static_cast<size_t>(bytes / pageSize));
}

int BTreeFile::create(const std::string& path, const std::vector<IndexDef>& defs, const IndexOptions& options) {
    if (file_.isOpen()) return ctERR_BAD_PARAMETER;
    // The descriptor in the header stores the length in 16 bits.
    for (const IndexDef& d : defs)
        if (d.keyLength == 0 || d.keyLength > 0xFFFF) return ctERR_BAD_PARAMETER;
    uint32_t ps = choosePageSize(defs, options.nodeSize);
    if (ps == 0) return ctERR_BAD_PARAMETER;
    // Otherwise guarded would refuse at once with the code left by a file used before.
    brokenCode_ = 0;
    try {
        file_.create(path);
    } catch (const BtError& e) {
        lastErrno_ = e.errNo();
        return e.code();
    }
    int rc = guarded([&] {
        writable_ = true;
        setup(defs, ps, options);
        state_ = IndexState{false, 0, options.nodeSize};
        // Page 0 is the header and each index starts with one root leaf behind it: 3 indexes make
        // 4 pages, with roots 1, 2 and 3.
        pageCount_ = 1 + static_cast<uint32_t>(idx_.size());
        freeHead_ = freeCount_ = 0;
        for (size_t i = 0; i < idx_.size(); ++i) {
            uint32_t pg = static_cast<uint32_t>(1 + i);
            Page root(cache_.get(), cache_->fresh(pg));
            initNode(root.edit(), ps, kLeafPage, static_cast<uint16_t>(i), pg);
            idx_[i].root = pg;
        }
        writeMeta();
        // The header just written says not clean, so markChanging need not write and sync it
        // before the first insert.
        cleanOnDisk_ = false;
        return 0;
    });
    if (rc != 0) {
        abandon();
        ::unlink(path.c_str());
        return rc == ctERR_WRITE ? ctERR_FILE_CREATE : rc;
    }
    return 0;
}

int BTreeFile::open(const std::string& path, bool writable, const IndexOptions& options) {
    if (file_.isOpen()) return ctERR_BAD_PARAMETER;
    brokenCode_ = 0;
    try {
        file_.open(path, writable);
    } catch (const BtError& e) {
        lastErrno_ = e.errNo();
        return e.code();
    }
    writable_ = writable;
    int rc = guarded([&] {
        readMeta();
        // readMeta fills in only what the descriptors hold. setup then rebuilds idx_ with
        // capacities and versions, so root, height and count are kept aside here and put back
        // after it.
        std::vector<Tree> stored = idx_;
        std::vector<IndexDef> defs;
        for (const Tree& t : stored) defs.push_back(t.def);
        setup(defs, pageSize_, options);
        for (size_t i = 0; i < stored.size(); ++i) {
            idx_[i].root = stored[i].root;
            idx_[i].height = stored[i].height;
            idx_[i].count = stored[i].count;
        }
        return 0;
    });
    if (rc != 0) abandon();
    return rc;
}

void BTreeFile::readMeta() {
    uint64_t size = file_.size();
    if (size < kMinPageSize) throwCorrupt("index file too short: " + file_.path());
    // The page size is known only from the header itself, so the smallest page is read first, and
    // the full header page once ps has been checked.
    std::vector<uint8_t> head(kMinPageSize);
    file_.read(0, head.data(), head.size());
    if (memcmp(head.data() + kMetaMagic, kMagic, sizeof kMagic) != 0 || pageType(head.data()) != kMetaPage)
        throwCorrupt("not an index file: " + file_.path());
    uint32_t ps = getLe32(head.data() + kMetaPageSize);
    if (getLe32(head.data() + kMetaVersion) != kFormatVersion || !validPageSize(ps) || size < ps)
        throwCorrupt("index file of unknown format: " + file_.path());
    std::vector<uint8_t> meta(ps);
    file_.read(0, meta.data(), ps);
    const uint8_t* m = meta.data();
    if (getLe32(m) != crc32c(m + 4, ps - 4)) throwCorrupt("index file header fails its checksum: " + file_.path());
    uint32_t n = getLe32(m + kMetaIndexCount);
    // Computed in 64 bits, so that a huge index count cannot wrap round and pass.
    if (kMetaDescriptors + static_cast<uint64_t>(n) * kDescriptorSize > ps)
        throwCorrupt("index file header: bad index count");
    pageSize_ = ps;
    state_.clean = (getLe32(m + kMetaFlags) & kFlagClean) != 0;
    state_.generation = getLe64(m + kMetaGeneration);
    state_.nominalNodeSize = getLe32(m + kMetaNominalNode);
    cleanOnDisk_ = state_.clean;
    pageCount_ = getLe32(m + kMetaPageCount);
    freeHead_ = getLe32(m + kMetaFreeHead);
    freeCount_ = getLe32(m + kMetaFreeCount);
    // A file that is not clean may not have had its first pages written yet (its owner
    // rebuilds it); beyond those, no page count may exceed the file.
    uint64_t pagesOnDisk = size / ps;
    // With 3 indexes and just the header on disk, a page count of 4 passes when not clean (most is
    // 4) and is refused when clean (most is 1).
    uint64_t most = state_.clean ? pagesOnDisk : std::max<uint64_t>(pagesOnDisk, 1 + uint64_t(n));
    if (pageCount_ < 1 + n || pageCount_ > most || freeHead_ >= pageCount_ || freeCount_ >= pageCount_)
        throwCorrupt("index file header: page counts disagree with the file");
    idx_.clear();
    for (uint32_t i = 0; i < n; ++i) {
        const uint8_t* d = m + kMetaDescriptors + i * kDescriptorSize;
        Tree t;
        t.def.keyLength = getLe16(d);
        t.def.duplicates = d[2] != 0;
        t.root = getLe32(d + 4);
        t.height = getLe32(d + 8);
        t.count = getLe64(d + 16);
        // The height limit also protects memory: Spot keeps the path of a descent in an array of
        // kMaxHeight steps.
        if (t.def.keyLength == 0 || (ps - kNodeHeader) / (t.def.keyLength + kOffsetBytes + 4) < kMinFanout ||
            t.root == 0 || t.root >= pageCount_ || t.height == 0 || t.height > kMaxHeight)
            throwCorrupt("index file header: bad descriptor of index " + std::to_string(i));
        idx_.push_back(t);
    }
}

void BTreeFile::writeMeta() {
    std::vector<uint8_t> meta(pageSize_, 0);
    uint8_t* m = meta.data();
    m[4] = kMetaPage;
    memcpy(m + kMetaMagic, kMagic, sizeof kMagic);
    putLe32(m + kMetaVersion, kFormatVersion);
    putLe32(m + kMetaPageSize, pageSize_);
    putLe32(m + kMetaFlags, state_.clean ? kFlagClean : 0);
    putLe32(m + kMetaIndexCount, static_cast<uint32_t>(idx_.size()));
    putLe64(m + kMetaGeneration, state_.generation);
    putLe32(m + kMetaPageCount, pageCount_);
    putLe32(m + kMetaFreeHead, freeHead_);
    putLe32(m + kMetaFreeCount, freeCount_);
    putLe32(m + kMetaNominalNode, state_.nominalNodeSize);
    for (size_t i = 0; i < idx_.size(); ++i) {
        uint8_t* d = m + kMetaDescriptors + i * kDescriptorSize;
        putLe16(d, static_cast<uint16_t>(idx_[i].def.keyLength));
        d[2] = idx_[i].def.duplicates ? 1 : 0;
        putLe32(d + 4, idx_[i].root);
        putLe32(d + 8, idx_[i].height);
        putLe64(d + 16, idx_[i].count);
    }
    // Comes last, because the checksum covers every field after its own four bytes.
    putLe32(m, crc32c(m + 4, pageSize_ - 4));
    file_.write(0, m, pageSize_);
}

// Before the first change of a clean file: the header says "not clean" on disk first.
void BTreeFile::markChanging() {
    requireWritable();
    state_.clean = false;
    // Only the first change after a clean state pays for the write and the sync.
    if (!cleanOnDisk_) return;
    writeMeta();
    file_.sync();
    cleanOnDisk_ = false;
}

int BTreeFile::setState(const IndexState& s) {
    return guarded([&] {
        requireWritable();
        // A clean state is only true once every page is on the disk, before the header.
        if (s.clean) {
            writeOut();
            file_.sync();
        }
        state_ = s;
        writeMeta();
        file_.sync();
        cleanOnDisk_ = s.clean;
        return 0;
    });
}

BTreeFile::Tree& BTreeFile::tree(size_t index) {
    if (index >= idx_.size()) throw BtError(ctERR_BAD_PARAMETER, 0, "no index " + std::to_string(index));
    return idx_[index];
}

IndexDef BTreeFile::indexDef(size_t index) const { return index < idx_.size() ? idx_[index].def : IndexDef{}; }

uint64_t BTreeFile::entryCount(size_t index) const { return index < idx_.size() ? idx_[index].count : 0; }

void BTreeFile::requireWritable() const {
    // guarded does not treat this code as a failure of the file, so the object stays usable for
    // reading.
    if (!writable_) throw BtError(ctERR_BAD_PARAMETER, EBADF, "index file opened read-only");
}

IndexStats BTreeFile::stats() const {
    IndexStats s;
    // There is no cache before the first create or open. It outlives close, so the counts can
    // still be read then.
    if (!cache_) return s;
    const CacheStats& c = cache_->stats();
    s.requests = c.requests;
    s.hits = c.hits;
    s.reads = c.reads;
    s.bytesRead = c.bytesRead;
    s.writes = c.writes;
    s.bytesWritten = c.bytesWritten;
    return s;
}

// Every page to the file, which holds no more than its pages (it grows ahead of them).
void BTreeFile::writeOut() {
    cache_->flush();
    file_.trimTo(static_cast<uint64_t>(pageCount_) * pageSize_);
}

int BTreeFile::flush() {
    return guarded([&] {
        if (!writable_) return 0;
        writeOut();
        // A clean state was written by setState, and nothing has changed since.
        if (state_.clean) return 0;
        // The pages need no sync of their own before this header, as it still says not clean.
        writeMeta();
        file_.sync();
        return 0;
    });
}

int BTreeFile::close() {
    if (!file_.isOpen()) return 0;
    // The file is closed whatever flush returns. On a broken object flush writes nothing and gives
    // back the stored code.
    int rc = flush();
    abandon();
    return rc;
}

void BTreeFile::abandon() {
    if (cache_) cache_->discardAll();
    file_.close();
}

uint32_t BTreeFile::allocPage() {
    if (freeHead_ != 0) {
        // Freed pages are used before the file grows, the latest first. The page still has its
        // free type, so the caller must initialise it.
        uint32_t pg = freeHead_;
        Page f(cache_.get(), cache_->fetch(pg));
        if (pageType(f.data()) != kFreePage) throwCorrupt("free list holds a page in use");
        freeHead_ = link0(f.data());
        if (freeHead_ >= pageCount_ || freeCount_ == 0) throwCorrupt("free list leads outside the file");
        --freeCount_;
        return pg;
    }
    if (pageCount_ == UINT32_MAX) throw BtError(ctERR_WRITE, EFBIG, "index file full");
    // Only the count grows here; the page takes shape when the caller makes it fresh in the cache.
    return pageCount_++;
}

void BTreeFile::freePage(uint32_t pgno) {
    Page f(cache_.get(), cache_->fresh(pgno));
    // The old content is overwritten, so links still needed must be read beforehand. Free pages
    // form a chain through link 0 that ends with 0.
    initNode(f.edit(), pageSize_, kFreePage, 0, pgno);
    setLink0(f.edit(), freeHead_);
    freeHead_ = pgno;
    ++freeCount_;
}

Page BTreeFile::fetchNode(const Tree& t, uint32_t pgno, PageType type, size_t i) {
    if (pgno == 0 || pgno >= pageCount_) throwCorrupt("index link outside the file: " + std::to_string(pgno));
    const uint8_t* in = cache_->peek(pgno);
    Page p = in ? Page(cache_.get(), pgno, in) : Page(cache_.get(), cache_->fetch(pgno));
    const uint8_t* d = p.data();
    uint32_t cap = type == kLeafPage ? t.leafCap : t.innerCap;
    // The count check keeps slot addresses inside the page, since callers loop up to nodeCount.
    if (pageType(d) != type || pageIndex(d) != i || nodeCount(d) > cap)
        throwCorrupt("index page " + std::to_string(pgno) + " is not a node of index " + std::to_string(i));
    return p;
}

} // namespace isam::bt
