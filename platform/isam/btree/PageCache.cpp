#include "isam/btree/PageCache.h"

#include "isam/Crc32.h"
#include "isam/btree/BtError.h"
#include "isam/btree/PageLayout.h"

#include <algorithm>
#include <cstring>
#include <new>
#include <sys/mman.h>

namespace isam::bt {
namespace {

// Page buffers come in slabs of about 2 MiB, mapped with their memory already in place: one
// call instead of a fault per page as the cache grows.
constexpr size_t kSlabBytes = size_t(2) << 20;

} // namespace

PageCache::PageCache(PageFile& file, uint32_t pageSize, size_t capacity)
    : file_(file), pageSize_(pageSize), capacity_(std::max<size_t>(capacity, 16)) {}

PageCache::~PageCache() {
    for (const Slab& s : slabs_) munmap(s.base, s.bytes);
}

void PageCache::writeFrame(Frame* f) {
    put32(f->data, crc32c(f->data + 4, pageSize_ - 4));
    file_.write(static_cast<uint64_t>(f->pgno) * pageSize_, f->data, pageSize_);
    f->dirty = false;
    ++stats_.writes;
    stats_.bytesWritten += pageSize_;
}

PageCache::Frame* PageCache::newFrame() {
    if (slabLeft_ == 0) {
        size_t below = capacity_ - std::min(capacity_, frames_.size());
        size_t pages = std::max<size_t>(1, std::min(std::max<size_t>(1, kSlabBytes / pageSize_), below));
        size_t bytes = pages * pageSize_;
        void* base = mmap(nullptr, bytes, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_POPULATE, -1, 0);
        if (base == MAP_FAILED) throw std::bad_alloc();
        slabs_.push_back(Slab{static_cast<uint8_t*>(base), bytes});
        slabLeft_ = pages;
    }
    frames_.emplace_back();
    Frame* f = &frames_.back();
    f->data = slabs_.back().base + (--slabLeft_) * pageSize_;
    return f;
}

// A frame to hold another page: a new one while below capacity, else the first unpinned
// frame the clock hand finds not used since it last passed (written first when dirty).
PageCache::Frame* PageCache::takeFrame() {
    if (frames_.size() < capacity_) return newFrame();
    for (size_t step = 0, n = frames_.size(); step < 2 * n; ++step) {
        Frame* f = &frames_[hand_];
        hand_ = (hand_ + 1) % n;
        if (f->pins) continue;
        if (f->used && f->pgno != kNoPage) {
            f->used = false;
            continue;
        }
        if (f->dirty) writeFrame(f);
        if (f->pgno != kNoPage) forget(f->pgno);
        return f;
    }
    return newFrame();
}

PageCache::Frame* PageCache::frameFor(uint32_t pgno) {
    Frame* f = takeFrame();
    f->pgno = pgno;
    f->pins = 1;
    f->dirty = false;
    f->used = true;
    if (pgno >= byPage_.size()) byPage_.resize(std::max<size_t>(pgno + 1, byPage_.size() * 2), nullptr);
    byPage_[pgno] = f;
    return f;
}

PageCache::Frame* PageCache::fetch(uint32_t pgno) {
    ++stats_.requests;
    if (Frame* f = lookup(pgno)) {
        ++stats_.hits;
        ++f->pins;
        f->used = true;
        return f;
    }
    Frame* f = frameFor(pgno);
    try {
        file_.read(static_cast<uint64_t>(pgno) * pageSize_, f->data, pageSize_);
        ++stats_.reads;
        stats_.bytesRead += pageSize_;
        if (get32(f->data) != crc32c(f->data + 4, pageSize_ - 4))
            throwCorrupt("index page " + std::to_string(pgno) + " fails its checksum");
        if (pageSelf(f->data) != pgno) throwCorrupt("index page " + std::to_string(pgno) + " holds another page");
    } catch (...) {
        forget(pgno);
        f->pins = 0;
        f->used = false;
        f->pgno = kNoPage;
        throw;
    }
    return f;
}

PageCache::Frame* PageCache::fresh(uint32_t pgno) {
    ++stats_.requests;
    Frame* f = lookup(pgno);
    if (f) {
        ++f->pins;
        f->used = true;
    } else {
        f = frameFor(pgno);
    }
    f->dirty = true;
    return f;
}

void PageCache::flush() {
    std::vector<Frame*> dirty;
    for (Frame& f : frames_)
        if (f.dirty) dirty.push_back(&f);
    std::sort(dirty.begin(), dirty.end(), [](Frame* a, Frame* b) { return a->pgno < b->pgno; });
    for (Frame* f : dirty) writeFrame(f);
}

void PageCache::discardAll() {
    byPage_.clear();
    for (Frame& f : frames_) {
        f.dirty = false;
        f.used = false;
        f.pgno = kNoPage;
    }
}

} // namespace isam::bt
