// The data-block cache never hands back bytes other than the file's: random writes (in place,
// appended, past the end), reads and fills against a byte array standing for the file.
#include "isam/BlockCache.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <random>
#include <vector>

namespace {

using isam::BlockCache;
constexpr size_t B = BlockCache::kBlock;

class BlockCacheTest : public ::testing::Test {
protected:
    // Reads as the record file does: from the cache, else the aligned blocks from the "file".
    std::vector<uint8_t> readThrough(uint64_t offset, size_t n, bool& hit) {
        std::vector<uint8_t> out(n, 0xEE);
        hit = cache.read(offset, out.data(), n);
        if (!hit) {
            uint64_t start = offset & ~uint64_t(B - 1);
            size_t want = size_t((offset + n - start + B - 1) & ~uint64_t(B - 1));
            size_t got = size_t(std::min<uint64_t>(want, file.size() > start ? file.size() - start : 0));
            cache.fill(start, file.data() + start, got, got < want);
            // Bytes past the end of the "file" read as nothing: they keep the fill pattern.
            uint64_t end = std::min<uint64_t>(offset + n, file.size());
            if (offset < end) std::copy(file.begin() + offset, file.begin() + end, out.begin());
        }
        return out;
    }
    void write(uint64_t offset, const std::vector<uint8_t>& bytes) {
        if (file.size() < offset + bytes.size()) file.resize(offset + bytes.size(), 0);
        std::copy(bytes.begin(), bytes.end(), file.begin() + offset);
        cache.write(offset, bytes.data(), bytes.size());
    }

    BlockCache cache;
    std::vector<uint8_t> file;
};

TEST_F(BlockCacheTest, keepsWholeBlocksAndTheShortLastOne) {
    cache.resize(8);
    write(0, std::vector<uint8_t>(B + 100, 7));
    bool hit = false;
    readThrough(B + 10, 20, hit);
    EXPECT_FALSE(hit);
    readThrough(B + 10, 20, hit);
    EXPECT_TRUE(hit) << "the short last block is kept";
    readThrough(B + 90, 20, hit);
    EXPECT_FALSE(hit) << "bytes past the end were never known";
    write(B + 100, std::vector<uint8_t>(50, 8));  // the file grows on: the block grows with it
    EXPECT_EQ(readThrough(B + 140, 10, hit), std::vector<uint8_t>(10, 8));
    EXPECT_TRUE(hit);
    write(B + 400, std::vector<uint8_t>(5, 9));  // past a gap: the block is dropped
    readThrough(B + 10, 4, hit);
    EXPECT_FALSE(hit);

    // A fill from an unaligned start keeps only the whole blocks inside it.
    cache.clear();
    cache.fill(100, file.data() + 100, B, false);
    readThrough(0, 4, hit);
    EXPECT_FALSE(hit);
}

TEST_F(BlockCacheTest, randomTrafficNeverReadsStaleBytes) {
    std::mt19937_64 rng(11);
    for (size_t capacity : {0, 1, 3, 16}) {
        cache.resize(capacity);
        file.assign(5 * B, 1);
        size_t hits = 0;
        for (int op = 0; op < 20000; ++op) {
            uint64_t off = rng() % (file.size() + B / 2);
            size_t n = 1 + rng() % (op % 7 == 0 ? 3 * B : 200);
            if (rng() % 3 == 0) {
                std::vector<uint8_t> bytes(n);
                for (auto& b : bytes) b = static_cast<uint8_t>(rng());
                write(rng() % 4 == 0 ? file.size() : off, bytes);
            } else if (off + n <= file.size()) {
                bool hit = false;
                auto got = readThrough(off, n, hit);
                ASSERT_TRUE(std::equal(got.begin(), got.end(), file.begin() + off)) << "op " << op;
                hits += hit;
            }
        }
        if (capacity >= 3) {
            EXPECT_GT(hits, 100u);
        } else if (capacity == 0) {
            EXPECT_EQ(hits, 0u);
        }
    }
}

} // namespace
