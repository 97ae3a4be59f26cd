// Adding and removing entries: splits on the way up, empty pages freed on the way down.
#include "isam/btree/BTreeFile.h"
#include "isam/btree/NodeOps.h"

#include <vector>

namespace isam::bt {

// The leaf where the entry (key, offset) is or belongs, and its place there; the entry itself
// is left in entry_.
BTreeFile::Spot BTreeFile::spot(size_t i, const uint8_t* key, uint64_t offset) {
    const Tree& ix = tree(i);
    if (!key) throw BtError(ctERR_BAD_PARAMETER, 0, "no key");
    markChanging();
    uint8_t* e = entry_.data();
    memcpy(e, key, ix.def.keyLength);
    putBe64(e + ix.def.keyLength, offset);
    Spot at;
    at.leaf = descend(i, e, true, at.path);
    at.p = countBelow(at.leaf.data(), ix.entrySize, nodeCount(at.leaf.data()), e, ix.def.keyLength, false);
    return at;
}

int BTreeFile::insert(size_t i, const uint8_t* key, uint64_t offset) {
    return guarded([&] {
        Spot at = spot(i, key, offset);
        Tree& ix = idx_[i];
        if (at.holds(ix.entrySize, entry_.data(), ix.def.keyLength)) return static_cast<int>(ctERR_DUPLICATE_KEY);
        if (nodeCount(at.leaf.data()) < ix.leafCap) insertSlot(at.leaf.edit(), ix.entrySize, at.p, entry_.data());
        else splitLeaf(i, at.leaf, at.p, entry_.data(), at.path);
        ++ix.count;
        ix.version = nextVersion();
        return 0;
    });
}

// Splits a full leaf around the new entry. A leaf at the right end of the index that gets
// its entry at the end keeps all it has: ascending loads then fill their pages.
void BTreeFile::splitLeaf(size_t i, Page& leaf, uint32_t p, const uint8_t* entry, PathStep* path) {
    Tree& ix = idx_[i];
    uint32_t E = ix.entrySize;
    uint8_t* L = leaf.edit();
    uint32_t count = nodeCount(L);
    bool rightEdge = link1(L) == 0 && p == count;
    uint32_t keep = rightEdge ? count : count / 2;
    uint32_t rightPg = allocPage();
    Page right(cache_.get(), cache_->fresh(rightPg));
    uint8_t* R = right.edit();
    initNode(R, pageSize_, kLeafPage, static_cast<uint16_t>(i), rightPg);
    memcpy(slotAt(R, E, 0), slotAt(L, E, keep), (count - keep) * E);
    setCount(R, count - keep);
    setCount(L, keep);
    if (rightEdge || p > keep) insertSlot(R, E, p - keep, entry);
    else insertSlot(L, E, p, entry);

    uint32_t nextPg = link1(L);
    setLink0(R, leaf.pgno());
    setLink1(R, nextPg);
    setLink1(L, rightPg);
    if (nextPg != 0) {
        Page next = fetchNode(ix, nextPg, kLeafPage, i);
        setLink0(next.edit(), rightPg);
    }
    std::vector<uint8_t> sep(slotAt(R, E, 0), slotAt(R, E, 0) + E);
    right.release();
    leaf.release();
    insertInParent(i, path, static_cast<int>(ix.height) - 2, sep.data(), rightPg, rightEdge);
}

void BTreeFile::insertInParent(size_t i, PathStep* path, int depth, const uint8_t* sep, uint32_t child,
                               bool rightEdge) {
    Tree& ix = idx_[i];
    uint32_t E = ix.entrySize, S = slotSize(ix);
    if (depth < 0) {
        if (ix.height >= kMaxHeight) throwCorrupt("index tree too high");
        uint32_t pg = allocPage();
        Page root(cache_.get(), cache_->fresh(pg));
        uint8_t* r = root.edit();
        initNode(r, pageSize_, kInternalPage, static_cast<uint16_t>(i), pg);
        setLink0(r, ix.root);
        memcpy(slotAt(r, S, 0), sep, E);
        putLe32(slotAt(r, S, 0) + E, child);
        setCount(r, 1);
        ix.root = pg;
        ++ix.height;
        return;
    }
    Page node = fetchNode(ix, path[depth].pgno, kInternalPage, i);
    uint8_t* d = node.edit();
    uint32_t count = nodeCount(d);
    uint32_t pos = path[depth].slot;
    if (count < ix.innerCap) {
        memmove(slotAt(d, S, pos + 1), slotAt(d, S, pos), (count - pos) * S);
        memcpy(slotAt(d, S, pos), sep, E);
        putLe32(slotAt(d, S, pos) + E, child);
        setCount(d, count + 1);
        return;
    }
    // Full: lay the count + 1 slots out in the scratch area and cut them in two, moving the
    // middle separator up. At the right edge the new slot alone goes up.
    uint8_t* all = scratch_.data();
    uint32_t total = count + 1;
    memcpy(all, slotAt(d, S, 0), pos * S);
    memcpy(all + pos * S, sep, E);
    putLe32(all + pos * S + E, child);
    memcpy(all + (pos + 1) * S, slotAt(d, S, pos), (count - pos) * S);
    uint32_t mid = rightEdge ? total - 1 : total / 2;
    uint32_t rightPg = allocPage();
    Page right(cache_.get(), cache_->fresh(rightPg));
    uint8_t* R = right.edit();
    initNode(R, pageSize_, kInternalPage, static_cast<uint16_t>(i), rightPg);
    setLink0(R, getLe32(all + mid * S + E));
    memcpy(slotAt(R, S, 0), all + (mid + 1) * S, (total - mid - 1) * S);
    setCount(R, total - mid - 1);
    memcpy(slotAt(d, S, 0), all, mid * S);
    setCount(d, mid);
    std::vector<uint8_t> up(all + mid * S, all + mid * S + E);
    right.release();
    node.release();
    insertInParent(i, path, depth - 1, up.data(), rightPg, rightEdge);
}

int BTreeFile::erase(size_t i, const uint8_t* key, uint64_t offset) {
    return guarded([&] {
        Spot at = spot(i, key, offset);
        Tree& ix = idx_[i];
        // The key must carry the offset asked for too.
        if (!at.holds(ix.entrySize, entry_.data(), ix.entrySize)) return static_cast<int>(ctERR_KEY_NOT_FOUND);
        removeSlot(at.leaf.edit(), ix.entrySize, at.p);
        --ix.count;
        ix.version = nextVersion();
        if (nodeCount(at.leaf.data()) == 0 && ix.height > 1) {
            uint32_t pg = at.leaf.pgno();
            unlinkLeaf(i, at.leaf);
            at.leaf.release();
            freePage(pg);
            removeFromParent(i, at.path, static_cast<int>(ix.height) - 2);
        }
        return 0;
    });
}

void BTreeFile::unlinkLeaf(size_t i, Page& leaf) {
    const Tree& ix = idx_[i];
    uint32_t prevPg = link0(leaf.data()), nextPg = link1(leaf.data());
    if (prevPg != 0) {
        Page prev = fetchNode(ix, prevPg, kLeafPage, i);
        setLink1(prev.edit(), nextPg);
    }
    if (nextPg != 0) {
        Page next = fetchNode(ix, nextPg, kLeafPage, i);
        setLink0(next.edit(), prevPg);
    }
}

// The child taken at path[depth] is gone: drop it and its separator. A node left without
// children goes too; a root left with one child hands the root to it.
void BTreeFile::removeFromParent(size_t i, PathStep* path, int depth) {
    Tree& ix = idx_[i];
    uint32_t S = slotSize(ix);
    uint32_t pg = path[depth].pgno, j = path[depth].slot;
    Page node = fetchNode(ix, pg, kInternalPage, i);
    uint8_t* d = node.edit();
    uint32_t count = nodeCount(d);
    if (j == 0 && count == 0) {
        node.release();
        freePage(pg);
        if (depth == 0) {
            // Cannot happen while a root keeps two children; start the index afresh if it does.
            uint32_t leafPg = allocPage();
            Page leaf(cache_.get(), cache_->fresh(leafPg));
            initNode(leaf.edit(), pageSize_, kLeafPage, static_cast<uint16_t>(i), leafPg);
            ix.root = leafPg;
            ix.height = 1;
            return;
        }
        removeFromParent(i, path, depth - 1);
        return;
    }
    if (j == 0) {
        setLink0(d, getLe32(slotAt(d, S, 0) + ix.entrySize));
        removeSlot(d, S, 0);
    } else {
        removeSlot(d, S, j - 1);
    }
    if (depth != 0) return;
    node.release();
    while (ix.height > 1) {
        Page root = fetchNode(ix, ix.root, kInternalPage, i);
        if (nodeCount(root.data()) > 0) break;
        uint32_t only = link0(root.data());
        uint32_t old = ix.root;
        root.release();
        freePage(old);
        ix.root = only;
        --ix.height;
    }
}

} // namespace isam::bt
