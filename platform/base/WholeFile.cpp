#include "base/WholeFile.h"

#include "base/AppendWhole.h"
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

// Writes `length` bytes of `data` at `offset`; 0 or errno (EIO for a write that moved nothing).
int writeAllAt(int fd, const char* data, size_t length, off_t offset) {
    size_t done = 0;
    while (done < length) {
        if (storagefaults::on())
            if (int err = storagefaults::beforeWrite(fd, data + done, length - done, int64_t(offset + done))) return err;
        ssize_t n = ::pwrite(fd, data + done, length - done, off_t(offset + done));
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return n < 0 ? errno : EIO;
        done += static_cast<size_t>(n);
    }
    return 0;
}

int truncateTo(int fd, size_t length) {
    if (storagefaults::on())
        if (int err = storagefaults::beforeTruncate(fd, length)) return err;
    return ::ftruncate(fd, off_t(length)) == 0 ? 0 : errno;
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

int rewriteInPlace(int fd, const std::string& old, const std::string& content, std::string* why) {
    size_t same = 0;
    while (same < old.size() && same < content.size() && old[same] == content[same]) ++same;
    if (same == content.size() && same == old.size()) return 0;
    // A shorter text covers the old bytes past its end with line feeds in the same write: a
    // death before the cut leaves empty lines there, never the end of an old line read as a line.
    std::string written = content.substr(same);
    if (content.size() < old.size()) written.append(old.size() - content.size(), '\n');
    const char* step = "write";
    int err = writeAllAt(fd, written.data(), written.size(), off_t(same));
    if (err == 0 && content.size() < old.size()) {
        step = "cut";
        err = truncateTo(fd, content.size());
    }
    if (err == 0) {
        step = "sync";
        err = storagefaults::syncData(fd);
    }
    if (err != 0) {
        // Best effort: the old bytes back, so the lines that were there stay readable.
        if (writeAllAt(fd, old.data() + same, old.size() - same, off_t(same)) == 0) truncateTo(fd, old.size());
        return fail(err, step, why);
    }
    return 0;
}

int readAll(int fd, std::string& content) {
    content.clear();
    char buffer[8192];
    for (;;) {
        ssize_t n = ::pread(fd, buffer, sizeof buffer, off_t(content.size()));
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return errno;
        if (n == 0) return 0;
        content.append(buffer, size_t(n));
    }
}

int appendWhole(const std::string& folder, const std::string& name, const std::string& firstText,
                const std::string& text, mode_t mode, std::string* why) {
    // Read as well: the last byte tells whether an earlier line was cut.
    int fd = confined::openFile(folder, name, O_RDWR | O_CREAT | O_APPEND, mode, false, why);
    if (fd < 0) return errno;
    // A second name of another file (a hard link put here) would carry the text to that file.
    struct stat st = {};
    const int seen = ::fstat(fd, &st) == 0 ? 0 : errno;
    if (seen != 0 || st.st_nlink != 1) {
        ::close(fd);
        return seen != 0 ? fail(seen, "stat", why) : fail(EMLINK, "the file has another name", why);
    }
    appendwhole::Lead lead;
    lead.forEmptyFile = firstText;
    lead.endCutLine = true;
    const char* step = "append";
    int err = appendwhole::appendTo(fd, text, lead);
    // A failure of this close comes after the lock is gone: the line may be in, and is not cut.
    if (::close(fd) != 0 && err == 0) {
        err = errno;
        step = "close";
    }
    return err == 0 ? 0 : fail(err, step, why);
}

} // namespace wholefile
