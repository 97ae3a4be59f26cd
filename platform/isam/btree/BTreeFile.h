// The index file: every index of one table in a single file of fixed-size pages, each index
// a B+tree of fixed-size entries (key, record offset), unique by key.
//
// Besides the header state that its owner sets, the file protects itself: the first change
// after a clean state marks the header not clean on disk before any page is written, so a
// crash always leaves a file that says it must be rebuilt. Pages carry a CRC and their own
// number and are checked when read.
//
// Not thread-safe: the owner serialises every call. Calls never throw; a failure of the file
// (I/O, a damaged page) leaves the object broken (every later call gives the same code) and
// the file not clean.
#pragma once

#include "isam/IndexFile.h"
#include "isam/btree/BtError.h"
#include "isam/btree/PageCache.h"
#include "isam/btree/PageFile.h"
#include "isam/btree/PageLayout.h"
#include "isam/ctree.h"

#include <cerrno>
#include <cstdint>
#include <memory>
#include <new>
#include <string>
#include <vector>

namespace isam::bt {

class BTreeFile final : public IndexFile {
public:
    BTreeFile();
    ~BTreeFile() override;
    BTreeFile(const BTreeFile&) = delete;
    BTreeFile& operator=(const BTreeFile&) = delete;

    int create(const std::string& path, const std::vector<IndexDef>& defs, const IndexOptions& options) override;
    int open(const std::string& path, bool writable, const IndexOptions& options) override;
    int flush() override;
    int close() override;
    int lastErrno() const override { return lastErrno_; }

    size_t indexCount() const override { return idx_.size(); }
    IndexDef indexDef(size_t index) const override;
    uint64_t entryCount(size_t index) const override;

    IndexState state() const override { return state_; }
    int setState(const IndexState& state) override;

    int insert(size_t index, const uint8_t* key, uint64_t offset) override;
    int erase(size_t index, const uint8_t* key, uint64_t offset) override;
    int seek(size_t index, Seek mode, const uint8_t* key, uint8_t* foundKey, uint64_t& offset) override;
    int first(size_t index, uint8_t* foundKey, uint64_t& offset) override;
    int last(size_t index, uint8_t* foundKey, uint64_t& offset) override;
    int bulkLoad(size_t index, EntrySource& source) override;
    int clear(size_t index) override;
    IndexStats stats() const override;

    // Drops the file without writing anything more (what a crash leaves).
    void abandon();
    // Walks every index and checks order, links, counts and the free list: 0, or the damage
    // code with a description in `problem`.
    int check(std::string* problem = nullptr);
    uint32_t pageSize() const { return pageSize_; }
    bool broken() const { return brokenCode_ != 0; }

private:
    struct Tree {
        IndexDef def;
        uint32_t entrySize = 0;  // key + offset
        uint32_t leafCap = 0;
        uint32_t innerCap = 0;
        uint32_t root = 0;
        uint32_t height = 1;
        uint64_t count = 0;
        uint64_t version = 0;  // a new, never repeated value at every change of the tree
        // The last entry found: a walk that goes on from it steps instead of searching.
        uint32_t hintPage = 0;
        uint32_t hintSlot = 0;
        uint64_t hintVersion = 0;
        uint32_t walkedLeaves = 0;  // leaves a walk went on to since its last search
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
    struct Spot {
        PathStep path[kMaxHeight];
        Page leaf;
        uint32_t p = 0;
        // The entry at p has the first n bytes of e.
        bool holds(uint32_t entrySize, const uint8_t* e, uint32_t n) const {
            return p < nodeCount(leaf.data()) && memcmp(leaf.data() + kNodeHeader + p * entrySize, e, n) == 0;
        }
    };
    struct BulkState;

    static uint64_t nextVersion();
    template <class F> int guarded(F&& body);
    void setup(const std::vector<IndexDef>& defs, uint32_t pageSize, const IndexOptions& options);
    void readMeta();
    void writeMeta();
    void markChanging();
    void writeOut();
    Tree& tree(size_t index);
    void requireWritable() const;
    uint32_t allocPage();
    void freePage(uint32_t pgno);
    Page fetchNode(const Tree& t, uint32_t pgno, PageType type, size_t i);

    // Searching.
    uint32_t slotSize(const Tree& t) const { return t.entrySize + 4; }
    Page descend(size_t i, const uint8_t* key, bool countEqual, PathStep* path);
    Page descendEdge(size_t i, bool rightmost);
    Position bound(size_t i, const uint8_t* key, bool upper);
    bool hinted(size_t i, const uint8_t* key, Position& pos);
    void normalize(size_t i, Position& pos);
    bool stepForward(size_t i, Position& pos);
    bool stepBack(size_t i, Position& pos);
    int found(size_t i, const Position& pos, uint8_t* foundKey, uint64_t& offset);

    // Changing.
    Spot spot(size_t i, const uint8_t* key, uint64_t offset);
    void splitLeaf(size_t i, Page& leaf, uint32_t p, const uint8_t* entry, PathStep* path);
    void insertInParent(size_t i, PathStep* path, int depth, const uint8_t* sep, uint32_t child, bool rightEdge);
    void removeFromParent(size_t i, PathStep* path, int depth);
    void unlinkLeaf(size_t i, Page& leaf);
    void freeSubtree(size_t i, uint32_t pgno, uint32_t level);
    int bulkAdd(BulkState& b, const uint8_t* key, uint64_t offset);
    void checkSubtree(size_t i, uint32_t pgno, uint32_t level, const uint8_t* lo, const uint8_t* hi,
                      std::vector<uint32_t>& leaves, uint64_t& entries, uint64_t& pages);

    PageFile file_;
    std::unique_ptr<PageCache> cache_;
    std::vector<Tree> idx_;
    IndexState state_;
    uint32_t pageSize_ = 0;
    uint32_t pageCount_ = 0;
    uint32_t freeHead_ = 0;
    uint32_t freeCount_ = 0;
    bool writable_ = false;
    bool cleanOnDisk_ = false;
    int brokenCode_ = 0;
    int lastErrno_ = 0;
    std::vector<uint8_t> scratch_;  // internal-node split area
    std::vector<uint8_t> entry_;    // the entry being added or removed
};

// Runs body (returning an ISAM code) and turns a thrown BtError into its code; a failure of
// the file breaks the object, so that nothing more is written to it.
template <class F> int BTreeFile::guarded(F&& body) {
    if (brokenCode_ != 0) return brokenCode_;
    if (!file_.isOpen()) return ctERR_FILE_NUMBER;
    try {
        int rc = body();
        // Pages read in place may have turned to zeros under a cut: nothing found is trusted.
        // A page the file still holds that the kernel could not give is a want of room.
        if (file_.cut()) {
            if (file_.cutWithinFile())
                throw BtError(ctERR_WRITE, ENOSPC, "index file " + file_.path() + " met a page without room for it");
            throw BtError(ctERR_READ, EIO, "index file " + file_.path() + " was cut short under its reader");
        }
        return rc;
    } catch (const BtError& e) {
        lastErrno_ = e.errNo();
        if (e.code() == ctERR_READ || e.code() == ctERR_WRITE || e.code() == ctERR_SEEK) brokenCode_ = e.code();
        return e.code();
    } catch (const std::bad_alloc&) {
        lastErrno_ = ENOMEM;
        brokenCode_ = ctERR_READ;
        return brokenCode_;
    }
}

} // namespace isam::bt
