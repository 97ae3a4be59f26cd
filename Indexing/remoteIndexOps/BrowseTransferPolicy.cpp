#include "remoteIndexOps/BrowseTransferPolicy.h"

#include "config/ConfigStore.h"
#include "config/RYPlatformInfo.h"

#include <climits>
#include <cstdlib>
#include <sstream>
#include <vector>

namespace {

const char kSection[] = "BrowseClient";

std::string setting(const char* name) {
    std::string value;
    if (!ryconfig::Store::instance().get(kSection, name, value) || value.empty()) value = RYPI_Base::getTundraTempDirectory();
    return value;
}

// The folder with every link and "." or ".." resolved; empty when it does not exist.
std::string resolved(const std::string& folder) {
    char buffer[PATH_MAX];
    return realpath(folder.c_str(), buffer) ? std::string(buffer) : std::string();
}

bool within(const std::string& path, const std::string& root) {
    if (root.empty()) return false;
    if (root == "/") return true;
    return path == root || (path.size() > root.size() && path.compare(0, root.size(), root) == 0 && path[root.size()] == '/');
}

} // namespace

bool idxbrowse::uploadAllowed(const std::string& folder, const std::string& name, std::string& why) {
    if (name.empty() || name == "." || name == ".." || name.find_first_of("/\\") != std::string::npos) {
        why = "the file name [" + name + "] is not a plain file name";
        return false;
    }
    std::string real = resolved(folder);
    if (real.empty()) {
        why = "the folder [" + folder + "] does not exist";
        return false;
    }
    std::stringstream roots(setting("sUploadStagingRoots"));
    std::string root;
    while (std::getline(roots, root, ';')) {
        if (within(real, resolved(root))) return true;
    }
    why = "the folder [" + folder + "] is outside the staging folders of browse uploads";
    return false;
}

std::string idxbrowse::downloadRoot() { return setting("sDownloadRoot"); }
