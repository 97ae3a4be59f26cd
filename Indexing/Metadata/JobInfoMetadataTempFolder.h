// The local folders of job metadata: "<temporary folder>/RYMTD_<job id>" and a subfolder per
// container. Stores and readers share these rules; their privates keep the state
// (temporary folder, target path, whether the private made it).
//
// Container texts may come from peers (listings, browses), so a container text holding a "."
// or ".." component never becomes a folder, and removal is confined to the job's temporary
// folder: only that folder or a path strictly below it, and never through a symbolic link.
#pragma once

#include <cstdint>
#include <string>

struct JobInfoMetadataLocalFolders {
    std::string tempFolder;
    std::string targetPath;
    bool createdTempTargetPath = false;
};

// Whether a container text may name a local folder: no empty text check, but no "." or ".."
// component (components cut at "/").
bool isSafeContainerText(const std::string& container);

// The local folder for a container (see the stores' and readers' GetTargetPath): a caller's
// target path that exists is kept; otherwise the job's temporary folder (made when missing)
// plus the container text unless it is empty or the root name. A derived folder always counts
// as made by the private, also when an earlier attempt left it behind. An unsafe container
// text gives the empty text and changes nothing.
std::string jobInfoTargetPath(JobInfoMetadataLocalFolders& folders, uint64_t jobId, const std::string& container);

// Removes the folder the private made last (its destructor's work), when it is the job's
// temporary folder or lies strictly below it and no component on the way is a link.
void removeJobInfoTargetPath(const JobInfoMetadataLocalFolders& folders);
