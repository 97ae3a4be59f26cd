// The remaining calls: the instance block, file numbers, modes, stored definitions, statistics
// and the errors of bad arguments.
#include "IsamFixture.h"

#include <fcntl.h>
#include <unistd.h>

using namespace isamtest;

namespace {

// GoogleTest builds a new fixture for each test, so every test has its own directory, while open
// files and counters belong to the engine. The tests therefore compare counts with a value taken
// beforehand.
class IsamCalls : public ::testing::Test {
protected:
    void SetUp() override { startEngine(); }
    idxtest::TempDir dir;
};

// The count is copied out with memcpy because a byte array need not be aligned for an int32_t. A
// function that returns a value can't use ASSERT, so a failed SYSCFG is only recorded.
int32_t openFiles() {
    uint8_t block[ctSYSCFG_SIZE];
    EXPECT_EQ(0, SYSCFG(block));
    int32_t n;
    std::memcpy(&n, block + ctSYSCFG_OPENFILES, 4);
    return n;
}

} // namespace

TEST_F(IsamCalls, NoInstanceBlockBeforeTheStartAndAfterTheEnd) {
    // SetUp has already started the engine, so CLISAM has to come first to reach the state without
    // an instance. Each step returns its own number, which names the failing step in the test
    // output.
    EXPECT_EQ(0, idxtest::runInChild([] {
        if (CLISAM() != 0 || GETCTREE(WCHCTREE()) != nullptr) return 1;
        char path[] = "/nonexistent.dat";
        if (OPNRFILX(-1, path, 0, nullptr) != -1) return 2;
        if (INTISAMX(10, 10, 32, 10, ctINTISAM_MODE, nullptr, nullptr, nullptr) || !GETCTREE(WCHCTREE())) return 3;
        // A second start keeps the running instance.
        return int(INTISAMX(1, 1, 1, 1, 0, nullptr, nullptr, nullptr));
    }));
}

TEST_F(IsamCalls, FileNumbersAreTheLowestFreeAndCountedAsOpenFiles) {
    int32_t before = openFiles();
    TableDef a(Kind::Fixed, dir.file("a"), false), b(Kind::Variable, dir.file("b"), false);
    COUNT da = a.create(), db = b.create();
    ASSERT_GE(da, 0);
    ASSERT_EQ(da + 3, db); // two indexes take two key numbers
    // A table takes three file numbers but counts as two open files, since both its indexes share
    // one file. Two tables thus add 4, and closing one takes 2 off.
    EXPECT_EQ(before + 4, openFiles());
    ASSERT_EQ(0, CLRFIL(da));
    EXPECT_EQ(before + 2, openFiles());
    COUNT again = a.open();
    // Closing a freed da to da + 2, while b still holds da + 3 onwards, so the gap fits the three
    // numbers exactly.
    EXPECT_EQ(da, again);
    // Reopening by the IFIL keeps its file number when free.
    ASSERT_EQ(0, CLIFIL(&a.ifil));
    // b ends at db + 2, so db + 10 is free; the open must keep it although the lower da is free as
    // well.
    a.ifil.dfilno = COUNT(db + 10);
    ASSERT_EQ(0, OPNIFILX(&a.ifil, nullptr, nullptr, nullptr));
    EXPECT_EQ(db + 10, a.ifil.dfilno);
    EXPECT_EQ(ctERR_FILE_NUMBER, CLRFIL(COUNT(db + 11))); // a key number is no data file
    ASSERT_EQ(0, CLIFIL(&a.ifil));
    ASSERT_EQ(0, CLRFIL(db));
    EXPECT_EQ(ctERR_FILE_NUMBER, CLRFIL(db));
}

