// The one way to open a file or folder whose name came from a peer, a stored file, a request or
// the configuration: the name is resolved beneath a folder and no link is followed at any of its
// components, so what the name says cannot land (or be read) outside that folder.
//
// The folder itself (`root`) is taken as it resolves: a caller's or the configuration's folder
// may legitimately be a link (a temporary folder often is). Below it, a link anywhere (a middle
// folder or the last component) is refused, and so is a name that would leave it: an absolute
// name, a "..", "." or empty component, or a NUL. Folders made on the way (`make`) are made one
// component at a time in the folder already opened, so a folder this library makes for itself
// that already exists as a link is refused too.
//
// The kernel resolves the name in one step where it can (openat2 with RESOLVE_BENEATH and
// RESOLVE_NO_SYMLINKS); elsewhere each component is opened with openat and O_NOFOLLOW.
//
// Where a file is asked for, only a regular file opens: the open does not wait (a pipe with no
// other end, a device), the type is checked on the descriptor, and the caller gets it back in
// the blocking mode it asked for; anything else is refused with EINVAL.
//
// Every call returns a descriptor (O_CLOEXEC, owned by the caller) or -1 with errno set. A name
// refused for leaving the folder (EXDEV for the name, ELOOP for a link) or for not being a
// regular file (EINVAL) is logged with the name and the folder (unless a QuietRefusals is alive
// on the thread), and nothing is created. `why`, when given, receives a one-line reason.
#pragma once

#include "base/OwnerStamp.h"

#include <functional>
#include <string>
#include <sys/types.h>
#include <vector>

