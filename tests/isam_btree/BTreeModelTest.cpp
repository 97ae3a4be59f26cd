// The index file against an ordered-map model: random adds, removes, seeks and walks, with
// small caches (evictions) and long keys (large pages), checked structurally as it goes and,
// after the close, page by page (every page changed in place was stamped) and by size.
#include "base/StorageFaults.h"
#include "isam/Bytes.h"
#include "isam/btree/BTreeFile.h"
#include "isam/btree/PageLayout.h"
#include "support/TestSupport.h"

#include <gtest/gtest.h>

#include <fstream>
#include <map>
#include <random>
#include <string>

using namespace isam;
using isam::bt::BTreeFile;

namespace {

struct ModelCase {
    uint32_t keyLength;
    uint32_t cachePages;
    int operations;
    // Writes watched by the storage-fault hook: new pages then live in the cache's own buffers
    // until written, beside pages read and changed in the file's mapping.
    bool watched = false;
};

// The hook watches every write (failing none) while the object lives.
struct WatchedWrites {
    explicit WatchedWrites(bool on) {
        if (on) storagefaults::failCall(0, 0);
    }
    ~WatchedWrites() { storagefaults::off(); }
};

class BTreeModel : public ::testing::TestWithParam<ModelCase> {};

const uint8_t* bytes(const std::string& s) { return reinterpret_cast<const uint8_t*>(s.data()); }

TEST_P(BTreeModel, randomOperationsMatchAnOrderedMap) {
    const ModelCase mc = GetParam();
    WatchedWrites watch(mc.watched);
    idxtest::TempDir dir;
    std::string path = dir.file("m.idx");
    IndexOptions opt;
    opt.cachePages = mc.cachePages;
    const uint32_t L = mc.keyLength;
    BTreeFile f;
    // Index 1 mimics an index with duplicates: its keys end in the offset, big-endian.
    ASSERT_EQ(f.create(path, {{L, false}, {L + 8, true}}, opt), 0);
    std::map<std::string, uint64_t> model[2];
    std::mt19937_64 rng(L * 7919 + mc.cachePages);
    auto randomValue = [&] {
        std::string k(L, '\0');
        // Few distinct leading bytes, so that searches land among near keys.
        for (uint32_t b = 0; b < L; ++b) k[b] = static_cast<char>(b < 3 ? rng() % 4 : rng() % 256);
        return k;
    };
    std::vector<std::string> pool;
    for (int p = 0; p < 500; ++p) pool.push_back(randomValue());
    auto keyFor = [&](int i, const std::string& value, uint64_t off) {
        if (i == 0) return value;
        std::string k = value;
        for (int b = 7; b >= 0; --b) k.push_back(static_cast<char>(off >> (8 * b)));
        return k;
    };
    std::string walkKey[2];  // the last key a walk stood on, per index

    for (int op = 0; op < mc.operations; ++op) {
        int i = static_cast<int>(rng() % 2);
        auto& m = model[i];
        uint32_t klen = i == 0 ? L : L + 8;
        std::string value = rng() % 2 ? pool[rng() % pool.size()] : randomValue();
        uint64_t off = (rng() % 64) * 8 + 8;
        std::string key = keyFor(i, value, off);
        std::vector<uint8_t> foundKey(klen);
        uint64_t foundOff = 0;
        unsigned what = rng() % 100;
        if (what < 45) {
            bool clash = m.count(key) > 0;
            ASSERT_EQ(f.insert(i, bytes(key), off), clash ? ctERR_DUPLICATE_KEY : 0) << "op " << op;
            if (!clash) m[key] = off;
        } else if (what < 70) {
            // Remove a key that is there (mostly), with its offset or (sometimes) another one.
            if (!m.empty() && rng() % 4 != 0) {
                auto it = m.lower_bound(key);
                if (it == m.end()) it = m.begin();
                key = it->first;
                off = rng() % 8 ? it->second : it->second + 8;
            }
            auto it = m.find(key);
            bool there = it != m.end() && it->second == off;
            ASSERT_EQ(f.erase(i, bytes(key), off), there ? 0 : ctERR_KEY_NOT_FOUND) << "op " << op;
            if (there) m.erase(it);
        } else if (what < 85) {
            // A search by every mode; a prefix padded with 0x00 or 0xFF stands for a set bound.
            uint32_t n = 1 + static_cast<uint32_t>(rng() % klen);
            key = key.substr(0, n) + std::string(klen - n, rng() % 2 ? '\xFF' : '\0');
            Seek mode = static_cast<Seek>(rng() % 5);
            auto lo = m.lower_bound(key), hi = m.upper_bound(key);
            auto want = m.end();
            switch (mode) {
            case Seek::Equal: want = lo != hi ? lo : m.end(); break;
            case Seek::GreaterEqual: want = lo; break;
            case Seek::Greater: want = hi; break;
            case Seek::LessEqual: want = hi == m.begin() ? m.end() : std::prev(hi); break;
            case Seek::Less: want = lo == m.begin() ? m.end() : std::prev(lo); break;
            }
            int rc = f.seek(i, mode, bytes(key), foundKey.data(), foundOff);
            if (want == m.end()) {
                ASSERT_EQ(rc, ctERR_NO_RECORD) << "op " << op;
            } else {
                ASSERT_EQ(rc, 0) << "op " << op;
                ASSERT_EQ(std::string(foundKey.begin(), foundKey.end()), want->first);
                ASSERT_EQ(foundOff, want->second);
                walkKey[i] = want->first;
            }
        } else if (!walkKey[i].empty()) {
            // A walk goes on from the key it last found (which may be gone by now).
            bool forward = rng() % 2;
            auto want = forward ? m.upper_bound(walkKey[i]) : m.lower_bound(walkKey[i]);
            if (!forward) want = want == m.begin() ? m.end() : std::prev(want);
            int rc = f.seek(i, forward ? Seek::Greater : Seek::Less, bytes(walkKey[i]), foundKey.data(), foundOff);
            if (want == m.end()) {
                ASSERT_EQ(rc, ctERR_NO_RECORD) << "op " << op;
            } else {
                ASSERT_EQ(rc, 0) << "op " << op;
                ASSERT_EQ(std::string(foundKey.begin(), foundKey.end()), want->first);
                walkKey[i] = want->first;
            }
        }
        if (op % 20000 == 19999) {
            std::string problem;
            ASSERT_EQ(f.check(&problem), 0) << problem;
        }
    }
    // Whole walks both ways, then the same after a reopen.
    for (int pass = 0; pass < 2; ++pass) {
        for (int i = 0; i < 2; ++i) {
            ASSERT_EQ(f.entryCount(i), model[i].size());
            std::vector<uint8_t> k(i == 0 ? L : L + 8);
            uint64_t off = 0;
            auto it = model[i].begin();
            for (int rc = f.first(i, k.data(), off); rc == 0;
                 rc = f.seek(i, Seek::Greater, k.data(), k.data(), off), ++it) {
                ASSERT_NE(it, model[i].end());
                ASSERT_EQ(std::string(k.begin(), k.end()), it->first);
                ASSERT_EQ(off, it->second);
            }
            ASSERT_EQ(it, model[i].end());
            auto rit = model[i].rbegin();
            for (int rc = f.last(i, k.data(), off); rc == 0; rc = f.seek(i, Seek::Less, k.data(), k.data(), off), ++rit) {
                ASSERT_NE(rit, model[i].rend());
                ASSERT_EQ(std::string(k.begin(), k.end()), rit->first);
            }
            ASSERT_EQ(rit, model[i].rend());
        }
        ASSERT_EQ(f.close(), 0);
        // The file grew ahead of its pages while written; closed, it holds its pages alone.
        uint8_t head[64];
        std::ifstream in(path, std::ios::binary | std::ios::ate);
        uint64_t size = uint64_t(in.tellg());
        in.seekg(0);
        ASSERT_TRUE(in.read(reinterpret_cast<char*>(head), sizeof head));
        ASSERT_EQ(size, uint64_t(getLe32(head + bt::kMetaPageCount)) * getLe32(head + bt::kMetaPageSize));
        ASSERT_EQ(f.open(path, false, opt), 0);
        std::string problem;
        ASSERT_EQ(f.check(&problem), 0) << problem;
    }
}

INSTANTIATE_TEST_SUITE_P(Shapes, BTreeModel,
                         ::testing::Values(ModelCase{8, 256, 200000}, ModelCase{8, 16, 100000},
                                           ModelCase{200, 64, 60000}, ModelCase{3000, 16, 6000},
                                           ModelCase{8, 16, 100000, true}));

} // namespace
