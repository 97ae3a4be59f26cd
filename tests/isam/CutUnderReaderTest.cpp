// A table's file cut short by someone else while a reader has it open (and mapped): the
// reader's next walk over the lost part ends in a read error, never in a signal or in data.
// A writer's index pages are changed in place in its mapping: when the index file is cut under
// the writer, the changes that fell into the lost part count as failed writes, never as made,
// and the next open rebuilds the index from the records.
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

TEST(IsamCutUnderWriter, ChangesInTheLostPartFailAndTheIndexIsRebuilt) {
    startEngine();
    idxtest::TempDir dir;
    TableDef t(Kind::Fixed, dir.file("cutw"), false);
    COUNT d = t.create();
    ASSERT_GE(d, 0);
    std::vector<uint32_t> added;
    // Ids of one residue mod 4; later residues land in the leaves the writer holds by then.
    auto addAll = [&](uint32_t residue) {
        for (uint32_t id = residue; id < 4 * kRecords; id += 4) {
            FixedRec r = fixedRecord(id, int32_t(id), "record " + std::to_string(id % 97));
            if (ADDREC(d, &r) == 0) added.push_back(id);
        }
    };
    addAll(4);
    ASSERT_EQ(0, CLRFIL(d));
    d = t.open();
    ASSERT_GE(d, 0);
    addAll(2);
    ASSERT_EQ(2 * kRecords - 1, added.size());
    ASSERT_EQ(0, ::truncate((t.base + ".idx").c_str(), 4096));
    addAll(1);
    bool addFailed = added.size() < 3 * kRecords - 1;
    COUNT closed = CLRFIL(d);
    EXPECT_TRUE(addFailed || closed != 0) << "the cut went unnoticed";

    // Every record whose add returned is found by its key, after the rebuild.
    d = t.open();
    ASSERT_GE(d, 0) << isamErr();
    EXPECT_EQ(int64_t(added.size()), int64_t(DATENT(d)));
    for (uint32_t id : added) {
        FixedRec out{};
        std::vector<uint8_t> key = idKey(id);
        ASSERT_EQ(0, EQLREC(COUNT(d + 1), key.data(), &out)) << "id " << id;
        ASSERT_EQ(id, out.id);
    }
    ASSERT_EQ(0, CLRFIL(d));
}

INSTANTIATE_TEST_SUITE_P(Files, IsamCutUnderReader,
                         ::testing::Values(Cut{".dat", -1}, Cut{".dat", 0}, Cut{".idx", 0}, Cut{".idx", 1}),
                         [](const ::testing::TestParamInfo<Cut>& info) {
                             std::string name = info.param.extension + 1;
                             return name + (info.param.index < 0 ? "Physical" : "Index" + std::to_string(info.param.index));
                         });
