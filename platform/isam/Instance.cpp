/*
 * Keeps the process's single engine instance and its table of file numbers. Opening a data file
 * gives it a run of consecutive slots, its own number first and one per index after it, and all of
 * them share one DataFile. Lookups turn a number back into that file, and detaching frees the run
 * along with the sets and contexts tied to it. Offsets of 64 bits cross the call interface as two
 * halves, the high one parked in the instance.
 */
#include "isam/Instance.h"

#include "isam/RecordFile.h"
#include "log/EvEvent.h"

#include <cerrno>
#include <cstring>

namespace isam {
namespace {
std::unique_ptr<Instance> g_instance;
constexpr int kMaxNumbers = 32767;

// The data and index files count their I/O alike.
template <typename Stats>
void addIo(Counters& c, const Stats& s) {
    c.reads += s.reads;
    c.bytesRead += s.bytesRead;
    c.writes += s.writes;
    c.bytesWritten += s.bytesWritten;
}

// Without an index only the data side is counted; with one, the reads and writes of both files
// land in the same totals.
void addCounters(Counters& c, DataFile& f) {
    RecordFileStats rs = f.records().stats();
    c.dataRequests += rs.requests;
    c.dataHits += rs.hits;
    addIo(c, rs);
    if (f.index()) {
        IndexStats is = f.index()->stats();
        c.indexRequests += is.requests;
        c.indexHits += is.hits;
        addIo(c, is);
    }
}
} // namespace

std::recursive_mutex& engineMutex() {
    static std::recursive_mutex m;
    return m;
}

Instance* instance() { return g_instance.get(); }
void startInstance() { g_instance.reset(new Instance); }
void endInstance() { g_instance.reset(); }

// Strips one extension at most, matching case: "a.dat.idx" gives "a.dat", and "a.DAT" stays whole.
// Null gives an empty string.
std::string basePath(const char* path) {
    std::string p = path ? path : "";
    if (p.size() >= 4 && (p.compare(p.size() - 4, 4, ".dat") == 0 || p.compare(p.size() - 4, 4, ".idx") == 0))
        p.resize(p.size() - 4);
    return p;
}

COUNT Instance::done(int code, int sysErr) {
    block.uerr_cod = COUNT(code);
    block.isam_err = COUNT(code);
    // Success leaves the system code of the last failure in place.
    if (code) block.sysiocod = COUNT(sysErr);
    return COUNT(code);
}

DataFile* Instance::dataFile(int datno) {
    if (datno < 0 || size_t(datno) >= slots.size() || slots[size_t(datno)].kind != Slot::Data) return nullptr;
    return slots[size_t(datno)].file.get();
}

// `index` is left untouched when null is returned.
DataFile* Instance::keyNumber(int keyno, int& index) {
    if (keyno < 0 || size_t(keyno) >= slots.size()) return nullptr;
    Slot& s = slots[size_t(keyno)];
    if (s.kind == Slot::Data) {
        index = -1;
        return s.file.get();
    }
    if (s.kind == Slot::Key) {
        index = s.index;
        return s.file.get();
    }
    return nullptr;
}

int Instance::allocate(int wanted, int count) {
    auto freeRun = [&](int start) {
        // Numbers past the end of the table count as free, since attach() grows it to fit.
        for (int k = start; k < start + count; ++k)
            if (size_t(k) < slots.size() && slots[size_t(k)].kind != Slot::Free) return false;
        return start + count <= kMaxNumbers;
    };
    if (wanted >= 0) return freeRun(wanted) ? wanted : -1;
    for (int start = 0; start + count <= kMaxNumbers; ++start)
        if (freeRun(start)) return start;
    return -1;
}

int Instance::attach(const std::shared_ptr<DataFile>& file, int wanted, int count) {
    int datno = allocate(wanted, count);
    if (datno < 0) return -1;
    // The table layer numbers its sets datno + 250 per context level.
    if (datno >= 250) EvDebug().debugLvl(1, "ISAM: data file number %d issued; set numbers may meet another table's\n", datno);
    if (slots.size() < size_t(datno + count)) slots.resize(size_t(datno + count));
    slots[size_t(datno)].kind = Slot::Data;
    slots[size_t(datno)].file = file;
    for (int i = 1; i < count; ++i) {
        Slot& s = slots[size_t(datno + i)];
        s.kind = Slot::Key;
        s.file = file;
        // With datno 5 and count 3, number 6 is index 0 and number 7 is index 1.
        s.index = i - 1;
    }
    return datno;
}

int Instance::detach(int datno) {
    DataFile* f = dataFile(datno);
    if (!f) return ctERR_FILE_NUMBER;
    // Keeps the file alive while its slots are cleared, and identifies the slots and sets that
    // belong to it.
    std::shared_ptr<DataFile> keep = slots[size_t(datno)].file;
    addCounters(closed, *f);
    for (auto it = sets.begin(); it != sets.end();) {
        size_t keyno = size_t(it->first.second);
        if (keyno < slots.size() && slots[keyno].file == keep)
            it = sets.erase(it);
        else
            ++it;
    }
    int rc = f->close();
    // The run ends at the first slot that is not a key of this file. It is freed even when close()
    // failed; the caller still gets that code.
    for (size_t k = size_t(datno); k < slots.size(); ++k) {
        if (k > size_t(datno) && slots[k].kind != Slot::Key) break;
        if (slots[k].file != keep) break;
        slots[k] = Slot();
    }
    for (auto it = contextOwner.begin(); it != contextOwner.end();)
        it = (it->second == datno) ? contextOwner.erase(it) : std::next(it);
    return rc;
}

uint64_t Instance::takeOffset(LONG low) {
    // The uint32_t casts prevent sign extension: high 1 with low bits 0xFFFFFFFF gives
    // 0x1FFFFFFFF.
    uint64_t off = (uint64_t(uint32_t(pendingHigh)) << 32) | uint32_t(low);
    pendingHigh = 0;
    return off;
}

LONG Instance::giveOffset(uint64_t offset) {
    lastHigh = LONG(uint32_t(offset >> 32));
    return LONG(uint32_t(offset));
}

Counters Instance::counters() const {
    Counters c = closed;
    for (size_t k = 0; k < slots.size(); ++k) {
        // Key slots share their data file, so counting them too would add its totals once per
        // index.
        if (slots[k].kind != Slot::Data) continue;
        addCounters(c, *slots[k].file);
    }
    return c;
}

int Instance::openFileCount() const {
    int n = 0;
    for (const Slot& s : slots) {
        if (s.kind == Slot::Data) n += int(s.file->openFiles());
        if (s.kind == Slot::Alone) ++n;
    }
    return n;
}

DataFile* Instance::openByBase(const std::string& base, int* datno) {
    for (size_t k = 0; k < slots.size(); ++k)
        if (slots[k].kind == Slot::Data && slots[k].file->base() == base) {
            if (datno) *datno = int(k);
            return slots[k].file.get();
        }
    return nullptr;
}

} // namespace isam
