// Searches, key-prefix sets, key walks and reads by offset.
#include "SampleTables.h"
#include "isam/EngineTesting.h"
#include "log/RyLogBackend.h"
#include "support/TestSupport.h"

#include <gtest/gtest.h>
#include <thread>
#include <vector>

using idxtest::TempDir;

namespace {

// Two tables of one type live side by side, so a test can interleave calls on them and see whether
// the position of one disturbs the other.
class Navigation : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_EQ(0, a.initialize(dir.file("a").c_str()));
        ASSERT_EQ(0, a.create());
        ASSERT_EQ(0, b.initialize(dir.file("b").c_str()));
        ASSERT_EQ(0, b.create());
    }
    // A failed ASSERT leaves only this helper; the test records the failure and goes on.
    void add(Probe<FixedTable>& t, int id, const char* name) {
        FixedRecord r = fixedRecord(id, name);
        ASSERT_EQ(0, t.addRecord(&r));
    }
    // The key prefix of index 1 (the name) for a set.
    std::vector<char> nameKey(Probe<FixedTable>& t, const char* name) {
        // Zeroed and longer than the 16-byte name segment. fillKeySegment moves the cursor and
        // lowers left, but the set calls need the start of the buffer, which is why the whole
        // vector is returned.
        std::vector<char> key(32);
        char* cursor = key.data();
        int left = static_cast<int>(key.size());
        EXPECT_EQ(0, t.fillKeySegment(&cursor, &left, name, 1, 1, 0));
        return key;
    }
    TempDir dir;
    rylog::Capture capture;
    Probe<FixedTable> a, b;
    FixedRecord r;
};

} // namespace

TEST_F(Navigation, NoRecordIsNotAnError) {
    EXPECT_EQ(ctERR_NO_RECORD, a.firstRecord(0, &r));
    // noRecordFound() follows the latest call: 1 after a search or step that found nothing, 0
    // after a success and, further down, 0 after a call that failed for another reason.
    EXPECT_EQ(1, a.noRecordFound());
    add(a, 10, "x");
    ASSERT_EQ(0, a.firstRecord(0, &r));
    EXPECT_EQ(0, a.noRecordFound());
    EXPECT_EQ(ctERR_NO_RECORD, a.nextRecord(0, &r)) << "next after the last record";
    EXPECT_EQ(1, a.noRecordFound());
    int32_t missing = 11;
    EXPECT_EQ(ctERR_NO_RECORD, a.getRecord(0, &missing, &r));
    EXPECT_EQ(0u, capture.count("Record")) << "nothing logged for a missing record";

    ASSERT_EQ(0, a.close());
    // A closed table gives -1 and a log line, unlike the quiet ctERR_NO_RECORD of an open table
    // with nothing to return.
    EXPECT_EQ(-1, a.nextRecord(0, &r));
    EXPECT_TRUE(capture.contains("nextRecord: file not opened\n"));
    EXPECT_EQ(0, a.noRecordFound());
    int low = 0, high = 0;
    // Cleared so that the count below covers getCurrentOffset alone, which fails without logging.
    capture.clear();
    EXPECT_EQ(-1, a.getCurrentOffset(low, high));
    EXPECT_EQ(0u, capture.records().size());
}

