// Plain file access for the engine: whole reads and writes at offsets, sync, and
// open-file-description locks (closing another descriptor of the same file never drops them).
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <sys/uio.h>

namespace isam {

class File {
public:
    File() = default;
    ~File() { close(); }
    File(const File&) = delete;
    File& operator=(const File&) = delete;
    File(File&& other) noexcept : fd_(other.fd_) { other.fd_ = -1; }
    File& operator=(File&& other) noexcept;

    // 0 or errno. The descriptor is close-on-exec.
    int open(const std::string& path, int flags, unsigned mode = 0644);
    void close();
    // Takes over an open descriptor.
    void adopt(int fd) {
        close();
        fd_ = fd;
    }
    bool isOpen() const { return fd_ >= 0; }
    int fd() const { return fd_; }

    // Reads up to n bytes (fewer only at the end of the file): the count, or -1 with errno set.
    long long readAt(void* buffer, size_t n, uint64_t offset) const;
    // Writes all n bytes: 0 or errno.
    int writeAt(const void* buffer, size_t n, uint64_t offset) const;
    // Writes the buffers one after the other from offset on, in one call where it can: 0 or errno.
    int writeRunAt(const struct iovec* parts, int count, uint64_t offset) const;
    // 0 or errno.
    int sync() const;
    // Whether a test hook watches every write of the engine's files (then they must all go
    // through the descriptor, where the hook sees, fails or tears them).
    static bool writesWatched();
    int truncate(uint64_t length) const;
    // The file's size, or -1 with errno set.
    long long size() const;

    // Open-file-description lock on the whole file: shared (read) or exclusive (write).
    // 0, EAGAIN when another opener holds a conflicting lock, or another errno.
    int lock(bool exclusive) const;
    // Whether `path` still names this open file (it was not renamed over or removed).
    bool named(const std::string& path) const;

private:
    int fd_ = -1;
};

bool fileExists(const std::string& path);
// Puts `from` in the place of `to` and syncs their folder, so that the new name is on the disk
// when it returns: 0 or errno.
int replaceFile(const std::string& from, const std::string& to);
// As replaceFile, but only while no file is named `to`: EEXIST when one is.
int placeNewFile(const std::string& from, const std::string& to);
// Removes a table's two files (base + ".idx", base + ".dat"), the index first and its removal on
// the disk before the data file goes: a cut between the two leaves a data file, which opens, never
// an index alone. A file already gone is no fault. 0, or the errno of the step that failed; where
// the index could not be removed the data file stays.
int removeTableFiles(const std::string& base);

} // namespace isam
