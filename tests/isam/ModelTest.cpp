// A million random adds, deletes, rewrites, searches, positioned walks and set walks over a
// table with a unique index and an index with duplicates, every answer compared with ordered
// maps that model the indexes.
#include "IsamFixture.h"

#include <map>
#include <random>

using namespace isamtest;

namespace {

#if defined(__SANITIZE_ADDRESS__)
constexpr int kOps = 200000; // the sanitizer build runs a fifth of it
#else
constexpr int kOps = 1000000;
#endif

// Gives a name the form its key has in the index: cut or filled with spaces to 24 bytes. The fill
// decides the order too, as "n1" followed by a space sorts before "n10".
std::string padded(const std::string& name) {
    std::string s = name.substr(0, 24);
    s.resize(24, ' ');
    return s;
}

struct Entry {
    uint64_t offset;
    FixedRec rec;
};

// Three views of the same rows: byId stands for the unique index, byName for the index with
// duplicates, byOffset for the physical order. Pairing the name with the offset keeps equal names
// apart and orders them as the key's suffix does. A change has to reach all three maps, or a later
// walk is compared with a stale one.
class Model {
public:
    std::map<uint32_t, Entry> byId;
    std::map<std::pair<std::string, uint64_t>, uint32_t> byName;
    std::map<uint64_t, uint32_t> byOffset;

    // The id must not be present yet: byId would simply be overwritten, while the old row's name
    // and offset stayed behind in the other maps.
    void add(const FixedRec& r, uint64_t offset) {
        byId[r.id] = Entry{offset, r};
        byName[{padded(std::string(r.name, strnlen(r.name, 24))), offset}] = r.id;
        byOffset[offset] = r.id;
    }
    void erase(uint32_t id) {
        // The stored row supplies the name and offset under which the other two maps hold it; at()
        // throws for an id that is not there.
        Entry e = byId.at(id);
        byName.erase({padded(std::string(e.rec.name, strnlen(e.rec.name, 24))), e.offset});
        byOffset.erase(e.offset);
        byId.erase(id);
    }
};

// Keeps the engine's table and the model side by side. The table is a huge one, so offsets and key
// suffixes are 8 bytes. Key numbers are worked out from datno at each use because reopening the
// table may change it.
class IsamModel : public ::testing::Test {
protected:
    void SetUp() override {
        startEngine();
        table = std::make_unique<TableDef>(Kind::Fixed, dir.file("model"), true);
        datno = table->create();
        ASSERT_GE(datno, 0);
    }

    COUNT idKeyno() const { return COUNT(datno + 1); }
    COUNT nameKeyno() const { return COUNT(datno + 2); }

    // The id the engine's current answer holds, or a code.
    std::string answer(COUNT rc, const FixedRec& r) const {
        // Codes and ids become text so that one assertion covers both and a failure prints what
        // was found.
        return rc ? "rc " + std::to_string(rc) : "id " + std::to_string(r.id);
    }
    std::string expect(const std::map<uint32_t, Entry>::const_iterator& it) const {
        // The end of a map stands for "no such record", which the engine answers with code 101.
        return it == model.byId.end() ? "rc 101" : "id " + std::to_string(it->first);
    }
    template <typename It>
    std::string expectName(const It& it) const {
        return it == model.byName.end() ? "rc 101" : "id " + std::to_string(it->second);
    }

    idxtest::TempDir dir;
    std::unique_ptr<TableDef> table;
    COUNT datno = -1;
    Model model;
    // The fixed seed lets a failing operation number come up again when the same build is rerun.
    std::mt19937_64 rng{20240611};
    // Only 2000 names for up to 60000 ids, so runs of equal names build up in the second index.
    std::string randomName() { return "n" + std::to_string(rng() % 2000); }
    uint32_t randomId() { return uint32_t(rng() % 60000); }
};

} // namespace

