// Write-back cache of index pages with clock (second-chance) replacement: a hit only marks
// the frame used, so the hot path writes nothing but that flag.
//
// Pages in use are pinned (held by a Page) and never evicted; when every frame is pinned the
// cache grows past its capacity rather than fail. Pages read from the file are checked: their
// own number every time, their CRC once while the file stays open (a page that passed, or that
// this cache wrote, is remembered in a bitmap of bounded size).
//
// A clean page is read in place, in the file's mapping: a miss costs neither a system call nor
// a copy. When the file is open for writing, its mapping is writable and a page is changed in
// place too: the change is in the kernel's page cache at once, as a write would put it, and the
// page's CRC is stamped when the page is written out (at a flush; at eviction for pages beyond
// the bitmap's reach), so a page changed a hundred times between flushes is summed once; the
// file grows ahead of new pages, so that they too are made in place. Pages the mapping does not
// hold (files that cannot be mapped or grown, or whose writes a test hook watches) get a copy of
// their own in their frame and are stamped and written in page order, one write per run of
// consecutive pages. The capacity bounds the frames and the memory the cache owns (a buffer
// per frame), not what it can read or change cheaply.
#pragma once

#include "isam/btree/PageFile.h"
#include "isam/btree/PageLayout.h"

#include <cstdint>
#include <deque>
#include <memory>
#include <vector>

namespace isam::bt {

struct CacheStats {
    uint64_t requests = 0;  // pages asked of the cache
    uint64_t hits = 0;      // of which found in it
    uint64_t reads = 0;     // pages read from the file
    uint64_t bytesRead = 0;
    uint64_t writes = 0;    // pages written to the file
    uint64_t bytesWritten = 0;
};

class PageCache {
public:
    static constexpr uint32_t kNoPage = UINT32_MAX;
    struct Frame {
        uint32_t pgno = kNoPage;
        uint32_t pins = 0;
        bool dirty = false;
        bool used = false;  // asked for since the clock hand last passed
        bool mapped = false; // data is the page in the file's mapping, not own
        bool writable = false; // data may be changed: own, or mapped writable
        uint8_t* data = nullptr;
        uint8_t* own = nullptr; // the frame's buffer
    };

    PageCache(PageFile& file, uint32_t pageSize, size_t capacity);
    ~PageCache();
    PageCache(const PageCache&) = delete;
    PageCache& operator=(const PageCache&) = delete;

    // The page, read and checked when it is not cached; pinned.
    Frame* fetch(uint32_t pgno);
    // The page's bytes in the file's mapping, to read without taking a frame, when that is
    // sound: the page's CRC is known good, it holds its own number, and no frame holds a copy
    // of a page that the mapping would not show. Null: fetch() it. Valid while the file is
    // open; the bytes are those a fetch would give, up to the next change of the page.
    const uint8_t* peek(uint32_t pgno) {
        if (ownCopies_ || !verified(pgno)) return nullptr;
        const uint8_t* in = file_.view(static_cast<uint64_t>(pgno) * pageSize_, pageSize_);
        if (!in || pageSelf(in) != pgno) return nullptr;
        ++stats_.requests;
        ++stats_.hits;
        return in;
    }
    // A frame for a page whose old content does not matter (new or reused); pinned, dirty, its
    // bytes left for the caller to lay out whole.
    Frame* fresh(uint32_t pgno);
    void unpin(Frame* f) { --f->pins; }
    // Before a page read in place changes: it is changed through a writable mapping, or copied
    // into the frame's own buffer.
    void makeWritable(Frame* f);

    // Writes every dirty page, in page order, and stamps every page changed in place; throws
    // when the file was cut short under its mapping (changes made there never reached it).
    void flush();
    // The kernel may start reading the page, when it is not cached.
    void willNeed(uint32_t pgno) {
        if (!lookup(pgno)) file_.willNeed(static_cast<uint64_t>(pgno) * pageSize_, pageSize_);
    }
    // Forgets every page without writing (after a failure, or before the file is replaced).
    void discardAll();

