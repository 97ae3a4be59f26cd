// Positions as the table layer uses them: interleaved sets of two tables, nested contexts,
// walking on after a delete, a growing variable-length record that moves, offsets above 4 GiB.
#include "IsamFixture.h"

#include "isam/EngineTesting.h"

using namespace isamtest;

namespace {

class IsamScenario : public ::testing::Test {
protected:
    void SetUp() override { startEngine(); }

    COUNT fixedTable(TableDef& t, const std::vector<std::pair<uint32_t, std::string>>& rows) {
        COUNT datno = t.create();
        EXPECT_GE(datno, 0);
        for (const auto& row : rows) {
            FixedRec r = fixedRecord(row.first, int32_t(row.first), row.second);
            EXPECT_EQ(0, ADDREC(datno, &r));
        }
        return datno;
    }
    idxtest::TempDir dir;
};

} // namespace

TEST_F(IsamScenario, TwoSetsOnTwoTablesInterleaved) {
    TableDef ta(Kind::Fixed, dir.file("a"), true), tb(Kind::Fixed, dir.file("b"), true);
    COUNT a = fixedTable(ta, {{1, "apple"}, {2, "apricot"}, {3, "banana"}, {4, "avocado"}});
    COUNT b = fixedTable(tb, {{10, "axe"}, {11, "bolt"}, {12, "awl"}, {13, "adze"}});
    FixedRec out{};
    std::vector<uint8_t> ka = nameKey(ta, "ap", 0), kb = nameKey(tb, "a", 0);
    // The table layer switches the set number only when another table's set ran in between.
    ASSERT_EQ(0, CHGSET(a));
    ASSERT_EQ(0, FRSSET(COUNT(a + 2), ka.data(), &out, 2));
    EXPECT_EQ(1u, out.id);
    ASSERT_EQ(0, CHGSET(b));
    ASSERT_EQ(0, FRSSET(COUNT(b + 2), kb.data(), &out, 1));
    EXPECT_EQ(13u, out.id); // adze
    ASSERT_EQ(0, CHGSET(a));
    ASSERT_EQ(0, NXTSET(COUNT(a + 2), &out));
    EXPECT_EQ(2u, out.id); // apricot
    ASSERT_EQ(0, CHGSET(b));
    ASSERT_EQ(0, NXTSET(COUNT(b + 2), &out));
    EXPECT_EQ(12u, out.id); // awl
    ASSERT_EQ(0, NXTSET(COUNT(b + 2), &out));
    EXPECT_EQ(10u, out.id); // axe
    EXPECT_EQ(ctERR_NO_RECORD, NXTSET(COUNT(b + 2), &out));
    ASSERT_EQ(0, CHGSET(a));
    EXPECT_EQ(ctERR_NO_RECORD, NXTSET(COUNT(a + 2), &out));
    ASSERT_EQ(0, PRVSET(COUNT(a + 2), &out));
    EXPECT_EQ(1u, out.id);
    // The last of a set, and a set without members.
    ASSERT_EQ(0, LSTSET(COUNT(a + 2), ka.data(), &out, 2));
    EXPECT_EQ(2u, out.id);
    std::vector<uint8_t> none = nameKey(ta, "zz", 0);
    EXPECT_EQ(ctERR_NO_RECORD, FRSSET(COUNT(a + 2), none.data(), &out, 2));
    EXPECT_EQ(ctERR_NO_RECORD, isamErr());
    CLRFIL(a);
    CLRFIL(b);
}

TEST_F(IsamScenario, NestedContextScanReturnsToTheOuterPosition) {
    TableDef t(Kind::Fixed, dir.file("ctx"), true);
    COUNT d = fixedTable(t, {{1, "a"}, {2, "b"}, {3, "c"}, {4, "d"}, {5, "e"}});
    COUNT key = COUNT(d + 1);
    FixedRec out{};
    ASSERT_EQ(0, FRSREC(key, &out));
    ASSERT_EQ(0, NXTREC(key, &out));
    ASSERT_EQ(0, NXTREC(key, &out));
    ASSERT_EQ(3u, out.id);
    // The push of the table layer: a base context and a work context.
    COUNT base = OPNICON(d, -1, -1), work = OPNICON(d, -1, -1);
    ASSERT_GE(base, 0);
    ASSERT_GE(work, 0);
    ASSERT_NE(base, work);
    ASSERT_EQ(0, LSTREC(key, &out));
    ASSERT_EQ(0, PRVREC(key, &out));
    EXPECT_EQ(4u, out.id);
    // A deeper level and back.
    COUNT deeper = OPNICON(d, -1, -1);
    ASSERT_EQ(0, FRSREC(key, &out));
    ASSERT_EQ(0, CLSICON(deeper));
    ASSERT_EQ(0, CHGICON(work));
    ASSERT_EQ(0, PRVREC(key, &out));
    EXPECT_EQ(3u, out.id);
    // The pop: close the work context, switch to the base, close it too.
    ASSERT_EQ(0, CLSICON(work));
    ASSERT_EQ(0, CHGICON(base));
    ASSERT_EQ(0, CLSICON(base));
    ASSERT_EQ(0, NXTREC(key, &out));
    EXPECT_EQ(4u, out.id);
    EXPECT_NE(0, CHGICON(base)); // closed
    CLRFIL(d);
}

