// The working folder of a fuzz target that goes through files. Each input writes, syncs,
// truncates, renames and removes files there; on a disk those calls cost milliseconds, which
// would leave a timed run only a few thousand inputs. So the folder lives on the machine's
// memory file system when it has one ("/dev/shm"), else under "/tmp". Made once per process
// and removed with everything in it when the process exits.
#pragma once

#include <cstdint>
#include <cstdlib>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <unistd.h>

namespace fuzzscratch {

inline std::string madeFolder(const char* name) {
    std::error_code ec;
    const char* root = std::filesystem::is_directory("/dev/shm", ec) && ::access("/dev/shm", W_OK) == 0 ? "/dev/shm"
                                                                                                         : "/tmp";
    std::string pattern = std::string(root) + "/" + name + ".XXXXXX";
    if (!::mkdtemp(&pattern[0])) std::abort();
    return pattern;
}

// Never destroyed: the exit handler that removes the folder still reads its name.
inline const std::string& folder(const char* name) {
    static const std::string* made = [name] {
        auto* path = new std::string(madeFolder(name));
        std::atexit([] {
            std::error_code ignored;
            std::filesystem::remove_all(*made, ignored);
        });
        return path;
    }();
    return *made;
}

// Makes `path` hold exactly the bytes given: false when it cannot be written. A plain
// descriptor, no stdio: its buffer would be fresh memory for every input.
inline bool writeFile(const std::string& path, const uint8_t* data, size_t size) {
    int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (fd < 0) return false;
    bool whole = true;
    while (size > 0) {
        ssize_t n = ::write(fd, data, size);
        if (n <= 0) {
            whole = false;
            break;
        }
        data += n;
        size -= size_t(n);
    }
    ::close(fd);
    return whole;
}

inline bool writeFile(const std::string& path, const std::string& text) {
    return writeFile(path, reinterpret_cast<const uint8_t*>(text.data()), text.size());
}

// The bytes of the file at `path`; empty when it cannot be read.
inline std::string readFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

} // namespace fuzzscratch
