#include "base/WholeFile.h"

#include "base/ConfinedOpen.h"
#include "base/StorageFaults.h"

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace wholefile {

namespace {

// Writes all of `content` at the descriptor's position; 0 or errno (EIO for a write that moved
// nothing).
int writeAll(int fd, const std::string& content) {
    size_t done = 0;
    while (done < content.size()) {
        const char* at = content.data() + done;
        size_t left = content.size() - done;
        if (storagefaults::on())
            if (int err = storagefaults::beforeWrite(fd, at, left, -1)) return err;
        ssize_t n = ::write(fd, at, left);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return n < 0 ? errno : EIO;
        done += static_cast<size_t>(n);
    }
    return 0;
}

int fail(int err, const char* step, std::string* why) {
    if (why) *why = std::string(step) + ": " + strerror(err);
    return err;
}

} // namespace

int replace(const std::string& folder, const std::string& name, const std::string& content, mode_t mode,
            std::string* why) {
    int dirFd = confined::openFolder(folder, "", false, why);
    if (dirFd < 0) return errno;
    std::string temp;
    int fd = confined::createPrivateIn(dirFd, temp, mode, why);
    if (fd < 0) {
        int err = errno;
        ::close(dirFd);
        return err;
    }
    if (storagefaults::on()) storagefaults::opened(fd, folder + "/" + temp);
    const char* step = "write";
    int err = writeAll(fd, content);
    if (err == 0) {
        step = "set permissions"; // the file-creation mask took some bits off
        if (::fchmod(fd, mode) != 0) err = errno;
    }
    if (err == 0) {
        step = "sync";
        err = storagefaults::syncData(fd);
    }
    if (storagefaults::on()) storagefaults::closing(fd);
    ::close(fd);
    if (err != 0) {
        ::unlinkat(dirFd, temp.c_str(), 0);
        ::close(dirFd);
        return fail(err, step, why);
    }
    if (!confined::renameIntoPlace(dirFd, temp, name, why)) {
        err = errno;
        ::close(dirFd);
        return err;
    }
    // The new name is in place; a folder sync that fails leaves either whole file after a crash.
    storagefaults::syncFolderOf(folder + "/" + name);
    ::close(dirFd);
    return 0;
}

} // namespace wholefile
