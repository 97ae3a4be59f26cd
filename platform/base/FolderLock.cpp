/*
 * Holds an exclusive flock on the folder's own descriptor for the object's lifetime, polling for
 * it without blocking until the deadline.
 */
#include "base/FolderLock.h"

#include "base/RyClock.h"

#include <cerrno>
#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

FolderLock::FolderLock(const std::string& folder, unsigned waitMs) {
    int fd = ::open(folder.empty() ? "." : folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) return;
    const int64_t deadline = ryclock::nowMs() + waitMs;
    for (;;) {
        if (::flock(fd, LOCK_EX | LOCK_NB) == 0) {
            fd_ = fd;
            return;
        }
        // Checked after the attempt, so a wait of 0 still tries once.
        if ((errno != EWOULDBLOCK && errno != EINTR) || ryclock::nowMs() >= deadline) break;
        OZSLEEP(1);
    }
    ::close(fd);
}

FolderLock::~FolderLock() {
    if (fd_ >= 0) ::close(fd_); // closing the only descriptor gives the lock back
}
