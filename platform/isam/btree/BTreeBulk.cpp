// Bottom-up build of an index from ascending entries (leaves filled left to right, each level
// of internal nodes as the level below grows), and the emptying of an index.
#include "isam/btree/BTreeBulk.h"
#include "isam/btree/NodeOps.h"

#include <algorithm>

namespace isam::bt {
namespace {

// Loads an index by appending: each entry goes to the end of the last leaf, without a search or a
// split. BulkState keeps that leaf and the last internal node of every level above it, so a new
// leaf touches just this right edge. Nodes are closed at about fifteen sixteenths of their
// capacity (100 becomes 94), but not below 2. Emptying frees the tree from the root down and
// starts again with one empty leaf.
uint32_t fillOf(uint32_t capacity) { return std::max<uint32_t>(2, capacity - capacity / 16); }

} // namespace

int BTreeFile::bulkLoad(size_t index, EntrySource& source) {
    int rc = guarded([&] {
        Tree& t = tree(index);
        // The load goes on in the existing root leaf, so that leaf must be the whole tree and
        // empty.
        if (t.count != 0 || t.height != 1) return static_cast<int>(ctERR_BAD_PARAMETER);
        markChanging();
        BulkState b;
        b.index = index;
        b.leaf = fetchNode(t, t.root, kLeafPage, index);
        b.last.assign(t.def.keyLength, 0);
        b.leafFill = fillOf(t.leafCap);
        b.innerFill = fillOf(t.innerCap);
        int result = 0;
        const uint8_t* key = nullptr;
        uint64_t offset = 0;
        while (result == 0 && source.next(key, offset)) result = bulkAdd(b, key, offset);
        // Set even when bulkAdd returned an error, so that clear can find and free what was built.
        t.root = b.levels.empty() ? b.leaf.pgno() : b.levels.back().pgno();
        t.height = static_cast<uint32_t>(b.levels.size()) + 1;
        t.version = nextVersion();
        return result;
    });
    // By now the body has returned and b has let go of its pages. The caller still gets the
    // duplicate code.
    if (rc == ctERR_DUPLICATE_KEY) clear(index);
    return rc;
}

int BTreeFile::bulkAdd(BulkState& b, const uint8_t* key, uint64_t offset) {
    size_t i = b.index;
    Tree& t = idx_[i];
    uint32_t E = t.entrySize, S = E + 4;
    // Only key bytes count: an equal key with another offset and a key out of order both end the
    // load.
    if (b.any && memcmp(b.last.data(), key, t.def.keyLength) >= 0) return ctERR_DUPLICATE_KEY;
    uint8_t* e = entry_.data();
    memcpy(e, key, t.def.keyLength);
    putBe64(e + t.def.keyLength, offset);
    if (nodeCount(b.leaf.data()) >= b.leafFill) {
        uint32_t pg = allocPage();
        Page leaf(cache_.get(), cache_->fresh(pg));
        initNode(leaf.edit(), pageSize_, kLeafPage, static_cast<uint16_t>(i), pg);
        setLink0(leaf.edit(), b.leaf.pgno());
        setLink1(b.leaf.edit(), pg);
        uint32_t left = b.leaf.pgno(), child = pg;
        b.leaf = std::move(leaf);
        // The new leaf's first entry separates it from the one before, one level up; a full
        // node there starts a new one, which goes up in turn.
        for (size_t level = 0;; ++level) {
            // The level below has just gained its second node and needs a parent: left becomes its
            // first child, and the new node follows as slot 0.
            if (level == b.levels.size()) {
                uint32_t np = allocPage();
                Page node(cache_.get(), cache_->fresh(np));
                initNode(node.edit(), pageSize_, kInternalPage, static_cast<uint16_t>(i), np);
                setLink0(node.edit(), left);
                b.levels.push_back(std::move(node));
            }
            Page& node = b.levels[level];
            uint32_t n = nodeCount(node.data());
            if (n < b.innerFill) {
                uint8_t* d = node.edit();
                memcpy(slotAt(d, S, n), e, E);
                putLe32(slotAt(d, S, n) + E, child);
                setCount(d, n + 1);
                break;
            }
            uint32_t np = allocPage();
            Page fresh(cache_.get(), cache_->fresh(np));
            initNode(fresh.edit(), pageSize_, kInternalPage, static_cast<uint16_t>(i), np);
            // With innerFill 2, a node with children A, B, C is full when D arrives: D becomes
            // link 0 of the fresh node, without a separator, and the entry goes up to separate the
            // two nodes.
            setLink0(fresh.edit(), child);
            left = node.pgno();
            node = std::move(fresh);
            child = np;
        }
    }
    uint8_t* L = b.leaf.edit();
    uint32_t n = nodeCount(L);
    memcpy(slotAt(L, E, n), e, E);
    setCount(L, n + 1);
    memcpy(b.last.data(), key, t.def.keyLength);
    b.any = true;
    ++t.count;
    return 0;
}

// Frees the pages below an internal node at `level` (the leaves are freed unread).
void BTreeFile::freeSubtree(size_t i, uint32_t pgno, uint32_t level) {
    const Tree& t = idx_[i];
    if (level + 1 < t.height) {
        Page node = fetchNode(t, pgno, kInternalPage, i);
        std::vector<uint32_t> children;
        for (uint32_t k = 0; k <= nodeCount(node.data()); ++k) children.push_back(childAt(node.data(), t.entrySize, k));
        node.release();
        for (uint32_t c : children) freeSubtree(i, c, level + 1);
    }
    freePage(pgno);
}

int BTreeFile::clear(size_t index) {
    return guarded([&] {
        Tree& t = tree(index);
        markChanging();
        // Must come before the height changes, as freeSubtree tells leaves by it. The root is
        // freed last, so allocPage hands the same page out again.
        freeSubtree(index, t.root, 0);
        uint32_t pg = allocPage();
        Page root(cache_.get(), cache_->fresh(pg));
        initNode(root.edit(), pageSize_, kLeafPage, static_cast<uint16_t>(index), pg);
        t.root = pg;
        t.height = 1;
        t.count = 0;
        t.version = nextVersion();
        return 0;
    });
}

} // namespace isam::bt
