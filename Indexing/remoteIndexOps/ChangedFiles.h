// Services beside browsing: the files of a subclient changed since the caller last saw them
// (CollectChangedFiles), the mount point of a backup path, and whether a media server is
// indexing.
//
// The changed-file list takes and gives the XML text of a databrowse::BrowseInfoList. Index
// version 2: one browse of the paths, matched to the input by match key; a file is reported
// when the index holds a newer modification time. Index version 1: one look-up per
// application id in ascending order, the n-th reply item answering the n-th path of that id;
// a file is reported when the times differ. The version-2 browse asks for one page of 1000
// items, so an input of more files is checked only for the items of that page.
#pragma once

#include "base/COzError.h"
#include "remoteIndexOps/FetchIndexInfo.h"
#include "xml/Indexing.h"
#include "xml/databrowse.h"

#include <cstdint>
#include <map>
#include <string>
#include <vector>

class CollectChangedFiles : public FetchIndexInfoSendRes {
public:
    CollectChangedFiles() : FetchIndexInfoSendRes(nullptr) {}

    // 0; -1 for invalid input; a negative result of the browse's initialisation or run; or the
    // index-version-1 road's result.
    int GetModifiedFileList2(std::string& input, std::string& output);
    // The index-version-1 road: 0, or the first non-zero result of a session or look-up.
    int GetModifiedFileList(std::string& input, std::string& output);
    // One reply batch of the current application id's look-up; always 0.
    int function(FetchIndexInfoResp* batch) override;

    static constexpr unsigned kLookupFlags = 0x900;
    static constexpr int kPageSize = 1000;

private:
    databrowse::BrowseInfoList* input_ = nullptr;
    databrowse::BrowseInfoList* output_ = nullptr;
    std::map<int32_t, std::vector<std::string>> pathsByApp_;
    std::map<int32_t, std::vector<uint64_t>> positionsByApp_;
    int32_t currentApp_ = 0;
    uint64_t receivedForApp_ = 0;
};

int GetModifiedFileListWrapper(std::string& input, std::string& output);

// The first two components of an absolute path: 1 when set, 0 for an empty path (mount point
// untouched) or a relative one (mount point cleared). The application type has no effect.
int GetMountPtFromBackupPath(std::string& backupPath, int appType, std::string& mountPoint);

// Asks the media server's remote index library whether it is indexing; the status is changed
// only on success. Error 22 for no reply, a reply of another class or a name that does not
// demangle.
COzError CheckForIndexingActivity(std::string mediaServer, Indexing::IndexingActivityStatus& status);
