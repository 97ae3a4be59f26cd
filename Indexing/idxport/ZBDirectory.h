// The folder walker: hands out the names of a folder's entries one by one, and on that walk
// removes a folder's content, adds up its file sizes, lists its files, finds an entry by a
// piece of its name, reports free space and copies the folder.
//
// Every walk reads the stream from where it stands and consumes it: open the walker afresh
// before walking the same folder again. "." and ".." come back from read() like any name.
#pragma once

#include "icommon/TDebuggable.h"

#include <dirent.h>
#include <list>
#include <string>
#include <utility>

class ZBDirectory : public TDebuggable {
public:
    // Entry paths that the walks compose are at most this long; a longer one fails the walk.
    static const size_t kMaxPath = 1026;

    using FileList = std::list<std::pair<std::string, unsigned long long>>;

    ZBDirectory();
    ~ZBDirectory() override;
    ZBDirectory(const ZBDirectory&) = delete;
    ZBDirectory& operator=(const ZBDirectory&) = delete;

    int open(const char* path);
    // The next entry's name, valid until the next read; null at the end (last error 0), on
    // failure (last error = errno) and when not open (last error -1).
    const char* read();
    int close();
    void setRecursion(bool on) { recursive = on; }
    int getLastError() const { return lastError; }
    const std::string& getPath() const { return folderPath; }

    // Removes the folder's content (not the folder), keeping entries named exceptName
    // (ignoring case) at every depth. A symbolic link is removed itself, never followed.
    int removeFiles(const char* exceptName);
    // The sum of the file sizes in bytes, or -1.
    long long sumSizes();
    // Appends (path, size) of every plain file below folder, depth first; 0 or -1.
    static int listFiles(std::string folder, FileList& files);

    int getFreeSpace(char* path, unsigned long long* availableBlocks, unsigned long long* totalBlocks,
                     unsigned long* blockSize);
    // As getFreeSpace, but both block counts are written in every case (0 on failure).
    int getFreeSpaceRYSN(char* path, unsigned long long* availableBlocks, unsigned long long* totalBlocks,
                         unsigned long* blockSize);
    // 0 found (foundPath = folder/name), 1 not found or null pattern, -1 not open or read failure.
    int findFileByPattern(const char* pattern, std::string& foundPath, int unused);

    // Copies the folder's content into the existing folder dest (sub-folders only with the
    // recursive switch on), leaving out exceptName (ignoring case) at every depth. A dest that
    // is the folder itself or lies inside it is refused (EINVAL), and so is a target that is
    // the source file itself or a link; only regular files are read.
    int copyFiles(const char* dest, const char* exceptName);
    int copyFiles(const char* dest, const char* exceptName, bool ignoreCopyErrors);
    // Runs the caller's copy command, in which "_idx_src_dir_" and "_idx_dest_dir_" stand for
    // the two folders, checks the result by listing both trees, and falls back to copyFiles.
    // The command runs without a shell: the folder names reach it as single arguments.
    int copyFilesExternal(const char* dest, const char* exceptName, std::string command);

private:
    // Runs and checks the external copy; 0 when every source file arrived with its size.
    int runExternalCopy(const char* dest, const std::string& command);
    // folder path + "/" + name into out; false (last error ENAMETOOLONG) when over kMaxPath.
    bool composePath(const char* name, std::string& out, const char* operation);
    // Whether the entry is a folder, following links (false when its status cannot be read).
    static bool isFolder(const std::string& entryPath);
    // Whether the folder dest is the walked folder or lies below it, by device and inode up
    // its chain of parents (so "/.", ".." and links in its path count as what they name).
    bool holdsFolder(const char* dest) const;

    DIR* stream;
    struct dirent* entry;
    int lastError;
    int openFlag;
    std::string folderPath;
    bool recursive;
};

// Copies one file; 0, or -1 with *error = errno. The target is created 0744 or truncated.
// Neither open waits: a source that is no regular file (or folder, whose read fails) is refused
// with EINVAL, a link at the target with ELOOP, and a target that is the source file itself
// (the same device and inode) with EINVAL before anything is cut.
int ZBCopyFile(const char* from, const char* to, int* error);
