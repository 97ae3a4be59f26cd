// The index file's life: dirty flag, damage detection, bulk build, space reuse, long keys.
#include "isam/Crc32c.h"
#include "isam/btree/BTreeFile.h"
#include "support/TestSupport.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <fcntl.h>
#include <filesystem>
#include <random>
#include <unistd.h>

using namespace isam::bt;

namespace {

std::vector<uint8_t> be64Key(uint64_t v) {
    std::vector<uint8_t> k(8);
    for (int b = 0; b < 8; ++b) k[b] = static_cast<uint8_t>(v >> (56 - 8 * b));
    return k;
}

void flipByte(const std::string& path, uint64_t at) {
    int fd = ::open(path.c_str(), O_RDWR);
    ASSERT_GE(fd, 0);
    uint8_t b = 0;
    ASSERT_EQ(pread(fd, &b, 1, static_cast<off_t>(at)), 1);
    b ^= 0x5A;
    ASSERT_EQ(pwrite(fd, &b, 1, static_cast<off_t>(at)), 1);
    ::close(fd);
}

class BTreeFileTest : public ::testing::Test {
protected:
    std::string path() const { return dir.file("t.idx"); }
    void makeFile(std::vector<IndexDef> defs = {{8, false}, {8, true}}) {
        ASSERT_EQ(BTreeFile::create(path(), defs, opt, false, f), BtStatus::Ok);
    }
    void reopen(bool writable) {
        f.reset();
        ASSERT_EQ(BTreeFile::open(path(), writable, opt, f), BtStatus::Ok);
    }
    void expectSound() {
        std::string problem;
        EXPECT_EQ(f->check(&problem), BtStatus::Ok) << problem;
    }

