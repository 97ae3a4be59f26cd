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
