// A listing of the remote file cache through the reader's name handling, at the job's top
// level and below it: every file it records lies inside the container's local folder (as the
// system call sees the path, up to a NUL), and every subcontainer it derives is one plain name.
//
// Input: the first line holds filter patterns separated by "|" (none when empty); every
// further line is one listed name.
#include "Indexing/Metadata/JobInfoRemoteFileCacheReaderPrivate.h"
#include "log/RyLogBackend.h"

#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <string>

namespace fs = std::filesystem;

namespace {

const std::string kFolder = "/tmp/RYMTD_1/S1";

bool insideFolder(const std::string& path) {
    std::string seen(path.c_str()); // what open() would take
    fs::path normal = fs::path(seen).lexically_normal();
    for (const auto& part : normal)
        if (part == "..") return false;
    return normal.string().compare(0, kFolder.size() + 1, kFolder + "/") == 0;
}

void run(const std::list<std::string>& listed, const std::list<std::string>& filter, bool atRoot) {
    std::map<std::string, std::string> files;
    std::vector<std::string> children;
    selectListedNames(listed, filter, atRoot, kFolder, idRemoteFileCacheKeyValueMetadataMapFile, files, children);
    for (const auto& file : files) {
        if (!insideFolder(file.second)) abort();
        if (file.first.find_first_of(std::string("/\\\0", 3)) != std::string::npos) abort();
    }
    if (!atRoot && !children.empty()) abort();
    for (const std::string& child : children) {
        if (child.empty() || child == "." || child == "..") abort();
        if (child.find_first_of(std::string("/\\\0", 3)) != std::string::npos) abort();
        if (!insideFolder(kFolder + "/" + child + "/x")) abort();
    }
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static const bool quiet = (rylog::setFileOutput(false), true);
    (void)quiet;
    std::string text(reinterpret_cast<const char*>(data), size);
    std::list<std::string> lines;
    for (size_t start = 0;;) {
        size_t end = text.find('\n', start);
        lines.push_back(text.substr(start, end == std::string::npos ? std::string::npos : end - start));
        if (end == std::string::npos) break;
        start = end + 1;
    }
    std::list<std::string> filter;
    const std::string patterns = lines.front();
    lines.pop_front();
    for (size_t start = 0; !patterns.empty();) {
        size_t end = patterns.find('|', start);
        filter.push_back(patterns.substr(start, end == std::string::npos ? std::string::npos : end - start));
        if (end == std::string::npos) break;
        start = end + 1;
    }
    run(lines, filter, true);
    run(lines, filter, false);
    return 0;
}
