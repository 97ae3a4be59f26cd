// The file copy of an upload into a media server's index-cache folder, shared by the upload of
// a backup stream and the directory-change transfer: one copy record per local file, and the
// copy over a file-copy session of the platform.
#pragma once

#include "base/COzError.h"
#include "net/records/SessionRecords.h"

#include <cstdint>
#include <string>
#include <vector>

// Transfer flags of the copy records: an upload of a stream or a program, and the
// directory-change transfer; the directory-change file of a transfer carries extra value 300.
constexpr uint32_t kUploadTransferFlags = 17;
constexpr uint32_t kDirChangeTransferFlags = 1;
constexpr uint32_t kDirChangeFileExtraValue = 300;

// Zeroes `info` and fills it for the local `path` (split at its last "/"; folder and name
// through localToUtf) going into `folder`. False, with `info` untouched, when the path has no "/".
bool fillIndexCacheCopy(_RYS_FILE_COPY_INFO& info, const std::string& path, const std::string& folder,
                        uint32_t transferFlags, uint32_t extraValue);

// Which step of a copy failed.
enum class IndexCacheCopyStep { None, Connect, Copy };

// Attaches to the file-copy endpoint of `mediaServer` (a mangled name) as this machine, or as
// the central server when bit 0 of the platform type says so, and copies the files in order.
// None on success; otherwise the failed step, with its error in `error`.
IndexCacheCopyStep copyToIndexCache(const std::string& mediaServer, std::vector<_RYS_FILE_COPY_INFO>& files,
                                    COzError& error);
