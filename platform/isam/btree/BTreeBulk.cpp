// Bottom-up build of an index from ascending entries: leaves filled left to right, each level
// of internal nodes filled as the level below grows.
#include "isam/btree/BTreeBulk.h"
#include "isam/btree/NodeOps.h"

#include <algorithm>

namespace isam::bt {
namespace {

uint32_t fillOf(uint32_t capacity) { return std::max<uint32_t>(2, capacity - capacity / 16); }

} // namespace

BtStatus BTreeFile::bulkBegin(int i) {
    return guarded([&] {
        requireWritable();
        requireIndex(i);
        IndexState& ix = idx_[i];
        if (bulk_ || ix.count != 0 || ix.height != 1) return BtStatus::BadParam;
        markDirty();
        auto b = std::make_unique<BulkState>();
        b->index = i;
        b->leaf = fetchNode(ix, ix.root, kLeafPage, i);
        b->last.assign(ix.entrySize, 0);
        b->leafFill = fillOf(ix.leafCap);
        b->innerFill = fillOf(ix.innerCap);
        bulk_ = std::move(b);
        return BtStatus::Ok;
    });
}

BtStatus BTreeFile::bulkAdd(const uint8_t* key, uint64_t offset) {
    return guarded([&] {
        if (!bulk_) return BtStatus::BadParam;
        BulkState& b = *bulk_;
        int i = b.index;
        IndexState& ix = idx_[i];
        uint32_t E = ix.entrySize;
        uint8_t* e = entry_.data();
        memcpy(e, key, ix.def.keyLength);
        putBE64(e + ix.def.keyLength, offset);
        if (b.any) {
            int c = memcmp(b.last.data(), e, ix.cmpLength);
            if (c == 0) return BtStatus::Duplicate;
            if (c > 0) return BtStatus::BadParam;
        }
        if (nodeCount(b.leaf.data()) >= b.leafFill) {
            uint32_t pg = allocPage();
            Page leaf(cache_.get(), cache_->fresh(pg));
            initNode(leaf.edit(), pageSize_, kLeafPage, static_cast<uint16_t>(i), pg);
            setLink0(leaf.edit(), b.leaf.pgno());
            setLink1(b.leaf.edit(), pg);
            uint32_t prevPg = b.leaf.pgno();
            b.leaf = std::move(leaf);
            // A new child: its first entry separates it from the one before.
            uint32_t level = 0, left = prevPg, child = pg;
            for (;;) {
                uint32_t S = E + 4;
                if (level == b.levels.size()) {
                    uint32_t np = allocPage();
                    Page node(cache_.get(), cache_->fresh(np));
                    initNode(node.edit(), pageSize_, kInternalPage, static_cast<uint16_t>(i), np);
                    setLink0(node.edit(), left);
                    b.levels.push_back(std::move(node));
                }
                Page& node = b.levels[level];
                if (nodeCount(node.data()) < b.innerFill) {
                    uint8_t* d = node.edit();
                    uint32_t n = nodeCount(d);
                    memcpy(slotAt(d, S, n), e, E);
                    put32(slotAt(d, S, n) + E, child);
                    setCount(d, n + 1);
                    break;
                }
                // The node is full: the child starts a new node, which goes up in turn.
                uint32_t np = allocPage();
                Page fresh(cache_.get(), cache_->fresh(np));
                initNode(fresh.edit(), pageSize_, kInternalPage, static_cast<uint16_t>(i), np);
                setLink0(fresh.edit(), child);
                left = node.pgno();
                node = std::move(fresh);
                child = np;
                ++level;
            }
        }
        uint8_t* L = b.leaf.edit();
        uint32_t n = nodeCount(L);
        memcpy(slotAt(L, E, n), e, E);
        setCount(L, n + 1);
        memcpy(b.last.data(), e, E);
        b.any = true;
        ++ix.count;
        return BtStatus::Ok;
    });
}

BtStatus BTreeFile::bulkEnd() {
    return guarded([&] {
        if (!bulk_) return BtStatus::BadParam;
        BulkState& b = *bulk_;
        IndexState& ix = idx_[b.index];
        ix.root = b.levels.empty() ? b.leaf.pgno() : b.levels.back().pgno();
        ix.height = static_cast<uint32_t>(b.levels.size()) + 1;
        ix.version = nextVersion();
        bulk_.reset();
        return BtStatus::Ok;
    });
}

} // namespace isam::bt
