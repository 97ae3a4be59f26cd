// The index file: every index of one table in a single file of fixed-size pages, each index
// a B+tree of fixed-size entries (key, record offset).
//
// A unique index holds one entry per key; an index with duplicates orders its entries by key
// and then by record offset, so one key may appear once per record. Keys compare byte-wise.
//
// The file is derived data. While it is open for writing and changed, its meta page carries a
// dirty flag; only a clean close clears it. A file found dirty at open (a crash, a close that
// never came) is reported by openedDirty() and is to be rebuilt by its owner from the records;
// such a file never becomes clean again by itself. A generation number, kept for the owner,
// lets it tell whether the records changed while the index was not open.
//
// Not thread-safe: the owner serialises every call. The public calls never throw; a failure
// of the file (I/O, a damaged page) leaves the object Broken and the file dirty.
#pragma once

#include "isam/btree/BtStatus.h"
#include "isam/btree/PageCache.h"
#include "isam/btree/PageFile.h"
#include "isam/btree/PageLayout.h"

#include <cerrno>
#include <cstdint>
#include <memory>
#include <new>
#include <string>
#include <vector>

namespace isam::bt {

struct IndexDef {
    uint32_t keyLength = 0;  // bytes of each key, 1..65535
    bool duplicates = false;
};

struct BtOptions {
    // Node size asked for; a file whose keys are too long for it gets larger nodes.
    uint32_t nodeSize = 4096;
    // Cache: this many buffers of nodeSize bytes (at least 16 pages).
    size_t cacheBuffers = 256;
};

enum class SeekMode { Equal, GreaterEqual, Greater, LessEqual, Less };

// A position in one index: the entry it stands on, kept as a copy, so that it survives
// changes of the index (it then finds its place again by value).
class BtCursor {
public:
    bool valid() const { return valid_; }
    int index() const { return index_; }
    const uint8_t* key() const { return entry_.data(); }
    uint32_t keyLength() const { return keyLength_; }
    uint64_t offset() const;
    void reset() { valid_ = false; }

private:
    friend class BTreeFile;
    int index_ = -1;
    bool valid_ = false;
    uint32_t keyLength_ = 0;
    std::vector<uint8_t> entry_;
    uint32_t pgno_ = 0;
    uint32_t slot_ = 0;
    uint64_t version_ = 0;
};

class BTreeFile {
public:
    ~BTreeFile();
    BTreeFile(const BTreeFile&) = delete;
    BTreeFile& operator=(const BTreeFile&) = delete;

    // Makes a new file with empty indexes, open for writing. `replace` overwrites an existing
    // file; otherwise one is refused with Exists.
    static BtStatus create(const std::string& path, const std::vector<IndexDef>& defs,
                           const BtOptions& options, bool replace, std::unique_ptr<BTreeFile>& out);
    static BtStatus open(const std::string& path, bool writable, const BtOptions& options,
                         std::unique_ptr<BTreeFile>& out);

    // Writes everything and, unless the file was dirty at open or a failure broke it, marks
    // it clean. The object is closed afterwards whatever the result.
    BtStatus close();
    // Drops the file without writing anything (the file keeps whatever state it has).
    void abandon();
    // Writes every changed page; the file stays marked dirty while open.
    BtStatus flush();

    bool openedDirty() const { return openedDirty_; }
    bool writable() const { return writable_; }
    bool broken() const { return broken_; }
    uint64_t generation() const { return generation_; }
    void setGeneration(uint64_t g);
    uint32_t pageSize() const { return pageSize_; }
    int indexCount() const { return static_cast<int>(idx_.size()); }
    IndexDef indexDef(int i) const { return idx_[i].def; }
    uint64_t entryCount(int i) const { return idx_[i].count; }
    const CacheStats& cacheStats() const { return cache_->stats(); }
    const std::string& path() const { return file_.path(); }
    // errno of the last I/O failure, 0 if none.
    int lastErrno() const { return lastErrno_; }

    // Adds (key, offset); Duplicate when a unique index has the key, or an index with
    // duplicates has the same key and offset. The key is keyLength bytes.
    BtStatus insert(int i, const uint8_t* key, uint64_t offset);
    // Removes (key, offset); NotFound when it is not there.
    BtStatus erase(int i, const uint8_t* key, uint64_t offset);

    // Positions on an entry by comparing its first n key bytes (n <= key length) with key.
    // Equal and GreaterEqual find the first entry whose prefix is equal / at least the key;
    // LessEqual and Less find the last entry at most / below it.
    BtStatus seek(int i, const uint8_t* key, uint32_t n, SeekMode mode, BtCursor& c);
    BtStatus first(int i, BtCursor& c);
    BtStatus last(int i, BtCursor& c);
    // Step; NotFound at either end leaves the cursor where it was.
    BtStatus next(BtCursor& c);
    BtStatus prev(BtCursor& c);

