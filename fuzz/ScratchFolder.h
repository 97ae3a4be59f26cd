// The working folder of a fuzz target that goes through files. Each input writes, syncs,
// truncates, renames and removes files there; on a disk those calls cost milliseconds, which
// would leave a timed run only a few thousand inputs. So the folder lives on the machine's
// memory file system when it has one ("/dev/shm"), else under "/tmp". Made once per process
// and removed with everything in it when the process exits.
#pragma once

#include <cstdlib>
#include <filesystem>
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

} // namespace fuzzscratch
