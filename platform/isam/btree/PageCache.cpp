#include "isam/btree/PageCache.h"

#include "isam/Crc32.h"
#include "isam/btree/BtError.h"
#include "isam/btree/PageLayout.h"

#include <algorithm>
#include <cstring>

namespace isam::bt {

PageCache::PageCache(PageFile& file, uint32_t pageSize, size_t capacity)
    : file_(file), pageSize_(pageSize), capacity_(std::max<size_t>(capacity, 16)) {
}

PageCache::~PageCache() = default;

void PageCache::unlink(Frame* f) {
    if (f->prev) f->prev->next = f->next;
    else head_ = f->next;
    if (f->next) f->next->prev = f->prev;
    else tail_ = f->prev;
    f->prev = f->next = nullptr;
}

void PageCache::toFront(Frame* f) {
    if (head_ == f) return;
    unlink(f);
    f->next = head_;
    if (head_) head_->prev = f;
    head_ = f;
    if (!tail_) tail_ = f;
}

void PageCache::writeFrame(Frame* f) {
    put32(f->data, crc32c(f->data + 4, pageSize_ - 4));
    file_.write(static_cast<uint64_t>(f->pgno) * pageSize_, f->data, pageSize_);
    f->dirty = false;
    ++stats_.writes;
    stats_.bytesWritten += pageSize_;
}

PageCache::Frame* PageCache::takeFrame() {
    if (frames_.size() >= capacity_) {
        for (Frame* f = tail_; f; f = f->prev) {
            if (f->pins) continue;
            if (f->dirty) writeFrame(f);
            forget(f->pgno);
            unlink(f);
            return f;
        }
    }
    auto buf = std::make_unique<uint8_t[]>(pageSize_);
    auto frame = std::make_unique<Frame>();
    frame->data = buf.get();
    buffers_.push_back(std::move(buf));
    frames_.push_back(std::move(frame));
    return frames_.back().get();
}

PageCache::Frame* PageCache::frameFor(uint32_t pgno) {
    Frame* f = takeFrame();
    f->pgno = pgno;
    f->pins = 1;
    f->dirty = false;
    f->next = head_;
    if (head_) head_->prev = f;
    head_ = f;
    if (!tail_) tail_ = f;
    if (pgno >= byPage_.size()) byPage_.resize(std::max<size_t>(pgno + 1, byPage_.size() * 2), nullptr);
    byPage_[pgno] = f;
    return f;
}

PageCache::Frame* PageCache::fetch(uint32_t pgno) {
    ++stats_.requests;
    if (Frame* f = lookup(pgno)) {
        ++stats_.hits;
        ++f->pins;
        toFront(f);
        return f;
    }
    Frame* f = frameFor(pgno);
    try {
        file_.read(static_cast<uint64_t>(pgno) * pageSize_, f->data, pageSize_);
        ++stats_.reads;
        stats_.bytesRead += pageSize_;
        if (get32(f->data) != crc32c(f->data + 4, pageSize_ - 4))
            throwCorrupt("index page " + std::to_string(pgno) + " fails its checksum");
        if (pageSelf(f->data) != pgno)
            throwCorrupt("index page " + std::to_string(pgno) + " holds another page");
    } catch (...) {
        forget(pgno);
        f->pins = 0;
        unlink(f);
        // Back to the tail so the frame is the first to be reused.
        f->prev = tail_;
        if (tail_) tail_->next = f;
        tail_ = f;
        if (!head_) head_ = f;
        f->pgno = UINT32_MAX;
        throw;
    }
    return f;
}

PageCache::Frame* PageCache::fresh(uint32_t pgno) {
    ++stats_.requests;
    Frame* f = lookup(pgno);
    if (f) {
        ++f->pins;
        toFront(f);
    } else {
        f = frameFor(pgno);
    }
    memset(f->data, 0, pageSize_);
    f->dirty = true;
    return f;
}

void PageCache::flush() {
    std::vector<Frame*> dirty;
    for (Frame* f = head_; f; f = f->next)
        if (f->dirty) dirty.push_back(f);
    std::sort(dirty.begin(), dirty.end(), [](Frame* a, Frame* b) { return a->pgno < b->pgno; });
    for (Frame* f : dirty) writeFrame(f);
}

void PageCache::discardAll() {
    byPage_.clear();
    for (Frame* f = head_; f; f = f->next) {
        f->dirty = false;
        f->pgno = UINT32_MAX;
    }
}

} // namespace isam::bt
