#include "isam/btree/PageCache.h"

#include "isam/Crc32.h"
#include "isam/btree/BtError.h"
#include "isam/btree/PageLayout.h"
#include "isam/SlabPool.h"
#include "isam/ctree.h"

#include <algorithm>
#include <cerrno>
#include <cstring>

namespace isam::bt {

PageCache::PageCache(PageFile& file, uint32_t pageSize, size_t capacity)
    : file_(file), pageSize_(pageSize), capacity_(std::max<size_t>(capacity, 16)) {}

bool PageCache::PageBits::set(uint32_t pgno) {
    if (pgno >= kVerifiedPages) return false;
    if (pgno / 64 >= words.size())
        words.resize(std::min<size_t>(std::max<size_t>(pgno / 64 + 1, words.size() * 2), kVerifiedPages / 64));
    words[pgno / 64] |= uint64_t(1) << (pgno % 64);
    return true;
}

PageCache::~PageCache() {
    for (uint8_t* s : slabs_) SlabPool::give(s);
}

// Stamps and writes the frames in page order, one write per run of consecutive pages.
void PageCache::writeSorted(std::vector<Frame*>& frames) {
    std::sort(frames.begin(), frames.end(), [](Frame* a, Frame* b) { return a->pgno < b->pgno; });
    for (size_t at = 0; at < frames.size();) {
        size_t end = at + 1;
        while (end < frames.size() && frames[end]->pgno == frames[end - 1]->pgno + 1 && end - at < 256) ++end;
        parts_.clear();
        for (size_t k = at; k < end; ++k) {
            Frame* f = frames[k];
            putLe32(f->data, crc32c(f->data + 4, pageSize_ - 4));
            parts_.push_back({f->data, pageSize_});
        }
        file_.writeRun(static_cast<uint64_t>(frames[at]->pgno) * pageSize_, parts_.data(), int(parts_.size()));
        for (size_t k = at; k < end; ++k) {
            frames[k]->dirty = false;
            markVerified(frames[k]->pgno);
        }
        stats_.writes += end - at;
        stats_.bytesWritten += (end - at) * uint64_t(pageSize_);
        at = end;
    }
}

// A dirty page must make room: it goes with the dirty pages just ahead of the clock hand that
// it found cold (not asked for since it passed), which it would write next anyway. Only a
// stretch ahead is looked at, so that a large cache costs no more per eviction than a small one.
void PageCache::writeEvicted(Frame* victim) {
    constexpr size_t kReach = 1024;
    batch_.clear();
    batch_.push_back(victim);
    size_t n = frames_.size();
    for (size_t step = 0, at = hand_; step < std::min(n, kReach); ++step, at = (at + 1) % n) {
        Frame& f = frames_[at];
        if (&f != victim && f.dirty && !f.mapped && !f.pins && !f.used && f.pgno != kNoPage) batch_.push_back(&f);
    }
    writeSorted(batch_);
}

// Room for one more page in the current slab, or a new slab (forced: past the pool's bound).
bool PageCache::haveRoom(bool force) {
    if (slabLeft_ > 0) return true;
    uint8_t* slab = SlabPool::take(force);
    if (!slab) return false;
    slabs_.push_back(slab);
    slabLeft_ = SlabPool::kSlabBytes / pageSize_;
    return true;
}

PageCache::Frame* PageCache::newFrame() {
    frames_.emplace_back();
    Frame* f = &frames_.back();
    f->own = f->data = slabs_.back() + (--slabLeft_) * pageSize_;
    return f;
}

// A frame to hold another page: a new one while below capacity and the pool has room, else
// the first unpinned frame the clock hand finds not used since it last passed (written first
// when dirty); a new one past both bounds only when every frame is pinned.
PageCache::Frame* PageCache::takeFrame() {
    if (frames_.size() < capacity_ && haveRoom(false)) return newFrame();
    for (size_t step = 0, n = frames_.size(); step < 2 * n; ++step) {
        Frame* f = &frames_[hand_];
        hand_ = (hand_ + 1) % n;
        if (f->pins) continue;
        if (f->used && f->pgno != kNoPage) {
            f->used = false;
            continue;
        }
        if (f->dirty && f->mapped) evictInPlace(f);
        else if (f->dirty) writeEvicted(f);
        if (f->pgno != kNoPage) forget(f->pgno);
        return f;
    }
    haveRoom(true);
    return newFrame();
}

PageCache::Frame* PageCache::frameFor(uint32_t pgno) {
    Frame* f = takeFrame();
    f->pgno = pgno;
    f->pins = 1;
    f->dirty = false;
    f->used = true;
    f->mapped = false;
    f->writable = true;
    f->data = f->own;
    remember(pgno, f);
    return f;
}

void PageCache::remember(uint32_t pgno, Frame* f) {
    size_t c = pgno >> kChunkBits;
    if (c >= byPage_.size()) byPage_.resize(c + 1);
    if (!byPage_[c]) byPage_[c].reset(new Frame*[size_t(1) << kChunkBits]());
    byPage_[c][pgno & ((1u << kChunkBits) - 1)] = f;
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
        uint64_t at = static_cast<uint64_t>(pgno) * pageSize_;
        if (const uint8_t* in = file_.view(at, pageSize_)) {
            f->data = const_cast<uint8_t*>(in); // changed only after makeWritable()
            f->mapped = true;
            f->writable = false;
        } else {
            ownCopies_ = true;
            file_.read(at, f->data, pageSize_);
        }
        ++stats_.reads;
        stats_.bytesRead += pageSize_;
        if (!verified(pgno)) {
            if (getLe32(f->data) != crc32c(f->data + 4, pageSize_ - 4))
                throwCorrupt("index page " + std::to_string(pgno) + " fails its checksum");
            markVerified(pgno);
        }
        if (pageSelf(f->data) != pgno) throwCorrupt("index page " + std::to_string(pgno) + " holds another page");
    } catch (...) {
        forget(pgno);
        f->pins = 0;
        f->used = false;
        f->pgno = kNoPage;
        f->mapped = false;
        f->writable = true;
        f->data = f->own;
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
        if (!f->writable) makeWritable(f);
    } else {
        f = frameFor(pgno);
        // The old bytes do not matter: no copy, just the place in the mapping (a new page's
        // place once the file has grown to hold it).
        uint64_t at0 = static_cast<uint64_t>(pgno) * pageSize_;
        uint8_t* at = file_.editView(at0, pageSize_);
        if (!at && file_.growFor(at0, pageSize_)) at = file_.editView(at0, pageSize_);
        if (at) {
            f->data = at;
            f->mapped = true;
            markVerified(pgno);
        } else {
            ownCopies_ = true;
        }
    }
    f->dirty = true;
    return f;
}

