// Key order by field kind (signed integers, doubles, folded texts, compound keys), keys handed
// back in the caller's form, and conditional indexes.
#include "IsamFixture.h"

#include <algorithm>
#include <cmath>
#include <limits>

using namespace isamtest;

namespace {

struct KeyRec {
    int32_t i;
    int16_t h;
    char pad[2];
    double d;
    char s[16];
};
static_assert(sizeof(KeyRec) == 32, "layout");

// A table keyed four ways: i (unique), d (duplicates), s folded (duplicates), (h, i) unique.
class KeyTable {
public:
    explicit KeyTable(const std::string& base) : base_(base.begin(), base.end()) {
        base_.push_back('\0');
        ifil.pfilnam = base_.data();
        ifil.dfilno = -1;
        ifil.dreclen = sizeof(KeyRec);
        ifil.dnumidx = 4;
        ifil.ix = idx;
        seg[0] = ISEG{0, 4, ctSEG_SCHEMA};
        seg[1] = ISEG{3, 8, ctSEG_SCHEMA};
        seg[2] = ISEG{4, 12, ctSEG_SCHEMA_UPPER};
        seg[3] = ISEG{1, 2, ctSEG_SCHEMA};
        seg[4] = ISEG{0, 4, ctSEG_SCHEMA};
        idx[0] = IIDX{4, 0, 0, 0, 0, 1, &seg[0], nullptr, nullptr, nullptr};
        idx[1] = IIDX{12, 0, 1, 0, 0, 1, &seg[1], nullptr, nullptr, nullptr};
        idx[2] = IIDX{16, 0, 1, 0, 0, 1, &seg[2], nullptr, nullptr, nullptr};
        idx[3] = IIDX{6, 0, 0, 0, 0, 2, &seg[3], nullptr, nullptr, nullptr};
        doda = {DODA{const_cast<char*>("i"), &image.i, ctFT_INT32, 4, 0, 0, nullptr},
                DODA{const_cast<char*>("h"), &image.h, ctFT_INT16, 2, 0, 0, nullptr},
                DODA{const_cast<char*>("pad"), &image.pad, ctFT_BINARY, 2, 0, 0, nullptr},
                DODA{const_cast<char*>("d"), &image.d, ctFT_DOUBLE, 8, 0, 0, nullptr},
                DODA{const_cast<char*>("s"), &image.s, ctFT_FSTRING, 16, 0, 0, nullptr}};
    }
    COUNT create() {
        if (CREIFILX(&ifil, nullptr, nullptr, ctPERMMASK_DEFAULT, nullptr, nullptr)) return -1;
        return PUTDODA(ifil.dfilno, doda.data(), UCOUNT(doda.size())) ? COUNT(-1) : ifil.dfilno;
    }
    IFIL ifil{};
    IIDX idx[4]{};
    ISEG seg[5]{};
    KeyRec image{};
    std::vector<DODA> doda;

private:
    std::vector<char> base_;
};

KeyRec keyRec(int32_t i, int16_t h, double d, const char* s) {
    KeyRec r{};
    r.i = i;
    r.h = h;
    r.d = d;
    std::memcpy(r.s, s, std::min(std::strlen(s), sizeof r.s - 1));
    return r;
}

class IsamKeys : public ::testing::Test {
protected:
    void SetUp() override {
        startEngine();
        table = std::make_unique<KeyTable>(dir.file("keys"));
        d = table->create();
        ASSERT_GE(d, 0);
        const KeyRec rows[] = {keyRec(0, 2, 0.0, "cherry"),
                               keyRec(-5, 1, -2.5, "Banana"),
                               keyRec(std::numeric_limits<int32_t>::min(), 1, -1e300, "apple"),
                               keyRec(7, -3, 3.5, "APPLE2"),
                               keyRec(-1, 2, std::numeric_limits<double>::infinity(), "date"),
                               keyRec(std::numeric_limits<int32_t>::max(), 0, 1e-10, "Apricot"),
                               keyRec(1, -3, -0.5, "banana")};
        for (const KeyRec& r : rows) ASSERT_EQ(0, ADDREC(d, const_cast<KeyRec*>(&r)));
    }
    void TearDown() override { CLRFIL(d); }