namespace confined {

// While one is alive on a thread, the refusals of calls on that thread are not logged one by
// one: the caller, a pass over a peer's many names, reports them itself in one bounded line.
class QuietRefusals {
public:
    QuietRefusals();
    ~QuietRefusals();
    QuietRefusals(const QuietRefusals&) = delete;
    QuietRefusals& operator=(const QuietRefusals&) = delete;
};

// Splits a relative name at '/' into its components. False, with the reason, for an empty or
// absolute name, an empty, "." or ".." component, or a NUL.
bool splitName(const std::string& name, std::vector<std::string>& parts, std::string* why = nullptr);

// The folder `name` beneath `root` ("" is root itself); missing folders are made (0755) when
// `make` is set. An empty root is the working folder.
int openFolder(const std::string& root, const std::string& name, bool make, std::string* why = nullptr);

// The same beneath the open folder `rootFd` ("" gives a new descriptor of it): for a caller
// that holds its folder open and must not look it up again by path.
int openFolderIn(int rootFd, const std::string& name, bool make, std::string* why = nullptr);

// The file `name` beneath `root`, opened with `flags` (O_NOFOLLOW and O_CLOEXEC added) and
// `mode` when created; with `makeFolders` the folders of the name are made when missing.
int openFile(const std::string& root, const std::string& name, int flags, mode_t mode = 0644,
             bool makeFolders = false, std::string* why = nullptr);

// The file `plainName` straight in the open folder `folderFd` (no separator allowed), with
// O_NOFOLLOW and O_CLOEXEC added: for callers that keep the folder open to rename or remove.
int openIn(int folderFd, const std::string& plainName, int flags, mode_t mode = 0644, std::string* why = nullptr);

// A new file of a private name in the open folder `folderFd`, made with O_EXCL (O_RDWR, mode
// `mode`): ".~part." and this process's owner stamp (OwnerStamp.h), so the name is short
// whatever the file it stands in for is called. `name` receives it. For a file written whole
// before it takes its own name. The first such make of this process in a folder removes what
// ended processes left there under that form (removePrivateFilesOfDead); the next ones read no
// more of the folder until this process has made there as many files as the folder held then
// (kMakesBetweenSweeps at least), so making many files in one folder costs each the same and
// what another process that ended later left goes within that many makes.
int createPrivateIn(int folderFd, std::string& name, mode_t mode = 0644, std::string* why = nullptr);
// How many folders a process remembers as swept; past that it forgets them all and sweeps each
// again at its next make there.
constexpr size_t kSweptFoldersKept = 1024;
// The fewest makes in a folder between two sweeps of it.
constexpr size_t kMakesBetweenSweeps = 64;

// Removes from the open folder `folderFd` the files createPrivateIn made there for processes
// that have ended; `listed` receives the count of entries read. The count removed.
int removePrivateFilesOfDead(int folderFd, size_t* listed = nullptr);

// A new folder of a private name in the open folder `folderFd`, made fresh (never one that was
// there) with `mode`: `prefix` (a plain name's start) and this process's owner stamp. `name`
// receives it; its descriptor is returned. For scratch folders that one object alone uses.
// What the descriptor holds is checked to be the empty folder of this process's user, closed to
// others, that the make left (in a shared folder another may swap a folder in): else EPERM.
// What ended processes left under that prefix goes first (one per make: a caller makes one
// such folder for an operation).
int makePrivateFolderIn(int folderFd, const std::string& prefix, std::string& name, mode_t mode = 0700,
                        std::string* why = nullptr);

// What a maker of private names makes: the sweep of its names removes that kind alone.
enum class Made { Nothing, File, Folder };

// Removes from the open folder `folderFd` what processes that have ended left under private
// names of this library made as `kind`: exactly `prefix`, an owner stamp and `suffix`, a file,
// or a folder with everything in it. Entries of a live process, of another user, of another
// kind or of no such name stay. The count removed.
int removeLeftoversOfDead(int folderFd, const std::string& prefix, Made kind);
// The same for several prefixes, in one look through the folder.
int removeLeftoversOfDead(int folderFd, const std::vector<std::string>& prefixes, const std::string& suffix,
                          Made kind);

// Whether an entry's name is a private name of the caller's form, and of what kind its maker
// makes (Made::Nothing: not one); its owner, and what it was made for when the name tells (for
// the log).
using LeftoverMatch = std::function<Made(const std::string& name, ownerstamp::Owner& owner, std::string& madeFor)>;

// The one sweep of private names: removes each entry of the open folder that `match` takes,
// when it is of the kind its maker makes (a regular file, or a folder with all it holds; a link
// is never followed nor removed), belongs to this process's user and its owner has ended
// (ownerstamp::gone). Each removal is logged; the count removed.
// `listed` receives the count of entries read.
int removeWhatEndedProcessesLeft(int folderFd, const LeftoverMatch& match, size_t* listed = nullptr);

// Gives the private file `temp` in `folderFd` its name `name` (replacing a regular file of that
// name, never a link, folder or other kind); on any failure the private file is removed.
bool renameIntoPlace(int folderFd, const std::string& temp, const std::string& name, std::string* why = nullptr);

// A folder this library makes for itself in the shared open folder `parentFd` under the plain
// name `name`: made fresh with `mode` under a private name, checked as makePrivateFolderIn
// checks, and moved to `name` without replacing (made at `name` itself where the file system
// refuses that). When `name` is there already, what it opens
// there is taken only when it is a folder (no link) of this process's user that nobody else may
// write to. Its descriptor, or -1 with errno set (EPERM for a folder that is not
// ours to take) and the reason logged.
int makeOwnFolder(int parentFd, const std::string& name, mode_t mode, std::string* why = nullptr);
// A folder of this process's user in the shared open folder `parentFd` under the first of the
// plain `names` that is its own, for a place the account's processes share where another
// account may have made a name first: one already there is taken before one is made, so that
// the processes still meet in one folder however such plants come and go; a name held by
// another (another's folder, a link, a file) is passed over. Its descriptor and, in `taken`, its
// name; -1 with errno and `why` when every name is held by others (EPERM, ELOOP, ENOTDIR or
// EEXIST), or when a make failed otherwise (no room, no descriptor).
int takeAccountFolder(int parentFd, const std::vector<std::string>& names, mode_t mode, std::string& taken,
                      std::string* why = nullptr);
// Removes everything the open folder `folderFd` holds (folders with all they hold; a link goes
// as a link), by plain names through descriptors: no path is needed, and what another put at a
// name on the way is never followed. False when something could not be removed (errno set).
bool removeAllIn(int folderFd);

// Whether a failure of makeOwnFolder or openOwnFolder says the name is another's (not ours to
// take), not that the make could not be done. Given the folder and the name, a name refused to us
// (EACCES: another user's folder closed to us) counts too when another user owns it.
bool nameHeldByAnother(int err, int parentFd = -1, const std::string& name = std::string());
// The folder already at the plain name `name` in `parentFd`, taken as makeOwnFolder takes one
// that is there; -1 with ENOENT (nothing logged) when nothing is there, nothing made.
int openOwnFolder(int parentFd, const std::string& name, std::string* why = nullptr);

// The part of `path` below `root`, compared as texts after dropping "." components and repeated
// or trailing slashes: true and `relative` ("" for root itself) when path is root or below it,
// false when it is elsewhere or climbs with "..". No file is looked at.
bool relativeBelow(const std::string& root, const std::string& path, std::string& relative);

// The file at `path`, which must lie below `root` (relativeBelow), opened as openFile does.
int openPath(const std::string& root, const std::string& path, int flags, mode_t mode = 0644,
             bool makeFolders = false, std::string* why = nullptr);

// The folder part and the last component of a relative name ("a/b/c" gives "a/b" and "c").
void splitLast(const std::string& name, std::string& folder, std::string& last);

// Gives the entry `from` of the open folder `fromFd` the name `to` in `toFd` without replacing
// what is there (EEXIST). Where the file system refuses the flag (noReplaceRefused: NFS, older
// kernels), a file gets its new name by an exclusive link and then loses the old one. 0 or errno.
int renameNoReplaceAt(int fromFd, const std::string& from, int toFd, const std::string& to);
// Whether renameat2's errno says the file system refused RENAME_NOREPLACE itself.
bool noReplaceRefused(int err);

// A path that leads through the descriptor `fd` to what it holds ("/proc/self/fd/<fd>"), for a
// call that takes only paths, so that it lands in the very folder or file held whatever is put
// at its name; empty where no such path leads there (no /proc, or a /proc that is not the
// kernel's).
std::string pathThrough(int fd);

// Whether the entry `name` of the open folder `folderFd` (AT_FDCWD: a path), not followed, is the
// very file or folder open at `fd`: false once its name was removed, renamed over or given to
// another.
bool namesHeld(int folderFd, const std::string& name, int fd);

// A path for a call that takes only paths where pathThrough gives none: `path` without its
// links, while that names the very folder or file open at `fd` and no one but us or root can
// rename or replace anything on its way: every folder from its own up to the root is ours or
// root's, and one that others may write in is sticky and holds the next entry as ours or root's.
// Empty otherwise, with the reason in `why`. Asked again before each step, it holds that step to
// what was made and checked.
std::string pathByStableName(const std::string& path, int fd, std::string* why = nullptr);

// Whether no one but us or root can move or replace any name met walking `path` as it is
// written: each component and each link on the way (and on the way of its target), each in a
// folder ours or root's that others may write in only when sticky and over an entry of ours or
// root's. For a configured path that processes must all resolve to one place (a link of
// another's could lead each elsewhere); false with the reason in `why`.
bool pathStaysPut(const std::string& path, std::string* why = nullptr);

// The one path to hand a call that takes only paths so that it lands in the folder or file open
// at `fd`, made at `path`: through the descriptor (pathThrough) where the system has such paths,
// else by its stable name (pathByStableName); empty, with the reason in `why`, where neither
// holds. A caller asks again before each step and fails the step on the empty text.
std::string pathToHeld(const std::string& path, int fd, std::string* why = nullptr);

// Tests: false makes every call walk component by component even where the kernel resolves.
void useKernelResolve(bool allowed);

// Tests: called by makePrivateFolderIn (and so makeOwnFolder) between making a folder and opening it (empty: none), so
// that a test can act as a rival who swaps the folder in that moment.
void setFolderMadeHook(std::function<void(int parentFd, const std::string& name)> hook);

} // namespace confined