void PageCache::makeWritable(Frame* f) {
    if (uint8_t* at = file_.editView(static_cast<uint64_t>(f->pgno) * pageSize_, pageSize_)) {
        f->data = at; // the same bytes, in the mapping that reaches them now
    } else {
        std::memcpy(f->own, f->data, pageSize_);
        f->data = f->own;
        f->mapped = false;
        ownCopies_ = true;
    }
    f->writable = true;
}

void PageCache::stampInPlace(uint32_t pgno, uint8_t* data) {
    putLe32(data, crc32c(data + 4, pageSize_ - 4));
    unstamped_.reset(pgno);
    ++stats_.writes;
    stats_.bytesWritten += pageSize_;
}

void PageCache::evictInPlace(Frame* f) {
    if (!unstamped_.set(f->pgno)) stampInPlace(f->pgno, f->data);
    f->dirty = false;
}

void PageCache::flush() {
    batch_.clear();
    for (Frame& f : frames_) {
        if (!f.dirty) continue;
        if (!f.mapped) {
            batch_.push_back(&f);
            continue;
        }
        stampInPlace(f.pgno, f.data);
        f.dirty = false;
    }
    writeSorted(batch_);
    for (size_t w = 0; w < unstamped_.words.size(); ++w) {
        for (uint64_t bits = unstamped_.words[w]; bits != 0; bits &= bits - 1) {
            uint32_t pgno = uint32_t(w * 64 + size_t(__builtin_ctzll(bits)));
            uint8_t* data = file_.editView(static_cast<uint64_t>(pgno) * pageSize_, pageSize_);
            if (!data) throw BtError(ctERR_WRITE, EIO, "index page " + std::to_string(pgno) + " left the file's mapping");
            stampInPlace(pgno, data);
        }
    }
    unstamped_.words.clear();
    if (file_.cut()) throw BtError(ctERR_WRITE, EIO, "index file " + file_.path() + " was cut short under its writer");
}

void PageCache::discardAll() {
    byPage_.clear();
    verified_.words.clear();
    unstamped_.words.clear();
    ownCopies_ = false;
    for (Frame& f : frames_) {
        f.dirty = false;
        f.used = false;
        f.pgno = kNoPage;
        f.mapped = false;
        f.writable = true;
        f.data = f.own;
    }
}

} // namespace isam::bt