TEST_F(Navigation, RelativeSearchesAndBothDirections) {
    // Inserted out of order, so key order (10, 20, 30) and file order (30, 10, 20) differ and a
    // walk over the wrong one shows.
    for (int id : {30, 10, 20}) add(a, id, "x");
    struct Case {
        const char* what;
        // A pointer to member lets one loop drive every search. The key is passed by address, and
        // the found id is compared only when the expected code is 0.
        int (TCtreeTable::*search)(int, void*, void*);
        int32_t key;
        int code;
        int32_t found;
    } cases[] = {
        {"GTE", &TCtreeTable::getGTERecord, 20, 0, 20}, {"GT", &TCtreeTable::getGTRecord, 20, 0, 30},
        {"LTE", &TCtreeTable::getLTERecord, 25, 0, 20}, {"LT", &TCtreeTable::getLTRecord, 20, 0, 10},
        {"EQ", &TCtreeTable::getRecord, 30, 0, 30},     {"GT past the end", &TCtreeTable::getGTRecord, 30, 101, 0},
        {"LT before the start", &TCtreeTable::getLTRecord, 10, 101, 0},
    };
    for (const Case& c : cases) {
        int32_t key = c.key;
        EXPECT_EQ(c.code, (a.*c.search)(0, &key, &r)) << c.what;
        if (c.code == 0) {
            EXPECT_EQ(c.found, r.id) << c.what;
        }
    }
    ASSERT_EQ(0, a.lastRecord(0, &r));
    EXPECT_EQ(30, r.id);
    ASSERT_EQ(0, a.previousRecord(0, &r));
    EXPECT_EQ(20, r.id);

    // Index -1 is the data file's own order: the order of insertion here.
    std::vector<int> physical;
    for (int code = a.firstRecord(-1, &r); code == 0; code = a.nextRecord(-1, &r)) physical.push_back(r.id);
    EXPECT_EQ((std::vector<int>{30, 10, 20}), physical);
}

TEST_F(Navigation, SetsOfTwoTablesStayApart) {
    // The counter runs on through both loops: a holds ids 1 to 5 with alpha at 1, 3 and 4; b holds
    // 106 to 108 with alpha at 106 and 107.
    int id = 0;
    for (const char* name : {"alpha", "bravo", "alpha", "alpha", "charlie"}) add(a, ++id, name);
    for (const char* name : {"alpha", "alpha", "bravo"}) add(b, 100 + ++id, name);
    std::vector<char> alphaA = nameKey(a, "alpha");
    std::vector<char> alphaB = nameKey(b, "ALPHA"); // the segment folds to upper case
    // The length 16 limits the comparison to the name. Index 1 allows duplicates, so its keys go
    // on with a suffix that differs from record to record and must stay out of the match.
    ASSERT_EQ(0, a.firstInSet(1, alphaA.data(), &r, 16));
    EXPECT_EQ(1, r.id);
    FixedRecord other;
    ASSERT_EQ(0, b.firstInSet(1, alphaB.data(), &other, 16));
    EXPECT_EQ(106, other.id);
    // The set opened on b in between must not replace a's set, or this step would follow b's key
    // or position.
    ASSERT_EQ(0, a.nextInSet(1, &r)) << "A's set goes on after B's";
    EXPECT_EQ(3, r.id);
    ASSERT_EQ(0, a.nextInSet(1, &r));
    EXPECT_EQ(4, r.id);
    EXPECT_EQ(ctERR_NO_RECORD, a.nextInSet(1, &r)) << "the set ends before charlie";
    EXPECT_EQ(1, a.noRecordFound());
    ASSERT_EQ(0, b.nextInSet(1, &other));
    EXPECT_EQ(107, other.id);

    // A set that has run to its end does not block a new one: lastInSet starts again from the key
    // and previousInSet steps back from id 4 to 3.
    ASSERT_EQ(0, a.lastInSet(1, alphaA.data(), &r, 16));
    EXPECT_EQ(4, r.id);
    ASSERT_EQ(0, a.previousInSet(1, &r));
    EXPECT_EQ(3, r.id);
    std::vector<char> none = nameKey(a, "delta");
    EXPECT_EQ(ctERR_NO_RECORD, a.firstInSet(1, none.data(), &r, 16));
}