TEST_F(IsamCalls, ModesAreStoredAndReported) {
    TableDef t(Kind::Variable, dir.file("modes"), false);
    COUNT d = t.create();
    ASSERT_GE(d, 0);
    LONG mode = GETFIL(d, ctGETFIL_MODE);
    EXPECT_EQ(ctFILMOD_VLENGTH, mode);
    EXPECT_EQ(0, GETFIL(d, ctGETFIL_XTDMODE) & ctXCRE_8BYTE);
    EXPECT_EQ(-1, GETFIL(d, 99));
    ASSERT_EQ(0, PUTFIL(d, COUNT(mode | ctFILMOD_TRNMODE)));
    ASSERT_EQ(0, CLRFIL(d));
    d = t.open(ctOPEN_SHARED_READONLY);
    ASSERT_GE(d, 0);
    // The first two bits were stored by PUTFIL and outlived the close; the shared and read-only
    // bits come from this open.
    EXPECT_EQ(ctFILMOD_VLENGTH | ctFILMOD_TRNMODE | ctFILMOD_SHARED | ctFILMOD_READONLY, GETFIL(d, ctGETFIL_MODE));
    EXPECT_NE(0, PUTFIL(d, 0)); // read-only
    ASSERT_EQ(0, CLRFIL(d));
    // The IFIL's modes are stored on a closed table.
    t.ifil.dfilmod = ctFILMOD_VLENGTH | ctFILMOD_TRNMODE;
    t.ifil.ifilmod = ctFILMOD_TRNMODE;
    ASSERT_EQ(0, PUTIFIL(&t.ifil));
    d = t.open();
    ASSERT_GE(d, 0);
    // With no buffer GETIFIL returns the size it needs, and the second call fills a buffer of that
    // size.
    std::vector<uint8_t> buf(static_cast<size_t>(GETIFIL(d, 0, nullptr)));
    ASSERT_GT(GETIFIL(d, LONG(buf.size()), buf.data()), 0);
    // This is a view of buf, not a copy, so buf must stay alive and keep its size while stored is
    // in use.
    const IFIL* stored = reinterpret_cast<const IFIL*>(buf.data());
    EXPECT_EQ(ctFILMOD_VLENGTH | ctFILMOD_TRNMODE, stored->dfilmod);
    EXPECT_EQ(ctFILMOD_TRNMODE, stored->ifilmod);
    EXPECT_EQ(4, stored->dreclen);
    EXPECT_EQ(t.idx[1].ikeylen, stored->ix[1].ikeylen);
    char ext[4];
    // The extension .idx needs five bytes with its terminating zero, one more than ext has.
    EXPECT_EQ(ctERR_BAD_PARAMETER, GETNAM(d, ext, sizeof ext, ctGETNAM_IDXEXT));
    ASSERT_EQ(0, CLRFIL(d));
}

TEST_F(IsamCalls, StatisticsCountTheWork) {
    uint32_t before[ctIOPERF_SIZE / 4], after[ctIOPERF_SIZE / 4];
    ASSERT_EQ(0, IOPERFORMANCE(before));
    TableDef t(Kind::Fixed, dir.file("stats"), false);
    COUNT d = t.create();
    ASSERT_GE(d, 0);
    for (uint32_t i = 0; i < 200; ++i) {
        FixedRec r = fixedRecord(i, 0, "s");
        ASSERT_EQ(0, ADDREC(d, &r));
    }
    FixedRec out{};
    // FRSREC supplies the first result, so an empty table would skip the loop; any nonzero code
    // ends it.
    for (COUNT rc = FRSREC(d, &out); rc == 0;) rc = NXTREC(d, &out);
    ASSERT_EQ(0, CLRFIL(d));
    ASSERT_EQ(0, IOPERFORMANCE(after));
    // The counters run on across tests, so only the growth since the first snapshot counts. The
    // bounds are minimums: 200 adds must make at least 200 index requests and write more than 8000
    // bytes.
    EXPECT_GT(after[0], before[0]);          // data buffer requests
    EXPECT_GT(after[1], before[1]);          // of them hits
    EXPECT_GE(after[2], before[2] + 200);    // index requests
    EXPECT_GT(after[6], before[6] + 200);    // writes
    EXPECT_GT(after[7], before[7] + 200 * 40); // bytes written
}

