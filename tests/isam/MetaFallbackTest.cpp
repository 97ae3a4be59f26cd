// A damaged meta record fails the read loudly: the record the other header slot names was freed
// once the new one was whole on the disk, and whether or not its bytes are damaged too, nothing
// of either comes back.
#include "IsamFixture.h"

#include "isam/RecordFile.h"

#include <fcntl.h>
#include <unistd.h>

using namespace isamtest;

TEST(IsamMetaFallback, DamagedMetaRecordFailsTheReadWithNothingOfTheOlderOne) {
    startEngine();
    idxtest::TempDir dir;
    const std::string path = dir.file("meta.dat");
    const std::vector<uint8_t> first(100, 'F'), second(100, 'S');
    isam::RecordFileSetup setup;
    setup.variableLength = true;
    {
        isam::RecordFile f;
        ASSERT_EQ(0, f.create(path, setup));
        ASSERT_EQ(0, f.writeMeta(first));
        ASSERT_EQ(0, f.writeMeta(second));
        ASSERT_EQ(0, f.close());
    }
    const std::string whole = idxtest::readFile(path);
    auto damage = [&](char fill) {
        std::string bytes = idxtest::readFile(path);
        size_t at = bytes.rfind(std::string(100, fill));
        ASSERT_NE(std::string::npos, at);
        bytes[at + 50] ^= 1;
        idxtest::writeFile(path, bytes);
    };
    for (int damaged : {1, 2}) {
        SCOPED_TRACE(std::to_string(damaged) + " meta records damaged");
        idxtest::writeFile(path, whole);
        damage('S');
        if (damaged == 2) damage('F');
        isam::RecordFile f;
        ASSERT_EQ(0, f.open(path, false));
        std::vector<uint8_t> got;
        int rc = f.readMeta(got);
        EXPECT_EQ(ctERR_READ, rc);
        EXPECT_NE(first, got);
        EXPECT_NE(second, got);
        f.abandon();
    }
}
