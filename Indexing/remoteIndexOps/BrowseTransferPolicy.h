// Where files that a media server asks for during a browse may come from and go to. The peer
// names a local folder and a file name to upload, and pushes files for download; neither may
// reach outside folders this machine set aside for it.
//
// Settings ("BrowseClient" section): "sUploadStagingRoots", folders separated by ';' from
// which files may be uploaded; "sDownloadRoot", the folder below which downloads land. Both
// default to the platform's temporary folder; with neither set nor a temporary folder, no
// upload is allowed and downloads are refused.
#pragma once

#include <string>

namespace idxbrowse {

// Opens `name` (a plain file name) in `folder` for upload when the folder lies in a staging
// folder; no link is followed below the staging folder, the file's own name included. The
// descriptor (the caller's), or -1 and why not.
int openUpload(const std::string& folder, const std::string& name, std::string& why);

// The folder below which downloads land; empty when none is configured.
std::string downloadRoot();

} // namespace idxbrowse