    idxtest::TempDir dir;
    BtOptions opt;
    std::unique_ptr<BTreeFile> f;
};

TEST(Crc32c, knownValue) {
    EXPECT_EQ(isam::crc32c("123456789", 9), 0xE3069283u);
    EXPECT_EQ(isam::crc32c("", 0), 0u);
    // Extending in pieces gives the checksum of the whole.
    EXPECT_EQ(isam::crc32c("56789", 5, isam::crc32c("1234", 4)), 0xE3069283u);
}

TEST_F(BTreeFileTest, dirtyFlagFollowsHowTheFileWasLeft) {
    makeFile();
    ASSERT_EQ(f->insert(0, be64Key(1).data(), 8), BtStatus::Ok);
    f->abandon();  // a crash: no clean close
    reopen(true);
    EXPECT_TRUE(f->openedDirty());
    EXPECT_EQ(f->close(), BtStatus::Ok);
    reopen(false);
    EXPECT_TRUE(f->openedDirty()) << "a dirty file never turns clean by itself";

    ASSERT_EQ(BTreeFile::create(path(), {{8, false}}, opt, true, f), BtStatus::Ok);
    ASSERT_EQ(f->insert(0, be64Key(1).data(), 8), BtStatus::Ok);
    f->setGeneration(77);
    ASSERT_EQ(f->close(), BtStatus::Ok);
    reopen(true);
    EXPECT_FALSE(f->openedDirty());
    EXPECT_EQ(f->generation(), 77u);
    ASSERT_EQ(f->insert(0, be64Key(2).data(), 16), BtStatus::Ok);
    f->abandon();
    reopen(false);
    EXPECT_TRUE(f->openedDirty()) << "the first change marks the file on disk";
    EXPECT_EQ(f->insert(0, be64Key(3).data(), 24), BtStatus::ReadOnly);
}

TEST_F(BTreeFileTest, refusesBadRequests) {
    makeFile();
    BtCursor c;
    auto k = be64Key(5);
    EXPECT_EQ(f->insert(2, k.data(), 8), BtStatus::BadParam);
    EXPECT_EQ(f->insert(-1, k.data(), 8), BtStatus::BadParam);
    EXPECT_EQ(f->seek(0, k.data(), 9, SeekMode::Equal, c), BtStatus::BadParam);
    EXPECT_EQ(f->seek(1, k.data(), 16, SeekMode::Equal, c), BtStatus::NotFound) << "key and offset of a dup index";
    EXPECT_EQ(f->next(c), BtStatus::NotFound);
    EXPECT_EQ(f->erase(0, k.data(), 8), BtStatus::NotFound);
    ASSERT_EQ(f->insert(0, k.data(), 8), BtStatus::Ok);
    EXPECT_EQ(f->erase(0, k.data(), 16), BtStatus::NotFound) << "a unique key removed with another offset";
    EXPECT_EQ(BTreeFile::create(path(), {{8, false}}, opt, false, f), BtStatus::Exists);
    EXPECT_EQ(BTreeFile::create(dir.file("z.idx"), {{0, false}}, opt, false, f), BtStatus::BadParam);
    EXPECT_EQ(BTreeFile::open(dir.file("none.idx"), false, opt, f), BtStatus::Missing);
}

TEST_F(BTreeFileTest, damagedPagesAreReportedNeverReturned) {
    makeFile();
    for (uint64_t v = 0; v < 5000; ++v) ASSERT_EQ(f->insert(0, be64Key(v).data(), v * 8 + 8), BtStatus::Ok);
    uint32_t ps = f->pageSize();
    ASSERT_EQ(f->close(), BtStatus::Ok);

    flipByte(path(), ps * 3 + 100);
    reopen(true);
    BtCursor c;
    BtStatus st = f->first(0, c);
    while (st == BtStatus::Ok) st = f->next(c);
    EXPECT_EQ(st, BtStatus::Corrupt);
    EXPECT_TRUE(f->broken());
    EXPECT_EQ(f->insert(0, be64Key(9999).data(), 8), BtStatus::Broken);
    EXPECT_EQ(f->close(), BtStatus::Broken);

    flipByte(path(), 30);  // the meta page
    f.reset();
    EXPECT_EQ(BTreeFile::open(path(), false, opt, f), BtStatus::Corrupt);
    ASSERT_EQ(truncate(path().c_str(), 100), 0);
    EXPECT_EQ(BTreeFile::open(path(), false, opt, f), BtStatus::Corrupt);
}

TEST_F(BTreeFileTest, bulkBuildGivesASoundTreeThatTakesChanges) {
    makeFile();
    const uint64_t n = 60000;
    ASSERT_EQ(f->bulkBegin(0), BtStatus::Ok);
    EXPECT_EQ(f->insert(1, be64Key(1).data(), 8), BtStatus::BadParam) << "no other change during a build";
    for (uint64_t v = 0; v < n; ++v) {
        ASSERT_EQ(f->bulkAdd(be64Key(v * 2).data(), v * 8 + 8), BtStatus::Ok);
        if (v % 1000 == 0) {
            EXPECT_EQ(f->bulkAdd(be64Key(v * 2).data(), 1), BtStatus::Duplicate);
        }
    }
    EXPECT_EQ(f->bulkAdd(be64Key(5).data(), 8), BtStatus::BadParam) << "out of order";
    ASSERT_EQ(f->bulkEnd(), BtStatus::Ok);
    // The index with duplicates: every key three times.
    ASSERT_EQ(f->bulkBegin(1), BtStatus::Ok);
    for (uint64_t v = 0; v < n; ++v)
        for (uint64_t r = 0; r < 3; ++r) ASSERT_EQ(f->bulkAdd(be64Key(v).data(), r * 8 + 8), BtStatus::Ok);
    ASSERT_EQ(f->bulkEnd(), BtStatus::Ok);
    EXPECT_EQ(f->bulkBegin(0), BtStatus::BadParam) << "only an empty index is built";
    expectSound();
    EXPECT_EQ(f->entryCount(0), n);
    EXPECT_EQ(f->entryCount(1), 3 * n);

    // Odd keys go between the built ones; the last cursor step sees them.
    std::mt19937_64 rng(5);
    for (int k = 0; k < 20000; ++k) {
        uint64_t v = (rng() % n) * 2 + 1;
        BtStatus st = f->insert(0, be64Key(v).data(), 8);
        ASSERT_TRUE(st == BtStatus::Ok || st == BtStatus::Duplicate);
        st = f->erase(1, be64Key(rng() % n).data(), 8 * (rng() % 3) + 8);
        ASSERT_TRUE(st == BtStatus::Ok || st == BtStatus::NotFound);
    }
    expectSound();
    BtCursor c;
    ASSERT_EQ(f->seek(1, be64Key(100).data(), 8, SeekMode::LessEqual, c), BtStatus::Ok);
    EXPECT_EQ(be64Key(100), std::vector<uint8_t>(c.key(), c.key() + 8));
    ASSERT_EQ(f->close(), BtStatus::Ok);
    reopen(false);
    expectSound();
}

TEST_F(BTreeFileTest, emptiedPagesAreReusedAndAscendingLoadsFillPages) {
    makeFile({{8, false}});
    const uint64_t n = 50000;
    for (uint64_t v = 0; v < n; ++v) ASSERT_EQ(f->insert(0, be64Key(v).data(), 8), BtStatus::Ok);
    expectSound();
    ASSERT_EQ(f->close(), BtStatus::Ok);
    uint64_t entriesPerPage = (f->pageSize() - 24) / 16;
    uint64_t size = std::filesystem::file_size(path());
    EXPECT_LT(size / f->pageSize(), n / entriesPerPage * 105 / 100 + 4) << "ascending adds fill their leaves";

    reopen(true);
    std::vector<uint64_t> order(n);
    for (uint64_t v = 0; v < n; ++v) order[v] = v;
    std::shuffle(order.begin(), order.end(), std::mt19937_64(3));
    for (uint64_t v : order) ASSERT_EQ(f->erase(0, be64Key(v).data(), 8), BtStatus::Ok);
    expectSound();
    BtCursor c;
    EXPECT_EQ(f->first(0, c), BtStatus::NotFound);
    EXPECT_EQ(f->last(0, c), BtStatus::NotFound);
    for (uint64_t v : order) ASSERT_EQ(f->insert(0, be64Key(v).data(), 8), BtStatus::Ok);
    expectSound();
    ASSERT_EQ(f->close(), BtStatus::Ok);
    EXPECT_LT(std::filesystem::file_size(path()), size * 5 / 2) << "freed pages are used again";
}

TEST_F(BTreeFileTest, longestDeclarableKeysWork) {
    const uint32_t len = 32767;
    makeFile({{len, true}, {4, false}});
    EXPECT_GE(f->pageSize(), (len + 12) * 8);
    std::mt19937_64 rng(9);
    std::vector<std::vector<uint8_t>> keys;
    for (int k = 0; k < 300; ++k) {
        std::vector<uint8_t> key(len);
        for (auto& b : key) b = static_cast<uint8_t>(rng() % 3);
        keys.push_back(key);
        ASSERT_EQ(f->insert(0, key.data(), k * 8 + 8), BtStatus::Ok);
    }
    expectSound();
    std::sort(keys.begin(), keys.end());
    BtCursor c;
    ASSERT_EQ(f->first(0, c), BtStatus::Ok);
    for (auto& key : keys) {
        ASSERT_EQ(std::vector<uint8_t>(c.key(), c.key() + len), key);
        f->next(c);
    }
}

} // namespace