    uint32_t pageSize() const { return pageSize_; }
    const CacheStats& stats() const { return stats_; }

private:
    Frame* frameFor(uint32_t pgno);
    Frame* newFrame();
    bool haveRoom(bool force);
    // The page table is two-level, so that its memory follows the pages cached, not the
    // highest page number.
    static constexpr uint32_t kChunkBits = 10;
    Frame* lookup(uint32_t pgno) const {
        size_t c = pgno >> kChunkBits;
        return c < byPage_.size() && byPage_[c] ? byPage_[c][pgno & ((1u << kChunkBits) - 1)] : nullptr;
    }
    void forget(uint32_t pgno) {
        size_t c = pgno >> kChunkBits;
        if (c < byPage_.size() && byPage_[c]) byPage_[c][pgno & ((1u << kChunkBits) - 1)] = nullptr;
    }
    void remember(uint32_t pgno, Frame* f);
    Frame* takeFrame();
    void writeEvicted(Frame* victim);
    void writeSorted(std::vector<Frame*>& frames);
    // A page changed in place leaves its frame: its stamp waits for the flush when it can.
    void evictInPlace(Frame* f);
    void stampInPlace(uint32_t pgno, uint8_t* data);

    // A bit per page for the first kVerifiedPages pages of the file (32 GiB of 4 KiB pages in at
    // most 1 MiB), grown as pages are marked.
    struct PageBits {
        std::vector<uint64_t> words;
        bool test(uint32_t pgno) const { return pgno < words.size() * 64 && (words[pgno / 64] >> (pgno % 64) & 1) != 0; }
        bool set(uint32_t pgno); // false beyond the reach
        void reset(uint32_t pgno) {
            if (pgno < words.size() * 64) words[pgno / 64] &= ~(uint64_t(1) << (pgno % 64));
        }
    };
    bool verified(uint32_t pgno) const { return verified_.test(pgno); }
    void markVerified(uint32_t pgno) { verified_.set(pgno); }

    PageFile& file_;
    uint32_t pageSize_;
    size_t capacity_;
    // The frame of each page number (null: not cached), in chunks of 2^kChunkBits pages.
    std::vector<std::unique_ptr<Frame*[]>> byPage_;
    std::deque<Frame> frames_;  // never moves a frame
    size_t hand_ = 0;
    // Page buffers, taken from the slab pool a slab at a time.
    std::vector<uint8_t*> slabs_;
    size_t slabLeft_ = 0;
    static constexpr uint32_t kVerifiedPages = 1u << 23;
    // Pages whose CRC is known good (or that this cache changed); pages beyond the bitmap's reach
    // are checked at every read.
    PageBits verified_;
    // Pages changed in place and evicted, whose stamp waits for the flush.
    PageBits unstamped_;
    std::vector<Frame*> batch_;
    std::vector<struct iovec> parts_;
    CacheStats stats_;
    // Some frame has held a page in its own buffer since the last discardAll: the mapping may
    // then lag behind it, so every page goes through the frames.
    bool ownCopies_ = false;
};

// A pinned page; unpins when it goes.
class Page {
public:
    Page() = default;
    Page(PageCache* cache, PageCache::Frame* frame) : cache_(cache), frame_(frame) {}
    // A page read in place without a frame (PageCache::peek); it takes one when edited.
    Page(PageCache* cache, uint32_t pgno, const uint8_t* view) : cache_(cache), view_(view), viewPg_(pgno) {}
    ~Page() { release(); }
    Page(Page&& o) noexcept : cache_(o.cache_), frame_(o.frame_), view_(o.view_), viewPg_(o.viewPg_) {
        o.frame_ = nullptr;
        o.view_ = nullptr;
    }
    Page& operator=(Page&& o) noexcept {
        if (this != &o) {
            release();
            cache_ = o.cache_;
            frame_ = o.frame_;
            view_ = o.view_;
            viewPg_ = o.viewPg_;
            o.frame_ = nullptr;
            o.view_ = nullptr;
        }
        return *this;
    }
    Page(const Page&) = delete;
    Page& operator=(const Page&) = delete;

    explicit operator bool() const { return frame_ != nullptr || view_ != nullptr; }
    uint8_t* data() const { return frame_ ? frame_->data : const_cast<uint8_t*>(view_); }
    uint32_t pgno() const { return frame_ ? frame_->pgno : viewPg_; }
    // Call before changing the page's bytes.
    uint8_t* edit() {
        if (!frame_) {
            frame_ = cache_->fetch(viewPg_);
            view_ = nullptr;
        }
        if (!frame_->writable) cache_->makeWritable(frame_);
        frame_->dirty = true;
        return frame_->data;
    }
    void release() {
        if (frame_) cache_->unpin(frame_);
        frame_ = nullptr;
        view_ = nullptr;
    }

private:
    PageCache* cache_ = nullptr;
    PageCache::Frame* frame_ = nullptr;
    const uint8_t* view_ = nullptr; // the page in the mapping, when it has no frame
    uint32_t viewPg_ = 0;
};

} // namespace isam::bt
