// A meta write answers as a later open reads the file: failed at any of its calls, the file
// names the record it had; answered 0, the new one.
#include "IsamFixture.h"

#include "base/StorageFaults.h"
#include "isam/RecordFile.h"

#include <cerrno>

using namespace isamtest;

TEST(IsamMetaWriteAnswer, AMetaWriteFailedAtEachCallLeavesTheRecordItHad) {
    startEngine();
    idxtest::TempDir dir;
    const std::vector<uint8_t> first(100, 'F'), second(100, 'S');
    isam::RecordFileSetup setup;
    setup.variableLength = true;
    long n = 1, refused = 0;
    for (bool failed = true; failed; ++n) {
        SCOPED_TRACE("call " + std::to_string(n) + " failing");
        const std::string path = dir.file("meta" + std::to_string(n) + ".dat");
        int answer;
        {
            isam::RecordFile f;
            ASSERT_EQ(0, f.create(path, setup));
            ASSERT_EQ(0, f.writeMeta(first));
            storagefaults::failCall(n, EIO);
            answer = f.writeMeta(second);
            failed = storagefaults::calls() >= n;
            storagefaults::off();
            f.close(); // fails after a failed write
        }
        refused += answer != 0 ? 1 : 0;
        isam::RecordFile f;
        ASSERT_EQ(0, f.open(path, false));
        std::vector<uint8_t> got;
        EXPECT_EQ(0, f.readMeta(got));
        EXPECT_EQ(answer == 0 ? second : first, got) << "answer " << answer;
        f.abandon();
    }
    EXPECT_GE(refused, 3);
}

// A meta write whose header sync fails puts the old header back; the power then fails before any
// later sync. The disk keeps some of the two header writes, whole, torn or lost: the file opens
// with either record and every record its last sync held.
TEST(IsamMetaWriteAnswer, APowerCutAfterAFailedMetaWriteKeepsEitherRecordAndEveryRecord) {
    startEngine();
    idxtest::TempDir dir;
    const std::vector<uint8_t> first(100, 'F'), second(100, 'S'), row(40, 'r');
    isam::RecordFileSetup setup;
    setup.variableLength = true;
    long trials = 0, wrong = 0;
    for (long n = 1; n <= 8; ++n) {
        for (uint64_t seed = 1; seed <= 24; ++seed) {
            SCOPED_TRACE("call " + std::to_string(n) + " failing, seed " + std::to_string(seed));
            const std::string path = dir.file("cut" + std::to_string(n) + "-" + std::to_string(seed) + ".dat");
            uint64_t at = 0;
            {
                isam::RecordFile f;
                ASSERT_EQ(0, f.create(path, setup));
                for (int i = 0; i < 20; ++i) ASSERT_EQ(0, f.add(row.data(), uint32_t(row.size()), at));
                ASSERT_EQ(0, f.writeMeta(first));
                ASSERT_EQ(0, f.close());
            }
            storagefaults::startPowerLoss(seed, 0);
            {
                isam::RecordFile f;
                ASSERT_EQ(0, f.open(path, true));
                for (int i = 0; i < 5; ++i) ASSERT_EQ(0, f.add(row.data(), uint32_t(row.size()), at));
                ASSERT_EQ(0, f.flush()); // 25 records on the disk from here
                for (int i = 0; i < 5; ++i) ASSERT_EQ(0, f.add(row.data(), uint32_t(row.size()), at));
                storagefaults::failCall(n, EIO);
                f.writeMeta(second);
                f.close();
            }
            storagefaults::applyPowerCut();
            ++trials;
            isam::RecordFile f;
            int opened = f.open(path, true);
            std::vector<uint8_t> got;
            uint64_t records = 0;
            isam::ScanResult scanned;
            if (opened == 0) {
                f.readMeta(got);
                f.scan(true, [&](uint64_t, const std::vector<uint8_t>&) { ++records; return 0; }, scanned);
            }
            const bool sound = opened == 0 && (got == first || got == second) && records >= 25;
            wrong += sound ? 0 : 1;
            EXPECT_TRUE(sound) << "open " << opened << ", meta '" << (got.empty() ? '-' : char(got[0]))
                               << "', records " << records;
            f.abandon();
        }
    }
    EXPECT_GT(trials, 0);
    EXPECT_EQ(0, wrong) << "of " << trials;
}