// Each call of a scan works on its own table's set, while another thread scans another table.
TEST_F(Navigation, SetScansOfTwoTablesInTwoThreadsStayApart) {
    // The id ranges 0 to 39 and 1000 to 1039 do not overlap, so a record from the wrong table is
    // recognised by its id.
    for (int i = 0; i < 40; ++i) {
        add(a, i, "alpha");
        add(b, 1000 + i, "alpha");
    }
    std::vector<char> keyA = nameKey(a, "alpha"), keyB = nameKey(b, "alpha");
    // Bad rounds are counted instead of asserted, and each thread writes only its own counter. A
    // scan cut short by an error also ends the inner loop and is caught by the count of 40.
    auto scans = [](Probe<FixedTable>& t, std::vector<char>& key, int low, int& wrong) {
        for (int round = 0; round < 3000; ++round) {
            FixedRecord found;
            int count = 0;
            bool stray = false;
            for (int code = t.firstInSet(1, key.data(), &found, 16); code == 0; code = t.nextInSet(1, &found)) {
                ++count;
                stray = stray || found.id < low || found.id >= low + 40;
            }
            if (count != 40 || stray) ++wrong;
        }
    };
    int wrongA = 0, wrongB = 0;
    std::thread other([&] { scans(b, keyB, 1000, wrongB); });
    scans(a, keyA, 0, wrongA);
    // The join must come before wrongB is read, since the other thread writes it until then.
    other.join();
    EXPECT_EQ(0, wrongA);
    EXPECT_EQ(0, wrongB);
}

TEST_F(Navigation, KeyWalksAndOffsets) {
    int low = 0;
    char key[32];
    // For a key walk an empty table is a failure with a log line, not the quiet ctERR_NO_RECORD of
    // firstRecord.
    EXPECT_EQ(-1, a.firstKey(0, key, low));
    EXPECT_TRUE(capture.contains("firstKey failed, code"));
    for (int id : {7, 3, 5}) add(a, id, "x");
    ASSERT_EQ(0, a.firstKey(0, key, low));
    int32_t first;
    memcpy(&first, key, 4);
    EXPECT_EQ(3, first) << "keys come back in the caller's form";
    EXPECT_EQ(0, a.getHighOffset());
    // firstKey has already delivered 3, so the list starts with it; the nextKey loop adds 5 and 7
    // and ends on the first nonzero code.
    std::vector<int32_t> order{first};
    int next = 0;
    while (a.nextKey(0, key, next) == 0) {
        int32_t value;
        memcpy(&value, key, 4);
        order.push_back(value);
    }
    EXPECT_EQ((std::vector<int32_t>{3, 5, 7}), order);
    int last = 0;
    ASSERT_EQ(0, a.lastKey(0, key, last));
    int previous = 0;
    ASSERT_EQ(0, a.prevKey(0, key, previous));

    // The offset of the first key is the record that the first search makes current.
    ASSERT_EQ(0, a.firstRecord(0, &r));
    unsigned long long offset = 0;
    ASSERT_EQ(0, a.getCurrentOffset(offset));
    // Widened through uint32_t because low is a signed int: a value with its top bit set would
    // otherwise be sign-extended and never equal the 64-bit offset.
    EXPECT_EQ(static_cast<unsigned long long>(static_cast<uint32_t>(low)), offset);
    FixedRecord byOffset;
    ASSERT_EQ(0, a.readByOffset(&byOffset, 0, low));
    EXPECT_EQ(3, byOffset.id);
    // Cleared so that the 7 checked below can only come from the new read. The offset in last was
    // delivered by lastKey and belongs to the highest id.
    memset(&byOffset, 0, sizeof byOffset);
    ASSERT_EQ(0, a.readFixedByOffset(&byOffset, 0, last));
    EXPECT_EQ(7, byOffset.id);
    ASSERT_EQ(0, a.ReadinISAMbyOffset(&byOffset, 0, last));
    ASSERT_EQ(0, a.previousRecord(0, &r)) << "the record read in is current";
    EXPECT_EQ(5, r.id);
    // The offset was saved while id 3 was current. Going back to it must also restore the place in
    // index 0, which the step to 5 proves.
    ASSERT_EQ(0, a.setCurrentRecord(offset, &r));
    EXPECT_EQ(3, r.id);
    ASSERT_EQ(0, a.nextRecord(0, &r));
    EXPECT_EQ(5, r.id);
}

