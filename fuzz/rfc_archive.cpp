// Archive extraction of the remote file cache client over arbitrary bytes taken as a
// ".rfczip": nothing may appear outside the folder extracted into, and no link may be made.
#include "RyRemoteFileCacheClient.h"
#include "log/RyLogBackend.h"

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <sys/stat.h>

namespace fs = std::filesystem;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static const bool quiet = (rylog::setFileOutput(false), true);
    (void)quiet;
    static std::string root = [] {
        char pattern[] = "/tmp/fuzz_rfc_archive_XXXXXX";
        const char* made = mkdtemp(pattern);
        if (!made) abort();
        return std::string(made);
    }();
    std::string inner = root + "/outer/inner";
    std::error_code ec;
    fs::remove_all(root + "/outer", ec);
    fs::create_directories(inner);
    std::string archive = root + "/in.rfczip";
    FILE* f = std::fopen(archive.c_str(), "wb");
    if (!f) abort();
    if (size) std::fwrite(data, 1, size, f);
    std::fclose(f);

    static RyRemoteFileCacheClient client;
    std::string folder = inner;
    client.UnzipFile(archive, folder);

    for (auto it = fs::recursive_directory_iterator(root); it != fs::recursive_directory_iterator(); ++it) {
        std::string path = it->path().string();
        bool inside = path.compare(0, inner.size() + 1, inner + "/") == 0;
        bool known = path == archive || path == root + "/outer" || path == inner;
        if (!inside && !known) abort();   // escaped the folder
        struct stat st;
        if (::lstat(path.c_str(), &st) != 0 || S_ISLNK(st.st_mode)) abort();   // a link was made
        if (inside && !S_ISREG(st.st_mode) && !S_ISDIR(st.st_mode)) abort();
    }
    return 0;
}
