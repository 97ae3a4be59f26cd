// Adding an entry to a file that several processes add to at once (a log's list of chunks, its
// restart file, a statistics file): the entry goes on at the file's end in one write, under a
// lock on the file that holds across processes, so that no two writers ever put theirs at the
// same place and a writer that takes back a cut entry takes back only its own bytes.
#pragma once

#include <string>
#include <sys/types.h>

namespace appendwhole {

// The step of an append that failed.
enum Step { kOpen = 1, kWrite };

// What goes before the entry, decided under the lock from what the file holds then, so that two
// writers never both take the file for empty.
struct Lead {
    // The file's first text (a header), put before the entry when the file is empty.
    std::string forEmptyFile;
    // A line end first when the file's last byte is none (its last line was cut by a crash or by
    // a writer that could not take its piece back). Needs a descriptor open for reading.
    bool endCutLine = false;
};

// Adds `entry` (after its lead) at the end of the file open at `fd`, the caller's own open of it.
// The lock is waited for a bounded time on the platform clock. Under it, a write the file system
// takes only in part, or whose close-time flush fails, is cut back to where it started (only
// while the file ends where this write ended: bytes of a writer that went on without the lock
// are never cut). Past the bound (a holder stuck or hostile) a descriptor in append mode with
// no lead still gets the entry, in one write, and a cut piece is left as it is: a size taken
// without the lock may no longer be where this writer's bytes start. An entry with a lead is
// then refused (EAGAIN): the stuck holder decided its own lead from how the file ended before,
// and its entry would run into this one's piece. On a file system without such locks the lead
// is decided from what the file held a moment before.
// A descriptor not in append mode is written only under the lock (EAGAIN past the bound).
// 0 or the errno.
int appendTo(int fd, const std::string& entry, const Lead& lead = Lead());

// Adds `entry` at the end of the file open at `fd` in one write, where this writer has the file to
// itself (a lock of its own, held elsewhere, keeps other writers out), so neither the lock nor the
// close-time probe of appendTo is needed: a write taken only in part is cut back to where it
// started. 0 or the errno; `at` (when given) gets where the entry begins in the file.
int appendAlone(int fd, const std::string& entry, off_t* at = nullptr);

// Appends `entry` to the file at `path` (made with `mode` when missing; a link there is not
// followed) through appendTo. 0, or the errno with `failed` set to the step.
int append(const std::string& path, const std::string& entry, mode_t mode, Step* failed = nullptr);

} // namespace appendwhole
