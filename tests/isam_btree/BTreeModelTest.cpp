// The index file against an ordered-set model: random adds, removes, seeks and walks, with
// small caches (evictions) and long keys (large pages), checked structurally as it goes.
#include "isam/btree/BTreeFile.h"
#include "support/TestSupport.h"

#include <gtest/gtest.h>

#include <random>
#include <set>
#include <string>

using namespace isam::bt;

namespace {

using Entry = std::pair<std::string, uint64_t>;

struct Model {
    bool dup;
    std::set<Entry> entries;
    // The key part of an entry, ordered as the tree orders it.
    bool hasKey(const std::string& k) const {
        auto it = entries.lower_bound({k, 0});
        return it != entries.end() && it->first == k;
    }
};

std::string randomKey(std::mt19937_64& rng, uint32_t len, uint32_t alphabet) {
    std::string k(len, '\0');
    // Few distinct leading bytes, so that prefixes and duplicates are common.
    for (uint32_t b = 0; b < len; ++b) k[b] = static_cast<char>(b < 3 ? rng() % alphabet : rng() % 256);
    return k;
}

std::string keyOf(const BtCursor& c) { return std::string(reinterpret_cast<const char*>(c.key()), c.keyLength()); }

struct ModelCase {
    uint32_t keyLength;
    size_t cacheBuffers;
    int operations;
};

class BTreeModel : public ::testing::TestWithParam<ModelCase> {};

TEST_P(BTreeModel, randomOperationsMatchAnOrderedSet) {
    const ModelCase mc = GetParam();
    idxtest::TempDir dir;
    std::string path = dir.file("m.idx");
    BtOptions opt;
    opt.cacheBuffers = mc.cacheBuffers;
    std::unique_ptr<BTreeFile> f;
    ASSERT_EQ(BTreeFile::create(path, {{mc.keyLength, false}, {mc.keyLength, true}}, opt, false, f), BtStatus::Ok);
    std::vector<Model> model = {{false, {}}, {true, {}}};
    std::mt19937_64 rng(mc.keyLength * 7919 + mc.cacheBuffers);
    std::vector<std::string> pool;
    for (int p = 0; p < 500; ++p) pool.push_back(randomKey(rng, mc.keyLength, 4));
    BtCursor cur;
    int curIndex = -1;

    for (int op = 0; op < mc.operations; ++op) {
        int i = static_cast<int>(rng() % 2);
        Model& m = model[i];
        // Half the keys come from a small pool: repeated keys in both indexes.
        std::string k = rng() % 2 ? pool[rng() % pool.size()] : randomKey(rng, mc.keyLength, 4);
        uint64_t off = (rng() % 64) * 8 + 8;
        unsigned what = rng() % 100;
        if (what < 45) {
            bool clash = m.dup ? m.entries.count({k, off}) > 0 : m.hasKey(k);
            BtStatus st = f->insert(i, reinterpret_cast<const uint8_t*>(k.data()), off);
            ASSERT_EQ(st, clash ? BtStatus::Duplicate : BtStatus::Ok) << "op " << op;
            if (!clash) m.entries.insert({k, off});
        } else if (what < 75) {
            // Remove an entry that is there (most of the time) or a made-up one.
            Entry victim{k, off};
            if (!m.entries.empty() && rng() % 4 != 0) {
                auto it = m.entries.lower_bound(victim);
                if (it == m.entries.end()) it = m.entries.begin();
                victim = *it;
            }
            bool there = m.entries.count(victim) > 0;
            BtStatus st = f->erase(i, reinterpret_cast<const uint8_t*>(victim.first.data()), victim.second);
            ASSERT_EQ(st, there ? BtStatus::Ok : BtStatus::NotFound) << "op " << op;
            m.entries.erase(victim);
            if (curIndex == i) curIndex = -1;
        } else if (what < 90) {
            // Seek by a prefix of 1..keyLength bytes, every mode.
            uint32_t n = 1 + static_cast<uint32_t>(rng() % mc.keyLength);
            std::string p = k.substr(0, n);
            SeekMode mode = static_cast<SeekMode>(rng() % 5);
            auto lowerP = m.entries.lower_bound({p, 0});
            // First entry whose n-byte prefix is above p.
            auto upperP = lowerP;
            while (upperP != m.entries.end() && upperP->first.compare(0, n, p) == 0) ++upperP;
            std::set<Entry>::iterator want = m.entries.end();
            switch (mode) {
            case SeekMode::Equal:
                if (lowerP != m.entries.end() && lowerP->first.compare(0, n, p) == 0) want = lowerP;
                break;
            case SeekMode::GreaterEqual: want = lowerP; break;
            case SeekMode::Greater: want = upperP; break;
            case SeekMode::LessEqual:
                if (upperP != m.entries.begin()) want = std::prev(upperP);
                break;
            case SeekMode::Less:
                if (lowerP != m.entries.begin()) want = std::prev(lowerP);
                break;
            }
            BtCursor c;
            BtStatus st = f->seek(i, reinterpret_cast<const uint8_t*>(p.data()), n, mode, c);
            if (want == m.entries.end()) {
                ASSERT_EQ(st, BtStatus::NotFound) << "op " << op;
            } else {
                ASSERT_EQ(st, BtStatus::Ok) << "op " << op;
                ASSERT_EQ(keyOf(c), want->first);
                ASSERT_EQ(c.offset(), want->second);
                cur = c;
                curIndex = i;
            }
        } else if (curIndex >= 0) {
            // Step the last cursor found; entries of its index may have come since.
            Model& cm = model[curIndex];
            Entry at{keyOf(cur), cur.offset()};
            bool forward = rng() % 2;
            std::set<Entry>::iterator want = cm.entries.end();
            if (forward) {
                want = cm.entries.upper_bound(at);
            } else {
                auto it = cm.entries.lower_bound(at);
                if (it != cm.entries.begin()) want = std::prev(it);
            }
            BtStatus st = forward ? f->next(cur) : f->prev(cur);
            if (want == cm.entries.end()) {
                ASSERT_EQ(st, BtStatus::NotFound) << "op " << op;
                ASSERT_EQ(keyOf(cur), at.first);
            } else {
                ASSERT_EQ(st, BtStatus::Ok) << "op " << op;
                ASSERT_EQ(keyOf(cur), want->first);
                ASSERT_EQ(cur.offset(), want->second);
            }
        }
        if (op % 20000 == 19999) {
            std::string problem;
            ASSERT_EQ(f->check(&problem), BtStatus::Ok) << problem;
        }
    }
    for (int i = 0; i < 2; ++i) {
        ASSERT_EQ(f->entryCount(i), model[i].entries.size());
        BtCursor c;
        auto it = model[i].entries.begin();
        BtStatus st = f->first(i, c);
        for (; st == BtStatus::Ok; st = f->next(c), ++it) {
            ASSERT_NE(it, model[i].entries.end());
            ASSERT_EQ(keyOf(c), it->first);
            ASSERT_EQ(c.offset(), it->second);
        }
        ASSERT_EQ(it, model[i].entries.end());
        auto rit = model[i].entries.rbegin();
        for (st = f->last(i, c); st == BtStatus::Ok; st = f->prev(c), ++rit) {
            ASSERT_NE(rit, model[i].entries.rend());
            ASSERT_EQ(keyOf(c), rit->first);
        }
        ASSERT_EQ(rit, model[i].entries.rend());
    }
    ASSERT_EQ(f->close(), BtStatus::Ok);
    ASSERT_EQ(BTreeFile::open(path, false, opt, f), BtStatus::Ok);
    EXPECT_FALSE(f->openedDirty());
    std::string problem;
    EXPECT_EQ(f->check(&problem), BtStatus::Ok) << problem;
    for (int i = 0; i < 2; ++i) EXPECT_EQ(f->entryCount(i), model[i].entries.size());
}

INSTANTIATE_TEST_SUITE_P(Shapes, BTreeModel,
                         ::testing::Values(ModelCase{8, 256, 200000}, ModelCase{8, 16, 100000},
                                           ModelCase{200, 64, 60000}, ModelCase{3000, 16, 6000}));

} // namespace
