// The local folders of job metadata. Each store and reader that needs a folder of its own makes
// one private folder below the temporary folder, "RYMTD_<job id>." plus a private suffix, made
// fresh (never one that was there), and a subfolder per container in it. No other object
// reads, writes or removes in it, so stores and readers of one job can work at the same time.
// The folder goes, with what it holds, when the last holder lets go of it: the object, or one
// that keeps what the object handed out (a reader manager keeps its earlier readers' folders).
//
// Container texts may come from peers (listings, browses), so a container text holding a "."
// or ".." component never becomes a folder.
//
// The temporary folder may be shared and not sticky: anyone may rename a private folder away
// and put another at its name. An object that works through its folder's descriptor (a store,
// forStore) is given paths through the descriptor it holds
// ("/proc/self/fd/<n>/..."), so each step after the make lands in the folder it made and
// checked, wherever that went. Without such paths (no /proc) it is given the folder's own name
// as long as that name leads to the folder held and no one else can rename it there (a
// temporary folder of the owner's, or a sticky one), checked at each call: a holder asks again
// before each step, and otherwise gets the empty text.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

// A private folder, removed with its content when the last holder goes: emptied through the
// descriptor it holds, then removed by its plain name from the folder it was made in while that
// name still names it. No path is needed, so it goes where no path leads to it (no /proc).
class JobInfoPrivateFolder {
public:
    // Takes the descriptor of the folder made and checked at `path`, and of the folder it was
    // made in (-1: it is removed by `path` itself).
    JobInfoPrivateFolder(std::string path, int fd, int parentFd = -1);
    ~JobInfoPrivateFolder();
    JobInfoPrivateFolder(const JobInfoPrivateFolder&) = delete;
    JobInfoPrivateFolder& operator=(const JobInfoPrivateFolder&) = delete;

    const std::string path;   // its name in the temporary folder
    const int fd;             // the folder made, held open
    const int parentFd;       // the folder it was made in, held open, or -1
};

struct JobInfoMetadataLocalFolders {
    std::shared_ptr<JobInfoPrivateFolder> own; // made on first need
    std::string targetPath;
    bool createdTempTargetPath = false;
    // The holder is a store: derived paths go through the held descriptor, and a caller's folder
    // made at first need stays the answer for the holder's life (its merge reads back what it
    // took down there); otherwise, made, it counts as derived.
    bool forStore = false;
    // `own` came from an earlier holder, which may have handed files out of it: what a load only
    // reads (a key/value file) is taken down in a scratch folder beside them.
    bool handedOut = false;
};

// A new private folder made in `in` (prefix "kv.") for a file read once and dropped; empty when
// none can be made (the reason logged).
std::shared_ptr<JobInfoPrivateFolder> makeScratchFolderIn(const JobInfoPrivateFolder& in);

// Whether a container text may name a local folder: no "." or ".." component (cut at "/").
bool isSafeContainerText(const std::string& container);

// The local folder for a container (see the stores' and readers' GetTargetPath): a caller's
// target path that exists is kept; otherwise the object's private folder (made on first need)
// plus the container text unless it is empty or the root name. A derived path is derived again
// on the next call; a missing path is made and then counts as derived, but where the holder
// keeps a made folder. An unsafe container text, or a private folder that cannot be made, gives
// the empty text.
std::string jobInfoTargetPath(JobInfoMetadataLocalFolders& folders, uint64_t jobId, const std::string& container);
