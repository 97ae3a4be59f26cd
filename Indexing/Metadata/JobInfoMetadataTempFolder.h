// The local folders of job metadata: "<temporary folder>/RYMTD_<job id>" and a subfolder per
// container. Stores and readers share these rules; their privates keep the state
// (temporary folder, target path, whether it is derived, the folders the private made).
// Several objects of one job share these folders (a reader hands a caller a file in one while
// a store of the same job writes beside it), so an object removes only folders it made.
//
// Container texts may come from peers (listings, browses), so a container text holding a "."
// or ".." component never becomes a folder, and removal is confined to the job's temporary
// folder: only that folder or a path strictly below it, and never through a symbolic link.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

struct JobInfoMetadataLocalFolders {
    std::string tempFolder;
    std::string targetPath;
    bool createdTempTargetPath = false;
    // Target paths this private made, and the folders above them that it made on the way,
    // in the order made.
    std::vector<std::string> madeTargets;
    std::vector<std::string> madeParents;
};

// Whether a container text may name a local folder: no empty text check, but no "." or ".."
// component (components cut at "/").
bool isSafeContainerText(const std::string& container);

// The local folder for a container (see the stores' and readers' GetTargetPath): a caller's
// target path that exists is kept; otherwise the job's temporary folder (made when missing)
// plus the container text unless it is empty or the root name. A derived path is derived
// again on the next call; a missing path is made and recorded as the private's own. An unsafe
// container text gives the empty text and changes nothing.
std::string jobInfoTargetPath(JobInfoMetadataLocalFolders& folders, uint64_t jobId, const std::string& container);

// The destructor's work: removes the folder of the last target path with its content when
// the private made it, then the folders it made on the way to its targets that are empty by
// then; only the job's temporary folder or a path strictly below it, none with a link on the
// way. Earlier targets stay, as the last one alone is the private's to drop.
void removeJobInfoTargetPath(const JobInfoMetadataLocalFolders& folders);
