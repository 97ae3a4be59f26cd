#include "remoteIndexOps/LookupScratch.h"

#include "base/ConfinedOpen.h"
#include "base/PrivateNames.h"
#include "idxport/ZBDirectory.h"

#include <cerrno>
#include <fcntl.h>
#include <unistd.h>

namespace {

const char* const kTag = "lookup";

// The leaf every scratch name of a folder's look-ups is made under: one sweep finds them all,
// whatever file each look-up was for.
std::string anchorIn(const std::string& folder) { return folder + "/file-lookup"; }

} // namespace

int LookupScratch::sweepDead(const std::string& folder) {
    return privatenames::removeDead(anchorIn(folder), {{kTag, confined::Made::Folder}});
}

LookupScratch::LookupScratch(const std::string& folder) {
    if (int e = privatenames::makeFolder(anchorIn(folder), kTag, path_)) {
        path_.clear();
        errno = e;
    }
}

LookupScratch::~LookupScratch() {
    if (path_.empty()) return;
    int fd = ::open(path_.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd >= 0) {
        confined::removeAllIn(fd);
        ::close(fd);
    }
    ::rmdir(path_.c_str());
}

int LookupScratch::place(const std::string& source, const std::string& name, bool& copied) {
    copied = false;
    const std::string target = path_ + "/" + name;
    // A link names what the input names, a link of the caller's followed to its file.
    if (::linkat(AT_FDCWD, source.c_str(), AT_FDCWD, target.c_str(), AT_SYMLINK_FOLLOW) == 0) return 0;
    const int refused = errno;
    if (refused == ENOENT || refused == ENOTDIR || refused == EEXIST || refused == ENAMETOOLONG) return refused;
    copied = true;
    int error = 0;
    return ZBCopyFile(source.c_str(), target.c_str(), &error) == 0 ? 0 : error;
}
