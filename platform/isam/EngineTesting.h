// Hooks for tests of the engine: things a test needs that no call offers.
#pragma once

#include "isam/ctree.h"

#include <cstdint>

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
// Failed calls and power cuts under the engine's files: base/StorageFaults.h.

} // namespace isam
