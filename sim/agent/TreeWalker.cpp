#include "sim/agent/TreeWalker.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ftw.h>
#include <map>
#include <sys/stat.h>
#include <unistd.h>
#include <utility>

namespace sim {

namespace {

// nftw's callback takes no user pointer: the walk in progress on this thread.
struct WalkState {
    WalkResult* result = nullptr;
    bool keep = true;
    const std::function<void(size_t)>* progress = nullptr;
    size_t seen = 0;
    std::map<std::pair<dev_t, ino_t>, std::string> inodes; // files with more than one name
};
thread_local WalkState* current = nullptr;

WalkedEntry folderEntry(const std::string& path, const struct stat& st, int depth) {
    WalkedEntry e;
    e.path = path;
    e.type = EntryType::Folder;
    e.mode = st.st_mode;
    e.mtime = int64_t(st.st_mtime);
    e.depth = depth;
    return e;
}

// The folders above `root` ("/" first), as lstat sees them.
std::vector<WalkedEntry> ancestorsOf(const std::string& root) {
    std::vector<WalkedEntry> out;
    for (std::string p = parentOf(root); !p.empty(); p = p == "/" ? std::string() : parentOf(p)) {
        struct stat st;
        if (lstat(p.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) break;
        out.insert(out.begin(), folderEntry(p, st, 0));
    }
    for (size_t i = 0; i < out.size(); ++i) out[i].depth = int(i) - int(out.size());
    return out;
}

int visit(const char* path, const struct stat* st, int flag, struct FTW* ftw) {
    WalkState& state = *current;
    WalkResult& r = *state.result;
    if (flag == FTW_NS || flag == FTW_DNR) {
        // A folder we may not list is still an entry; one we cannot even stat is not.
        ++r.unreadable;
        if (flag == FTW_NS) return FTW_CONTINUE;
    }
    WalkedEntry e;
    e.type = typeOf(st->st_mode);
    e.mode = st->st_mode;
    e.size = e.type == EntryType::Folder ? 0 : uint64_t(st->st_size);
    e.mtime = int64_t(st->st_mtime);
    e.depth = ftw->level;
    switch (e.type) {
    case EntryType::Folder: ++r.folders; break;
    case EntryType::File: ++r.files; r.bytes += e.size; break;
    case EntryType::Link: ++r.links; break;
    case EntryType::Other: ++r.others; break;
    }
    if (e.type == EntryType::Link) {
        std::string target(size_t(st->st_size) + 1, '\0');
        ssize_t n = readlink(path, &target[0], target.size());
        if (n >= 0) target.resize(size_t(n));
        else target.clear();
        e.linkTarget = std::move(target);
    }
    if (e.type == EntryType::File && st->st_nlink > 1) {
        auto seen = state.inodes.emplace(std::make_pair(st->st_dev, st->st_ino), path);
        if (!seen.second) {
            ++r.hardLinks;
            e.hardLinkOf = seen.first->second;
        }
    }
    if (state.keep) {
        e.path = path;
        r.entries.push_back(std::move(e));
    }
    if (++state.seen % 1000 == 0 && *state.progress) (*state.progress)(state.seen);
    return FTW_CONTINUE;
}

} // namespace

EntryType typeOf(mode_t mode) {
    if (S_ISDIR(mode)) return EntryType::Folder;
    if (S_ISREG(mode)) return EntryType::File;
    if (S_ISLNK(mode)) return EntryType::Link;
    return EntryType::Other;
}

WalkResult walkTree(const std::string& root, bool keep, const std::function<void(size_t)>& progress) {
    WalkResult result;
    std::string start = root;
    while (start.size() > 1 && start.back() == '/') start.pop_back();
    struct stat st;
    if (lstat(start.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) {
        result.error = "not a folder: " + printable(start);
        return result;
    }
    if (start[0] == '/') result.ancestors = ancestorsOf(start);
    WalkState state;
    state.result = &result;
    state.keep = keep;
    state.progress = &progress;
    WalkState* outer = current;
    current = &state;
    int rc = nftw(start.c_str(), visit, 64, FTW_PHYS | FTW_ACTIONRETVAL);
    current = outer;
    if (rc != 0) result.error = std::string("walk of ") + printable(start) + " failed: " + std::strerror(errno);
    return result;
}

std::string parentOf(const std::string& path) {
    size_t cut = path.rfind('/');
    if (cut == std::string::npos) return std::string();
    return cut == 0 ? "/" : path.substr(0, cut);
}

std::string nameOf(const std::string& path) {
    size_t cut = path.rfind('/');
    return cut == std::string::npos ? path : path.substr(cut + 1);
}

std::string printable(const std::string& text) {
    std::string out = "\"";
    for (unsigned char c : text) {
        if (c == '\n') out += "\\n";
        else if (c == '\\') out += "\\\\";
        else if (c == '"') out += "\\\"";
        else if (c < 0x20 || c >= 0x7F) {
            char hex[8];
            std::snprintf(hex, sizeof hex, "\\x%02X", c);
            out += hex;
        } else out += char(c);
    }
    return out + "\"";
}

} // namespace sim