TEST_F(IsamCalls, BadArgumentsAndMissingCurrentRecords) {
    TableDef t(Kind::Variable, dir.file("bad"), false);
    COUNT d = t.create();
    ASSERT_GE(d, 0);
    std::vector<uint8_t> buf(300);
    EXPECT_EQ(ctERR_NO_CURRENT, DELVREC(d));
    EXPECT_EQ(ctERR_NO_CURRENT, REDVREC(d, buf.data(), 300));
    EXPECT_EQ(ctERR_NO_CURRENT, UPDCURI(d, ctUPDCURI_AFTER_REWRITE));
    // GETCURP returns an offset rather than an error code, so 0 stands for none and the reason
    // comes from isamErr.
    EXPECT_EQ(0, GETCURP(d));
    EXPECT_EQ(ctERR_NO_CURRENT, isamErr());
    EXPECT_EQ(ctERR_NO_CURRENT, NXTREC(COUNT(d + 1), buf.data()));
    EXPECT_EQ(ctERR_NO_RECORD, FRSREC(COUNT(d + 1), buf.data()));
    EXPECT_EQ(ctERR_NO_RECORD, LSTREC(d, buf.data()));
    uint8_t shortRec[2] = {1, 2};
    EXPECT_EQ(ctERR_BAD_PARAMETER, ADDVREC(d, shortRec, 2)); // shorter than the fixed part
    FixedRec fr{};
    EXPECT_EQ(ctERR_FILE_NUMBER, ADDREC(COUNT(d + 1), &fr)); // a key number
    std::vector<uint8_t> r = varRecord(5, "five", std::string(100, 'x'));
    ASSERT_EQ(0, ADDVREC(d, r.data(), VRLEN(r.size())));
    // The length passed decides, not the 300 bytes buf really has: the record holds 100 x
    // characters and more, so 50 can't take it.
    EXPECT_EQ(ctERR_BAD_PARAMETER, REDVREC(d, buf.data(), 50)); // too small a buffer
    uint64_t offset = currentOffset(d);
    VRLEN len = 10;
    // The 64-bit offset travels in two halves, the high one through ctSETHGH and the low one as
    // the argument: 0x100000200 would go as 1 and 0x200. The high half is set anew before each
    // call that uses it.
    ASSERT_EQ(0, ctSETHGH(LONG(offset >> 32)));
    // len goes in as the room available and comes back as the record's length, even on failure, so
    // the second call can pass it on unchanged.
    EXPECT_EQ(ctERR_BAD_PARAMETER, REDIVREC(d, LONG(uint32_t(offset)), buf.data(), &len));
    EXPECT_EQ(r.size(), len); // the length it needs
    ASSERT_EQ(0, ctSETHGH(LONG(offset >> 32)));
    ASSERT_EQ(0, REDIVREC(d, LONG(uint32_t(offset)), buf.data(), &len));
    EXPECT_EQ(r.size(), len);
    EXPECT_EQ(std::string(100, 'x'), varB(buf));
    // Offsets that are no record.
    for (LONG bad : {LONG(0), LONG(1), LONG(4100), LONG(offset + 8), LONG(0x7FFFFFF0)}) {
        // With the high half zero, bad is the whole offset. The values cover the file's start, an
        // odd position, a spot 8 bytes past a real record's offset and one just under 2 GiB, far
        // beyond the end.
        ASSERT_EQ(0, ctSETHGH(0));
        EXPECT_NE(0, RDVREC(d, bad, buf.data(), VRLEN(buf.size()))) << bad;
    }
    ASSERT_EQ(0, CLRFIL(d));
    // Creating over existing files fails with 17 and leaves them alone.
    TableDef same(Kind::Variable, t.base, false);
    EXPECT_EQ(-1, same.create());
    EXPECT_EQ(ctERR_FILE_CREATE, isamErr());
    d = t.open();
    ASSERT_GE(d, 0);
    // The one record added before is still counted, which shows that the failed create did not
    // empty the table.
    EXPECT_EQ(1u, DATENT(d));
    ASSERT_EQ(0, CLRFIL(d));
    // A file that is no record file.
    idxtest::writeFile(dir.file("junk.dat"), std::string(5000, 'j'));
    idxtest::writeFile(dir.file("junk.idx"), "");
    TableDef junk(Kind::Fixed, dir.file("junk"), false);
    EXPECT_EQ(-1, junk.open());
    EXPECT_EQ(ctERR_READ, isamErr());
}

TEST_F(IsamCalls, CloseAllEndsTheInstance) {
    // CLISAM ends the instance for the whole process, so this runs in a child and leaves the other
    // tests their engine.
    EXPECT_EQ(0, idxtest::runInChild([this] {
        TableDef t(Kind::Fixed, dir.file("all"), false);
        COUNT d = t.create();
        FixedRec r = fixedRecord(1, 1, "x");
        if (d < 0 || ADDREC(d, &r)) return 1;
        // The table is deliberately still open here: closing it properly is the work CLISAM is
        // tested for.
        if (CLISAM() != 0 || GETCTREE(WCHCTREE())) return 2;
        if (INTISAMX(10, 10, 32, 10, ctINTISAM_MODE, nullptr, nullptr, nullptr)) return 3;
        // Closed cleanly by the end: no rebuild needed, the record is there.
        d = t.open();
        return (d >= 0 && DATENT(d) == 1) ? 0 : 4;
    }));
}
