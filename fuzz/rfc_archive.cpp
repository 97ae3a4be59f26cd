// Archive extraction of the remote file cache client over arbitrary bytes taken as an
// ".rfczip": UnzipFile extracts every entry into one folder, and the download's extraction of
// the one file an archive was made for takes the entry "in" alone into another. Nothing may
// appear outside those folders, no link may be made, and the second holds at most "in".
#include "RyRemoteFileCacheClient.h"
#include "ScratchFolder.h"
#include "codecs/C7zip.h"
#include "log/RyLogBackend.h"

#include <cstdint>
#include <cstdlib>
#include <fcntl.h>
#include <filesystem>
#include <string>
#include <sys/stat.h>
#include <unistd.h>

namespace fs = std::filesystem;

namespace {

bool below(const std::string& path, const std::string& folder) {
    return path.compare(0, folder.size() + 1, folder + "/") == 0;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static const bool quiet = (rylog::setFileOutput(false), true);
    (void)quiet;
    const std::string& root = fuzzscratch::folder("fuzz_rfc_archive");
    const std::string outer = root + "/outer", every = outer + "/every", one = outer + "/one";
    std::error_code ec;
    fs::remove_all(outer, ec);
    fs::create_directories(every);
    fs::create_directories(one);
    const std::string archive = root + "/in.rfczip";
    if (!fuzzscratch::writeFile(archive, data, size)) abort();

    static RyRemoteFileCacheClient client;
    std::string folder = every;
    client.UnzipFile(archive, folder);

    static C7zip zip("", C7zip::kFormat7z);
    static const bool ready = !zip.Initialize().IsError();
    if (!ready) abort();
    int archiveFd = ::open(archive.c_str(), O_RDONLY | O_CLOEXEC);
    int oneFd = ::open(one.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (archiveFd < 0 || oneFd < 0) abort();
    zip.ExtractFileFromArchive(archiveFd, archive, oneFd, "in");
    ::close(archiveFd);
    ::close(oneFd);

    for (auto it = fs::recursive_directory_iterator(root); it != fs::recursive_directory_iterator(); ++it) {
        std::string path = it->path().string();
        bool known = path == archive || path == outer || path == every || path == one;
        bool inEvery = below(path, every), inOne = below(path, one);
        if (!known && !inEvery && !inOne) abort();   // escaped the folder
        struct stat st;
        if (::lstat(path.c_str(), &st) != 0 || S_ISLNK(st.st_mode)) abort();   // a link was made
        if (inEvery && !S_ISREG(st.st_mode) && !S_ISDIR(st.st_mode)) abort();
        if (inOne && (path != one + "/in" || !S_ISREG(st.st_mode))) abort();   // more than the one file
    }
    return 0;
}
