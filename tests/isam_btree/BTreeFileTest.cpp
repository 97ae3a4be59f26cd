// The index file's life: clean state, damage detection, bulk build, space reuse, long keys.
#include "isam/Crc32.h"
#include "isam/btree/BTreeFile.h"
#include "support/TestSupport.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <fcntl.h>
#include <filesystem>
#include <random>
#include <unistd.h>

using namespace isam;
using isam::bt::BTreeFile;

namespace {

// Takes one BTreeFile through creation, reopening, simulated crashes, damaged bytes, bulk loads
// and mass erases, checking return codes, key order, structure and file size. Most entries tie the
// offset to the key: value v is stored as eight big-endian bytes, so byte order equals numeric
// order, with offset 8v + 8, so a walk can recover v from the offset alone. The fixture holds the
// directory, options and file object; a test calls makeFile() before it adds, walks or checks
// anything. create() is refused while the object is open, so tests close or abandon the file
// before moving on.
std::vector<uint8_t> be64Key(uint64_t v) {
    std::vector<uint8_t> k(8);
    // The shift runs from 56 down to 0, so the highest byte lands first: v = 258 ends in the bytes
    // 01 02.
    for (int b = 0; b < 8; ++b) k[b] = static_cast<uint8_t>(v >> (56 - 8 * b));
    return k;
}

// Returns void because the ASSERT macros leave the function with a plain return.
void flipByte(const std::string& path, uint64_t at) {
    int fd = ::open(path.c_str(), O_RDWR);
    ASSERT_GE(fd, 0);
    uint8_t b = 0;
    ASSERT_EQ(pread(fd, &b, 1, static_cast<off_t>(at)), 1);
    // XOR with a nonzero mask changes the byte whatever it held, which writing a fixed value could
    // not promise.
    b ^= 0x5A;
    ASSERT_EQ(pwrite(fd, &b, 1, static_cast<off_t>(at)), 1);
    ::close(fd);
}

// Entries v = from, from + step, ... with key be64(v) and offset 8v + 8.
class Ascending : public EntrySource {
public:
    Ascending(uint64_t from, uint64_t step, uint64_t count) : v_(from), step_(step), left_(count) {}
    bool next(const uint8_t*& key, uint64_t& offset) override {
        if (left_ == 0) return false;
        --left_;
        // The bytes live in the member, so the pointer handed out stays good until the following
        // call replaces them.
        key_ = be64Key(v_);
        key = key_.data();
        offset = v_ * 8 + 8;
        // Unsigned addition wraps, so a step of 2^64 - 1 counts down by one.
        v_ += step_;
        return true;
    }

private:
    uint64_t v_, step_, left_;
    std::vector<uint8_t> key_;
};

class BTreeFileTest : public ::testing::Test {
protected:
    std::string path() const { return dir.file("t.idx"); }
    // Two indexes with 8-byte keys by default. A failed ASSERT in here ends this helper only, not
    // the test that called it.
    void makeFile(std::vector<IndexDef> defs = {{8, false}, {8, false}}) { ASSERT_EQ(f.create(path(), defs, opt), 0); }
    void reopen(bool writable) {
        f.close();
        ASSERT_EQ(f.open(path(), writable, opt), 0);
    }
    void expectSound() {
        std::string problem;
        EXPECT_EQ(f.check(&problem), 0) << problem;
    }
    // The temporary vector lives until the whole call expression ends, so its data pointer is
    // valid throughout insert().
    int add(size_t i, uint64_t v) { return f.insert(i, be64Key(v).data(), v * 8 + 8); }
    // Every key of index i in order.
    std::vector<uint64_t> walk(size_t i) {
        std::vector<uint64_t> out;
        std::vector<uint8_t> k(8);
        uint64_t off = 0;
        // The same buffer is the search key and the output, so each step starts from the key just
        // found. Any nonzero code ends the loop, an error as well as the end of the index; a
        // failed walk therefore shows up as a list that is too short.
        for (int rc = f.first(i, k.data(), off); rc == 0; rc = f.seek(i, Seek::Greater, k.data(), k.data(), off))
            out.push_back((off - 8) / 8);
        return out;
    }