    std::vector<int32_t> walkI(COUNT keyno) {
        std::vector<int32_t> v;
        KeyRec out{};
        for (COUNT rc = FRSREC(keyno, &out); rc == 0; rc = NXTREC(keyno, &out)) v.push_back(out.i);
        return v;
    }
    idxtest::TempDir dir;
    std::unique_ptr<KeyTable> table;
    COUNT d = -1;
};

} // namespace

TEST_F(IsamKeys, EachKindOrdersByValue) {
    const int32_t lo = std::numeric_limits<int32_t>::min(), hi = std::numeric_limits<int32_t>::max();
    EXPECT_EQ((std::vector<int32_t>{lo, -5, -1, 0, 1, 7, hi}), walkI(COUNT(d + 1)));
    // by d: -1e300, -2.5, -0.5, 0, 1e-10, 3.5, inf
    EXPECT_EQ((std::vector<int32_t>{lo, -5, 1, 0, hi, 7, -1}), walkI(COUNT(d + 2)));
    // by s folded: APPLE, APPLE2, APRICOT, BANANA (-5 first: added before), BANANA, CHERRY, DATE
    EXPECT_EQ((std::vector<int32_t>{lo, 7, hi, -5, 1, 0, -1}), walkI(COUNT(d + 3)));
    // by (h, i): h -3: 1, 7; h 0: hi; h 1: lo, -5; h 2: -1, 0
    EXPECT_EQ((std::vector<int32_t>{1, 7, hi, lo, -5, -1, 0}), walkI(COUNT(d + 4)));
}

TEST_F(IsamKeys, SearchesTakeKeysInTheCallersForm) {
    KeyRec out{};
    int32_t target = -3;
    ASSERT_EQ(0, GTEREC(COUNT(d + 1), &target, &out));
    EXPECT_EQ(-1, out.i);
    target = 0;
    ASSERT_EQ(0, LTREC(COUNT(d + 1), &target, &out));
    EXPECT_EQ(-1, out.i);
    uint8_t dk[12];
    double dv = -1.0;
    std::memcpy(dk, &dv, 8);
    std::memset(dk + 8, 0, 4);
    ASSERT_EQ(0, GTEREC(COUNT(d + 2), dk, &out));
    EXPECT_EQ(1, out.i); // -0.5
    uint8_t sk[16] = {};
    std::memcpy(sk, "bAnAnA", 6);
    ASSERT_EQ(0, GTEREC(COUNT(d + 3), sk, &out));
    EXPECT_EQ(-5, out.i);
    std::memset(sk + 12, 0xFF, 4);
    ASSERT_EQ(0, LTEREC(COUNT(d + 3), sk, &out));
    EXPECT_EQ(1, out.i); // the later banana
    // A set over the leading segment of a compound key; a prefix ending inside a number is refused.
    uint8_t ck[6] = {};
    int16_t h = 1;
    std::memcpy(ck, &h, 2);
    ASSERT_EQ(0, FRSSET(COUNT(d + 4), ck, &out, 2));
    EXPECT_EQ(std::numeric_limits<int32_t>::min(), out.i);
    ASSERT_EQ(0, NXTSET(COUNT(d + 4), &out));
    EXPECT_EQ(-5, out.i);
    EXPECT_EQ(ctERR_NO_RECORD, NXTSET(COUNT(d + 4), &out));
    EXPECT_EQ(ctERR_BAD_PARAMETER, FRSSET(COUNT(d + 4), ck, &out, 1));
    // Bad key numbers and lengths.
    EXPECT_EQ(ctERR_BAD_PARAMETER, GTEREC(COUNT(d + 9), &target, &out));
    EXPECT_EQ(ctERR_BAD_PARAMETER, GTEREC(d, &target, &out));
    EXPECT_EQ(ctERR_BAD_PARAMETER, FRSSET(COUNT(d + 1), &target, &out, 5));
}

