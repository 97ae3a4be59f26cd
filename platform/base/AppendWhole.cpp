#include "base/AppendWhole.h"

#include "base/RecordLock.h"
#include "base/StorageFaults.h"

#include <cerrno>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace appendwhole {

namespace {

// Other writers hold the lock for one write; a holder past this is stuck or hostile.
const int64_t kLockWaitMs = 10000;
const int64_t kLockStepMs = 1;

// What a close of the file would report (a file system that writes back at close, over a
// network): a second descriptor of the same open is closed, and the lock, held by the open,
// stays. Without a spare descriptor there is nothing to ask; the caller's own close tells.
int flushedAtClose(int fd) {
    int probe = ::fcntl(fd, F_DUPFD_CLOEXEC, 0);
    if (probe < 0) return 0;
    return ::close(probe) == 0 || errno == EINTR ? 0 : errno;
}

// Takes this writer's `written` bytes from `start` back off the file, while nothing lies past them.
int cutBack(int fd, off_t start, size_t written) {
    struct stat st;
    if (::fstat(fd, &st) != 0) return errno;
    if (st.st_size != off_t(start + written)) return 0;
    if (storagefaults::on())
        if (int e = storagefaults::beforeTruncate(fd, uint64_t(start))) return e;
    return ::ftruncate(fd, start) == 0 ? 0 : errno;
}

// One write of `whole` at the descriptor's position: 0 or the errno (EIO for a short write);
// `n` gets what the system took.
int writeOnce(int fd, const std::string& whole, ssize_t& n) {
    n = 0;
    if (storagefaults::on())
        if (int e = storagefaults::beforeWrite(fd, whole.data(), whole.size(), -1)) return e;
    do {
        n = ::write(fd, whole.data(), whole.size());
    } while (n < 0 && errno == EINTR);
    return n < 0 ? errno : size_t(n) != whole.size() ? EIO : 0;
}

} // namespace

int appendAlone(int fd, const std::string& entry, off_t* at) {
    const off_t start = ::lseek(fd, 0, SEEK_END);
    if (start < 0) return errno;
    if (at) *at = start;
    ssize_t n = 0;
    int e = writeOnce(fd, entry, n);
    if (e && n > 0)
        if (int cut = cutBack(fd, start, size_t(n))) e = cut;
    return e;
}

int appendTo(int fd, const std::string& entry, const Lead& lead) {
    const int flags = ::fcntl(fd, F_GETFL);
    if (flags < 0) return errno;
    const recordlock::Held lock(fd, F_WRLCK, kLockWaitMs, kLockStepMs);
    // A seek to the end and a write are one step only under the lock; with O_APPEND the system
    // puts the one write whole at the end, also for a writer that does not have it.
    if (!lock.held() && !(flags & O_APPEND)) return EAGAIN;
    // A lead rests on how the file ends; a holder stuck between seeing that and its write would
    // run its entry into this writer's (or into a piece of it that a full disk leaves).
    const bool leadFromFile = !lead.forEmptyFile.empty() || lead.endCutLine;
    if (leadFromFile && lock.pastTheBound()) return EAGAIN;
    const off_t start = ::lseek(fd, 0, SEEK_END);
    if (start < 0) return errno;
    std::string whole;
    if (start == 0) {
        whole = lead.forEmptyFile;
    } else if (lead.endCutLine) {
        char last = '\n';
        if (::pread(fd, &last, 1, start - 1) == 1 && last != '\n') whole = "\n";
    }
    whole += entry;
    ssize_t n = 0;
    int e = writeOnce(fd, whole, n);
    if (e == 0) e = flushedAtClose(fd);
    // A piece left would glue the next entry to this one's start.
    if (e && n > 0 && lock.held())
        if (int cut = cutBack(fd, start, size_t(n))) e = cut;
    return e;
}

int append(const std::string& path, const std::string& entry, mode_t mode, Step* failed) {
    int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_NOFOLLOW | O_CLOEXEC, mode);
    if (fd < 0) {
        if (failed) *failed = kOpen;
        return errno;
    }
    const bool watched = storagefaults::on();
    if (watched) storagefaults::opened(fd, path);
    int e = appendTo(fd, entry);
    if (watched) storagefaults::closing(fd);
    if (::close(fd) != 0 && e == 0) e = errno; // the entry may be in: told, never cut unlocked
    if (e && failed) *failed = kWrite;
    return e;
}

} // namespace appendwhole
