#include "Indexing/Metadata/JobInfoMetadataTreeCheck.h"

#include "base/COzError.h"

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

COzError refused(const char* what, const std::string& name, const std::string& parent) {
    return FXErrorUtil::ErrorWin32(FX_HERE, 87, "%s [%s] in container [%s] cannot be stored apart from other items",
                                   what, name.c_str(), parent.c_str());
}

} // namespace

COzError checkStorableTree(const JobInfoMetadataContainerPtr& root, char delimiter) {
    std::vector<std::pair<const JobInfoMetadataContainer*, size_t>> pending;
    if (root) pending.emplace_back(root.get(), 0);
    while (!pending.empty()) {
        const JobInfoMetadataContainer* node = pending.back().first;
        const size_t depth = pending.back().second;
        pending.pop_back();
        for (const auto& file : node->files) {
            if (!storableName(file.first, delimiter)) return refused("File name", file.first, node->name);
            if (node->children.count(file.first)) return refused("File and container of one name", file.first, node->name);
        }
        for (const auto& child : node->children) {
            if (!storableName(child.first, delimiter)) return refused("Container name", child.first, node->name);
            if (!child.second) continue;
            if (depth + 1 > kMaxMetadataTreeDepth)
                return FXErrorUtil::ErrorWin32(FX_HERE, 87, "Container tree deeper than %zu levels cannot be stored",
                                               kMaxMetadataTreeDepth);
            pending.emplace_back(child.second.get(), depth + 1);
        }
    }
    return COzError::Success();
}
