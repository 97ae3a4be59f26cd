#include "support/BoundedTestLog.h"

#include "base/ConfinedOpen.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

namespace idxtest {

bool boundLog(const std::string& path, off_t bound) {
    const int fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) return false;
    struct stat st;
    // Another process moving it now holds the lock: that move is the one.
    const bool moved = ::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && st.st_size > bound &&
                       ::flock(fd, LOCK_EX | LOCK_NB) == 0 && confined::namesHeld(AT_FDCWD, path, fd) &&
                       ::rename(path.c_str(), (path + ".1").c_str()) == 0;
    ::close(fd); // and with it the lock
    return moved;
}

} // namespace idxtest