TEST_F(IsamModel, MillionRandomOperationsMatchTheModel) {
    for (int op = 0; op < kOps; ++op) {
        SCOPED_TRACE("operation " + std::to_string(op));
        // Shares out of 100: 30 adds, 12 deletes, 12 rewrites, 16 id searches, 12 name searches,
        // 12 set walks, 5 physical walks and 1 count.
        int kind = int(rng() % 100);
        FixedRec out{};
        if (kind < 30) { // add
            FixedRec r = fixedRecord(randomId(), int32_t(rng()), randomName(), rng());
            COUNT rc = ADDREC(datno, &r);
            // A refused add leaves the model as it was, so any trace it left in the table shows up
            // in later answers.
            if (model.byId.count(r.id)) {
                ASSERT_EQ(ctERR_DUPLICATE_KEY, rc);
            } else {
                ASSERT_EQ(0, rc) << isamErr();
                // The offset is taken at once, while the added record is still the current one.
                model.add(r, currentOffset(datno));
            }
        } else if (kind < 42) { // delete by id
            uint32_t id = randomId();
            std::vector<uint8_t> key = idKey(id);
            COUNT rc = EQLREC(idKeyno(), key.data(), &out);
            if (!model.byId.count(id)) {
                ASSERT_EQ(ctERR_NO_RECORD, rc);
                continue;
            }
            ASSERT_EQ(0, rc);
            ASSERT_EQ(0, DELREC(datno));
            model.erase(id);
            // Next after deleting the current record goes on from where it stood.
            auto it = model.byId.upper_bound(id);
            ASSERT_EQ(expect(it), answer(NXTREC(idKeyno(), &out), out));
        } else if (kind < 54) { // rewrite: new name, sometimes a new id
            if (model.byId.empty()) continue;
            // Takes the first id at or above the draw and wraps to the lowest one when the draw
            // lies above them all.
            auto pick = model.byId.lower_bound(randomId());
            if (pick == model.byId.end()) pick = model.byId.begin();
            Entry e = pick->second;
            std::vector<uint8_t> key = idKey(e.rec.id);
            ASSERT_EQ(0, EQLREC(idKeyno(), key.data(), &out));
            FixedRec r = e.rec;
            std::string name = randomName();
            // Clears the whole field first: writing "n7" over "n1999" would otherwise leave
            // "n7999".
            std::memset(r.name, 0, sizeof r.name);
            std::memcpy(r.name, name.data(), name.size());
            if (rng() % 3 == 0) r.id = randomId();
            COUNT rc = RWTREC(datno, &r);
            // The new id may be the record's own, which is no duplicate; one held by another
            // record refuses the whole rewrite, and the model keeps the old row.
            if (r.id != e.rec.id && model.byId.count(r.id)) {
                ASSERT_EQ(ctERR_DUPLICATE_KEY, rc);
                continue;
            }
            ASSERT_EQ(0, rc) << isamErr();
            ASSERT_EQ(0, UPDCURI(datno, ctUPDCURI_AFTER_REWRITE));
            model.erase(e.rec.id);
            // A rewritten fixed-length record is expected to keep its place, so the model reuses
            // the old offset and the next line checks it.
            model.add(r, e.offset);
            ASSERT_EQ(e.offset, currentOffset(datno));
        } else if (kind < 70) { // searches on the unique index, then a short walk
            uint32_t id = randomId();
            std::vector<uint8_t> key = idKey(id);
            int mode = int(rng() % 4);
            COUNT rc;
            std::map<uint32_t, Entry>::const_iterator it;
            // With ids 10, 20 and 30 and a search for 20, the four modes expect 20, 30, 20 and 10.
            // The two downward ones take the entry before a bound.
            if (mode == 0) {
                rc = GTEREC(idKeyno(), key.data(), &out);
                it = model.byId.lower_bound(id);
            } else if (mode == 1) {
                rc = GTREC(idKeyno(), key.data(), &out);
                it = model.byId.upper_bound(id);
            } else if (mode == 2) {
                rc = LTEREC(idKeyno(), key.data(), &out);
                it = model.byId.upper_bound(id);
                // Nothing precedes begin(), so that case becomes end(), read as "no such record".
                it = it == model.byId.begin() ? model.byId.end() : std::prev(it);
            } else {
                rc = LTREC(idKeyno(), key.data(), &out);
                it = model.byId.lower_bound(id);
                it = it == model.byId.begin() ? model.byId.end() : std::prev(it);
            }
            ASSERT_EQ(expect(it), answer(rc, out));
            if (it == model.byId.end()) continue;
            bool forward = rng() % 2;
            for (int s = 0; s < 3; ++s) {
                if (forward) {
                    ++it;
                } else {
                    it = it == model.byId.begin() ? model.byId.end() : std::prev(it);
                }
                rc = forward ? NXTREC(idKeyno(), &out) : PRVREC(idKeyno(), &out);
                ASSERT_EQ(expect(it), answer(rc, out));
                // An iterator at the end cannot be stepped further, so the walk stops with the
                // first "no such record".
                if (it == model.byId.end()) break;
            }
        } else if (kind < 82) { // searches on the index with duplicates, then a walk there
            std::string name = randomName();
            bool low = rng() % 2;
            // Suffix 0 sorts before the name's duplicates and all ones after them, so the search
            // lands on the first or the last of the run. If the name is absent, it lands on the
            // neighbour on that side.
            std::vector<uint8_t> key = nameKey(*table, name, low ? 0 : ~uint64_t(0));
            auto it = low ? model.byName.lower_bound({padded(name), 0})
                          : model.byName.upper_bound({padded(name), ~uint64_t(0)});
            COUNT rc;
            if (low) {
                rc = GTEREC(nameKeyno(), key.data(), &out);
            } else {
                rc = LTEREC(nameKeyno(), key.data(), &out);
                it = it == model.byName.begin() ? model.byName.end() : std::prev(it);
            }
            ASSERT_EQ(expectName(it), answer(rc, out));
            for (int s = 0; s < 3 && it != model.byName.end(); ++s) {
                it = low ? std::next(it) : (it == model.byName.begin() ? model.byName.end() : std::prev(it));
                rc = low ? NXTREC(nameKeyno(), &out) : PRVREC(nameKeyno(), &out);
                ASSERT_EQ(expectName(it), answer(rc, out));
            }
        } else if (kind < 94) { // a set by name prefix, walked a few steps
            // One to three characters, such as "n", "n1" or "n12"; the short ones cover many
            // names.
            std::string prefix = randomName().substr(0, 1 + rng() % 3);
            std::vector<uint8_t> key = nameKey(*table, prefix, 0);
            bool first = rng() % 2;
            // Picks set 0, 1 or 2 before the set is started, so the steps below go on in that same
            // set.
            ASSERT_EQ(0, CHGSET(COUNT(rng() % 3)));
            auto in = [&](decltype(model.byName)::const_iterator i) {
                return i != model.byName.end() && i->first.first.compare(0, prefix.size(), prefix) == 0;
            };
            // The prefix is left unpadded: being shorter, it sorts before every padded name that
            // begins with it.
            auto it = model.byName.lower_bound({prefix, 0});
            if (!first) {
                // Names hold only "n", digits and spaces, so the prefix plus 0xFF sorts after all
                // that begin with it. For "n1" the bound falls between "n1999" and "n2", and the
                // entry before it is the set's last.
                auto end = model.byName.lower_bound({prefix + "\xff", 0});
                it = (end == it) ? model.byName.end() : std::prev(end);
            }
            if (!in(it)) it = model.byName.end();
            COUNT rc = first ? FRSSET(nameKeyno(), key.data(), &out, COUNT(prefix.size()))
                             : LSTSET(nameKeyno(), key.data(), &out, COUNT(prefix.size()));
            ASSERT_EQ(expectName(it), answer(rc, out));
            for (int s = 0; s < 4 && it != model.byName.end(); ++s) {
                it = first ? std::next(it) : (it == model.byName.begin() ? model.byName.end() : std::prev(it));
                // Leaving the prefix counts as the end, though the index itself goes on.
                if (!in(it)) it = model.byName.end();
                rc = first ? NXTSET(nameKeyno(), &out) : PRVSET(nameKeyno(), &out);
                ASSERT_EQ(expectName(it), answer(rc, out));
            }
        } else if (kind < 99) { // physical order from a record reached by offset
            if (model.byOffset.empty()) continue;
            // Draws an offset from 0 to the greatest one held and moves up to the first record
            // there.
            auto it = model.byOffset.lower_bound(rng() % (model.byOffset.rbegin()->first + 1));
            if (it == model.byOffset.end()) it = model.byOffset.begin();
            // REDIREC takes only the low 32 bits, so the high half has to be set just before it:
            // offset 0x100000200 is passed as 1 and 0x200.
            ASSERT_EQ(0, ctSETHGH(LONG(it->first >> 32)));
            ASSERT_EQ(0, REDIREC(datno, LONG(uint32_t(it->first)), &out));
            ASSERT_EQ(it->second, out.id);
            bool forward = rng() % 2;
            for (int s = 0; s < 3; ++s) {
                it = forward ? std::next(it) : (it == model.byOffset.begin() ? model.byOffset.end() : std::prev(it));
                COUNT rc = forward ? NXTREC(datno, &out) : PRVREC(datno, &out);
                ASSERT_EQ(it == model.byOffset.end() ? "rc 101" : "id " + std::to_string(it->second), answer(rc, out));
                if (it == model.byOffset.end()) break;
            }
        } else {
            ASSERT_EQ(model.byId.size(), DATENT(datno));
        }
        // Falls on operations 99999, 199999 and so on. What follows is then answered from the
        // files as they were closed, under the number the new open returns.
        if (op % 100000 == 99999) { // close and open again now and then
            ASSERT_EQ(0, CLRFIL(datno));
            datno = table->open();
            ASSERT_GE(datno, 0) << isamErr();
        }
        if (HasFatalFailure()) return;
    }
    // Both indexes walk through exactly the model's order.
    ASSERT_EQ(model.byId.size(), DATENT(datno));
    FixedRec out{};
    auto it = model.byId.begin();
    // The loop ends on any code, an error included; the check after it that the model is used up
    // too catches a walk that stopped early.
    for (COUNT rc = FRSREC(idKeyno(), &out); rc == 0; rc = NXTREC(idKeyno(), &out), ++it) {
        ASSERT_NE(it, model.byId.end());
        ASSERT_EQ(it->first, out.id);
    }
    EXPECT_EQ(it, model.byId.end());
    // The name index is walked backwards, so equal names are met from the highest offset down.
    auto nt = model.byName.rbegin();
    for (COUNT rc = LSTREC(nameKeyno(), &out); rc == 0; rc = PRVREC(nameKeyno(), &out), ++nt) {
        ASSERT_NE(nt, model.byName.rend());
        ASSERT_EQ(nt->second, out.id);
    }
    EXPECT_EQ(nt, model.byName.rend());
    ASSERT_EQ(0, CLRFIL(datno));
}
