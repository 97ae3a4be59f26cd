/*
 * Joins, splits and checks "/" paths, and makes folders. Only the existence test and the folder
 * creation ask the file system; the rest work on the text alone and accept paths that name
 * nothing.
 */
#include "base/FXPath.h"

#include <cerrno>
#include <sys/stat.h>

COzError FXPath::Append(std::string& path, const std::string& part, int) {
    if (path.empty()) {
        path = part;
        return COzError::Success();
    }
    if (part.empty()) return COzError::Success();
    bool slashEnd = path.back() == '/', slashStart = part.front() == '/';
    // Both sides bring a slash, so the part is added from its second character: "a/" and "/b" give
    // "a/b".
    if (slashEnd && slashStart) {
        path.append(part, 1, std::string::npos);
    } else {
        if (!slashEnd && !slashStart) path += '/';
        path += part;
    }
    return COzError::Success();
}

bool FXPath::DoesPathExist(const std::string& path) {
    struct stat st;
    return !path.empty() && ::lstat(path.c_str(), &st) == 0;
}

COzError FXPath::SplitParentPath(const std::string& path, std::string& parent, std::string& last) {
    if (path.empty()) return FXErrorUtil::ErrorWin32(FX_HERE, 87, "Empty path");
    std::string p = path;
    // "a/b/" thus splits as "a/b" does, while "/" stays and gives parent "/" with an empty last
    // part.
    RemoveTrailingDelimiter(p);
    size_t slash = p.rfind('/');
    if (slash == std::string::npos) {
        parent.clear();
        last = p;
    } else if (slash == 0) {
        parent = "/";
        last = p.substr(1);
    } else {
        parent = p.substr(0, slash);
        last = p.substr(slash + 1);
    }
    return COzError::Success();
}

void FXPath::RemoveTrailingDelimiter(std::string& path) {
    while (path.size() > 1 && path.back() == '/') path.pop_back();
}

COzError FXFolder::CreateFoldersIteratively(const std::string& path, void*) {
    if (path.empty()) return FXErrorUtil::ErrorWin32(FX_HERE, 87, "Empty folder path");
    size_t at = 0;
    while (at != std::string::npos) {
        // Starting past the previous slash skips the leading one: "/a/b" makes "/a", then "/a/b".
        at = path.find('/', at + 1);
        std::string part = path.substr(0, at);
        // A doubled or trailing slash gives a prefix ending in "/", which names the root or a
        // folder already handled.
        if (part.empty() || part.back() == '/') continue;
        if (::mkdir(part.c_str(), 0700) != 0 && errno != EEXIST)
            return FXErrorUtil::ErrorErrNo(FX_HERE, errno, "Failed to create folder [%s]", part.c_str());
    }
    // mkdir reports EEXIST for a plain file too, so this last look decides; it follows links.
    struct stat st;
    if (::stat(path.c_str(), &st) != 0 || !S_ISDIR(st.st_mode))
        return FXErrorUtil::ErrorErrNo(FX_HERE, ENOTDIR, "Not a folder [%s]", path.c_str());
    return COzError::Success();
}

bool FXPath::IsPlainName(const std::string& name) {
    // The length 3 keeps the NUL in the set, which would otherwise end at it.
    return !name.empty() && name != "." && name != ".." &&
           name.find_first_of(std::string("/\\\0", 3)) == std::string::npos;
}
