// Path and folder helpers of the platform, for "/" paths.
#pragma once

#include "base/COzError.h"

#include <string>

class FXPath {
public:
    // Joins one more part to the path with exactly one "/" between them; an empty path becomes
    // the part. The flags are taken and not used.
    static COzError Append(std::string& path, const std::string& part, int flags = 0);
    // Whether the path names an existing file system entry (a link is not followed).
    static bool DoesPathExist(const std::string& path);
    // The parent (text before the last "/", trailing "/" ignored; "/" for an entry of the
    // root, "" for a bare name) and the last part. An empty path is Win32 87.
    static COzError SplitParentPath(const std::string& path, std::string& parent, std::string& last);
    // Removes every trailing "/" but keeps a lone "/", so that "a/b", "a/b/" and "a/b//" name
    // one folder when folder texts are compared (RemoveRight alone drops a single "/").
    static void RemoveTrailingDelimiter(std::string& path);
    // Whether the name may be joined to a folder as one entry of it: not empty, "." or "..",
    // and no "/", "\\" or NUL.
    static bool IsPlainName(const std::string& name);
};

class FXFolder {
public:
    // Makes the folder with every missing parent (mode 0700); an existing folder is success.
    static COzError CreateFoldersIteratively(const std::string& path, void* security = nullptr);
};
