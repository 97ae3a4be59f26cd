// Variable-length records under random adds, deletes and rewrites that grow and shrink them:
// every record reads back whole, the physical order both ways holds exactly the live records
// in offset order, and freed space is used again.
#include "IsamFixture.h"

#include <algorithm>
#include <map>
#include <random>
#include <sys/stat.h>

using namespace isamtest;

namespace {

#if defined(__SANITIZE_ADDRESS__)
constexpr int kOps = 30000;
#else
constexpr int kOps = 150000;
#endif

struct Live {
    std::vector<uint8_t> packed;
    uint64_t offset;
};

} // namespace

TEST(IsamVarModel, RandomChangesKeepRecordsWholeAndSpaceReused) {
    startEngine();
    // In memory: the rewrites over records a reopen made durable sync their redo copies.
    std::unique_ptr<idxtest::TempDir> dir = memoryTempDir();
    TableDef t(Kind::Variable, dir->file("varmodel"), false);
    COUNT d = t.create();
    ASSERT_GE(d, 0);
    std::map<uint32_t, Live> byId;
    std::map<uint64_t, uint32_t> byOffset;
    std::mt19937_64 rng(99);
    auto text = [&](size_t n) {
        std::string s(n, 'a');
        for (char& c : s) c = char('a' + rng() % 26);
        return s;
    };
    auto length = [&]() { return size_t(rng() % 8 == 0 ? rng() % 200 : rng() % 40); };
    uint8_t fixed[4];
    size_t liveBytes = 0, peakLive = 0;
    for (int op = 0; op < kOps; ++op) {
        SCOPED_TRACE("operation " + std::to_string(op));
        int kind = int(rng() % 100);
        uint32_t id = uint32_t(rng() % 5000);
        auto it = byId.find(id);
        if (kind < 40 && it == byId.end()) {
            std::vector<uint8_t> r = varRecord(id, text(rng() % 30), text(length()));
            ASSERT_EQ(0, ADDVREC(d, r.data(), VRLEN(r.size())));
            uint64_t off = currentOffset(d);
            ASSERT_EQ(0u, byOffset.count(off));
            byId[id] = Live{r, off};
            byOffset[off] = id;
            liveBytes += r.size();
        } else if (kind < 65 && it != byId.end()) {
            std::vector<uint8_t> k = idKey(id);
            ASSERT_EQ(0, EQLREC(COUNT(d + 1), k.data(), fixed));
            ASSERT_EQ(0, DELVREC(d));
            liveBytes -= it->second.packed.size();
            byOffset.erase(it->second.offset);
            byId.erase(it);
        } else if (kind < 90 && it != byId.end()) {
            std::vector<uint8_t> k = idKey(id);
            ASSERT_EQ(0, EQLREC(COUNT(d + 1), k.data(), fixed));
            std::vector<uint8_t> r = varRecord(id, text(rng() % 30), text(length()));
            ASSERT_EQ(0, RWTVREC(d, r.data(), VRLEN(r.size())));
            uint64_t off = currentOffset(d);
            byOffset.erase(it->second.offset);
            ASSERT_EQ(0u, byOffset.count(off));
            byOffset[off] = id;
            liveBytes += r.size() - it->second.packed.size();
            it->second = Live{r, off};
        } else if (!byId.empty()) {
            auto pick = byId.lower_bound(id);
            if (pick == byId.end()) pick = byId.begin();
            std::vector<uint8_t> buf(300);
            ASSERT_EQ(0, ctSETHGH(LONG(pick->second.offset >> 32)));
            ASSERT_EQ(0, RDVREC(d, LONG(uint32_t(pick->second.offset)), buf.data(), VRLEN(buf.size())));
            buf.resize(pick->second.packed.size());
            ASSERT_EQ(pick->second.packed, buf);
        }
        peakLive = std::max(peakLive, liveBytes);
        if (op % 5000 == 4999) {
            // Both physical directions hold exactly the live records, in offset order.
            std::vector<uint32_t> forward, backward, expected;
            for (const auto& e : byOffset) expected.push_back(e.second);
            for (COUNT rc = FRSREC(d, fixed); rc == 0; rc = NXTREC(d, fixed)) forward.push_back(varId(readCurrentVar(d)));
            for (COUNT rc = LSTREC(d, fixed); rc == 0; rc = PRVREC(d, fixed)) backward.push_back(varId(readCurrentVar(d)));
            std::reverse(backward.begin(), backward.end());
            ASSERT_EQ(expected, forward);
            ASSERT_EQ(expected, backward);
            ASSERT_EQ(byId.size(), DATENT(d));
        }
        if (op % 40000 == 39999) {
            ASSERT_EQ(0, CLRFIL(d));
            d = t.open();
            ASSERT_GE(d, 0) << isamErr();
        }
        if (HasFatalFailure()) return;
    }
    // Every record whole, by its key.
    for (const auto& e : byId) {
        std::vector<uint8_t> k = idKey(e.first);
        ASSERT_EQ(0, EQLREC(COUNT(d + 1), k.data(), fixed));
        ASSERT_EQ(e.second.packed, readCurrentVar(d));
    }
    ASSERT_EQ(0, CLRFIL(d));
    // Freed space served later records: the file stays near the most data it ever held.
    struct stat st;
    ASSERT_EQ(0, ::stat((t.base + ".dat").c_str(), &st));
    EXPECT_LT(uint64_t(st.st_size), 4096 + 2 * (peakLive + 32 * 5000)) << peakLive;
}
