// The platform's file object: POSIX open flags and modes, every operation a COzError. A file
// opened read-only is read ahead in blocks, so that many small reads cost few system calls; the
// position that Tell, Seek and the other operations see is always the reader's own.
#pragma once

#include "base/COzError.h"

#include <cstdint>
#include <memory>
#include <string>

class COzFile {
public:
    COzFile() = default;
    ~COzFile();
    COzFile(const COzFile&) = delete;
    COzFile& operator=(const COzFile&) = delete;

    // POSIX open flags (O_RDWR|O_CREAT is 0x42) and permission bits.
    COzError Open(const char* path, int flags, int mode = 0600);
    // stdio-style modes: "r", "r+", "w", "w+", "a", "a+".
    COzError Open(const char* path, const char* mode);
    COzError Close();
    bool IsValid() const { return fd_ >= 0; }
    // Whether the last read met the end of the file.
    bool IsEOF() const { return eof_; }
    // Whether the position is at or past the end of the file.
    COzError IsEOF(bool& atEnd);
    // The path given to the last Open; kept after Close.
    const char* GetName() const { return name_.c_str(); }

    // Reads up to count bytes; *done gets the bytes read (0 at the end of the file).
    COzError Read(void* buffer, uint64_t count, uint64_t* done);
    // Writes count bytes, retrying short writes; *done gets the bytes written.
    COzError Write(const void* buffer, uint64_t count, uint64_t* done);
    // whence: 0 start, 1 current, 2 end.
    COzError Seek(int64_t offset, int whence, int64_t* newPosition = nullptr);
    // Moves forward by count bytes; an error (EINVAL), the position unchanged, when fewer remain.
    COzError Skip(uint64_t count);
    COzError Tell(int64_t* position);
    COzError Size(uint64_t* size);
    // Writes go straight to the system, so there is nothing to flush here; Flush does not sync.
    // A caller that needs its bytes on the disk calls Sync.
    COzError Flush();
    // Puts what was written on the disk (fdatasync).
    COzError Sync();
    // Cuts the file at size; -1 cuts it at the current position.
    COzError Truncate(int64_t size);

    // Copies a file's bytes to a new or truncated target (0600 when made).
    static COzError Copy(const char* from, const char* to);

    int handle() const { return fd_; }

private:
    static const size_t kFirstReadAhead = 1 << 12, kReadAhead = 1 << 16;
    size_t unread() const { return aheadLength_ - aheadPosition_; }
    // Gives the system back the position of the reader: the read-ahead is dropped.
    COzError dropReadAhead();
    // Reads the next block ahead; *got 0 at the end of the file.
    COzError fillReadAhead(size_t* got);
    // Plain reads straight from the descriptor.
    COzError readDirect(char* out, uint64_t count, uint64_t* done);

    int fd_ = -1;
    bool eof_ = false;
    std::string name_;
    bool readAhead_ = false;
    std::unique_ptr<char[]> ahead_;
    size_t aheadSize_ = 0;
    size_t aheadPosition_ = 0, aheadLength_ = 0;
};

class COzPath {
public:
    // The folder part of a path: the text before its last '/', "/" for a root entry, "." without one.
    static std::string GetParent(const std::string& path);
    // The last component of a path: the text after its last '/' or '\\' (the whole text without one).
    static std::string GetBaseName(const std::string& path);
    // The two joined with one '/' between them; either may be empty.
    static std::string Append(const std::string& path, const std::string& more);
    // Whether anything (file, folder, link target) exists at the path.
    static bool Exists(const std::string& path);
    // Whether two paths lead to one existing file (one device and inode, links followed), however
    // each is spelled: "a/./f", "a//f", a second name.
    static bool SameFile(const std::string& one, const std::string& other);
};

// File-system operations on UTF-8 paths.
class COzUTFOSAPI {
public:
    // Removes a file (or an empty folder); the system's error otherwise.
    static COzError remove(const std::string& path);
    // Renames within one file system, replacing a file at the target.
    static COzError rename(const std::string& from, const std::string& to);
};
