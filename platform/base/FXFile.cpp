/*
 * Carries out Windows-style file calls with POSIX system calls and reports failures as COzError,
 * built from errno or from a Win32 number where a check here refuses. Nothing is kept between
 * calls: the open descriptor lives in the caller's auto_handle, which the create call fills and
 * the read and write calls use. Moving, folder removal and deletion by pattern work on paths
 * alone.
 */
#include "base/FXFile.h"

#include "base/COzFile.h"

#include <cerrno>
#include <dirent.h>
#include <fcntl.h>
#include <filesystem>
#include <fnmatch.h>
#include <sys/stat.h>
#include <unistd.h>

COzError FXFile::RYCreateFile(auto_handle& handle, const std::string& path, uint32_t access, uint32_t, void*,
                              uint32_t creation, uint32_t, void*) {
    int flags = O_CLOEXEC;
    bool reads = access & GenericRead, writes = access & GenericWrite;
    // Access with neither bit set falls through to O_RDONLY; 0xC0000000 has both bits and gives
    // O_RDWR.
    flags |= reads && writes ? O_RDWR : writes ? O_WRONLY : O_RDONLY;
    switch (creation) {
    // O_EXCL makes the test and the creation one step, and an existing name fails with EEXIST even
    // when it is a dangling link.
    case CreateNew: flags |= O_CREAT | O_EXCL; break;
    case CreateAlways: flags |= O_CREAT | O_TRUNC; break;
    case OpenExisting: break;
    case OpenAlways: flags |= O_CREAT; break;
    case TruncateExisting: flags |= O_TRUNC; break;
    default: return FXErrorUtil::ErrorWin32(FX_HERE, 87, "Invalid creation mode %u for [%s]", creation, path.c_str());
    }
    int fd = ::open(path.c_str(), flags, 0600);
    if (fd < 0) return FXErrorUtil::ErrorErrNo(FX_HERE, errno, "Failed to open [%s]", path.c_str());
    // Changed only once the open has succeeded, so a failure leaves the caller's handle as it was.
    handle.reset(fd);
    return COzError::Success();
}

COzError FXFile::RYReadFile(auto_handle& handle, void* buffer, uint32_t n, uint32_t* done, void*) {
    for (;;) {
        ssize_t got = ::read(handle.get(), buffer, n);
        if (got >= 0) {
            if (done) *done = static_cast<uint32_t>(got);
            return COzError::Success();
        }
        // EINTR means a signal came before any byte was read, so the same read is simply repeated.
        if (errno != EINTR) return FXErrorUtil::ErrorErrNo(FX_HERE, errno, "Failed to read");
    }
}

COzError FXFile::RYWriteFile(auto_handle& handle, const void* buffer, uint32_t n, uint32_t* written, void*) {
    for (;;) {
        ssize_t put = ::write(handle.get(), buffer, n);
        if (put >= 0) {
            if (written) *written = static_cast<uint32_t>(put);
            // A caller that loops until all bytes are out would never advance on zero, so this is
            // an error; asking for 0 bytes is not.
            if (put == 0 && n > 0) return FXErrorUtil::ErrorErrNo(FX_HERE, EIO, "Nothing written");
            return COzError::Success();
        }
        if (errno != EINTR) return FXErrorUtil::ErrorErrNo(FX_HERE, errno, "Failed to write");
    }
}

COzError FXFile::RYMoveFileEx(const std::string& from, const std::string& to, uint32_t flags) {
    struct stat st;
    if (!(flags & MoveReplaceExisting) && ::lstat(to.c_str(), &st) == 0)
        return FXErrorUtil::ErrorWin32(FX_HERE, 183, "Target [%s] exists", to.c_str());
    if (::rename(from.c_str(), to.c_str()) == 0) return COzError::Success();
    // Only EXDEV, a target on another file system, goes on to the copy; any other failure ends the
    // move here.
    if (errno != EXDEV) return FXErrorUtil::ErrorErrNo(FX_HERE, errno, "Failed to move [%s] to [%s]", from.c_str(), to.c_str());
    COzError err = COzFile::Copy(from.c_str(), to.c_str());
    if (err.IsError()) return err.Push(FX_HERE);
    // The source goes only after the copy succeeded. If it cannot be removed, both files remain
    // and the caller gets an error.
    if (::unlink(from.c_str()) != 0) return FXErrorUtil::ErrorErrNo(FX_HERE, errno, "Failed to remove [%s]", from.c_str());
    return COzError::Success();
}

COzError FXFile::RemoveFolder(const std::string& path, uint32_t) {
    struct stat st;
    if (::lstat(path.c_str(), &st) != 0) return FXErrorUtil::ErrorErrNo(FX_HERE, errno, "No folder [%s]", path.c_str());
    if (!S_ISDIR(st.st_mode)) return FXErrorUtil::ErrorErrNo(FX_HERE, ENOTDIR, "Not a folder [%s]", path.c_str());
    std::error_code ec;
    std::filesystem::remove_all(path, ec); // removes links below as links
    if (ec) return FXErrorUtil::ErrorErrNo(FX_HERE, ec.value(), "Failed to remove folder [%s]", path.c_str());
    return COzError::Success();
}

COzError FXFile::DeleteMatchingFiles(const std::string& pathPattern, int, int* removed) {
    size_t slash = pathPattern.rfind('/');
    // "/tmp/a*.log" gives folder "/tmp" and pattern "a*.log", "/x" gives "/" and "x", and "a*"
    // gives "." and "a*". Wildcards in the folder part are taken literally.
    const std::string folder = slash == std::string::npos ? "." : slash == 0 ? "/" : pathPattern.substr(0, slash);
    const std::string pattern = slash == std::string::npos ? pathPattern : pathPattern.substr(slash + 1);
    DIR* dir = ::opendir(folder.c_str());
    if (!dir) return FXErrorUtil::ErrorErrNo(FX_HERE, errno, "Failed to open folder [%s]", folder.c_str());
    int count = 0;
    COzError result = COzError::Success();
    while (struct dirent* entry = ::readdir(dir)) {
        // Without flags, "*" also matches names that begin with a dot.
        if (::fnmatch(pattern.c_str(), entry->d_name, 0) != 0) continue;
        struct stat st;
        // Folders and entries that cannot be examined are passed over without an error; a link is
        // judged as itself, so it is removed and its target stays.
        if (::fstatat(dirfd(dir), entry->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0 || S_ISDIR(st.st_mode)) continue;
        if (::unlinkat(dirfd(dir), entry->d_name, 0) == 0) {
            ++count;
        } else if (!result.IsError()) {
            // The first failure is kept and the loop goes on, so the count can be above zero
            // although an error is returned.
            result = FXErrorUtil::ErrorErrNo(FX_HERE, errno, "Failed to remove [%s/%s]", folder.c_str(), entry->d_name);
        }
    }
    ::closedir(dir);
    if (removed) *removed = count;
    return result;
}