TEST_F(IsamKeys, KeyWalksHandBackKeysInTheCallersFormApartFromThePosition) {
    KeyRec out{};
    ASSERT_EQ(0, FRSREC(COUNT(d + 1), &out));
    int32_t key = 0;
    LONG off = FRSKEY(COUNT(d + 1), &key);
    ASSERT_NE(0, off);
    EXPECT_EQ(std::numeric_limits<int32_t>::min(), key);
    ASSERT_NE(0, NXTKEY(COUNT(d + 1), &key));
    EXPECT_EQ(-5, key);
    // The record position did not move with the keys.
    ASSERT_EQ(0, NXTREC(COUNT(d + 1), &out));
    EXPECT_EQ(-5, out.i);
    ASSERT_NE(0, LSTKEY(COUNT(d + 1), &key));
    EXPECT_EQ(std::numeric_limits<int32_t>::max(), key);
    EXPECT_EQ(0, NXTKEY(COUNT(d + 1), &key));
    EXPECT_EQ(ctERR_NO_RECORD, uerrCod());
    uint8_t dk[12];
    ASSERT_NE(0, LSTKEY(COUNT(d + 2), dk));
    double dv;
    std::memcpy(&dv, dk, 8);
    EXPECT_TRUE(std::isinf(dv));
    uint8_t sk[16];
    LONG low = FRSKEY(COUNT(d + 3), sk);
    EXPECT_EQ(0, std::memcmp(sk, "APPLE\0", 6));
    uint32_t suffix;
    std::memcpy(&suffix, sk + 12, 4);
    EXPECT_EQ(uint32_t(low), suffix);
    EXPECT_EQ(0, FRSKEY(d, sk)); // the data file's own number has no keys
}

TEST_F(IsamKeys, ConditionalIndexKeepsOnlyRecordsMeetingItsCondition) {
    char cond[] = "i > 0 && s != \"date\" || d < -1";
    ASSERT_EQ(0, UPDCIDX(COUNT(d + 2), cond));
    // d < -1: -1e300, -2.5; i > 0: -0.5 (i 1), 1e-10 (i max), 3.5 (i 7)
    const int32_t lo = std::numeric_limits<int32_t>::min(), hi = std::numeric_limits<int32_t>::max();
    EXPECT_EQ((std::vector<int32_t>{lo, -5, 1, hi, 7}), walkI(COUNT(d + 2)));
    KeyRec r = keyRec(100, 0, 9.0, "x");
    ASSERT_EQ(0, ADDREC(d, &r));
    r = keyRec(-100, 0, 8.0, "y");
    ASSERT_EQ(0, ADDREC(d, &r));
    EXPECT_EQ(6u, walkI(COUNT(d + 2)).size());
    // A rewrite that makes a record meet the condition gives it a key.
    KeyRec out{};
    int32_t target = -100;
    ASSERT_EQ(0, EQLREC(COUNT(d + 1), &target, &out));
    out.i = -99;
    out.d = -50;
    ASSERT_EQ(0, RWTREC(d, &out));
    EXPECT_EQ((std::vector<int32_t>{lo, -99, -5, 1, hi, 7, 100}), walkI(COUNT(d + 2)));
    // It is stored with the file.
    ASSERT_EQ(0, CLRFIL(d));
    std::string path = std::string(table->ifil.pfilnam) + ".dat";
    d = OPNRFILX(-1, &path[0], ctOPEN_EXCLUSIVE, nullptr);
    ASSERT_GE(d, 0);
    EXPECT_EQ(7u, walkI(COUNT(d + 2)).size());
    // Expressions it cannot read are refused; an empty one gives every record its key again.
    for (const char* bad : {"i >", "nosuch == 1", "s == 3", "(i > 1", "i > 1 junk", "i @ 2"}) {
        std::string text = bad;
        EXPECT_EQ(ctERR_BAD_PARAMETER, UPDCIDX(COUNT(d + 2), &text[0])) << bad;
    }
    // Texts nested or chained beyond any real condition are refused, not followed down the stack.
    for (std::string deep : {std::string(200000, '(') + "1" + std::string(200000, ')'), std::string(200000, '!') + "1",
                             [] {
                                 std::string t = "i > 0";
                                 for (int k = 0; k < 200000; ++k) t += " || i > 0";
                                 return t;
                             }()}) {
        EXPECT_EQ(ctERR_BAD_PARAMETER, UPDCIDX(COUNT(d + 2), &deep[0])) << deep.substr(0, 20);
    }
    EXPECT_EQ(7u, walkI(COUNT(d + 2)).size());
    char none[] = "";
    ASSERT_EQ(0, UPDCIDX(COUNT(d + 2), none));
    EXPECT_EQ(9u, walkI(COUNT(d + 2)).size());
    EXPECT_EQ(ctERR_BAD_PARAMETER, UPDCIDX(d, none));
}