    // Bulk build of an empty index from entries in ascending order. A key equal to the
    // previous one in a unique index is refused with Duplicate and left out (the load goes
    // on); one out of order gives BadParam.
    BtStatus bulkBegin(int i);
    BtStatus bulkAdd(const uint8_t* key, uint64_t offset);
    BtStatus bulkEnd();

    // Walks every index and checks order, links, counts and the free list. Corrupt, with
    // a description in `problem`, when anything is wrong.
    BtStatus check(std::string* problem = nullptr);

private:
    struct IndexState {
        IndexDef def;
        uint32_t entrySize = 0;  // key + offset
        uint32_t cmpLength = 0;  // bytes that order entries: the key, plus the offset with duplicates
        uint32_t leafCap = 0;
        uint32_t innerCap = 0;
        uint32_t root = 0;
        uint32_t height = 1;
        uint64_t count = 0;
        uint64_t version = 0;  // a new, never repeated value at every change of the index
    };
    struct PathStep {
        uint32_t pgno;
        uint32_t slot;  // child taken
    };
    struct Position {
        Page leaf;
        uint32_t slot = 0;
        bool atEnd = true;  // beyond the last entry
    };
    enum class Bound { Lower, Upper };
    struct BulkState;

    BTreeFile();
    static uint64_t nextVersion();
    template <class F> BtStatus guarded(F&& body);
    void setup(const std::vector<IndexDef>& defs, uint32_t pageSize, const BtOptions& options);
    void readMeta();
    void writeMeta(bool dirty);
    void markDirty();
    void requireWritable() const;
    void requireIndex(int i) const;
    uint32_t allocPage();
    void freePage(uint32_t pgno);
    Page fetchNode(const IndexState& ix, uint32_t pgno, PageType type, int i);

    // Tree algorithms.
    uint32_t entrySlotSize(const IndexState& ix) const { return ix.entrySize + 4; }
    Page descend(int i, const uint8_t* target, uint32_t n, bool countEqual, PathStep* path);
    Page descendEdge(int i, bool rightmost);
    Position bound(int i, const uint8_t* target, uint32_t n, Bound b);
    void normalize(int i, Position& pos);
    bool stepBack(int i, Position& pos);
    bool stepForward(int i, Position& pos);
    void place(int i, const Position& pos, BtCursor& c) const;
    Position resume(const BtCursor& c, Bound refind);
    Page leafFor(int i, const uint8_t* key, uint64_t offset, PathStep* path, uint32_t& p);
    void splitLeaf(int i, Page& leaf, uint32_t p, const uint8_t* entry, PathStep* path);
    void insertInParent(int i, PathStep* path, int depth, const uint8_t* sep, uint32_t child, bool rightEdge);
    void removeFromParent(int i, PathStep* path, int depth);
    void unlinkLeaf(int i, Page& leaf);
    void checkSubtree(int i, uint32_t pgno, uint32_t level, const uint8_t* lo, const uint8_t* hi,
                      std::vector<uint32_t>& leaves, uint64_t& entries, uint64_t& pages);

    PageFile file_;
    std::unique_ptr<PageCache> cache_;
    std::vector<IndexState> idx_;
    uint32_t pageSize_ = 0;
    uint64_t generation_ = 0;
    uint32_t pageCount_ = 0;
    uint32_t freeHead_ = 0;
    uint32_t freeCount_ = 0;
    bool writable_ = false;
    bool openedDirty_ = false;
    bool dirtyOnDisk_ = false;
    bool metaChanged_ = false;
    bool broken_ = false;
    int lastErrno_ = 0;
    std::vector<uint8_t> scratch_;  // internal-node split area
    std::vector<uint8_t> entry_;    // the entry being added or removed
    std::unique_ptr<BulkState> bulk_;
};

// Runs body (returning a BtStatus) and turns a thrown BtError into its status; a failure of
// the file marks the object Broken, so that nothing more is written to it.
template <class F> BtStatus BTreeFile::guarded(F&& body) {
    if (broken_) return BtStatus::Broken;
    try {
        return body();
    } catch (const BtError& e) {
        if (e.status() == BtStatus::IoError || e.status() == BtStatus::Corrupt) {
            broken_ = true;
            lastErrno_ = e.errNo();
        }
        return e.status();
    } catch (const std::bad_alloc&) {
        broken_ = true;
        lastErrno_ = ENOMEM;
        return BtStatus::IoError;
    }
}

} // namespace isam::bt