TEST_F(Navigation, VariableRecordsReadWhole) {
    Probe<VarTable> v;
    ASSERT_EQ(0, v.initialize(dir.file("v").c_str()));
    ASSERT_EQ(0, v.create());
    VarRecord in = varRecord(9, "nine", "/p/nine", "the note");
    ASSERT_EQ(0, v.addRecord(&in));
    VarRecord out;
    memset(&out, 0, sizeof out);
    ASSERT_EQ(0, v.firstRecord(0, &out));
    EXPECT_STREQ("nine", out.name);
    EXPECT_STREQ("/p/nine", out.path);
    EXPECT_STREQ("the note", out.note);
    unsigned long long offset = 0;
    ASSERT_EQ(0, v.getCurrentOffset(offset));
    // Split into two signed halves, as the read calls take them. Mind the order: the reads take
    // high before low, while the two-argument getCurrentOffset takes low before high.
    int low = static_cast<int>(offset & 0xFFFFFFFFu), high = static_cast<int>(offset >> 32);
    for (int (TCtreeTable::*read)(void*, int, int) : {&TCtreeTable::readByOffset, &TCtreeTable::ReadinISAMbyOffset}) {
        memset(&out, 0, sizeof out);
        ASSERT_EQ(0, (v.*read)(&out, high, low));
        EXPECT_STREQ("the note", out.note);
    }
    memset(&out, 0, sizeof out);
    // The buffer was zeroed first, so the empty note shows that the variable part was not touched.
    ASSERT_EQ(0, v.readFixedByOffset(&out, high, low));
    EXPECT_EQ(9u, out.id);
    EXPECT_STREQ("", out.note) << "the fixed part alone";
}

TEST_F(Navigation, OffsetsPastTwoGigabytesStayPositive) {
    add(a, 1, "near");
    // Puts a gap of 3 GiB at the end of the data file, so the next record lands beyond what a
    // signed 32-bit offset can hold without writing that much data.
    ASSERT_EQ(0, isam::testAppendGap(a.ifilOf()->dfilno, 3ULL << 30));
    add(a, 2, "far");
    int32_t id = 2;
    ASSERT_EQ(0, a.getRecord(0, &id, &r));
    unsigned long long offset = 0;
    ASSERT_EQ(0, a.getCurrentOffset(offset));
    EXPECT_GE(offset, 3ULL << 30);
    // Below 4 GiB the high half is still 0. The low half is at least 0xC0000000, which as a signed
    // int is negative.
    EXPECT_LT(offset, 4ULL << 30);
    // Starts at -1 so that the 0 expected below must have been written by the call.
    int low = 0, high = -1;
    ASSERT_EQ(0, a.getCurrentOffset(low, high));
    EXPECT_EQ(0, high);
    EXPECT_LT(low, 0) << "the low half has its top bit set";
    FixedRecord far;
    ASSERT_EQ(0, a.readByOffset(&far, high, low));
    EXPECT_EQ(2, far.id);
}