TEST_F(IsamScenario, NextAfterDeletingTheCurrentRecord) {
    TableDef t(Kind::Fixed, dir.file("del"), false);
    COUNT d = fixedTable(t, {{1, "x"}, {2, "x"}, {3, "x"}, {4, "y"}});
    FixedRec out{};
    struct Case {
        COUNT keyno;
        uint32_t deleteId, nextId, prevId;
    };
    // By the unique index, by the index with duplicates, in physical order.
    for (Case c : {Case{COUNT(d + 1), 2, 3, 1}, Case{COUNT(d + 2), 3, 4, 1}, Case{d, 1, 4, 0}}) {
        SCOPED_TRACE(c.deleteId);
        std::vector<uint8_t> k = idKey(c.deleteId);
        ASSERT_EQ(0, EQLREC(COUNT(d + 1), k.data(), &out));
        if (c.keyno != d + 1) {
            // Reach it through the walk's own order.
            ASSERT_EQ(0, FRSREC(c.keyno, &out));
            while (out.id != c.deleteId) ASSERT_EQ(0, NXTREC(c.keyno, &out));
        }
        ASSERT_EQ(0, DELREC(d));
        EXPECT_EQ(ctERR_NO_CURRENT, DELREC(d));
        EXPECT_EQ(ctERR_NO_CURRENT, RWTREC(d, &out));
        ASSERT_EQ(0, NXTREC(c.keyno, &out));
        EXPECT_EQ(c.nextId, out.id);
        EXPECT_EQ(ctERR_NO_RECORD, EQLREC(COUNT(d + 1), k.data(), &out));
        if (c.prevId) {
            // Back from there, the deleted record is skipped.
            ASSERT_EQ(0, PRVREC(c.keyno, &out));
            EXPECT_EQ(c.prevId, out.id);
        }
    }
    EXPECT_EQ(1u, DATENT(d));
    CLRFIL(d);
}

TEST_F(IsamScenario, RewriteThatGrowsAVariableRecordMovesIt) {
    TableDef t(Kind::Variable, dir.file("var"), true);
    COUNT d = t.create();
    ASSERT_GE(d, 0);
    std::vector<uint8_t> r1 = varRecord(1, "alpha", "short"), r2 = varRecord(2, "beta", "next door");
    ASSERT_EQ(0, ADDVREC(d, r1.data(), VRLEN(r1.size())));
    uint64_t before = currentOffset(d);
    ASSERT_EQ(0, ADDVREC(d, r2.data(), VRLEN(r2.size())));
    uint8_t fixed[4];
    std::vector<uint8_t> k = idKey(1);
    ASSERT_EQ(0, EQLREC(COUNT(d + 1), k.data(), fixed));
    std::vector<uint8_t> grown = varRecord(1, "alpha", std::string(150, 'g'));
    ASSERT_EQ(0, RWTVREC(d, grown.data(), VRLEN(grown.size())));
    ASSERT_EQ(0, UPDCURI(d, ctUPDCURI_AFTER_REWRITE));
    uint64_t after = currentOffset(d);
    EXPECT_NE(before, after);
    EXPECT_EQ(grown, readCurrentVar(d));
    // The old place holds no record; the new one reads back by offset.
    std::vector<uint8_t> buf(300);
    ASSERT_EQ(0, ctSETHGH(LONG(before >> 32)));
    EXPECT_EQ(ctERR_NOT_ACTIVE, RDVREC(d, LONG(uint32_t(before)), buf.data(), VRLEN(buf.size())));
    ASSERT_EQ(0, ctSETHGH(LONG(after >> 32)));
    ASSERT_EQ(0, RDVREC(d, LONG(uint32_t(after)), buf.data(), VRLEN(buf.size())));
    EXPECT_EQ(std::string(150, 'g'), varB(buf));
    // Both indexes lead to the new place; the key with duplicates carries the new offset.
    ASSERT_EQ(0, EQLREC(COUNT(d + 1), k.data(), fixed));
    EXPECT_EQ(after, currentOffset(d));
    std::vector<uint8_t> key(t.nameKeyLength());
    LONG low = FRSKEY(COUNT(d + 2), key.data());
    ASSERT_NE(0, low);
    EXPECT_EQ(after, withHigh(low));
    EXPECT_EQ(0, std::memcmp(key.data(), "ALPHA", 5)); // segment mode 13
    uint64_t suffix = 0;
    std::memcpy(&suffix, key.data() + 16, 8);
    EXPECT_EQ(after, suffix);
    // The freed space serves a later record once the move is on the disk (here after the close).
    ASSERT_EQ(0, CLRFIL(d));
    d = t.open();
    ASSERT_GE(d, 0);
    std::vector<uint8_t> r3 = varRecord(3, "gamma", "x");
    ASSERT_EQ(0, ADDVREC(d, r3.data(), VRLEN(r3.size())));
    EXPECT_EQ(before, currentOffset(d));
    CLRFIL(d);
}

