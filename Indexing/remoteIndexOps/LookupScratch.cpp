#include "remoteIndexOps/LookupScratch.h"

#include "base/ConfinedOpen.h"
#include "base/PrivateNames.h"

#include <cerrno>
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

const char* const kTag = "lookup";

// The leaf every scratch name of a folder's look-ups is made under: one sweep finds them all,
// whatever file each look-up was for.
std::string anchorIn(const std::string& folder) { return folder + "/file-lookup"; }

// Copies the bytes of `source` into a new file `target`: 0 or an errno (the part made removed).
int copyBytes(const std::string& source, const std::string& target) {
    int in = ::open(source.c_str(), O_RDONLY | O_CLOEXEC);
    if (in < 0) return errno;
    int out = ::open(target.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (out < 0) {
        int e = errno;
        ::close(in);
        return e;
    }
    int failure = 0;
    char buffer[1 << 16];
    for (;;) {
        ssize_t n = ::read(in, buffer, sizeof buffer);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) {
            if (n < 0) failure = errno;
            break;
        }
        for (ssize_t done = 0; done < n && !failure;) {
            ssize_t w = ::write(out, buffer + done, size_t(n - done));
            if (w < 0 && errno == EINTR) continue;
            if (w <= 0) failure = w < 0 ? errno : EIO;
            else done += w;
        }
        if (failure) break;
    }
    ::close(in);
    if (::close(out) != 0 && !failure) failure = errno;
    if (failure) ::unlink(target.c_str());
    return failure;
}

} // namespace

int LookupScratch::sweepDead(const std::string& folder) {
    return privatenames::removeDead(anchorIn(folder), {{kTag, confined::Made::Folder}});
}

LookupScratch::LookupScratch(const std::string& folder) {
    if (int e = privatenames::makeFolder(anchorIn(folder), kTag, path_)) {
        path_.clear();
        errno = e;
    }
}

LookupScratch::~LookupScratch() {
    if (path_.empty()) return;
    if (DIR* d = ::opendir(path_.c_str())) {
        while (dirent* entry = ::readdir(d)) {
            const std::string name = entry->d_name;
            if (name != "." && name != "..") ::unlinkat(::dirfd(d), name.c_str(), 0);
        }
        ::closedir(d);
    }
    ::rmdir(path_.c_str());
}

int LookupScratch::place(const std::string& source, const std::string& name, bool& copied) {
    copied = false;
    const std::string target = path_ + "/" + name;
    // A link names what the input names, a link of the caller's followed to its file.
    if (::linkat(AT_FDCWD, source.c_str(), AT_FDCWD, target.c_str(), AT_SYMLINK_FOLLOW) == 0) return 0;
    const int refused = errno;
    if (refused == ENOENT || refused == ENOTDIR || refused == EEXIST || refused == ENAMETOOLONG) return refused;
    copied = true;
    return copyBytes(source, target);
}
