#include "Indexing/Metadata/JobInfoMetadataTempFolder.h"

#include "Indexing/Metadata/JobInfoMetadataConstants.h"
#include "base/AutoResources.h"
#include "base/ConfinedOpen.h"
#include "base/FXFile.h"
#include "base/FXPath.h"
#include "base/FXString.h"
#include "config/RYPlatformInfo.h"
#include "log/RYDebugFunction.h"

#include <fcntl.h>
#include <filesystem>
#include <unistd.h>
#include <vector>

bool isSafeContainerText(const std::string& container) {
    std::vector<std::string> parts;
    FXString::Split(container, "/", parts);
    for (const std::string& part : parts)
        if (part == "." || part == "..") return false;
    return true;
}

JobInfoPrivateFolder::JobInfoPrivateFolder(std::string path, int fd, int parentFd)
    : path(std::move(path)), fd(fd), parentFd(parentFd) {}

JobInfoPrivateFolder::~JobInfoPrivateFolder() {
    // What it holds goes through the folder held; its name only while it still names this folder.
    COzError err;
    if (fd >= 0) {
        if (!confined::removeAllIn(fd))
            err = FXErrorUtil::ErrorErrNo(FX_HERE, errno, "Failed to empty folder [%s]", path.c_str());
        const std::string name = path.substr(path.find_last_of('/') + 1);
        const int in = parentFd >= 0 ? parentFd : AT_FDCWD;
        const std::string& named = parentFd >= 0 ? name : path;
        if (confined::namesHeld(in, named, fd) && ::unlinkat(in, named.c_str(), AT_REMOVEDIR) != 0 && !err.IsError())
            err = FXErrorUtil::ErrorErrNo(FX_HERE, errno, "Failed to remove folder [%s]", path.c_str());
    } else if (FXPath::DoesPathExist(path)) {
        err = FXFile::RemoveFolder(path, 0x71);
    }
    if (err.IsError()) RYLOG(-1, "Failed to delete temp folder '%s', error=%s", path.c_str(), err.AsString().c_str());
    if (fd >= 0) ::close(fd);
    if (parentFd >= 0) ::close(parentFd);
}

namespace {

// A private folder of `prefix` made in the open folder `parentFd` at `at`, which then holds that
// descriptor (closed where none is made); empty, the reason logged, where none can be made.
// `why` tells why `parentFd` is -1 (the folder could not be opened).
std::shared_ptr<JobInfoPrivateFolder> makeFolderIn(int parentFd, const std::string& at, const std::string& prefix,
                                                   std::string why) {
    std::string name;
    const int made = parentFd < 0 ? -1 : confined::makePrivateFolderIn(parentFd, prefix, name, 0700, &why);
    if (made < 0) {
        if (parentFd >= 0) ::close(parentFd);
        RYLOG(-1, "Cannot make a private folder in '%s': %s", at.c_str(), why.c_str());
        return nullptr;
    }
    std::string path = at;
    FXPath::Append(path, name, 0);
    return std::make_shared<JobInfoPrivateFolder>(path, made, parentFd);
}

std::shared_ptr<JobInfoPrivateFolder> makePrivateFolder(uint64_t jobId) {
    const std::string base = RYPI_Base::getTundraTempDirectory();
    if (!base.empty() && !FXPath::DoesPathExist(base)) FXFolder::CreateFoldersIteratively(base, nullptr);
    std::string why;
    const int parent = confined::openFolder(base, "", false, &why);
    return makeFolderIn(parent, base, idJobInfoMetadataTempDirPrefix + std::to_string(jobId) + ".", why);
}

} // namespace

std::shared_ptr<JobInfoPrivateFolder> makeScratchFolderIn(const JobInfoPrivateFolder& in) {
    return makeFolderIn(::fcntl(in.fd, F_DUPFD_CLOEXEC, 0), in.path, "kv.", "");
}

std::string jobInfoTargetPath(JobInfoMetadataLocalFolders& f, uint64_t jobId, const std::string& container) {
    if (f.targetPath.empty() || f.createdTempTargetPath) {
        if (!isSafeContainerText(container)) {
            RYLOG(-1, "Container [%s] cannot name a local folder", container.c_str());
            return std::string();
        }
        if (!f.own && !(f.own = makePrivateFolder(jobId))) return std::string();
        const bool root = container.empty() || FXString::Compare(container, idJobInfoMetadataContainerRoot) == 0;
        if (f.forStore) {
            // The container's folder is made beneath the folder held, and named through it; where
            // no path leads through a descriptor (no /proc), by the folder's own name while that
            // names the folder made and no one else can rename it, checked at every call (each
            // step of its holder).
            std::string why;
            const std::string top = confined::pathToHeld(f.own->path, f.own->fd, &why);
            auto_handle sub(root || top.empty() ? -1 : confined::openFolderIn(f.own->fd, container, true, &why));
            if (top.empty() || (!root && sub.get() < 0)) {
                RYLOG(-1, "No local folder for container [%s] through the folder held: %s", container.c_str(),
                      why.c_str());
                return std::string();
            }
            f.targetPath = top + (root ? "" : "/" + container);
            f.createdTempTargetPath = true;
            return f.targetPath;
        }
        f.targetPath = f.own->path;
        if (!root) FXPath::Append(f.targetPath, container, 0);
        f.createdTempTargetPath = true; // derived: derived again on the next call
    }
    if (!FXPath::DoesPathExist(f.targetPath)) {
        FXFolder::CreateFoldersIteratively(f.targetPath, nullptr);
        RYLOG(2, "No target path supplied, using alternate temp dir [%s].", f.targetPath.c_str());
        if (!f.forStore) f.createdTempTargetPath = true;
    }
    return f.targetPath;
}