namespace {

#pragma pack(push, 1)
// Packed, so the nine members take 5 + 3 + 1 + 2 + 2 + 4 + 4 + 8 + 8 = 37 bytes, the key length of
// the two full indexes.
struct KindsRecord {
    char text[5];
    char blob[3];
    int8_t i8;
    int16_t s16;
    uint16_t u16;
    int32_t s32;
    uint32_t u32;
    uint64_t big;
    double real;
};
#pragma pack(pop)

// A field of every fixed kind; index 0 takes them all in turn (unique), index 1 the same
// allowing duplicates, index 2 the first half of a 32-bit field and then a double, allowing
// duplicates. The variable sample table adds a variable-length string allowing duplicates.
template <bool Huge>
class KindsTable : public TCtreeTable {
public:
    int initialize(const char* name) override {
        // 20 segments: nine for each full index and two for HalfDup. The indexes therefore start
        // at segments 0, 9 and 18.
        int code = internalInitialize(name, 0, 9, 3, 20, sizeof(KindsRecord), sizeof(KindsRecord));
        if (code != 0) return code;
        const short lengths[] = {5, 3, 1, 2, 2, 4, 4, 8, 8};
        const short types[] = {ctFT_FSTRING, ctFT_BINARY, ctFT_INT8, ctFT_INT16, ctFT_UINT16,
                               ctFT_INT32,   ctFT_UINT32, ctFT_UINT64, ctFT_DOUBLE};
        const char* names[] = {"Text", "Blob", "I8", "S16", "U16", "S32", "U32", "Big", "Real"};
        int sum = 0, at = 0;
        for (int f = 0; f < 9; ++f) {
            sum += setNextField(names[f], at, types[f], lengths[f]);
            // Running sum of the lengths, giving offsets 0, 5, 8, 9, 11, 13, 17, 21 and 29. It
            // matches KindsRecord only while the arrays keep the member order and the struct stays
            // packed.
            at += lengths[f];
        }
        sum += setNextIndex("All", 37, TKeyTypeFixed, 0, 0, 0, 9, 0);
        sum += setNextIndex("AllDup", 37, TKeyTypeFixed, 1, 0, 0, 9, 9);
        sum += setNextIndex("HalfDup", 10, TKeyTypeFixed, 1, 0, 0, 2, 18);
        for (int copy = 0; copy < 2; ++copy)
            for (int f = 0; f < 9; ++f) sum += setNextSegment(static_cast<short>(f), lengths[f], 1);
        // Takes 2 of the 4 bytes of S32, then the whole double: 2 + 8 = 10, the length given for
        // HalfDup. A segment thus ends inside a field.
        sum += setNextSegment(5, 2, 1);
        sum += setNextSegment(8, 8, 1);
        return sum != 0 ? -1 : initializeComplete();
    }
    void registerTable() override {}
    bool createHugeFile() override { return Huge; }
    const char* getTableType() override { return "Kinds"; }
};

// Tries each prefix length from 0 to one past the key on every index, once through the table and
// once through the engine. Only the refusal as a bad parameter has to agree; the tables are empty,
// so no record is expected.
template <typename Table>
void expectSetLengthsAsTheEngine(const TempDir& dir, const char* name) {
    Probe<Table> t;
    ASSERT_EQ(0, t.initialize(dir.file(name).c_str()));
    ASSERT_EQ(0, t.create());
    for (unsigned index = 0; index < t.getIndexesCount(); ++index) {
        int keyLength = t.indexOf(index).ikeylen;
        int refusedInside = 0;
        for (int length = 0; length <= keyLength + 1; ++length) {
            // Two bytes longer than the key, because the longest length tried is keyLength + 1.
            std::vector<char> key(static_cast<size_t>(keyLength) + 2, 0);
            std::vector<char> record(1024);
            int table = t.firstInSet(static_cast<int>(index), key.data(), record.data(), length);
            // Calls the engine directly, so the index has to be named by its file number: the
            // indexes are numbered from the one right after the data file.
            int engine = FRSSET(static_cast<COUNT>(t.ifilOf()->dfilno + 1 + index), key.data(), record.data(),
                                static_cast<COUNT>(length));
            EXPECT_EQ(engine == ctERR_BAD_PARAMETER, table == ctERR_BAD_PARAMETER)
                << name << " index " << index << " length " << length << " of " << keyLength << ": table " << table
                << ", engine " << engine;
            // Lengths of 0 and past the end are left out. Without a refusal strictly inside the
            // key, two sides that accept everything there would agree and prove nothing.
            if (length > 0 && length < keyLength && engine == ctERR_BAD_PARAMETER) ++refusedInside;
        }
        EXPECT_LT(0, refusedInside) << name << " index " << index << " refuses some length inside its key";
    }
    EXPECT_EQ(0, t.close());
}

} // namespace

TEST_F(Navigation, TheTableRefusesExactlyTheSetLengthsTheEngineRefuses) {
    expectSetLengthsAsTheEngine<KindsTable<false>>(dir, "kinds");
    expectSetLengthsAsTheEngine<KindsTable<true>>(dir, "huge");
    expectSetLengthsAsTheEngine<VarTable>(dir, "var");
}
