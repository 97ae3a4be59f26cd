#include "Indexing/Metadata/JobInfoMetadataTempFolder.h"

#include "Indexing/Metadata/JobInfoMetadataConstants.h"
#include "base/AutoResources.h"
#include "base/ConfinedOpen.h"
#include "base/FXFile.h"
#include "base/FXPath.h"
#include "base/FXString.h"
#include "config/RYPlatformInfo.h"
#include "log/RYDebugFunction.h"

#include <vector>

bool isSafeContainerText(const std::string& container) {
    std::vector<std::string> parts;
    FXString::Split(container, "/", parts);
    for (const std::string& part : parts)
        if (part == "." || part == "..") return false;
    return true;
}

JobInfoPrivateFolder::~JobInfoPrivateFolder() {
    if (!FXPath::DoesPathExist(path)) return;
    COzError err = FXFile::RemoveFolder(path, 0x71);
    if (err.IsError()) RYLOG(-1, "Failed to delete temp folder '%s', error=%s", path.c_str(), err.AsString().c_str());
}

namespace {

std::shared_ptr<JobInfoPrivateFolder> makePrivateFolder(uint64_t jobId) {
    const std::string base = RYPI_Base::getTundraTempDirectory();
    if (!base.empty() && !FXPath::DoesPathExist(base)) FXFolder::CreateFoldersIteratively(base, nullptr);
    std::string why, name;
    auto_handle parent(confined::openFolder(base, "", false, &why));
    if (parent.get() >= 0) {
        auto_handle made(confined::makePrivateFolderIn(parent.get(), idJobInfoMetadataTempDirPrefix + std::to_string(jobId) + ".",
                                                       name, 0700, &why));
        if (made.get() >= 0) {
            std::string path = base;
            FXPath::Append(path, name, 0);
            return std::make_shared<JobInfoPrivateFolder>(path);
        }
    }
    RYLOG(-1, "Cannot make a temp folder below '%s': %s", base.c_str(), why.c_str());
    return nullptr;
}

} // namespace

std::string jobInfoTargetPath(JobInfoMetadataLocalFolders& f, uint64_t jobId, const std::string& container) {
    if (f.targetPath.empty() || f.createdTempTargetPath) {
        if (!isSafeContainerText(container)) {
            RYLOG(-1, "Container [%s] cannot name a local folder", container.c_str());
            return std::string();
        }
        if (!f.own && !(f.own = makePrivateFolder(jobId))) return std::string();
        f.targetPath = f.own->path;
        if (!container.empty() && FXString::Compare(container, idJobInfoMetadataContainerRoot) != 0)
            FXPath::Append(f.targetPath, container, 0);
        f.createdTempTargetPath = true; // derived: derived again on the next call
    }
    if (!FXPath::DoesPathExist(f.targetPath)) {
        FXFolder::CreateFoldersIteratively(f.targetPath, nullptr);
        RYLOG(2, "No target path supplied, using alternate temp dir [%s].", f.targetPath.c_str());
        f.createdTempTargetPath = true;
    }
    return f.targetPath;
}
