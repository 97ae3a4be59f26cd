#include "Indexing/Metadata/JobInfoMetadataTreeCheck.h"

#include "base/COzError.h"
#include "base/COzFile.h"
#include "base/FXString.h"

#include <map>
#include <utility>
#include <vector>

namespace {

// A name a reader refuses or takes for another item: it would not come back as written. A
// stored name ends at its first NUL, so "a\0b" would land on "a".
bool storableName(const std::string& name, char delimiter) {
    return !name.empty() && name != "." && name != ".." && name != ".self" &&
           name.find(delimiter) == std::string::npos && name.find('/') == std::string::npos &&
           name.find('\0') == std::string::npos;
}

// A cache folder's name that lands where its container's items are read back: an empty name
// or "." would be the parent's folder, ".." a folder outside the job's cache, and a NUL cuts
// the name short.
bool cacheFolderName(const std::string& name) {
    return !name.empty() && name != "." && name != ".." && name.find('\0') == std::string::npos;
}

COzError refused(const char* what, const std::string& name, const std::string& parent) {
    return FXErrorUtil::ErrorWin32(FX_HERE, 87, "%s [%s] in container [%s] cannot be stored apart from other items",
                                   what, name.c_str(), parent.c_str());
}

// Walks the tree without recursion, parents before children: `visit(container, depth)` for
// each container, `nameOk` for each child's name, and no level past kMaxMetadataTreeDepth. The
// first refusal ends the walk.
template <typename Visit, typename NameOk>
COzError walkTree(const JobInfoMetadataContainerPtr& root, Visit visit, NameOk nameOk) {
    std::vector<std::pair<const JobInfoMetadataContainer*, size_t>> pending;
    if (root) pending.emplace_back(root.get(), 0);
    while (!pending.empty()) {
        const JobInfoMetadataContainer* node = pending.back().first;
        const size_t depth = pending.back().second;
        pending.pop_back();
        COzError err = visit(*node, depth);
        if (err.IsError()) return err;
        for (const auto& child : node->children) {
            if (!nameOk(child.first)) return refused("Container name", child.first, node->name);
            if (!child.second) continue;
            if (depth + 1 > kMaxMetadataTreeDepth)
                return FXErrorUtil::ErrorWin32(FX_HERE, 87, "Container tree deeper than %zu levels cannot be stored",
                                               kMaxMetadataTreeDepth);
            pending.emplace_back(child.second.get(), depth + 1);
        }
    }
    return COzError::Success();
}

bool storesAnything(const JobInfoMetadataContainer& node) { return !node.files.empty() || !node.bag->allKeys().empty(); }

// The names a container's upload gives the cache (a name to the local path that takes it, or
// to the empty text for the key/value file): 87 when two local files would take one. One file
// recorded twice, under two spellings of its path, takes its name once.
COzError cachedNames(const JobInfoMetadataContainer& node, const std::string& keyValueFileName,
                     std::map<std::string, std::string>& names) {
    for (const auto& file : node.files) {
        // A reader takes a file of the key/value file's name, in any case, for the bag.
        if (FXString::CompareNoCase(COzPath::GetBaseName(file.second), keyValueFileName) == 0)
            return FXErrorUtil::ErrorWin32(FX_HERE, 87,
                                           "File [%s] of container [%s] would be kept as its key/value file [%s]",
                                           file.second.c_str(), node.name.c_str(), keyValueFileName.c_str());
        const auto placed = names.emplace(COzPath::GetBaseName(file.second), file.second);
        if (!placed.second && placed.first->second != file.second && !COzPath::SameFile(placed.first->second, file.second))
            return FXErrorUtil::ErrorWin32(FX_HERE, 87,
                                           "Files [%s] and [%s] of container [%s] would both be kept as [%s] in the "
                                           "cache",
                                           placed.first->second.c_str(), file.second.c_str(), node.name.c_str(),
                                           placed.first->first.c_str());
    }
    if (!node.bag->allKeys().empty()) names.emplace(keyValueFileName, std::string());
    return COzError::Success();
}

} // namespace

COzError checkStorableTree(const JobInfoMetadataContainerPtr& root, char delimiter) {
    return walkTree(
        root,
        [delimiter](const JobInfoMetadataContainer& node, size_t) {
            for (const auto& file : node.files) {
                if (!storableName(file.first, delimiter)) return refused("File name", file.first, node.name);
                if (node.children.count(file.first))
                    return refused("File and container of one name", file.first, node.name);
            }
            return COzError::Success();
        },
        [delimiter](const std::string& name) { return storableName(name, delimiter); });
}

COzError checkCacheStorableTree(const JobInfoMetadataContainerPtr& root, const std::string& keyValueFileName) {
    return walkTree(
        root,
        [&keyValueFileName](const JobInfoMetadataContainer& node, size_t depth) {
            std::map<std::string, std::string> names;
            COzError err = cachedNames(node, keyValueFileName, names);
            if (err.IsError() || depth > 0) return err;
            // The root's files lie beside the folders of its children.
            for (const auto& child : node.children)
                if (child.second && storesAnything(*child.second) && names.count(child.first))
                    return refused("Container of a root file's name", child.first, node.name);
            return COzError::Success();
        },
        cacheFolderName);
}
