#include "Indexing/Metadata/JobInfoMetadataTempFolder.h"

#include "Indexing/Metadata/JobInfoMetadataConstants.h"
#include "base/FXFile.h"
#include "base/FXPath.h"
#include "base/FXString.h"
#include "config/RYPlatformInfo.h"
#include "log/RYDebugFunction.h"

#include <algorithm>
#include <filesystem>
#include <sys/stat.h>
#include <vector>

bool isSafeContainerText(const std::string& container) {
    std::vector<std::string> parts;
    FXString::Split(container, "/", parts);
    for (const std::string& part : parts)
        if (part == "." || part == "..") return false;
    return true;
}

std::string jobInfoTargetPath(JobInfoMetadataLocalFolders& f, uint64_t jobId, const std::string& container) {
    if (f.targetPath.empty() || f.createdTempTargetPath) {
        if (!isSafeContainerText(container)) {
            RYLOG(-1, "Container [%s] cannot name a local folder", container.c_str());
            return std::string();
        }
        if (f.tempFolder.empty()) {
            f.tempFolder = RYPI_Base::getTundraTempDirectory();
            FXPath::Append(f.tempFolder, idJobInfoMetadataTempDirPrefix + std::to_string(jobId), 0);
        }
        f.targetPath = f.tempFolder;
        if (!container.empty() && FXString::Compare(container, idJobInfoMetadataContainerRoot) != 0)
            FXPath::Append(f.targetPath, container, 0);
        f.createdTempTargetPath = true; // derived: derived again on the next call
    }
    if (!FXPath::DoesPathExist(f.targetPath)) {
        // The missing folders above the target, nearest first, are the private's own too.
        std::vector<std::string> missing;
        for (std::string at = f.targetPath;;) {
            std::string parent, last;
            if (FXPath::SplitParentPath(at, parent, last).IsError() || parent.empty() || parent == at ||
                FXPath::DoesPathExist(parent))
                break;
            missing.push_back(parent);
            at = parent;
        }
        FXFolder::CreateFoldersIteratively(f.targetPath, nullptr);
        RYLOG(2, "No target path supplied, using alternate temp dir [%s].", f.targetPath.c_str());
        f.createdTempTargetPath = true;
        if (FXPath::DoesPathExist(f.targetPath)) {
            f.madeTargets.push_back(f.targetPath);
            f.madeParents.insert(f.madeParents.end(), missing.begin(), missing.end());
        }
    }
    return f.targetPath;
}

namespace {

// True when path is root or strictly below it (both normalised) and no existing component
// from root down to path is a symbolic link.
bool confinedBelow(const std::string& root, const std::string& path) {
    namespace fs = std::filesystem;
    fs::path r = fs::path(root).lexically_normal(), p = fs::path(path).lexically_normal();
    if (r.empty() || r == "/" || r.filename().empty()) r = r.parent_path();
    auto rel = p.lexically_relative(r);
    if (rel.empty() || *rel.begin() == "..") return false;
    fs::path at = r;
    struct stat st;
    if (::lstat(at.c_str(), &st) != 0 || S_ISLNK(st.st_mode)) return false;
    for (const auto& part : rel) {
        if (part == ".") continue;
        at /= part;
        if (::lstat(at.c_str(), &st) == 0 && S_ISLNK(st.st_mode)) return false;
    }
    return true;
}

} // namespace

void removeJobInfoTargetPath(const JobInfoMetadataLocalFolders& f) {
    if (!f.createdTempTargetPath || f.targetPath.empty() || f.tempFolder.empty() || !FXPath::DoesPathExist(f.targetPath))
        return;
    // Another object of the job may have made the folder and handed out what it holds.
    if (std::find(f.madeTargets.begin(), f.madeTargets.end(), f.targetPath) == f.madeTargets.end()) return;
    if (!confinedBelow(f.tempFolder, f.targetPath)) {
        RYLOG(-1, "Not deleting folder '%s': it is not below '%s'", f.targetPath.c_str(), f.tempFolder.c_str());
        return;
    }
    COzError err = FXFile::RemoveFolder(f.targetPath, 0x71);
    if (err.IsError())
        RYLOG(-1, "Failed to delete temp folder '%s', error=%s", f.targetPath.c_str(), err.AsString().c_str());
    // Then the folders made on the way to a target, deepest first, each once it is empty.
    std::vector<std::string> parents = f.madeParents;
    std::sort(parents.begin(), parents.end(),
              [](const std::string& a, const std::string& b) { return a.size() > b.size(); });
    for (const std::string& made : parents) {
        std::error_code ec;
        if (confinedBelow(f.tempFolder, made) && std::filesystem::is_empty(made, ec)) std::filesystem::remove(made, ec);
    }
}
