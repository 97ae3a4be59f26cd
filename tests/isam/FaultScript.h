// The scripted table load that the storage-fault tests run again and again: adds, rewrites and
// deletes over three sessions, a session with indexing suspended, and a reopen that rebuilds
// the indexes. It notes what each call acknowledged, so that a test can check the table that a
// failed call or a power cut leaves.
#pragma once

#include "IsamFixture.h"

#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>

namespace isamtest {

struct ScriptOutcome {
    Versions acknowledged;                  // every change that returned success
    std::set<uint32_t> unsure;              // records a failed change touched: old or new
    std::map<uint32_t, uint32_t> attempted; // the version a failed change tried (0: a delete)
    int failures = 0;
    bool successAfterFailure = false; // a change or close in a failed session reported success
    // As of the last close that returned 0, and every version a change made or tried after it
    // (0: deleted).
    Versions durable;
    std::map<uint32_t, std::set<uint32_t>> since;
    // The calls counted when each session began (the open itself not yet).
    std::vector<long> sessionStarts;
};

// The highest record id of the script: the small script keeps both files far below the size
// from which they are mapped; the crossing one takes them past it in its first session, so that
// its later sessions change index pages in the mapping.
constexpr uint32_t kScriptRecords = 20;
constexpr uint32_t kCrossingScriptRecords = 6000;

// A new empty table, made once in a memory-backed folder when there is one (the script's syncs
// cost nothing there); restore() puts its first files back before each run. On a
// variable-length table the script's rewrites grow their records past their blocks, so that
// they move, and the adds after them fit the blocks they freed.
class FreshTable {
public:
    explicit FreshTable(const std::string& name, Kind kind = Kind::Fixed);
    TableDef& table() { return *table_; }
    void restore();

private:
    std::unique_ptr<idxtest::TempDir> dir_;
    std::unique_ptr<TableDef> table_;
    std::string dat_, idx_;
};

// Runs the script of `records` records on the table's files, from an open to the last close.
ScriptOutcome runScript(TableDef& t, uint32_t records = kScriptRecords);

// Runs the script on the fresh table with nothing failing: the number of writes, syncs and
// truncates it makes, or 0 when something failed; with the calls at which its sessions began.
long scriptCalls(FreshTable& fresh, uint32_t records = kScriptRecords, std::vector<long>* sessionStarts = nullptr);

// Opens the table as a program would after the fault: its records in physical order, with a
// test failure when either index walk disagrees. The table is closed again.
Versions reopenAndWalk(TableDef& t);

// Whether a record's version after a power cut is one the script allows: the version of the
// last successful close, or one a change made or tried after it (0: absent).
bool allowedAfterCut(const ScriptOutcome& o, uint32_t id, uint32_t version);

} // namespace isamtest
