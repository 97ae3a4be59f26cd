// Adding and removing entries: splits on the way up, empty pages freed on the way down.
#include "isam/btree/BTreeFile.h"
#include "isam/btree/NodeOps.h"

#include <vector>

namespace isam::bt {

// The leaf where the entry (key, offset) is or belongs, and its place p there; the entry
// itself is left in entry_.
Page BTreeFile::leafFor(int i, const uint8_t* key, uint64_t offset, PathStep* path, uint32_t& p) {
    requireWritable();
    requireIndex(i);
    if (bulk_) throw BtError(BtStatus::BadParam, 0, "index file busy with a bulk build");
    const IndexState& ix = idx_[i];
    uint8_t* e = entry_.data();
    memcpy(e, key, ix.def.keyLength);
    putBE64(e + ix.def.keyLength, offset);
    Page leaf = descend(i, e, ix.cmpLength, true, path);
    p = countBelow(leaf.data(), ix.entrySize, nodeCount(leaf.data()), e, ix.cmpLength, false);
    return leaf;
}

BtStatus BTreeFile::insert(int i, const uint8_t* key, uint64_t offset) {
    return guarded([&] {
        PathStep path[kMaxHeight];
        uint32_t p = 0;
        Page leaf = leafFor(i, key, offset, path, p);
        IndexState& ix = idx_[i];
        uint32_t count = nodeCount(leaf.data());
        const uint8_t* e = entry_.data();
        if (p < count && memcmp(slotAt(leaf.data(), ix.entrySize, p), e, ix.cmpLength) == 0)
            return BtStatus::Duplicate;
        markDirty();
        if (count < ix.leafCap) insertSlot(leaf.edit(), ix.entrySize, p, e);
        else splitLeaf(i, leaf, p, e, path);
        ++ix.count;
        ix.version = nextVersion();
        return BtStatus::Ok;
    });
}

// Splits a full leaf around the new entry. A leaf at the right end of the index that gets
// its entry at the end keeps all it has: ascending loads then fill their pages.
void BTreeFile::splitLeaf(int i, Page& leaf, uint32_t p, const uint8_t* entry, PathStep* path) {
    IndexState& ix = idx_[i];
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

void BTreeFile::insertInParent(int i, PathStep* path, int depth, const uint8_t* sep, uint32_t child,
                               bool rightEdge) {
    IndexState& ix = idx_[i];
    uint32_t E = ix.entrySize, S = entrySlotSize(ix);
    if (depth < 0) {
        if (ix.height >= kMaxHeight) throwCorrupt("index tree too high");
        uint32_t pg = allocPage();
        Page root(cache_.get(), cache_->fresh(pg));
        uint8_t* r = root.edit();
        initNode(r, pageSize_, kInternalPage, static_cast<uint16_t>(i), pg);
        setLink0(r, ix.root);
        memcpy(slotAt(r, S, 0), sep, E);
        put32(slotAt(r, S, 0) + E, child);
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
        put32(slotAt(d, S, pos) + E, child);
        setCount(d, count + 1);
        return;
    }
    // Full: lay the count + 1 slots out in the scratch area and cut them in two, moving the
    // middle separator up. At the right edge the new slot alone goes up.
    uint8_t* all = scratch_.data();
    uint32_t total = count + 1;
    memcpy(all, slotAt(d, S, 0), pos * S);
    memcpy(all + pos * S, sep, E);
    put32(all + pos * S + E, child);
    memcpy(all + (pos + 1) * S, slotAt(d, S, pos), (count - pos) * S);
    uint32_t mid = rightEdge ? total - 1 : total / 2;
    uint32_t rightPg = allocPage();
    Page right(cache_.get(), cache_->fresh(rightPg));
    uint8_t* R = right.edit();
    initNode(R, pageSize_, kInternalPage, static_cast<uint16_t>(i), rightPg);
    setLink0(R, get32(all + mid * S + E));
    memcpy(slotAt(R, S, 0), all + (mid + 1) * S, (total - mid - 1) * S);
    setCount(R, total - mid - 1);
    memcpy(slotAt(d, S, 0), all, mid * S);
    setCount(d, mid);
    std::vector<uint8_t> up(all + mid * S, all + mid * S + E);
    right.release();
    node.release();
    insertInParent(i, path, depth - 1, up.data(), rightPg, rightEdge);
}

BtStatus BTreeFile::erase(int i, const uint8_t* key, uint64_t offset) {
    return guarded([&] {
        PathStep path[kMaxHeight];
        uint32_t p = 0;
        Page leaf = leafFor(i, key, offset, path, p);
        IndexState& ix = idx_[i];
        uint32_t count = nodeCount(leaf.data());
        const uint8_t* e = entry_.data();
        // A unique index matches on the key alone: the offset must be the one stored too.
        if (p >= count || memcmp(slotAt(leaf.data(), ix.entrySize, p), e, ix.entrySize) != 0)
            return BtStatus::NotFound;
        markDirty();
        removeSlot(leaf.edit(), ix.entrySize, p);
        --ix.count;
        ix.version = nextVersion();
        if (count == 1 && ix.height > 1) {
            uint32_t pg = leaf.pgno();
            unlinkLeaf(i, leaf);
            leaf.release();
            freePage(pg);
            removeFromParent(i, path, static_cast<int>(ix.height) - 2);
        }
        return BtStatus::Ok;
    });
}

void BTreeFile::unlinkLeaf(int i, Page& leaf) {
    const IndexState& ix = idx_[i];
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
void BTreeFile::removeFromParent(int i, PathStep* path, int depth) {
    IndexState& ix = idx_[i];
    uint32_t S = entrySlotSize(ix);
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
        setLink0(d, get32(slotAt(d, S, 0) + ix.entrySize));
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
