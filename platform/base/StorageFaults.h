// A test hook under every write, sync and truncate of the files whose contents must live through
// failed calls and power cuts: the ISAM engine's ".dat" and ".idx" (isam::File), the
// transaction-log chunks and the other files written through COzFile, the Control file.
//
// Off by default; while off each call costs one relaxed atomic load. A test turns it on to
//  - fail the nth write, sync or truncate (counted together over every file) with an errno,
//    once, doing nothing;
//  - refuse writes as a disk without room does while the process lives on: from the nth call
//    on, every write (or every write that would grow its file) fails with an errno, doing
//    nothing, a given number of times or until the test gives the room back; or
//  - simulate a power cut: every write and truncate since a file's last successful sync is
//    remembered; from the call where the power fails on, every call fails with EIO and does
//    nothing; once the files are closed, each remembered change is kept whole, torn at a
//    512-byte boundary (some of its sectors kept) or lost, at random, yet a sector that keeps a
//    later write's bytes keeps those of the writes before it there too (a disk writes a sector
//    as the cache held it at some moment), and every file the hook saw is rewritten so, as the
//    disk would hold them after the cut. A change that did not pass
//    the hook (bytes changed through a mapping) is not on that disk.
// Of names, the model covers renames through renameDurably and removals through removeDurably:
// each is on the disk when it returns, as it syncs the folder; once the power has failed neither
// is made; a removal whose folder sync is the call the power fails at is undone or not, file by
// file, at random (a removed file comes back under its name, its content as the cut leaves it).
// Files opened before the power-loss mode started are taken as they are on the disk, and their
// writes as already synced.
//
// The hook is process-wide and meant for one thread at a time (a test and the code it drives).
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

namespace storagefaults {

extern std::atomic<bool> g_on;
inline bool on() { return g_on.load(std::memory_order_relaxed); }

// ---- Called by the file classes, only while on(). ----
// Each gives 0 to go on or the errno to fail the call with, having done nothing.
// offset -1: the descriptor's own position.
int beforeWrite(int fd, const void* data, size_t n, int64_t offset);
int beforeSync(int fd);
// After a sync that succeeded: what was written before it is on the disk.
void synced(int fd);
int beforeTruncate(int fd, uint64_t length);
void opened(int fd, const std::string& path);
void closing(int fd);

// ---- Called by the code whose files must survive a cut. ----
// fdatasync through the hook: 0 or errno.
int syncData(int fd);
// Syncs the folder that holds path, so that a new name or a rename there is on the disk: 0 or errno.
int syncFolderOf(const std::string& path);
// Renames and then syncs the folder: 0 or errno. After a power cut a file is under one of the two names.
// Without `replace` a file already named `to` stays, and the answer is EEXIST.
int renameDurably(const std::string& from, const std::string& to, bool replace = true);
// Removes the files, which sit in one folder (one already gone is no fault), then syncs that
// folder, so that the removals made are on the disk: 0 or the errno of the sync (none for no
// files). Each file that could not be removed is told to `notRemoved` with its errno; the folder
// is synced all the same, for the others. Once the power has failed, nothing is removed and each
// file is told with EIO.
int removeDurably(const std::vector<std::string>& paths,
                  const std::function<void(const std::string& path, int err)>& notRemoved = nullptr);

// ---- Test side. ----
// Counts calls from now on, and fails the nth (n > 0) with err.
void failCall(long n, int err);
// Counts calls from now on; from the nth (n > 0) on, writes fail with err, doing nothing: `times`
// of them (below 0: every one until roomAgain). With growthOnly, only writes that end past their
// file's size are refused, as a full disk still takes bytes into blocks a file already has.
// Syncs and truncates pass.
void refuseWritesFrom(long n, int err, long times = -1, bool growthOnly = false);
// The disk has room again: no later write is refused.
void roomAgain();
// The writes refused since refuseWritesFrom.
long refusedWrites();
// Counts calls from now on, and kills this process with SIGKILL at the nth (n > 0), before that
// call does anything. For a child process that a test forks: the nth call after a rename is the
// sync of its folder, so the death falls right after the rename.
void dieAtCall(long n);
// The calls counted since failCall, dieAtCall or startPowerLoss.
long calls();
// Power-loss mode from now on, with its own random sequence; the power fails at call cutAt
// (0: not before applyPowerCut).
void startPowerLoss(uint64_t seed, long cutAt);
// Whether the power has failed.
bool powerFailed();
struct CutFigures {
    long files = 0;    // files rewritten as the cut leaves them
    long kept = 0;     // unsynced writes and truncates kept whole
    long torn = 0;     // writes of which some sectors were kept
    long lost = 0;     // writes and truncates lost
    long restored = 0; // removed files the cut brought back
};
// Once the files are closed: rewrites every file changed since power-loss mode began as the cut
// leaves it, and turns the hook off.
CutFigures applyPowerCut();
// Turns the hook off and forgets everything.
void off();

} // namespace storagefaults
