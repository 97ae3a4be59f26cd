// The descriptor of an index file: positioned reads and writes that either complete or throw.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

namespace isam::bt {

class PageFile {
public:
    PageFile() = default;
    ~PageFile();
    PageFile(const PageFile&) = delete;
    PageFile& operator=(const PageFile&) = delete;

    // Opens an existing file; links are not followed.
    void open(const std::string& path, bool writable);
    // Creates a new file (readable by all, as its data file); an existing one is refused.
    void create(const std::string& path);
    void close();
    bool isOpen() const { return fd_ >= 0; }

    // Reads exactly n bytes at off; a short read is a damaged file.
    void read(uint64_t off, void* buf, size_t n) const;
    void write(uint64_t off, const void* buf, size_t n);
    void sync();
    uint64_t size() const;
    const std::string& path() const { return path_; }

private:
    int fd_ = -1;
    std::string path_;
};

} // namespace isam::bt
