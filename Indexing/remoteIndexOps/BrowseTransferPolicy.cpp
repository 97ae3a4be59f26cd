/*
 * Resolves the folders that browse transfers may use and opens upload files beneath them. An
 * upload passes three steps in order: the name must be plain, the requested folder must resolve,
 * and a configured root must contain it. Both sides are compared as real paths, so a link or ".."
 * in either is settled before the comparison.
 */
#include "remoteIndexOps/BrowseTransferPolicy.h"

#include "base/ConfinedOpen.h"
#include "config/ConfigStore.h"
#include "config/RYPlatformInfo.h"

#include <climits>
#include <fcntl.h>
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

} // namespace

int idxbrowse::openUpload(const std::string& folder, const std::string& name, std::string& why) {
    if (name.empty() || name == "." || name == ".." || name.find_first_of("/\\") != std::string::npos) {
        why = "the file name [" + name + "] is not a plain file name";
        return -1;
    }
    std::string real = resolved(folder);
    if (real.empty()) {
        why = "the folder [" + folder + "] does not exist";
        return -1;
    }
    std::stringstream roots(setting("sUploadStagingRoots"));
    std::string root;
    while (std::getline(roots, root, ';')) {
        std::string base = resolved(root), relative;
        // An empty or missing root resolves to nothing and is skipped. With root /stage, folder
        // /stage/a and name f, relative is "a" and "a/f" is opened below /stage.
        if (base.empty() || !confined::relativeBelow(base, real, relative)) continue;
        // The file itself, and anything between the staging folder and it, is no link.
        int fd = confined::openFile(base, relative.empty() ? name : relative + "/" + name, O_RDONLY, 0, false, &why);
        if (fd < 0) why = "cannot open [" + name + "] in [" + folder + "]: " + why;
        // The first root that contains the folder decides; a failed open is not retried under
        // later roots.
        return fd;
    }
    why = "the folder [" + folder + "] is outside the staging folders of browse uploads";
    return -1;
}

std::string idxbrowse::downloadRoot() { return setting("sDownloadRoot"); }
