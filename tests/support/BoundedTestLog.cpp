#include "support/BoundedTestLog.h"

#include "base/COzFile.h"
#include "base/ConfinedOpen.h"
#include "base/OwnFile.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

namespace idxtest {

bool boundLog(const std::string& path, off_t bound) {
    const std::string name = path.substr(path.rfind('/') + 1); // the part GetParent leaves
    confined::QuietRefusals quiet; // a refused name is the log's to say, once, not each test's
    const int dir = confined::openFolder(COzPath::GetParent(path), "", false);
    if (dir < 0) return false;
    // Only the file the log itself would write to (one of ours, one name, closed to others).
    const int fd = confined::openOwnFileIn(dir, name, O_RDONLY | O_NONBLOCK, 0);
    struct stat st;
    // Another process moving it now holds the lock: that move is the one.
    const bool moved = fd >= 0 && ::fstat(fd, &st) == 0 && st.st_size > bound && ::flock(fd, LOCK_EX | LOCK_NB) == 0 &&
                       confined::namesHeld(dir, name, fd) && ::renameat(dir, name.c_str(), dir, (name + ".1").c_str()) == 0;
    if (fd >= 0) ::close(fd); // and with it the lock
    ::close(dir);
    return moved;
}

} // namespace idxtest
