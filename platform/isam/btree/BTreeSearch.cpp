// Searches and ordered walks of the index file.
#include "isam/btree/BTreeFile.h"
#include "isam/btree/NodeOps.h"

namespace isam::bt {

namespace {
// Leaves a walk goes on to before it asks the kernel to read ahead of it.
constexpr uint32_t kLeavesBeforeReadAhead = 2;
} // namespace

Page BTreeFile::descend(size_t i, const uint8_t* key, bool countEqual, PathStep* path) {
    const Tree& t = idx_[i];
    uint32_t pg = t.root;
    for (uint32_t level = 0; level + 1 < t.height; ++level) {
        Page node = fetchNode(t, pg, kInternalPage, i);
        const uint8_t* d = node.data();
        uint32_t j = countBelow(d, slotSize(t), nodeCount(d), key, t.def.keyLength, countEqual);
        if (path) path[level] = {pg, j};
        pg = childAt(d, t.entrySize, j);
    }
    return fetchNode(t, pg, kLeafPage, i);
}

Page BTreeFile::descendEdge(size_t i, bool rightmost) {
    const Tree& t = idx_[i];
    uint32_t pg = t.root;
    for (uint32_t level = 0; level + 1 < t.height; ++level) {
        Page node = fetchNode(t, pg, kInternalPage, i);
        pg = childAt(node.data(), t.entrySize, rightmost ? nodeCount(node.data()) : 0);
    }
    return fetchNode(t, pg, kLeafPage, i);
}

// Moves a position that stands past the end of its leaf to the first entry of a later leaf.
void BTreeFile::normalize(size_t i, Position& pos) {
    for (uint32_t hops = 0; pos.leaf && pos.slot >= nodeCount(pos.leaf.data()); ++hops) {
        if (hops > pageCount_) throwCorrupt("leaf chain of index " + std::to_string(i) + " loops");
        uint32_t next = link1(pos.leaf.data());
        pos.leaf.release();
        if (next == 0) break;
        pos.leaf = fetchNode(idx_[i], next, kLeafPage, i);
        pos.slot = 0;
    }
    pos.atEnd = !pos.leaf;
}

// The first entry at or above the key (upper: above it).
BTreeFile::Position BTreeFile::bound(size_t i, const uint8_t* key, bool upper) {
    const Tree& t = idx_[i];
    Position pos;
    pos.leaf = descend(i, key, upper, nullptr);
    pos.slot = countBelow(pos.leaf.data(), t.entrySize, nodeCount(pos.leaf.data()), key, t.def.keyLength, upper);
    normalize(i, pos);
    return pos;
}

// A walk hands back the key found last: while the tree is unchanged, that entry's page and
// slot are still known and the next step needs no search.
bool BTreeFile::hinted(size_t i, const uint8_t* key, Position& pos) {
    const Tree& t = idx_[i];
    if (t.hintVersion != t.version) return false;
    Page leaf = fetchNode(t, t.hintPage, kLeafPage, i);
    if (t.hintSlot >= nodeCount(leaf.data()) ||
        memcmp(slotAt(leaf.data(), t.entrySize, t.hintSlot), key, t.def.keyLength) != 0)
        return false;
    pos.leaf = std::move(leaf);
    pos.slot = t.hintSlot;
    pos.atEnd = false;
    return true;
}

bool BTreeFile::stepForward(size_t i, Position& pos) {
    if (pos.atEnd) return false;
    if (pos.slot + 1 < nodeCount(pos.leaf.data())) {
        ++pos.slot;
        return true;
    }
    uint32_t nextPg = link1(pos.leaf.data());
    for (uint32_t hops = 0; nextPg != 0; ++hops) {
        if (hops > pageCount_) throwCorrupt("leaf chain of index " + std::to_string(i) + " loops");
        Page leaf = fetchNode(idx_[i], nextPg, kLeafPage, i);
        // A long walk goes on to the leaf after this one: the kernel may read it meanwhile. A
        // short one (a folder's entries, the end of a run of equal keys) reads the next leaf
        // or two and stops, where asking costs a system call and saves nothing.
        if (++idx_[i].walkedLeaves >= kLeavesBeforeReadAhead && link1(leaf.data()) != 0)
            cache_->willNeed(link1(leaf.data()));
        if (nodeCount(leaf.data()) > 0) {
            pos.leaf = std::move(leaf);
            pos.slot = 0;
            return true;
        }
        nextPg = link1(leaf.data());
    }
    return false;
}

// Steps to the entry before the position; from the end, to the last entry.
bool BTreeFile::stepBack(size_t i, Position& pos) {
    const Tree& t = idx_[i];
    if (pos.atEnd) {
        pos.leaf = descendEdge(i, true);
        pos.slot = nodeCount(pos.leaf.data());
        pos.atEnd = false;
    }
    if (pos.slot > 0) {
        --pos.slot;
        return true;
    }
    uint32_t prevPg = link0(pos.leaf.data());
    for (uint32_t hops = 0; prevPg != 0; ++hops) {
        if (hops > pageCount_) throwCorrupt("leaf chain of index " + std::to_string(i) + " loops");
        Page leaf = fetchNode(t, prevPg, kLeafPage, i);
        if (nodeCount(leaf.data()) > 0) {
            pos.slot = nodeCount(leaf.data()) - 1;
            pos.leaf = std::move(leaf);
            return true;
        }
        prevPg = link0(leaf.data());
    }
    return false;
}

int BTreeFile::found(size_t i, const Position& pos, uint8_t* foundKey, uint64_t& offset) {
    Tree& t = idx_[i];
    const uint8_t* e = slotAt(pos.leaf.data(), t.entrySize, pos.slot);
    if (foundKey) memcpy(foundKey, e, t.def.keyLength);
    offset = getBe64(e + t.def.keyLength);
    t.hintPage = pos.leaf.pgno();
    t.hintSlot = pos.slot;
    t.hintVersion = t.version;
    return 0;
}

int BTreeFile::seek(size_t index, Seek mode, const uint8_t* key, uint8_t* foundKey, uint64_t& offset) {
    return guarded([&] {
        const Tree& t = tree(index);
        if (!key) return static_cast<int>(ctERR_BAD_PARAMETER);
        Position pos;
        bool near = hinted(index, key, pos);
        if (!near) idx_[index].walkedLeaves = 0;
        switch (mode) {
        case Seek::Equal:
        case Seek::GreaterEqual:
            if (!near) pos = bound(index, key, false);
            if (pos.atEnd) return static_cast<int>(ctERR_NO_RECORD);
            if (mode == Seek::Equal &&
                memcmp(slotAt(pos.leaf.data(), t.entrySize, pos.slot), key, t.def.keyLength) != 0)
                return static_cast<int>(ctERR_NO_RECORD);
            break;
        case Seek::Greater:
            if (near) {
                if (!stepForward(index, pos)) return static_cast<int>(ctERR_NO_RECORD);
            } else {
                pos = bound(index, key, true);
                if (pos.atEnd) return static_cast<int>(ctERR_NO_RECORD);
            }
            break;
        case Seek::LessEqual:
            if (!near && (pos = bound(index, key, true), !stepBack(index, pos)))
                return static_cast<int>(ctERR_NO_RECORD);
            break;
        case Seek::Less:
            if (!near) pos = bound(index, key, false);
            if (!stepBack(index, pos)) return static_cast<int>(ctERR_NO_RECORD);
            break;
        }
        return found(index, pos, foundKey, offset);
    });
}

int BTreeFile::first(size_t index, uint8_t* foundKey, uint64_t& offset) {
    return guarded([&] {
        tree(index);
        idx_[index].walkedLeaves = 0;
        Position pos;
        pos.leaf = descendEdge(index, false);
        pos.atEnd = false;
        normalize(index, pos);
        if (pos.atEnd) return static_cast<int>(ctERR_NO_RECORD);
        return found(index, pos, foundKey, offset);
    });
}

int BTreeFile::last(size_t index, uint8_t* foundKey, uint64_t& offset) {
    return guarded([&] {
        tree(index);
        Position pos;
        if (!stepBack(index, pos)) return static_cast<int>(ctERR_NO_RECORD);
        return found(index, pos, foundKey, offset);
    });
}

} // namespace isam::bt