    idxtest::TempDir dir;
    IndexOptions opt;
    BTreeFile f;
};

TEST(Crc32c, knownValue) {
    // This is the standard CRC-32C check value for the digits 1 to 9.
    EXPECT_EQ(isam::crc32c("123456789", 9), 0xE3069283u);
    // Passing the CRC of the first four bytes as the third argument continues the sum, so a buffer
    // may be summed in pieces.
    EXPECT_EQ(isam::crc32c("56789", 5, isam::crc32c("1234", 4)), 0xE3069283u);
}

TEST_F(BTreeFileTest, stateSurvivesAndAChangeMarksTheFileNotCleanFirst) {
    makeFile();
    EXPECT_FALSE(f.state().clean) << "a new file is not clean until its owner says so";
    EXPECT_EQ(f.state().nominalNodeSize, 4096u);
    ASSERT_EQ(add(0, 1), 0);
    // Generation 77 is an arbitrary marker that must come back after the reopen.
    ASSERT_EQ(f.setState({true, 77, 4096}), 0);
    f.abandon();  // a crash right after the owner declared the file clean
    ASSERT_EQ(f.open(path(), true, opt), 0);
    EXPECT_TRUE(f.state().clean);
    EXPECT_EQ(f.state().generation, 77u);
    EXPECT_EQ(walk(0), std::vector<uint64_t>{1}) << "a clean state is written after the pages";

    // The add itself has to clear the clean flag; the test makes no setState() call for it.
    ASSERT_EQ(add(0, 2), 0);
    EXPECT_FALSE(f.state().clean);
    f.abandon();  // a crash in the middle of a session
    // Opened read-only this time, so the insert and the setState() below must both be refused.
    ASSERT_EQ(f.open(path(), false, opt), 0);
    EXPECT_FALSE(f.state().clean) << "the first change reached the disk as 'not clean' before anything else";
    EXPECT_EQ(add(0, 3), ctERR_BAD_PARAMETER) << "read-only";
    EXPECT_EQ(f.setState({true, 1, 4096}), ctERR_BAD_PARAMETER);
}

TEST_F(BTreeFileTest, answersBadRequestsWithCodes) {
    makeFile();
    auto k = be64Key(5);
    uint64_t off = 0;
    // makeFile() made indexes 0 and 1, so 2 is the first number out of range.
    EXPECT_EQ(f.insert(2, k.data(), 8), ctERR_BAD_PARAMETER);
    EXPECT_EQ(f.insert(0, nullptr, 8), ctERR_BAD_PARAMETER);
    EXPECT_EQ(f.seek(7, Seek::Equal, k.data(), nullptr, off), ctERR_BAD_PARAMETER);
    EXPECT_EQ(f.first(0, nullptr, off), ctERR_NO_RECORD);
    EXPECT_EQ(f.last(1, nullptr, off), ctERR_NO_RECORD);
    EXPECT_EQ(f.erase(0, k.data(), 8), ctERR_KEY_NOT_FOUND);
    ASSERT_EQ(f.insert(0, k.data(), 8), 0);
    // Uniqueness is judged by the key alone: the different offset does not make this a new entry.
    EXPECT_EQ(f.insert(0, k.data(), 16), ctERR_DUPLICATE_KEY);
    EXPECT_EQ(f.erase(0, k.data(), 16), ctERR_KEY_NOT_FOUND) << "the key with another offset";
    EXPECT_EQ(f.create(path(), {{8, false}}, opt), ctERR_BAD_PARAMETER) << "already open";
    f.close();
    // create() does not overwrite: the file closed just above still exists, hence EEXIST.
    EXPECT_EQ(f.create(path(), {{8, false}}, opt), ctERR_FILE_CREATE);
    EXPECT_EQ(f.lastErrno(), EEXIST);
    // A key length of zero is refused.
    EXPECT_EQ(f.create(dir.file("z.idx"), {{0, false}}, opt), ctERR_BAD_PARAMETER);
    EXPECT_EQ(f.open(dir.file("none.idx"), false, opt), ctERR_FILE_OPEN);
    EXPECT_EQ(f.lastErrno(), ENOENT);
    EXPECT_EQ(f.insert(0, k.data(), 8), ctERR_FILE_NUMBER) << "nothing open";
}

TEST_F(BTreeFileTest, damagedBytesAreReportedNeverReturned) {
    makeFile();
    // Enough entries to spread over many pages: at 4096 bytes a page holds 254 of them, so 5000
    // need about 20 leaves.
    for (uint64_t v = 0; v < 5000; ++v) ASSERT_EQ(add(0, v), 0);
    uint32_t ps = f.pageSize();
    ASSERT_EQ(f.setState({true, 1, 4096}), 0);
    f.close();

    // Hits byte 100 of the page that starts at three page sizes. The walk below must read that
    // page for the damage to show.
    flipByte(path(), ps * 3 + 100);
    // Opening still succeeds; the damage is reported when first() or a later seek() reaches the
    // page.
    reopen(true);
    std::vector<uint8_t> k(8);
    uint64_t off = 0;
    int rc = f.first(0, k.data(), off);
    while (rc == 0) rc = f.seek(0, Seek::Greater, k.data(), k.data(), off);
    EXPECT_EQ(rc, ctERR_READ);
    EXPECT_EQ(f.lastErrno(), EBADMSG);
    EXPECT_TRUE(f.broken());
    EXPECT_EQ(add(0, 9999), ctERR_READ) << "a broken file takes no more changes";
    f.close();

    flipByte(path(), 30);  // the header
    EXPECT_EQ(f.open(path(), false, opt), ctERR_READ);
    EXPECT_EQ(f.lastErrno(), EBADMSG);
    // 100 bytes are less than one page, so the open must fail on the short file too.
    ASSERT_EQ(truncate(path().c_str(), 100), 0);
    EXPECT_EQ(f.open(path(), false, opt), ctERR_READ);
}

TEST_F(BTreeFileTest, bulkBuildGivesASoundTreeThatTakesChanges) {
    makeFile();
    const uint64_t n = 60000;
    // Even values 0 to 119998, which leaves a gap for an odd key after each.
    Ascending even(0, 2, n);
    ASSERT_EQ(f.bulkLoad(0, even), 0);
    Ascending again(0, 1, 3);
    EXPECT_EQ(f.bulkLoad(0, again), ctERR_BAD_PARAMETER) << "only an empty index is built";
    EXPECT_EQ(f.entryCount(0), n);
    expectSound();
    std::vector<uint64_t> want;
    for (uint64_t v = 0; v < n; ++v) want.push_back(v * 2);
    EXPECT_EQ(walk(0), want);

    // Odd keys go in between.
    std::mt19937_64 rng(5);
    // The fixed seed makes a failure repeatable. Draws can repeat, so a duplicate code is accepted
    // and only keys really added join the expected list.
    for (int k = 0; k < 20000; ++k) {
        uint64_t v = (rng() % n) * 2 + 1;
        int rc = add(0, v);
        ASSERT_TRUE(rc == 0 || rc == ctERR_DUPLICATE_KEY);
        if (rc == 0) want.push_back(v);
    }
    std::sort(want.begin(), want.end());
    expectSound();
    EXPECT_EQ(walk(0), want);
}

TEST_F(BTreeFileTest, bulkBuildRefusesDisorderAndLeavesTheIndexEmpty) {
    makeFile();
    // The step wraps, giving 100, 99, down to 51. Falling order is answered with the same code as
    // a repeated key.
    Ascending descending(100, static_cast<uint64_t>(-1), 50);
    EXPECT_EQ(f.bulkLoad(1, descending), ctERR_DUPLICATE_KEY);
    // Step 0 offers key 7 twice.
    Ascending repeated(7, 0, 2);
    EXPECT_EQ(f.bulkLoad(1, repeated), ctERR_DUPLICATE_KEY);
    EXPECT_EQ(f.entryCount(1), 0u);
    expectSound();
    // A load needs an empty index, so success here also shows that the two refused loads left
    // nothing behind.
    Ascending fine(0, 1, 10000);
    EXPECT_EQ(f.bulkLoad(1, fine), 0);
    expectSound();
}

TEST_F(BTreeFileTest, emptiedPagesAreReusedAndAscendingAddsFillPages) {
    makeFile({{8, false}});
    const uint64_t n = 50000;
    for (uint64_t v = 0; v < n; ++v) ASSERT_EQ(add(0, v), 0);
    expectSound();
    f.close();
    // Counts 24 bytes of page overhead and 16 per entry: a 4096-byte page gives 4072 / 16 = 254.
    uint64_t perPage = (f.pageSize() - 24) / 16;
    uint64_t size = std::filesystem::file_size(path());
    // With 254 per page, 50000 entries need 196 full leaves; 5 percent more plus 4 gives a bound
    // of 209 pages. Leaves left half full would need nearly twice that.
    EXPECT_LT(size / f.pageSize(), n / perPage * 105 / 100 + 4) << "ascending adds fill their leaves";

    reopen(true);
    std::vector<uint64_t> order(n);
    for (uint64_t v = 0; v < n; ++v) order[v] = v;
    // Erasing in random order empties pages all over the tree rather than from one end; the seed
    // keeps the order repeatable.
    std::shuffle(order.begin(), order.end(), std::mt19937_64(3));
    for (uint64_t v : order) ASSERT_EQ(f.erase(0, be64Key(v).data(), v * 8 + 8), 0);
    expectSound();
    uint64_t off = 0;
    EXPECT_EQ(f.first(0, nullptr, off), ctERR_NO_RECORD);
    for (uint64_t v : order) ASSERT_EQ(add(0, v), 0);
    expectSound();
    ASSERT_EQ(f.clear(0), 0);
    EXPECT_EQ(f.entryCount(0), 0u);
    expectSound();
    for (uint64_t v : order) ASSERT_EQ(add(0, v), 0);
    f.close();
    // The file has been filled three times by now. The bound of 2.5 times the first size leaves
    // room for the looser packing of random adds, but not for a fresh set of pages at every fill.
    EXPECT_LT(std::filesystem::file_size(path()), size * 5 / 2) << "freed pages are used again";
}

TEST_F(BTreeFileTest, longestDeclarableKeysWork) {
    const uint32_t len = 32767 + 8;
    makeFile({{len, true}, {4, false}});
    // Key plus 12 bytes, eight times over: (32775 + 12) * 8 = 262296, so the page size must grow
    // with the key length.
    EXPECT_GE(f.pageSize(), (len + 12) * 8);
    std::mt19937_64 rng(9);
    std::vector<std::vector<uint8_t>> keys;
    for (int k = 0; k < 300; ++k) {
        std::vector<uint8_t> key(len);
        // Only three byte values, yet at this length a repeated key is practically impossible, so
        // each insert is expected to succeed.
        for (auto& b : key) b = static_cast<uint8_t>(rng() % 3);
        keys.push_back(key);
        ASSERT_EQ(f.insert(0, key.data(), k * 8 + 8), 0);
    }
    expectSound();
    std::sort(keys.begin(), keys.end());
    std::vector<uint8_t> got(len);
    uint64_t off = 0;
    ASSERT_EQ(f.first(0, got.data(), off), 0);
    for (auto& key : keys) {
        ASSERT_EQ(got, key);
        // The code is not checked here: a failed step shows as a mismatch in the next round, and
        // after the last key there is nothing greater to find.
        f.seek(0, Seek::Greater, got.data(), got.data(), off);
    }
}

} // namespace
