// File calls with the platform's Windows-style values, over POSIX descriptors.
//
// RYCreateFile access: 0x80000000 read, 0x40000000 write (both: read and write). Creation:
// 1 new only, 2 create or truncate, 3 existing only, 4 open or create, 5 truncate existing.
// Share modes, security attributes, flags and templates are taken and not used. Files are
// made with mode 0600 and opened close-on-exec.
#pragma once

#include "base/AutoResources.h"
#include "base/COzError.h"

#include <cstdint>
#include <string>

class FXFile {
public:
    enum : uint32_t { GenericRead = 0x80000000u, GenericWrite = 0x40000000u };
    enum : uint32_t { CreateNew = 1, CreateAlways = 2, OpenExisting = 3, OpenAlways = 4, TruncateExisting = 5 };
    enum : uint32_t { MoveReplaceExisting = 1 };

    static COzError RYCreateFile(auto_handle& handle, const std::string& path, uint32_t access, uint32_t share,
                                 void* security, uint32_t creation, uint32_t flags, void* templateFile);
    // Reads up to n bytes; *done 0 at the end of the file.
    static COzError RYReadFile(auto_handle& handle, void* buffer, uint32_t n, uint32_t* done, void* overlapped);
    // Writes up to n bytes; *written says how many went (a short write is no error).
    static COzError RYWriteFile(auto_handle& handle, const void* buffer, uint32_t n, uint32_t* written,
                                void* overlapped);
    // Renames; flag 1 replaces an existing target. Across file systems it copies and removes.
    static COzError RYMoveFileEx(const std::string& from, const std::string& to, uint32_t flags);
    // Removes a folder with everything below it. The folder itself must be a real folder (a
    // symbolic link is refused); links below it are removed as links, never followed, so
    // nothing outside the folder is touched. The flags are taken and not used.
    static COzError RemoveFolder(const std::string& path, uint32_t flags);
    // Removes the plain files that the path names: its last part is a wildcard pattern
    // (fnmatch) for the names in its folder, so a plain path removes that one file. The flags
    // are taken and not used; *removed counts the files when given.
    static COzError DeleteMatchingFiles(const std::string& pathPattern, int flags, int* removed = nullptr);
};
