#include "base/OwnFile.h"

#include "base/ConfinedOpen.h"

#include <cerrno>
#include <sys/stat.h>
#include <unistd.h>

namespace confined {

bool ownedAndPrivate(int fd) {
    struct stat info;
    // One name only: a second link, planted in a folder others write to, would lead to another
    // file of ours (a key file, a profile) that our lines must never reach.
    return ::fstat(fd, &info) == 0 && S_ISREG(info.st_mode) && info.st_uid == ::geteuid() &&
           (info.st_mode & (S_IWGRP | S_IWOTH)) == 0 && info.st_nlink == 1;
}

int openOwnFileIn(int folderFd, const std::string& name, int flags, mode_t mode, std::string* why) {
    const int fd = openIn(folderFd, name, flags, mode, why);
    if (fd < 0 || ownedAndPrivate(fd)) return fd;
    ::close(fd);
    if (why) *why = "the file there is not this process's own, or others may write it";
    errno = EPERM;
    return -1;
}

int openOwnFile(const std::string& folder, const std::string& name, int flags, mode_t mode, std::string* why) {
    const int folderFd = openFolder(folder, "", false, why);
    if (folderFd < 0) return -1;
    const int fd = openOwnFileIn(folderFd, name, flags, mode, why);
    const int err = errno;
    ::close(folderFd);
    errno = err;
    return fd;
}

} // namespace confined
