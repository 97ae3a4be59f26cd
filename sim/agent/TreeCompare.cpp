/*
 * Compares what an index lists with what a walk saw on disk. compareTree turns the walk into one
 * expected listing per folder, fetches the actual one through the caller's lister and lets
 * firstDifference match the two by name. Text in `difference` means a mismatch and ends the
 * compare at once, so the folder and entry counts cover what matched before it.
 */
#include "sim/agent/TreeCompare.h"


#include <algorithm>
#include <map>
#include <unordered_set>

namespace sim {

namespace {

std::string typeName(EntryType t) {
    switch (t) {
    case EntryType::Folder: return "folder";
    case EntryType::File: return "file";
    case EntryType::Link: return "symbolic link";
    case EntryType::Other: return "other";
    }
    return "?";
}

bool byName(const ListedEntry& a, const ListedEntry& b) { return a.name < b.name; }

std::string where(const std::string& folder, const std::string& name) {
    return "in " + printable(folder) + ", " + printable(name) + ": ";
}

} // namespace

std::vector<std::pair<std::string, std::vector<ListedEntry>>> expectedListings(const WalkResult& walked) {
    std::map<std::string, std::vector<ListedEntry>> byFolder;
    for (const WalkedEntry& e : walked.entries) {
        // The bare lookup creates the folder's listing, so an empty folder is expected to list
        // nothing instead of being skipped.
        if (e.type == EntryType::Folder) byFolder[e.path];
        // The walk's root has a listing of its own but is no entry of another, as its parent was
        // not walked.
        if (e.depth == 0) continue;
        ListedEntry l;
        l.name = nameOf(e.path);
        l.type = e.type;
        l.size = e.size;
        l.mtime = e.mtime;
        l.linkTarget = e.linkTarget;
        byFolder[parentOf(e.path)].push_back(std::move(l));
    }
    return {byFolder.begin(), byFolder.end()};
}

bool timeKept(int64_t mtime) { return mtime >= 0 && mtime <= int64_t(UINT32_MAX); }

std::string firstDifference(const std::string& folder, std::vector<ListedEntry> expected,
                            std::vector<ListedEntry> listed, size_t* timesNotKept) {
    std::sort(expected.begin(), expected.end(), byName);
    std::sort(listed.begin(), listed.end(), byName);
    size_t i = 0, j = 0;
    // Merges two sorted lists: the smaller name is the one missing on the other side. With a, c
    // expected and a, b listed, the second round finds b before c and reports b as not on disk. A
    // name listed twice but expected once is reported the same way, since its second copy meets a
    // later name or the end.
    while (i < expected.size() || j < listed.size()) {
        if (j == listed.size() || (i < expected.size() && expected[i].name < listed[j].name))
            return where(folder, expected[i].name) + "on disk, not in the index";
        if (i == expected.size() || listed[j].name < expected[i].name)
            return where(folder, listed[j].name) + "in the index, not on disk";
        const ListedEntry &e = expected[i], &l = listed[j];
        const std::string at = where(folder, e.name);
        if (e.type != l.type) return at + typeName(e.type) + " on disk, " + typeName(l.type) + " in the index";
        if (e.type != EntryType::Folder && e.size != l.size)
            return at + "size " + std::to_string(e.size) + " on disk, " + std::to_string(l.size) + " in the index";
        // A time that is not kept is counted and passed over, but the link target below is still
        // compared.
        if (!timeKept(e.mtime)) {
            if (timesNotKept) ++*timesNotKept;
        } else if (e.mtime != l.mtime) {
            return at + "modified at " + std::to_string(e.mtime) + " on disk, " + std::to_string(l.mtime) + " in the index";
        }
        if (e.linkTarget != l.linkTarget)
            return at + "link target " + printable(e.linkTarget) + " on disk, " + printable(l.linkTarget) + " in the index";
        ++i;
        ++j;
    }
    return std::string();
}

namespace {

// The first former folder of `earlier` (a folder then, none in `walked`) that still lists an
// entry, or empty. A listing that fails lists nothing.
std::string firstFormerFolderListed(const WalkResult& walked, const WalkResult& earlier, const FolderLister& lister) {
    std::unordered_set<std::string> folders;
    for (const WalkedEntry& e : walked.entries)
        if (e.type == EntryType::Folder) folders.insert(e.path);
    for (const WalkedEntry& e : earlier.entries) {
        if (e.type != EntryType::Folder || folders.count(e.path)) continue;
        std::vector<ListedEntry> listed;
        std::string error;
        // A failed listing passes here, because the index may have nothing at all for a folder
        // that is gone. A lister that fails altogether still shows up in compareTree, which takes
        // a failure on a walked folder for a difference.
        if (lister(e.path, listed, error) && !listed.empty())
            return where(e.path, listed.front().name) + "in the index below a folder that is no more";
    }
    return std::string();
}

} // namespace

CompareResult compareTree(const WalkResult& walked, const FolderLister& lister,
                          const std::function<void(size_t, size_t)>& progress, const WalkResult* earlier) {
    CompareResult result;
    if (earlier) {
        result.difference = firstFormerFolderListed(walked, *earlier, lister);
        if (!result.same()) return result;
    }
    // `walked` must hold its entries: a walk made without keeping them expects no listings and
    // comes out as the same.
    auto expected = expectedListings(walked);
    for (auto& folder : expected) {
        std::vector<ListedEntry> listed;
        std::string error;
        if (!lister(folder.first, listed, error)) {
            result.difference = "in " + printable(folder.first) + ": the listing failed: " + error;
            return result;
        }
        result.difference = firstDifference(folder.first, folder.second, listed, &result.timesNotKept);
        if (!result.same()) return result;
        ++result.folders;
        result.entries += listed.size();
        if (progress) progress(result.folders, expected.size());
    }
    return result;
}

} // namespace sim
