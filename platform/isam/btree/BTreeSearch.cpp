// Searches and ordered walks of the index file.
#include "isam/btree/BTreeFile.h"
#include "isam/btree/NodeOps.h"

namespace isam::bt {

Page BTreeFile::descend(int i, const uint8_t* target, uint32_t n, bool countEqual, PathStep* path) {
    const IndexState& ix = idx_[i];
    uint32_t pg = ix.root;
    uint32_t slotSize = entrySlotSize(ix);
    for (uint32_t level = 0; level + 1 < ix.height; ++level) {
        Page node = fetchNode(ix, pg, kInternalPage, i);
        const uint8_t* d = node.data();
        uint32_t j = countBelow(d, slotSize, nodeCount(d), target, n, countEqual);
        if (path) path[level] = {pg, j};
        pg = childAt(d, ix.entrySize, j);
    }
    return fetchNode(ix, pg, kLeafPage, i);
}

Page BTreeFile::descendEdge(int i, bool rightmost) {
    const IndexState& ix = idx_[i];
    uint32_t pg = ix.root;
    for (uint32_t level = 0; level + 1 < ix.height; ++level) {
        Page node = fetchNode(ix, pg, kInternalPage, i);
        pg = childAt(node.data(), ix.entrySize, rightmost ? nodeCount(node.data()) : 0);
    }
    return fetchNode(ix, pg, kLeafPage, i);
}

// Moves a position that stands past the end of its leaf to the first entry of a later leaf.
void BTreeFile::normalize(int i, Position& pos) {
    const IndexState& ix = idx_[i];
    while (pos.leaf && pos.slot >= nodeCount(pos.leaf.data())) {
        uint32_t next = link1(pos.leaf.data());
        pos.leaf.release();
        if (next == 0) break;
        pos.leaf = fetchNode(ix, next, kLeafPage, i);
        pos.slot = 0;
    }
    pos.atEnd = !pos.leaf;
}

BTreeFile::Position BTreeFile::bound(int i, const uint8_t* target, uint32_t n, Bound b) {
    const IndexState& ix = idx_[i];
    bool upper = b == Bound::Upper;
    Position pos;
    pos.leaf = descend(i, target, n, upper, nullptr);
    pos.slot = countBelow(pos.leaf.data(), ix.entrySize, nodeCount(pos.leaf.data()), target, n, upper);
    normalize(i, pos);
    return pos;
}

bool BTreeFile::stepForward(int i, Position& pos) {
    if (pos.atEnd) return false;
    if (pos.slot + 1 < nodeCount(pos.leaf.data())) {
        ++pos.slot;
        return true;
    }
    uint32_t nextPg = link1(pos.leaf.data());
    while (nextPg != 0) {
        Page leaf = fetchNode(idx_[i], nextPg, kLeafPage, i);
        if (nodeCount(leaf.data()) > 0) {
            pos.leaf = std::move(leaf);
            pos.slot = 0;
            return true;
        }
        nextPg = link1(leaf.data());
    }
    return false;
}

bool BTreeFile::stepBack(int i, Position& pos) {
    const IndexState& ix = idx_[i];
    if (pos.atEnd) {
        Page leaf = descendEdge(i, true);
        uint32_t prevPg = link0(leaf.data());
        while (nodeCount(leaf.data()) == 0) {
            if (prevPg == 0) return false;
            leaf = fetchNode(ix, prevPg, kLeafPage, i);
            prevPg = link0(leaf.data());
        }
        pos.slot = nodeCount(leaf.data()) - 1;
        pos.leaf = std::move(leaf);
        pos.atEnd = false;
        return true;
    }
    if (pos.slot > 0) {
        --pos.slot;
        return true;
    }
    uint32_t prevPg = link0(pos.leaf.data());
    while (prevPg != 0) {
        Page leaf = fetchNode(ix, prevPg, kLeafPage, i);
        if (nodeCount(leaf.data()) > 0) {
            pos.slot = nodeCount(leaf.data()) - 1;
            pos.leaf = std::move(leaf);
            return true;
        }
        prevPg = link0(leaf.data());
    }
    return false;
}

void BTreeFile::place(int i, const Position& pos, BtCursor& c) const {
    const IndexState& ix = idx_[i];
    c.index_ = i;
    c.valid_ = true;
    c.keyLength_ = ix.def.keyLength;
    const uint8_t* e = slotAt(pos.leaf.data(), ix.entrySize, pos.slot);
    c.entry_.assign(e, e + ix.entrySize);
    c.pgno_ = pos.leaf.pgno();
    c.slot_ = pos.slot;
    c.version_ = ix.version;
}

BtStatus BTreeFile::seek(int i, const uint8_t* key, uint32_t n, SeekMode mode, BtCursor& c) {
    return guarded([&] {
        requireIndex(i);
        if (n > idx_[i].cmpLength || (n > 0 && !key)) return BtStatus::BadParam;
        Position pos;
        switch (mode) {
        case SeekMode::Equal:
            pos = bound(i, key, n, Bound::Lower);
            if (pos.atEnd || memcmp(slotAt(pos.leaf.data(), idx_[i].entrySize, pos.slot), key, n) != 0)
                return BtStatus::NotFound;
            break;
        case SeekMode::GreaterEqual:
            pos = bound(i, key, n, Bound::Lower);
            if (pos.atEnd) return BtStatus::NotFound;
            break;
        case SeekMode::Greater:
            pos = bound(i, key, n, Bound::Upper);
            if (pos.atEnd) return BtStatus::NotFound;
            break;
        case SeekMode::LessEqual:
            pos = bound(i, key, n, Bound::Upper);
            if (!stepBack(i, pos)) return BtStatus::NotFound;
            break;
        case SeekMode::Less:
            pos = bound(i, key, n, Bound::Lower);
            if (!stepBack(i, pos)) return BtStatus::NotFound;
            break;
        }
        place(i, pos, c);
        return BtStatus::Ok;
    });
}

BtStatus BTreeFile::first(int i, BtCursor& c) {
    return guarded([&] {
        requireIndex(i);
        Position pos;
        pos.leaf = descendEdge(i, false);
        pos.atEnd = false;
        normalize(i, pos);
        if (pos.atEnd) return BtStatus::NotFound;
        place(i, pos, c);
        return BtStatus::Ok;
    });
}

BtStatus BTreeFile::last(int i, BtCursor& c) {
    return guarded([&] {
        requireIndex(i);
        Position pos;
        if (!stepBack(i, pos)) return BtStatus::NotFound;
        place(i, pos, c);
        return BtStatus::Ok;
    });
}

// Where a cursor stands now: its own page and slot while its index is unchanged; otherwise
// found again by value, as the first entry after it (Upper) or at or after it (Lower).
BTreeFile::Position BTreeFile::resume(const BtCursor& c, Bound refind) {
    requireIndex(c.index_);
    const IndexState& ix = idx_[c.index_];
    if (c.version_ != ix.version) return bound(c.index_, c.entry_.data(), ix.cmpLength, refind);
    Position pos;
    pos.leaf = fetchNode(ix, c.pgno_, kLeafPage, c.index_);
    pos.slot = c.slot_;
    pos.atEnd = false;
    if (refind == Bound::Upper && !stepForward(c.index_, pos)) pos.atEnd = true;
    return pos;
}

BtStatus BTreeFile::next(BtCursor& c) {
    return guarded([&] {
        if (!c.valid_) return BtStatus::NotFound;
        Position pos = resume(c, Bound::Upper);
        if (pos.atEnd) return BtStatus::NotFound;
        place(c.index_, pos, c);
        return BtStatus::Ok;
    });
}

BtStatus BTreeFile::prev(BtCursor& c) {
    return guarded([&] {
        if (!c.valid_) return BtStatus::NotFound;
        Position pos = resume(c, Bound::Lower);
        if (!stepBack(c.index_, pos)) return BtStatus::NotFound;
        place(c.index_, pos, c);
        return BtStatus::Ok;
    });
}

} // namespace isam::bt
