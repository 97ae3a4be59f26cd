// A record moved out of a block that was on the disk keeps its old copy until the next sync; a
// writer that dies meanwhile in any later write, among them a neighbour's header rewrite that
// goes through a redo copy (it crosses a sector), leaves the moved record once, as moved.
#include "IsamFixture.h"

#include "base/StorageFaults.h"
#include "isam/EngineTesting.h"
#include "isam/RecordFile.h"

#include <sys/wait.h>
#include <unistd.h>

using namespace isamtest;

namespace {

std::string filled(char c, size_t n) { return std::string(n, c); }

// Blocks A (200), B (248), F (40), G (40) from the first block on: F's header then starts 16
// bytes before a sector boundary, so rewriting it (its neighbour's span) takes the redo road.
const std::string kA = filled('a', 200), kB = filled('b', 248), kOld = filled('f', 40), kG = filled('g', 40);
const std::string kNew = filled('n', 300);

int add(isam::RecordFile& f, const std::string& s, uint64_t& at) {
    return f.add(s.data(), uint32_t(s.size()), at);
}

// Frees A, moves F past the end (its old copy stays: it was on the disk), tells the parent, then
// frees B, which joins A and so rewrites F's header; a second move and a close follow.
[[noreturn]] void writer(const std::string& path, uint64_t b, uint64_t from, uint64_t a, int fd, long dieAt) {
    isam::RecordFile f;
    if (f.open(path, true)) _exit(3);
    isam::testDieInWrite(dieAt);
    isam::RecordFile::Spot spot;
    if (f.release(a) || f.choose(uint32_t(kNew.size()) + isam::RecordFile::kMoveExtra, spot) ||
        f.move(spot, kNew.data(), uint32_t(kNew.size()), from))
        _exit(4);
    char moved = 'M';
    if (::write(fd, &moved, 1) != 1) _exit(5);
    if (f.release(b)) _exit(4);
    isam::testDieInWrite(0);
    _exit(f.close() == 0 ? 0 : 6);
}

} // namespace

TEST(IsamMoveThenDeath, DeathInAnyWriteAfterAMoveKeepsTheRecordOnceAsMoved) {
    startEngine();
    idxtest::TempDir dir;
    const std::string path = dir.file("moved.dat");
    isam::RecordFileSetup setup;
    setup.variableLength = true;
    uint64_t a = 0, b = 0, from = 0, g = 0;
    {
        isam::RecordFile f;
        ASSERT_EQ(0, f.create(path, setup));
        ASSERT_EQ(0, add(f, kA, a));
        ASSERT_EQ(0, add(f, kB, b));
        ASSERT_EQ(0, add(f, kOld, from));
        ASSERT_EQ(0, add(f, kG, g));
        ASSERT_EQ(0, f.close());
    }
    ASSERT_GT(from % 512 + isam::RecordFile::kHeaderSize, 512u) << "F's header crosses a sector";
    const std::string initial = idxtest::readFile(path);
    long dieAt = 1;
    for (;; ++dieAt) {
        SCOPED_TRACE("death in write " + std::to_string(dieAt));
        idxtest::writeFile(path, initial);
        int fd = -1;
        pid_t pid = forkWriter([&](int out) { writer(path, b, from, a, out, dieAt); }, fd);
        ASSERT_GT(pid, 0);
        char got = 0;
        const bool moved = ::read(fd, &got, 1) == 1;
        ::close(fd);
        int status = 0;
        ASSERT_EQ(pid, ::waitpid(pid, &status, 0));
        ASSERT_TRUE(WIFEXITED(status));
        if (WEXITSTATUS(status) == 0) break;
        ASSERT_EQ(isam::kDiedInWrite, WEXITSTATUS(status));

        isam::RecordFile f;
        ASSERT_EQ(0, f.open(path, true));
        std::map<char, int> copies;
        isam::ScanResult found;
        ASSERT_EQ(0, f.scan(true, [&](uint64_t, const std::vector<uint8_t>& bytes) {
            ++copies[bytes.empty() ? '?' : char(bytes[0])];
            return 0;
        }, found));
        EXPECT_EQ(1, copies['g']);
        EXPECT_EQ(1, copies['f'] + copies['n']) << "the moved record once";
        if (moved) {
            EXPECT_EQ(1, copies['n']) << "the move had returned";
        }
        ASSERT_EQ(0, f.close());
    }
    EXPECT_GT(dieAt, 4) << "the writer writes";
}

// Rewrites of a record moved since the last sync that fit its new block go there as single
// writes: no settling of the move, no sync (settling at each would cost two syncs a rewrite). The
// last one is the record after the close, once.
TEST(IsamMoveThenDeath, RewritesOfAMovedRecordBeforeTheNextSyncAreSingleWrites) {
    startEngine();
    auto dir = memoryTempDir();
    const std::string path = dir->file("rewritten.dat");
    isam::RecordFileSetup setup;
    setup.variableLength = true;
    uint64_t a = 0, from = 0, g = 0;
    {
        isam::RecordFile f;
        ASSERT_EQ(0, f.create(path, setup));
        ASSERT_EQ(0, add(f, kA, a));
        ASSERT_EQ(0, add(f, kOld, from));
        ASSERT_EQ(0, add(f, kG, g));
        ASSERT_EQ(0, f.close());
    }
    isam::RecordFile f;
    ASSERT_EQ(0, f.open(path, true));
    isam::RecordFile::Spot spot;
    ASSERT_EQ(0, f.choose(uint32_t(kNew.size()) + isam::RecordFile::kMoveExtra, spot));
    ASSERT_EQ(0, f.move(spot, kNew.data(), uint32_t(kNew.size()), from));
    constexpr int kRewrites = 40;
    storagefaults::failCall(0, 0);
    std::string last;
    for (int i = 0; i < kRewrites; ++i) {
        last = filled(char('p' + i % 8), kNew.size() - size_t(i % 9));
        bool fitted = false;
        ASSERT_EQ(0, f.rewrite(spot.offset, last.data(), uint32_t(last.size()), fitted));
        ASSERT_TRUE(fitted);
    }
    const long calls = storagefaults::calls();
    storagefaults::off();
    EXPECT_EQ(kRewrites, calls) << "writes and syncs of the rewrites";
    ASSERT_EQ(0, f.close());

    ASSERT_EQ(0, f.open(path, false));
    std::vector<uint8_t> got;
    ASSERT_EQ(0, f.read(spot.offset, got));
    EXPECT_EQ(last, std::string(got.begin(), got.end()));
    EXPECT_EQ(158, f.read(from, got)) << "the old copy is free";
    f.abandon();
}
