// Life of the index file: create, open, meta page, dirty flag, page allocation.
#include "isam/btree/BTreeFile.h"

#include "isam/Crc32c.h"
#include "isam/btree/BTreeBulk.h"
#include "isam/btree/PageLayout.h"

#include <algorithm>
#include <atomic>
#include <cstring>
#include <unistd.h>

namespace isam::bt {
namespace {

uint32_t roundUpPow2(uint32_t v) {
    uint32_t p = kMinPageSize;
    while (p < v && p < kMaxPageSize) p <<= 1;
    return p;
}

bool validPageSize(uint32_t ps) {
    return ps >= kMinPageSize && ps <= kMaxPageSize && (ps & (ps - 1)) == 0;
}

// Smallest page size at least the hint that gives every index kMinFanout entries per node
// and holds every descriptor; 0 when none does.
uint32_t choosePageSize(const std::vector<IndexDef>& defs, uint32_t hint) {
    uint32_t widest = 0;
    for (const IndexDef& d : defs) widest = std::max(widest, d.keyLength + kOffsetBytes + 4);
    for (uint32_t ps = roundUpPow2(hint);; ps <<= 1) {
        bool fits = (ps - kNodeHeader) / widest >= kMinFanout &&
                    kMetaDescriptors + defs.size() * kDescriptorSize <= ps;
        if (fits) return ps;
        if (ps >= kMaxPageSize) return 0;
    }
}

} // namespace

uint64_t BtCursor::offset() const { return getBE64(entry_.data() + keyLength_); }

BTreeFile::BTreeFile() = default;

uint64_t BTreeFile::nextVersion() {
    static std::atomic<uint64_t> counter{0};
    return ++counter;
}

BTreeFile::~BTreeFile() {
    if (file_.isOpen()) close();
}

void BTreeFile::setup(const std::vector<IndexDef>& defs, uint32_t pageSize, const BtOptions& options) {
    pageSize_ = pageSize;
    idx_.clear();
    uint32_t widest = 0;
    for (const IndexDef& d : defs) {
        IndexState s;
        s.def = d;
        s.entrySize = d.keyLength + kOffsetBytes;
        s.cmpLength = d.duplicates ? s.entrySize : d.keyLength;
        s.leafCap = (pageSize - kNodeHeader) / s.entrySize;
        s.innerCap = (pageSize - kNodeHeader) / (s.entrySize + 4);
        s.version = nextVersion();
        widest = std::max(widest, s.entrySize + 4);
        idx_.push_back(s);
    }
    entry_.assign(widest, 0);
    scratch_.assign((pageSize / std::max<uint32_t>(widest, 1) + 2) * widest, 0);
    uint64_t bytes = static_cast<uint64_t>(options.cacheBuffers) * std::max<uint32_t>(options.nodeSize, 512);
    cache_ = std::make_unique<PageCache>(file_, pageSize, static_cast<size_t>(bytes / pageSize));
}

BtStatus BTreeFile::create(const std::string& path, const std::vector<IndexDef>& defs,
                           const BtOptions& options, bool replace, std::unique_ptr<BTreeFile>& out) {
    out.reset();
    for (const IndexDef& d : defs)
        if (d.keyLength == 0 || d.keyLength > 0xFFFF) return BtStatus::BadParam;
    uint32_t ps = choosePageSize(defs, options.nodeSize);
    if (ps == 0) return BtStatus::BadParam;
    std::unique_ptr<BTreeFile> f(new BTreeFile());
    BtStatus st = f->guarded([&] {
        f->file_.create(path, replace);
        f->writable_ = true;
        f->setup(defs, ps, options);
        f->pageCount_ = 1;
        for (size_t i = 0; i < f->idx_.size(); ++i) {
            uint32_t pg = f->pageCount_++;
            Page root(f->cache_.get(), f->cache_->fresh(pg));
            initNode(root.edit(), ps, kLeafPage, static_cast<uint16_t>(i), pg);
            f->idx_[i].root = pg;
        }
        // Dirty until the first clean close: a crash while it is being filled leaves it so.
        f->writeMeta(true);
        f->dirtyOnDisk_ = true;
        return BtStatus::Ok;
    });
    if (st != BtStatus::Ok) {
        if (f->file_.isOpen() && st != BtStatus::Exists) ::unlink(path.c_str());
        f->abandon();
        return st;
    }
    out = std::move(f);
    return BtStatus::Ok;
}

BtStatus BTreeFile::open(const std::string& path, bool writable, const BtOptions& options,
                         std::unique_ptr<BTreeFile>& out) {
    out.reset();
    std::unique_ptr<BTreeFile> f(new BTreeFile());
    BtStatus st = f->guarded([&] {
        f->file_.open(path, writable);
        f->writable_ = writable;
        f->readMeta();
        // Re-reading with the real options sizes the cache; readMeta set the indexes.
        std::vector<IndexDef> defs;
        for (const IndexState& s : f->idx_) defs.push_back(s.def);
        std::vector<IndexState> kept = f->idx_;
        f->setup(defs, f->pageSize_, options);
        for (size_t i = 0; i < kept.size(); ++i) {
            f->idx_[i].root = kept[i].root;
            f->idx_[i].height = kept[i].height;
            f->idx_[i].count = kept[i].count;
        }
        return BtStatus::Ok;
    });
    if (st != BtStatus::Ok) {
        f->abandon();
        return st;
    }
    out = std::move(f);
    return BtStatus::Ok;
}

void BTreeFile::readMeta() {
    uint64_t size = file_.size();
    if (size < kMinPageSize) throwCorrupt("index file too short: " + file_.path());
    std::vector<uint8_t> head(kMinPageSize);
    file_.read(0, head.data(), head.size());
    if (memcmp(head.data() + kMetaMagic, kMagic, sizeof kMagic) != 0 || pageType(head.data()) != kMetaPage)
        throwCorrupt("not an index file: " + file_.path());
    uint32_t ps = get32(head.data() + kMetaPageSize);
    if (get32(head.data() + kMetaVersion) != kFormatVersion || !validPageSize(ps) || size < ps)
        throwCorrupt("index file of unknown format: " + file_.path());
    std::vector<uint8_t> meta(ps);
    file_.read(0, meta.data(), ps);
    if (get32(meta.data()) != crc32c(meta.data() + 4, ps - 4))
        throwCorrupt("index file header fails its checksum: " + file_.path());
    uint32_t n = get32(meta.data() + kMetaIndexCount);
    if (kMetaDescriptors + static_cast<uint64_t>(n) * kDescriptorSize > ps)
        throwCorrupt("index file header: bad index count");
    pageSize_ = ps;
    openedDirty_ = (get32(meta.data() + kMetaFlags) & kFlagDirty) != 0;
    dirtyOnDisk_ = openedDirty_;
    generation_ = get64(meta.data() + kMetaGeneration);
    pageCount_ = get32(meta.data() + kMetaPageCount);
    freeHead_ = get32(meta.data() + kMetaFreeHead);
    freeCount_ = get32(meta.data() + kMetaFreeCount);
    // A dirty file may not have had its pages written yet; its owner rebuilds it anyway.
    bool shortFile = !openedDirty_ && static_cast<uint64_t>(pageCount_) * ps > size;
    if (pageCount_ < 1 + n || shortFile || freeHead_ >= pageCount_ || freeCount_ >= pageCount_)
        throwCorrupt("index file header: page counts disagree with the file");
    idx_.clear();
    for (uint32_t i = 0; i < n; ++i) {
        const uint8_t* d = meta.data() + kMetaDescriptors + i * kDescriptorSize;
        IndexState s;
        s.def.keyLength = get16(d);
        s.def.duplicates = d[2] != 0;
        s.root = get32(d + 4);
        s.height = get32(d + 8);
        s.count = get64(d + 16);
        s.entrySize = s.def.keyLength + kOffsetBytes;
        if (s.def.keyLength == 0 || (ps - kNodeHeader) / (s.entrySize + 4) < kMinFanout || s.root == 0 ||
            s.root >= pageCount_ || s.height == 0 || s.height > kMaxHeight)
            throwCorrupt("index file header: bad descriptor of index " + std::to_string(i));
        idx_.push_back(s);
    }
}

void BTreeFile::writeMeta(bool dirty) {
    std::vector<uint8_t> meta(pageSize_, 0);
    uint8_t* m = meta.data();
    m[4] = kMetaPage;
    memcpy(m + kMetaMagic, kMagic, sizeof kMagic);
    put32(m + kMetaVersion, kFormatVersion);
    put32(m + kMetaPageSize, pageSize_);
    put32(m + kMetaFlags, dirty ? kFlagDirty : 0);
    put32(m + kMetaIndexCount, static_cast<uint32_t>(idx_.size()));
    put64(m + kMetaGeneration, generation_);
    put32(m + kMetaPageCount, pageCount_);
    put32(m + kMetaFreeHead, freeHead_);
    put32(m + kMetaFreeCount, freeCount_);
    for (size_t i = 0; i < idx_.size(); ++i) {
        uint8_t* d = m + kMetaDescriptors + i * kDescriptorSize;
        put16(d, static_cast<uint16_t>(idx_[i].def.keyLength));
        d[2] = idx_[i].def.duplicates ? 1 : 0;
        put32(d + 4, idx_[i].root);
        put32(d + 8, idx_[i].height);
        put64(d + 16, idx_[i].count);
    }
    put32(m, crc32c(m + 4, pageSize_ - 4));
    file_.write(0, m, pageSize_);
}

void BTreeFile::markDirty() {
    if (dirtyOnDisk_) return;
    writeMeta(true);
    file_.sync();
    dirtyOnDisk_ = true;
}

void BTreeFile::requireWritable() const {
    if (!writable_) throw BtError(BtStatus::ReadOnly, 0, "index file opened read-only");
}

void BTreeFile::requireIndex(int i) const {
    if (i < 0 || i >= static_cast<int>(idx_.size()))
        throw BtError(BtStatus::BadParam, 0, "no index " + std::to_string(i));
}

void BTreeFile::setGeneration(uint64_t g) {
    if (g == generation_) return;
    generation_ = g;
    metaChanged_ = true;
}

BtStatus BTreeFile::flush() {
    if (!file_.isOpen()) return BtStatus::BadParam;
    return guarded([&] {
        if (!writable_) return BtStatus::Ok;
        cache_->flush();
        if (dirtyOnDisk_ || metaChanged_) writeMeta(true);
        file_.sync();
        dirtyOnDisk_ = true;
        metaChanged_ = false;
        return BtStatus::Ok;
    });
}

BtStatus BTreeFile::close() {
    if (!file_.isOpen()) return BtStatus::Ok;
    bulk_.reset();
    BtStatus st = guarded([&] {
        if (!writable_ || (!dirtyOnDisk_ && !metaChanged_)) return BtStatus::Ok;
        cache_->flush();
        file_.sync();
        writeMeta(openedDirty_);
        file_.sync();
        return BtStatus::Ok;
    });
    abandon();
    return st;
}

void BTreeFile::abandon() {
    bulk_.reset();
    if (cache_) cache_->discardAll();
    file_.close();
}

uint32_t BTreeFile::allocPage() {
    if (freeHead_ != 0) {
        uint32_t pg = freeHead_;
        Page f(cache_.get(), cache_->fetch(pg));
        if (pageType(f.data()) != kFreePage) throwCorrupt("free list holds a page in use");
        freeHead_ = link0(f.data());
        if (freeHead_ >= pageCount_ || freeCount_ == 0) throwCorrupt("free list leads outside the file");
        --freeCount_;
        return pg;
    }
    if (pageCount_ == UINT32_MAX) throw BtError(BtStatus::IoError, EFBIG, "index file full");
    return pageCount_++;
}

void BTreeFile::freePage(uint32_t pgno) {
    Page f(cache_.get(), cache_->fresh(pgno));
    initNode(f.edit(), pageSize_, kFreePage, 0, pgno);
    setLink0(f.edit(), freeHead_);
    freeHead_ = pgno;
    ++freeCount_;
}

Page BTreeFile::fetchNode(const IndexState& ix, uint32_t pgno, PageType type, int i) {
    if (pgno == 0 || pgno >= pageCount_) throwCorrupt("index link outside the file: " + std::to_string(pgno));
    Page p(cache_.get(), cache_->fetch(pgno));
    const uint8_t* d = p.data();
    uint32_t cap = type == kLeafPage ? ix.leafCap : ix.innerCap;
    if (pageType(d) != type || pageIndex(d) != i || nodeCount(d) > cap)
        throwCorrupt("index page " + std::to_string(pgno) + " is not a node of index " + std::to_string(i));
    return p;
}

} // namespace isam::bt
