// A create whose files keep private names until it places them (CREIFILXP, PLCIFIL): nothing of
// it has the table's names before, a close or delete before removes it whole, and a second
// process that made the table meanwhile keeps its table.
#include "IsamFixture.h"

#include <filesystem>
#include <set>

using namespace isamtest;

namespace {

class UnplacedCreate : public ::testing::Test {
protected:
    void SetUp() override { startEngine(); }
    std::set<std::string> files() const {
        std::set<std::string> names;
        for (const auto& entry : std::filesystem::directory_iterator(dir.path())) names.insert(entry.path().filename());
        return names;
    }
    COUNT createUnplaced(TableDef& t) {
        t.ifil.dfilno = -1;
        if (CREIFILXP(&t.ifil, nullptr) != 0) return -1;
        if (PUTDODA(t.ifil.dfilno, t.doda.data(), UCOUNT(t.doda.size())) != 0) return -1;
        return t.ifil.dfilno;
    }
    idxtest::TempDir dir;
};

} // namespace

TEST_F(UnplacedCreate, NamedOnlyOncePlacedAndRemovedWholeWhenLetGoBefore) {
    TableDef t(Kind::Fixed, dir.file("t"), false);
    for (bool byDelete : {true, false}) {
        COUNT datno = createUnplaced(t);
        ASSERT_GE(datno, 0);
        FixedRec r = fixedRecord(1, 1, "one");
        ASSERT_EQ(0, ADDREC(datno, &r));
        EXPECT_EQ(2u, files().size()) << "two private files";
        EXPECT_EQ(0u, files().count("t.dat") + files().count("t.idx"));
        EXPECT_EQ(0, byDelete ? DELFIL(datno) : CLIFIL(&t.ifil));
        EXPECT_TRUE(files().empty()) << (byDelete ? "deleted" : "closed");
    }
    COUNT datno = createUnplaced(t);
    ASSERT_GE(datno, 0);
    FixedRec r = fixedRecord(2, 2, "two");
    ASSERT_EQ(0, ADDREC(datno, &r));
    ASSERT_EQ(0, PLCIFIL(datno));
    EXPECT_EQ((std::set<std::string>{"t.dat", "t.idx"}), files());
    ASSERT_EQ(0, CLIFIL(&t.ifil));
    ASSERT_GE(t.open(), 0);
    std::vector<uint8_t> key = idKey(2);
    FixedRec back{};
    EXPECT_EQ(0, EQLREC(COUNT(t.ifil.dfilno + 1), key.data(), &back));
    EXPECT_EQ(0, CLIFIL(&t.ifil));
}

// Another process makes the table between this create's start and its placing: the placing is
// refused (17) and removes only this create's private files; the other's table stays whole.
TEST_F(UnplacedCreate, APlacingAfterAnotherProcessMadeTheTableIsRefusedAndKeepsThatTable) {
    TableDef t(Kind::Fixed, dir.file("t"), false);
    COUNT datno = createUnplaced(t);
    ASSERT_GE(datno, 0);
    ASSERT_EQ(0, idxtest::runInChild([&] {
        TableDef other(Kind::Fixed, dir.file("t"), false);
        COUNT d = other.create();
        if (d < 0) return 2;
        FixedRec r = fixedRecord(7, 7, "other");
        if (ADDREC(d, &r) != 0) return 3;
        return CLIFIL(&other.ifil) == 0 ? 0 : 4;
    }));
    EXPECT_EQ(ctERR_FILE_CREATE, PLCIFIL(datno));
    EXPECT_EQ((std::set<std::string>{"t.dat", "t.idx"}), files());
    ASSERT_GE(t.open(), 0);
    std::vector<uint8_t> key = idKey(7);
    FixedRec back{};
    EXPECT_EQ(0, EQLREC(COUNT(t.ifil.dfilno + 1), key.data(), &back));
    EXPECT_EQ(0, CLIFIL(&t.ifil));
}
