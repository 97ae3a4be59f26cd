/*
 * Reports the total and free bytes of a volume through a replaceable source, kept in one
 * process-wide variable under a mutex; while that is empty, statvfs answers.
 */
#include "base/COzDirectory.h"

#include <cerrno>
#include <cstring>
#include <mutex>
#include <sys/statvfs.h>

namespace {

std::mutex sourceMutex;
COzDirectory::SpaceSource source;

COzError statvfsSpace(const std::string& path, uint64_t& total, uint64_t& free) {
    struct statvfs vfs;
    if (::statvfs(path.c_str(), &vfs) != 0) {
        // Saved first, since the calls that build the message may change errno.
        int err = errno;
        return FXErrorUtil::ErrorErrNo(FX_HERE, err, "cannot read the volume of %s: %s", path.c_str(), strerror(err));
    }
    total = static_cast<uint64_t>(vfs.f_blocks) * vfs.f_frsize;
    // What an unprivileged writer may still use, as df shows it.
    free = static_cast<uint64_t>(vfs.f_bavail) * vfs.f_frsize;
    return COzError::Success();
}

} // namespace

COzError COzDirectory::GetSpaceUsage(const std::string& path, uint64_t* total, uint64_t* free) {
    if (!total || !free || path.empty())
        return FXErrorUtil::ErrorErrNo(FX_HERE, EINVAL, "GetSpaceUsage needs a path and two results");
    SpaceSource use;
    {
        // The source is copied under the lock and called after its release, so a slow one blocks
        // nobody and one that calls setSpaceSource does not deadlock.
        std::lock_guard<std::mutex> lock(sourceMutex);
        use = source;
    }
    // Locals take the figures, so a failure leaves the caller's two values untouched.
    uint64_t t = 0, f = 0;
    COzError err = use ? use(path, t, f) : statvfsSpace(path, t, f);
    if (err.IsError()) return err;
    *total = t;
    *free = f;
    return err;
}

COzDirectory::SpaceSource COzDirectory::setSpaceSource(SpaceSource next) {
    std::lock_guard<std::mutex> lock(sourceMutex);
    SpaceSource previous = std::move(source);
    source = std::move(next);
    return previous;
}
