// Full structural check of the index file: every tree, every leaf chain, the free list.
#include "isam/btree/BTreeFile.h"
#include "isam/btree/NodeOps.h"

namespace isam::bt {

// Checks the subtree at pgno, whose entries must lie in [lo, hi) (null: unbounded), and
// appends its leaves in order.
void BTreeFile::checkSubtree(size_t i, uint32_t pgno, uint32_t level, const uint8_t* lo, const uint8_t* hi,
                             std::vector<uint32_t>& leaves, uint64_t& entries, uint64_t& pages) {
    const Tree& ix = idx_[i];
    uint32_t E = ix.entrySize, n = ix.def.keyLength;
    ++pages;
    std::string where = "index " + std::to_string(i) + " page " + std::to_string(pgno) + ": ";
    // Only the key bytes are compared. The lower bound is included because a separator may equal
    // the first entry of the child to its right; the upper one is not.
    auto inRange = [&](const uint8_t* e) {
        return (!lo || memcmp(lo, e, n) <= 0) && (!hi || memcmp(e, hi, n) < 0);
    };
    // Depth alone decides that a leaf is due here; fetchNode throws on another page type, so
    // branches of uneven depth show up as damage.
    if (level + 1 == ix.height) {
        Page leaf = fetchNode(ix, pgno, kLeafPage, i);
        uint32_t count = nodeCount(leaf.data());
        // erase frees a leaf that it empties unless that leaf is the root, so only a lone root may
        // be empty.
        if (count == 0 && ix.height > 1) throwCorrupt(where + "empty leaf");
        for (uint32_t k = 0; k < count; ++k) {
            const uint8_t* e = slotAt(leaf.data(), E, k);
            if (!inRange(e)) throwCorrupt(where + "entry outside its separators");
            if (k > 0 && memcmp(slotAt(leaf.data(), E, k - 1), e, n) >= 0)
                throwCorrupt(where + "entries out of order");
        }
        leaves.push_back(pgno);
        entries += count;
        return;
    }
    Page node = fetchNode(ix, pgno, kInternalPage, i);
    uint32_t count = nodeCount(node.data()), S = E + 4;
    // Copy out what the recursion needs: the node may leave the cache meanwhile.
    std::vector<uint8_t> copy(node.data(), node.data() + kNodeHeader + count * S);
    node.release();
    const uint8_t* d = copy.data();
    for (uint32_t k = 0; k < count; ++k) {
        const uint8_t* s = slotAt(d, S, k);
        if (!inRange(s)) throwCorrupt(where + "separator outside its bounds");
        if (k > 0 && memcmp(slotAt(d, S, k - 1), s, n) >= 0) throwCorrupt(where + "separators out of order");
    }
    // Each child is bounded by the separators around it, the outermost ones by lo and hi:
    // separators 10 and 20 within [5, 30) give [5, 10), [10, 20) and [20, 30).
    for (uint32_t k = 0; k <= count; ++k) {
        const uint8_t* from = k == 0 ? lo : slotAt(d, S, k - 1);
        const uint8_t* to = k == count ? hi : slotAt(d, S, k);
        checkSubtree(i, childAt(d, E, k), level + 1, from, to, leaves, entries, pages);
    }
}

// Does not go through guarded, so damage found here is reported but does not break the object for
// later calls.
int BTreeFile::check(std::string* problem) {
    if (brokenCode_ != 0) return brokenCode_;
    try {
        // Page 0, the header, belongs to no tree.
        uint64_t pages = 1;
        for (size_t i = 0; i < idx_.size(); ++i) {
            std::vector<uint32_t> leaves;
            uint64_t entries = 0;
            checkSubtree(i, idx_[i].root, 0, nullptr, nullptr, leaves, entries, pages);
            if (entries != idx_[i].count)
                throwCorrupt("index " + std::to_string(i) + " counts " + std::to_string(idx_[i].count) +
                             " entries but holds " + std::to_string(entries));
            // The leaves were gathered in key order, so each must link to its neighbours in the
            // list, with 0 at both ends.
            for (size_t k = 0; k < leaves.size(); ++k) {
                Page leaf = fetchNode(idx_[i], leaves[k], kLeafPage, i);
                uint32_t prev = k == 0 ? 0 : leaves[k - 1];
                uint32_t next = k + 1 == leaves.size() ? 0 : leaves[k + 1];
                if (link0(leaf.data()) != prev || link1(leaf.data()) != next)
                    throwCorrupt("index " + std::to_string(i) + " leaf chain broken at page " +
                                 std::to_string(leaves[k]));
            }
        }
        uint32_t freeSeen = 0;
        for (uint32_t pg = freeHead_; pg != 0; ++freeSeen) {
            // The count bounds the walk, so a list that loops back on itself ends here instead of
            // running forever.
            if (freeSeen > freeCount_ || pg >= pageCount_) throwCorrupt("free list runs wild");
            Page f(cache_.get(), cache_->fetch(pg));
            if (pageType(f.data()) != kFreePage) throwCorrupt("free list holds a page in use");
            pg = link0(f.data());
        }
        if (freeSeen != freeCount_) throwCorrupt("free list length disagrees with its count");
        // Header, tree pages and free pages must add up to the page count; a page in none of them
        // could never be handed out again.
        if (pages + freeSeen != pageCount_)
            throwCorrupt(std::to_string(pageCount_ - pages - freeSeen) + " pages lost");
        return 0;
    } catch (const BtError& e) {
        if (problem) *problem = e.what();
        return e.code();
    }
}

} // namespace isam::bt
