#include "isam/FileMap.h"

#include <algorithm>
#include <atomic>
#include <csignal>
#include <cstring>
#include <mutex>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

namespace isam {
namespace {

// The mappings the SIGBUS handler may repair, read by the handler without a lock.
struct Range {
    std::atomic<uintptr_t> begin{0};
    std::atomic<uintptr_t> end{0};
    std::atomic<bool> cut{false};
    std::atomic<uintptr_t> cutFrom{UINTPTR_MAX}; // the lowest offset of a page met so
    bool taken = false; // under tableLock()
};
constexpr int kRanges = 4096;
Range g_ranges[kRanges];
uintptr_t g_pageSize = 4096;
struct sigaction g_previous;

std::mutex& tableLock() {
    static auto* m = new std::mutex;
    return *m;
}

// A fault inside one of our mappings: the file was cut under it, or the kernel could not give
// the page (no room left for it). A page of zeros takes the place of the lost one, so the
// interrupted copy or change ends, and its reader is told.
void onBus(int sig, siginfo_t* info, void* context) {
    uintptr_t at = reinterpret_cast<uintptr_t>(info->si_addr);
    for (Range& r : g_ranges) {
        uintptr_t b = r.begin.load(std::memory_order_acquire);
        if (b == 0 || at < b || at >= r.end.load(std::memory_order_acquire)) continue;
        void* page = reinterpret_cast<void*>(at & ~(g_pageSize - 1));
        if (mmap(page, g_pageSize, PROT_READ | PROT_WRITE, MAP_FIXED | MAP_PRIVATE | MAP_ANONYMOUS, -1, 0) == MAP_FAILED) break;
        const uintptr_t offset = reinterpret_cast<uintptr_t>(page) - b;
        for (uintptr_t was = r.cutFrom.load(std::memory_order_relaxed);
             offset < was && !r.cutFrom.compare_exchange_weak(was, offset, std::memory_order_relaxed);) {
        }
        r.cut.store(true, std::memory_order_release);
        return;
    }
    // Not ours: whatever handled the signal before us does.
    if (g_previous.sa_flags & SA_SIGINFO) {
        if (g_previous.sa_sigaction) {
            g_previous.sa_sigaction(sig, info, context);
            return;
        }
    } else if (g_previous.sa_handler != SIG_DFL && g_previous.sa_handler != SIG_IGN) {
        g_previous.sa_handler(sig);
        return;
    }
    // The default action: the faulting access runs again and ends the process.
    signal(sig, SIG_DFL);
}

void installHandler() {
    static std::once_flag once;
    std::call_once(once, [] {
        long ps = sysconf(_SC_PAGESIZE);
        if (ps > 0) g_pageSize = uintptr_t(ps);
        struct sigaction sa;
        std::memset(&sa, 0, sizeof sa);
        sa.sa_sigaction = onBus;
        sa.sa_flags = SA_SIGINFO | SA_NODEFER | SA_ONSTACK;
        sigemptyset(&sa.sa_mask);
        sigaction(SIGBUS, &sa, &g_previous);
    });
}

int takeRange() {
    std::lock_guard<std::mutex> lock(tableLock());
    for (int i = 0; i < kRanges; ++i)
        if (!g_ranges[i].taken) {
            g_ranges[i].taken = true;
            g_ranges[i].cut.store(false);
            g_ranges[i].cutFrom.store(UINTPTR_MAX);
            return i;
        }
    return -1;
}

void giveRange(int i) {
    std::lock_guard<std::mutex> lock(tableLock());
    g_ranges[i].begin.store(0, std::memory_order_release);
    g_ranges[i].end.store(0, std::memory_order_release);
    g_ranges[i].taken = false;
}

long long sizeOf(int fd) {
    struct stat st;
    return fstat(fd, &st) == 0 ? static_cast<long long>(st.st_size) : -1;
}

} // namespace

bool FileMap::attach(int fd, bool writable) {
    detach();
    writable_ = writable;
    long long size = sizeOf(fd);
    if (size < 0) return false;
    installHandler();
    fd_ = fd;
    size_ = uint64_t(size);
    if (size_ < kMapFrom) return true; // mapped once it grows
    if (!remap(size_)) {
        detach();
        return false;
    }
    return true;
}

void FileMap::mapGrown() {
    if (!remap(size_)) fd_ = -1; // not mapped, as a file that cannot be
}

void FileMap::detach() {
    for (const Mapping& m : maps_) {
        if (m.slot >= 0) giveRange(m.slot);
        munmap(m.base, m.length);
    }
    maps_.clear();
    base_ = nullptr;
    length_ = 0;
    size_ = 0;
    fd_ = -1;
    writable_ = false;
}

// A new mapping with room to grow. False (and no current mapping) when none is made.
bool FileMap::remap(uint64_t size) {
    base_ = nullptr;
    length_ = 0;
    // Address space is cheap and every new mapping makes its pages fault in again: room to grow
    // by far, so that a growing file is mapped anew only a few times.
    uint64_t want = std::max<uint64_t>(size * 4, uint64_t(256) << 20);
    want = (want + g_pageSize - 1) & ~uint64_t(g_pageSize - 1);
    if (want > SIZE_MAX / 2) return false;
    int slot = takeRange();
    if (slot < 0) return false;
    void* p = mmap(nullptr, size_t(want), writable_ ? PROT_READ | PROT_WRITE : PROT_READ, MAP_SHARED, fd_, 0);
    if (p == MAP_FAILED) {
        giveRange(slot);
        return false;
    }
    base_ = static_cast<uint8_t*>(p);
    length_ = size_t(want);
    // The older mappings let go of their pages: the kernel would count each page once per
    // mapping that touched it, so a file mapped anew as it grows would seem to take its size
    // again and again in the process's memory. Views into them stay valid (a page touched
    // again faults back in), and changes made through them stay in the page cache.
    for (const Mapping& m : maps_) madvise(m.base, m.length, MADV_DONTNEED);
    maps_.push_back({base_, length_, slot});
    Range& r = g_ranges[slot];
    r.end.store(reinterpret_cast<uintptr_t>(base_) + length_, std::memory_order_release);
    r.begin.store(reinterpret_cast<uintptr_t>(base_), std::memory_order_release);
    return true;
}

// Whether the file holds [.., end), as the file itself says; the mapping grows to reach it.
bool FileMap::cover(uint64_t end) {
    long long size = sizeOf(fd_);
    if (size < 0) return false;
    size_ = uint64_t(size);
    if (end > size_) return false;
    return end <= length_ || remap(size_);
}

const uint8_t* FileMap::view(uint64_t offset, size_t n) {
    if (!base_) return nullptr;
    uint64_t end = offset + n;
    if (end < offset) return nullptr;
    if ((end > size_ || end > length_) && !cover(end)) return nullptr;
    return base_ + offset;
}

bool FileMap::cut() const {
    for (const Mapping& m : maps_)
        if (g_ranges[m.slot].cut.load(std::memory_order_acquire)) return true;
    return false;
}

bool FileMap::cutWithinFile() const {
    long long size = sizeOf(fd_);
    if (size < 0) return false;
    bool met = false;
    for (const Mapping& m : maps_) {
        if (!g_ranges[m.slot].cut.load(std::memory_order_acquire)) continue;
        if (g_ranges[m.slot].cutFrom.load(std::memory_order_relaxed) >= uint64_t(size)) return false;
        met = true;
    }
    return met;
}

FileMap::Result FileMap::copy(void* dst, uint64_t offset, size_t n) {
    const uint8_t* at = view(offset, n);
    if (!at) return kOutside;
    int slot = maps_.back().slot;
    std::memcpy(dst, at, n);
    std::atomic_signal_fence(std::memory_order_seq_cst);
    if (!g_ranges[slot].cut.load(std::memory_order_acquire)) return kCopied;
    // Later copies go through a fresh mapping, with the file's size asked again.
    long long size = sizeOf(fd_);
    size_ = size < 0 ? 0 : uint64_t(size);
    remap(size_);
    return kCut;
}

FileMap::Result FileMap::put(uint64_t offset, const void* src, size_t n) {
    uint8_t* at = editView(offset, n);
    if (!at) return kOutside;
    int slot = maps_.back().slot;
    std::memcpy(at, src, n);
    std::atomic_signal_fence(std::memory_order_seq_cst);
    return g_ranges[slot].cut.load(std::memory_order_acquire) ? kCut : kCopied;
}

uint64_t FileMap::grownSize(uint64_t end, uint64_t used) {
    uint64_t step = std::min<uint64_t>(std::max<uint64_t>(used / 8, uint64_t(64) << 10), uint64_t(64) << 20);
    return (end + step + 0xFFFF) & ~uint64_t(0xFFFF);
}

void FileMap::grew(uint64_t from, uint64_t to) {
    wrote(to);
    if (!writable_ || !base_ || to <= from) return;
    if (to > length_ && !remap(size_)) return;
    // A first write to each page of the room would fault on its own, and here a fault costs
    // far more than the kernel's work for the page. Failing (an older kernel, a full disk)
    // leaves the pages to fault one by one, as before; nothing reaches the file's bytes.
    uint64_t start = from & ~uint64_t(g_pageSize - 1);
    madvise(base_ + start, size_t(to - start), MADV_POPULATE_WRITE);
}

void FileMap::unmapPages() {
    if (!writable_) return;
    for (const Mapping& m : maps_) madvise(m.base, m.length, MADV_DONTNEED);
}

void FileMap::willNeed(uint64_t offset, size_t n) const {
    if (!base_ || offset >= size_) return;
    uint64_t start = offset & ~uint64_t(g_pageSize - 1);
    uint64_t end = std::min<uint64_t>({offset + n, size_, length_});
    if (end > start) madvise(base_ + start, size_t(end - start), MADV_WILLNEED);
}

} // namespace isam
