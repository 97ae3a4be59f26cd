#include "base/AppendWhole.h"

#include "base/RyClock.h"
#include "base/StorageFaults.h"

#include <cerrno>
#include <fcntl.h>
#include <unistd.h>

namespace appendwhole {

namespace {

// Other writers hold the lock for one write; a holder past this is stuck or hostile.
const int64_t kLockWaitMs = 10000;
const unsigned kLockStepMs = 1;

int lockFor(int fd, short type) {
    struct flock fl = {};
    fl.l_type = type;
    fl.l_whence = SEEK_SET;
    return ::fcntl(fd, F_OFD_SETLK, &fl) == 0 ? 0 : errno;
}

int lockBounded(int fd) {
    int64_t deadline = ryclock::nowMs() + kLockWaitMs;
    for (;;) {
        int e = lockFor(fd, F_WRLCK);
        if (e != EAGAIN && e != EACCES) return e;
        if (ryclock::nowMs() >= deadline) return EAGAIN;
        OZSLEEP(kLockStepMs);
    }
}

} // namespace

HeldForAppend::HeldForAppend(int fd) : fd_(fd), held_(fd >= 0 && lockBounded(fd) == 0) {}

HeldForAppend::~HeldForAppend() {
    if (held_) lockFor(fd_, F_UNLCK);
}

int append(const std::string& path, const std::string& entry, mode_t mode, Step* failed) {
    auto fail = [&](Step step, int e) {
        if (failed) *failed = step;
        return e;
    };
    int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_NOFOLLOW | O_CLOEXEC, mode);
    if (fd < 0) return fail(kOpen, errno);
    const bool watched = storagefaults::on();
    if (watched) storagefaults::opened(fd, path);
    auto closeFile = [&] {
        if (watched) storagefaults::closing(fd);
        ::close(fd); // drops the lock
    };
    // A holder past the bound is stuck (a process stopped in its append) and a file system may
    // have no such locks: the entry then goes on without the lock rather than being lost.
    const bool locked = lockBounded(fd) == 0;
    // Where the entry starts: a write the file system takes only in part is cut back to it, so
    // that the next entry is not glued to a piece of this one.
    const off_t start = locked ? ::lseek(fd, 0, SEEK_END) : off_t(-1);
    if (int e = watched ? storagefaults::beforeWrite(fd, entry.data(), entry.size(), -1) : 0) {
        closeFile();
        return fail(kWrite, e);
    }
    // One write: with O_APPEND the system puts it whole at the end, also for a writer that does
    // not have the lock.
    ssize_t n;
    do {
        n = ::write(fd, entry.data(), entry.size());
    } while (n < 0 && errno == EINTR);
    int e = n < 0 ? errno : size_t(n) != entry.size() ? EIO : 0;
    if (n > 0 && e && start >= 0) {
        int cut = watched ? storagefaults::beforeTruncate(fd, uint64_t(start)) : 0;
        if (cut == 0 && ::ftruncate(fd, start) != 0) cut = errno;
        if (cut) e = cut;
    }
    closeFile();
    return e ? fail(kWrite, e) : 0;
}

} // namespace appendwhole
