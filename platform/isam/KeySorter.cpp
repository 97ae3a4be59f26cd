/*
 * Collects key and offset pairs and hands them back in sorted order. Calls go in the order add,
 * finish, next: add fills a buffer and spills it as a sorted run when the budget is reached, and
 * finish either sorts that buffer or prepares a merge of the runs. next draws entries from
 * nextRaw, which hides the difference between the two cases, and filters repeated keys if asked.
 * Before finish, next yields nothing because order_ is empty.
 */
#include "isam/KeySorter.h"

#include "isam/Bytes.h"
#include "isam/ctree.h"

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <unistd.h>

namespace isam {

// One sorted run, read forward through a sliding buffer. current points into buf and is valid only
// until the next advance.
struct KeySorter::Run {
    File file;
    uint64_t size = 0;
    // File position of the next byte to load, ahead of the entry in current by whatever is still
    // buffered.
    uint64_t pos = 0;
    std::vector<uint8_t> buf;
    size_t bufPos = 0, bufLen = 0;
    const uint8_t* current = nullptr;

    // Moves to the next entry; false at the end of the run.
    bool advance(size_t entrySize) {
        // The buffer need not hold a whole number of entries. A cut entry at its end is moved to
        // the front and completed by the read: with 12-byte entries and a 32-byte buffer, two are
        // used and 8 bytes are kept.
        if (bufPos + entrySize > bufLen) {
            size_t keep = bufLen - bufPos;
            std::memmove(buf.data(), buf.data() + bufPos, keep);
            long long got = file.readAt(buf.data() + keep, buf.size() - keep, pos);
            if (got < 0) got = 0;
            pos += uint64_t(got);
            bufLen = keep + size_t(got);
            bufPos = 0;
            if (bufLen < entrySize) return current = nullptr, false;
        }
        current = buf.data() + bufPos;
        bufPos += entrySize;
        return true;
    }
};

// Each entry is the key plus 8 offset bytes. The budget is at least 64 KiB, so 24-byte keys make
// 32-byte entries, and at that minimum the 2048th add spills.
KeySorter::KeySorter(uint32_t keyLength, std::string tempPrefix, size_t memoryBudget, bool keepFirstOnly)
    : keyLength_(keyLength), entrySize_(keyLength + 8), prefix_(std::move(tempPrefix)),
      budget_(std::max<size_t>(memoryBudget, 64 * 1024)), keepFirstOnly_(keepFirstOnly) {}

KeySorter::~KeySorter() = default;

int KeySorter::add(const uint8_t* key, uint64_t offset) {
    size_t at = buffer_.size();
    buffer_.resize(at + entrySize_);
    std::memcpy(&buffer_[at], key, keyLength_);
    // Big-endian offset after the key: memcmp of the whole entry orders by key, then offset.
    putBe64(&buffer_[at + keyLength_], offset);
    if (buffer_.size() >= budget_) return spill();
    return 0;
}

// Sorts entry numbers instead of the entries, so the variable-size entries stay in place and only
// 4-byte values move.
void KeySorter::sortBuffer() {
    size_t n = buffer_.size() / entrySize_;
    order_.resize(n);
    for (size_t i = 0; i < n; ++i) order_[i] = uint32_t(i);
    const uint8_t* base = buffer_.data();
    size_t es = entrySize_;
    std::sort(order_.begin(), order_.end(),
              [base, es](uint32_t a, uint32_t b) { return std::memcmp(base + a * es, base + b * es, es) < 0; });
}

int KeySorter::spill() {
    sortBuffer();
    std::string pattern = prefix_ + "XXXXXX";
    // mkstemp writes the chosen name over the X characters, so it needs a writable array ending in
    // NUL.
    std::vector<char> name(pattern.begin(), pattern.end());
    name.push_back('\0');
    int fd = ::mkstemp(name.data());
    if (fd < 0) {
        errno_ = errno;
        return ctERR_FILE_CREATE;
    }
    ::unlink(name.data()); // nothing to clean up later, whatever happens
    auto run = std::make_unique<Run>();
    run->file.adopt(fd);
    std::vector<uint8_t> out;
    out.reserve(std::min<size_t>(buffer_.size(), 1 << 20));
    uint64_t pos = 0;
    // Goes one step past the last entry, so that the final partial block is written by the same
    // code as the full 1 MiB blocks.
    for (size_t k = 0; k <= order_.size(); ++k) {
        if (k < order_.size()) {
            const uint8_t* e = buffer_.data() + size_t(order_[k]) * entrySize_;
            out.insert(out.end(), e, e + entrySize_);
        }
        if (out.size() >= (1u << 20) || (k == order_.size() && !out.empty())) {
            int err = run->file.writeAt(out.data(), out.size(), pos);
            if (err) {
                errno_ = err;
                return ctERR_WRITE;
            }
            pos += out.size();
            out.clear();
        }
    }
    run->size = pos;
    runs_.push_back(std::move(run));
    // clear keeps the capacity, so the next fill reuses the memory.
    buffer_.clear();
    order_.clear();
    return 0;
}

int KeySorter::finish() {
    if (runs_.empty()) {
        sortBuffer();
        cursor_ = 0;
        return 0;
    }
    if (!buffer_.empty()) {
        int rc = spill();
        if (rc) return rc;
    }
    // Swapping with an empty vector releases the memory, which clear would not, before the merge
    // buffers are allocated.
    std::vector<uint8_t>().swap(buffer_);
    merging_ = true;
    // The runs share 16 MiB, but each gets room for at least 16 entries. Four runs get 4 MiB each.
    size_t per = std::max<size_t>(entrySize_ * 16, (16u << 20) / runs_.size());
    for (size_t i = 0; i < runs_.size(); ++i) {
        runs_[i]->buf.resize(std::max(per, entrySize_));
        // Loads the first entry of the run, which the heap comparison reads; a run without one
        // stays out of the heap.
        if (runs_[i]->advance(entrySize_)) heap_.push_back(i);
    }
    // The standard heap keeps its largest element in front, so the reversed comparison brings the
    // smallest entry there.
    auto greater = [this](size_t a, size_t b) {
        return std::memcmp(runs_[a]->current, runs_[b]->current, entrySize_) > 0;
    };
    std::make_heap(heap_.begin(), heap_.end(), greater);
    return 0;
}

bool KeySorter::nextRaw(const uint8_t*& entry) {
    if (!merging_) {
        if (cursor_ >= order_.size()) return false;
        entry = buffer_.data() + size_t(order_[cursor_++]) * entrySize_;
        return true;
    }
    if (heap_.empty()) return false;
    auto greater = [this](size_t a, size_t b) {
        return std::memcmp(runs_[a]->current, runs_[b]->current, entrySize_) > 0;
    };
    std::pop_heap(heap_.begin(), heap_.end(), greater);
    size_t r = heap_.back();
    // Copied before advance, which may overwrite the run's buffer and with it the entry being
    // returned.
    last_.assign(runs_[r]->current, runs_[r]->current + entrySize_);
    if (runs_[r]->advance(entrySize_)) {
        // pop_heap left this run at the back, so push_heap can place it again by its new entry.
        std::push_heap(heap_.begin(), heap_.end(), greater);
    } else {
        heap_.pop_back();
    }
    entry = last_.data();
    return true;
}

bool KeySorter::next(const uint8_t*& key, uint64_t& offset) {
    const uint8_t* e;
    while (nextRaw(e)) {
        // Equal keys arrive in offset order, so the one already given out had the lowest offset.
        if (keepFirstOnly_ && haveLast_ && std::memcmp(e, prevKey_.data(), keyLength_) == 0) {
            ++skipped_;
            continue;
        }
        prevKey_.assign(e, e + keyLength_);
        haveLast_ = true;
        // Points into prevKey_, so the caller's key holds only until the next call.
        key = prevKey_.data();
        offset = getBe64(e + keyLength_);
        return true;
    }
    return false;
}

} // namespace isam
