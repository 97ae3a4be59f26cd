// A table's file cut short by someone else while a reader has it open (and mapped): the
// reader's next walk over the lost part ends in a read error, never in a signal or in data.
#include "IsamFixture.h"

#include <unistd.h>

using namespace isamtest;

namespace {

constexpr uint32_t kRecords = 5000;

struct Cut {
    const char* extension;
    int index; // the walk: -1 physical order, else the index
};

class IsamCutUnderReader : public ::testing::TestWithParam<Cut> {
protected:
    void SetUp() override { startEngine(); }
    idxtest::TempDir dir;
};

} // namespace

TEST_P(IsamCutUnderReader, WalkEndsInAReadError) {
    const Cut cut = GetParam();
    TableDef t(Kind::Fixed, dir.file("cut"), false);
    COUNT d = t.create();
    ASSERT_GE(d, 0);
    for (uint32_t id = 1; id <= kRecords; ++id) {
        FixedRec r = fixedRecord(id, int32_t(id), "record " + std::to_string(id));
        ASSERT_EQ(0, ADDREC(d, &r));
    }
    ASSERT_EQ(0, CLRFIL(d));

    d = t.open(ctOPEN_SHARED_READONLY);
    ASSERT_GE(d, 0);
    COUNT keyno = cut.index < 0 ? d : COUNT(d + 1 + cut.index);
    FixedRec out{};
    ASSERT_EQ(0, FRSREC(keyno, &out));
    // Everything past the first page (the headers) goes.
    ASSERT_EQ(0, ::truncate((t.base + cut.extension).c_str(), 4096));

    COUNT rc = 0;
    uint32_t walked = 1;
    while ((rc = NXTREC(keyno, &out)) == 0) {
        ASSERT_GE(out.id, 1u);
        ASSERT_LE(out.id, kRecords);
        ++walked;
    }
    EXPECT_EQ(ctERR_READ, rc) << "after " << walked << " records";
    EXPECT_LT(walked, kRecords);
    CLRFIL(d); // the file number goes, whatever the close reports of the failed file
}

INSTANTIATE_TEST_SUITE_P(Files, IsamCutUnderReader,
                         ::testing::Values(Cut{".dat", -1}, Cut{".dat", 0}, Cut{".idx", 0}, Cut{".idx", 1}),
                         [](const ::testing::TestParamInfo<Cut>& info) {
                             std::string name = info.param.extension + 1;
                             return name + (info.param.index < 0 ? "Physical" : "Index" + std::to_string(info.param.index));
                         });