TEST_F(IsamScenario, OffsetAbove4GiBRoundTripsThroughTheHalves) {
    TableDef t(Kind::Fixed, dir.file("huge"), true);
    COUNT d = t.create();
    ASSERT_GE(d, 0);
    FixedRec r = fixedRecord(1, 1, "first");
    ASSERT_EQ(0, ADDREC(d, &r));
    uint64_t first = currentOffset(d);
    // The data ends exactly at 4 GiB: the next record must not get a low half of 0.
    ASSERT_EQ(0, isam::testAppendGap(d, (uint64_t(1) << 32) - first - 64));
    r = fixedRecord(2, 2, "second");
    ASSERT_EQ(0, ADDREC(d, &r));
    uint64_t second = currentOffset(d);
    EXPECT_EQ(1u, second >> 32);
    EXPECT_NE(0u, uint32_t(second));
    ASSERT_EQ(0, isam::testAppendGap(d, uint64_t(3) << 30));
    r = fixedRecord(3, 3, "third");
    ASSERT_EQ(0, ADDREC(d, &r));
    uint64_t third = currentOffset(d);
    EXPECT_GT(third, (uint64_t(1) << 32) + (uint64_t(3) << 30));
    ASSERT_EQ(0, CLRFIL(d));

    d = t.open();
    ASSERT_GE(d, 0);
    FixedRec out{};
    for (auto [offset, id] : {std::pair<uint64_t, uint32_t>{second, 2}, {third, 3}, {first, 1}}) {
        ASSERT_EQ(0, ctSETHGH(LONG(offset >> 32)));
        ASSERT_EQ(0, REDREC(d, LONG(uint32_t(offset)), &out));
        EXPECT_EQ(id, out.id);
        ASSERT_EQ(0, ctSETHGH(LONG(offset >> 32)));
        ASSERT_EQ(0, SETCURI(d, LONG(uint32_t(offset)), nullptr, 0));
        ASSERT_EQ(0, RRDREC(d, &out));
        EXPECT_EQ(id, out.id);
        EXPECT_EQ(offset, currentOffset(d));
    }
    // Without the high half the low half alone names another place.
    EXPECT_NE(0, REDREC(d, LONG(uint32_t(third)), &out));
    // Key walks give both halves too.
    std::vector<uint8_t> key(4);
    LONG low = LSTKEY(COUNT(d + 1), key.data());
    EXPECT_EQ(third, withHigh(low));
    low = PRVKEY(COUNT(d + 1), key.data());
    EXPECT_EQ(second, withHigh(low));
    uint32_t id;
    std::memcpy(&id, key.data(), 4);
    EXPECT_EQ(2u, id);
    // The physical walk steps over the gaps.
    ASSERT_EQ(0, LSTREC(d, &out));
    EXPECT_EQ(3u, out.id);
    ASSERT_EQ(0, PRVREC(d, &out));
    EXPECT_EQ(2u, out.id);
    ASSERT_EQ(0, PRVREC(d, &out));
    EXPECT_EQ(1u, out.id);
    EXPECT_EQ(ctERR_NO_RECORD, PRVREC(d, &out));
    EXPECT_EQ(3u, DATENT(d));
    CLRFIL(d);
}
