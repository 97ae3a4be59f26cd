// A file of our own in a folder that others may write to (a shared temporary folder, a log
// folder someone else may have made first): what stands at the name is taken only when it is a
// regular file of this process's user, with one name, that others may not write. Anything else
// would hand our lines to whoever planted it, or block us (a FIFO) or end us (SIGPIPE once its
// reader left).
#pragma once

#include <string>
#include <sys/types.h>

namespace confined {

// Whether the open descriptor is a regular file of this process's effective user that others
// may not write (its group may), and that has no other name.
bool ownedAndPrivate(int fd);

// The plain name `name` in the open folder `folderFd`, opened as openIn does (no link, no wait,
// regular files only) and kept only when ownedAndPrivate; else -1 with errno EPERM and `why`
// (the reason).
int openOwnFileIn(int folderFd, const std::string& name, int flags, mode_t mode, std::string* why = nullptr);

// The same for a file of the folder `folder` (a path, which may itself be a link).
int openOwnFile(const std::string& folder, const std::string& name, int flags, mode_t mode,
                std::string* why = nullptr);

} // namespace confined
