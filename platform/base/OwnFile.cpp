#include "base/OwnFile.h"

#include "base/ConfinedOpen.h"

#include <cerrno>
#include <string>
#include <sys/stat.h>
#include <unistd.h>

namespace confined {

bool ownedAndPrivate(int fd) {
    struct stat info;
    // One name only: a second link, planted in a folder others write to, would lead to another
    // file of ours (a key file, a profile) that our lines must never reach. Its group may write
    // it: a file of ours made under umask 002, or by a rotation tool's "create 0664", gives the
    // group what the operator meant it to have; one that others may write is anybody's.
    return ::fstat(fd, &info) == 0 && S_ISREG(info.st_mode) && info.st_uid == ::geteuid() &&
           (info.st_mode & S_IWOTH) == 0 && info.st_nlink == 1;
}

namespace {

// Why a file that ownedAndPrivate refused is not taken.
std::string whyNotOwn(int fd) {
    struct stat info;
    if (::fstat(fd, &info) != 0) return "it cannot be examined";
    if (!S_ISREG(info.st_mode)) return "it is not a plain file";
    if (info.st_uid != ::geteuid()) return "it belongs to another user";
    if (info.st_mode & S_IWOTH) return "others may write it";
    return "it has a second name, which may lead to another file";
}

} // namespace

int openOwnFileIn(int folderFd, const std::string& name, int flags, mode_t mode, std::string* why) {
    const int fd = openIn(folderFd, name, flags, mode, why);
    if (fd < 0 || ownedAndPrivate(fd)) return fd;
    if (why) *why = whyNotOwn(fd);
    ::close(fd);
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
