// Hooks for tests of the engine: things a test needs that no call offers.
#pragma once

#include "isam/ctree.h"

#include <cstdint>
#include <functional>

namespace isam {

// Appends about `bytes` of never-written space (a sparse gap) to an open data file, so that the
// next record lands far out without writing gigabytes. 0 or an ISAM code (648 past 4 GiB).
COUNT testAppendGap(COUNT datno, uint64_t bytes);
// Sets the memory budget of a rebuild's key sort (small values make it spill to files).
void testSetSortBudget(size_t bytes);
// Ends this process (_exit with kDiedInWrite) inside its nth write to a data file from now,
// after only the part of that write before its first 512-byte boundary, as a kill lands between
// the pages of a write. 0 turns it off.
constexpr int kDiedInWrite = 86;
void testDieInWrite(long n);
// Runs `hook` with the step's name at the steps of a file change where another process may come
// by: "compact-rename" (a compaction's copy is whole, before it takes the table's name),
// "open-lock" (an open has the data file, before it locks it), "create-name" (a table layer's
// create has logged its Create, before its files take their names), "index-rename" (a
// rebuilt index is whole under its private name, before it takes the index's name), "close-let-go"
// (a table layer's close has let the table go, before it closes its chunk),
// "dead-copies" (a compaction's sweep has taken the indexes of dead copies, before the copies) and
// "log-removal-step" (a removal of a table's log has a step on the disk, before its next).
// nullptr turns it off.
void testOnStep(std::function<void(const char*)> hook);
// Called by the engine at those steps.
void testStep(const char* step);
// Failed calls and power cuts under the engine's files: base/StorageFaults.h.

} // namespace isam
