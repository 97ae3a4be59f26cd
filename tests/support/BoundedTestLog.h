// The test programs' own logs, kept within a bound across runs of the suite on one machine.
#pragma once

#include <string>
#include <sys/types.h>

namespace idxtest {

// The most a test program's log holds before it is moved aside at a test's start: the lines of
// the last runs stay for a look after a hang, at most about twice this plus one test's lines.
constexpr off_t kTestLogBound = off_t(8) << 20;

// Moves the log at `path` to "<path>.1", replacing the one there, when it holds more than
// `bound` bytes and is a file the log itself would write to (one of this user's, with one name,
// that others may not write; a link is not followed); true when it moved it. Processes of one program start at once (ctest runs each
// test as a process of its own): the move is made under a lock on the file and only while the
// name still leads to it, so a log is moved once and a new one never over the one moved. A
// process still writing to the moved file follows the name to a new one within a clock second
// (the log's own check), so its lines go on in the new file.
bool boundLog(const std::string& path, off_t bound = kTestLogBound);

} // namespace idxtest
