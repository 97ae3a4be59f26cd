/*
 * Tests writers against a disk without room in two ways. refuseAtEachCall() makes one clean run to
 * count the calls, then repeats the scenario twice for each of them with the storage-fault hook
 * refusing writes. SmallVolume mounts a real tmpfs for the life of the object, and a ballast file
 * takes up its room or gives it back.
 */
#include "support/RefusedWrites.h"

#include "base/StorageFaults.h"

#include <cerrno>
#include <cstdlib>
#include <algorithm>
#include <cstdint>
#include <cstring>
#include <fcntl.h>
#include <filesystem>
#include <sys/mount.h>
#include <unistd.h>
#include <vector>

namespace idxtest {

const char* roomName(Room room) {
    return room == Room::AgainAtOnce ? "room again at once" : "no room again";
}

long refuseAtEachCall(const std::function<void()>& prepare, const std::function<void()>& scenario,
                      const std::function<void(const RefusedWriteCase&)>& check, bool growthOnly) {
    prepare();
    storagefaults::failCall(0, 0); // counting only
    scenario();
    long calls = storagefaults::calls();
    storagefaults::off();
    long cases = 0;
    // Calls are numbered from 1 and each is tried with both kinds of room, so a scenario of 5
    // calls gives 10 cases.
    for (long k = 1; k <= calls; ++k) {
        for (Room room : {Room::AgainAtOnce, Room::NeverAgain}) {
            prepare();
            storagefaults::refuseWritesFrom(k, ENOSPC, room == Room::AgainAtOnce ? 1 : -1, growthOnly);
            scenario();
            // The count is read before the hook goes off, and the hook is off before check() runs,
            // so that check's own writes are not refused.
            long refused = storagefaults::refusedWrites();
            storagefaults::roomAgain();
            storagefaults::off();
            check({k, room, refused});
            ++cases;
        }
    }
    return cases;
}

SmallVolume::SmallVolume(size_t bytes) {
    if (geteuid() != 0) {
        reason_ = "a memory file system can be mounted by root only";
        return;
    }
    // mkdtemp replaces the X's in place, so this must be a writable array and not a pointer to a
    // literal.
    char dir[] = "/tmp/idx-smallvol-XXXXXX";
    if (!mkdtemp(dir)) {
        reason_ = "no folder to mount on";
        return;
    }
    path_ = dir;
    std::string options = "size=" + std::to_string(bytes) + ",mode=0700";
    if (::mount("tmpfs", dir, "tmpfs", MS_NOSUID | MS_NODEV, options.c_str()) != 0) {
        // The error text is taken before rmdir, which may change errno.
        reason_ = std::string("mount refused: ") + strerror(errno);
        ::rmdir(dir);
        path_.clear();
        return;
    }
    mounted_ = true;
}

SmallVolume::~SmallVolume() {
    if (!mounted_) return;
    ::umount2(path_.c_str(), MNT_DETACH);
    ::rmdir(path_.c_str());
}

void SmallVolume::fill() {
    int fd = ::open((path_ + "/.ballast").c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
    if (fd < 0) return;
    // The size halves from 4096 through 2048 down to 1, each repeated until a write fails or is
    // taken only in part.
    std::vector<char> block(4096, 0);
    // Down to single bytes, so that not even a short write finds room.
    for (size_t size = block.size(); size > 0; size /= 2)
        while (::write(fd, block.data(), size) == ssize_t(size)) {
        }
    ::close(fd);
}

void SmallVolume::fillLeaving(uintmax_t bytes) {
    fill();
    const std::string ballast = path_ + "/.ballast";
    const uintmax_t size = std::filesystem::file_size(ballast);
    // The cap keeps the unsigned subtraction from wrapping: giving back 8192 from a ballast of
    // 4096 cuts it to 0.
    std::filesystem::resize_file(ballast, size - std::min(bytes, size));
}

void SmallVolume::room() { ::unlink((path_ + "/.ballast").c_str()); }

} // namespace idxtest
