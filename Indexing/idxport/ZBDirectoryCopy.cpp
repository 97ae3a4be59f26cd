// Copies of files and folder trees: file by file, or by an external command that is checked
// against listings of both trees.
#include "idxport/ZBDirectory.h"

#include "base/RyProcess.h"
#include "icommon/PathHelpers.h"

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <map>
#include <strings.h>
#include <sys/sendfile.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

const char* const kSourceMoniker = "_idx_src_dir_";
const char* const kDestMoniker = "_idx_dest_dir_";
const size_t kCopyChunk = 4096;

bool isDotName(const char* name) { return std::strcmp(name, ".") == 0 || std::strcmp(name, "..") == 0; }

// The program name of a command: between leading double quotes, or before the first blank.
bool programName(const std::string& command, std::string& name) {
    std::string::size_type end;
    if (!command.empty() && command[0] == '"') {
        end = command.find('"', 1);
        if (end == std::string::npos) return false;
        name = command.substr(1, end - 1);
    } else {
        end = command.find(' ', 1);
        if (end == std::string::npos) return false;
        name = command.substr(0, end);
    }
    return !name.empty();
}

// Replaces the first moniker found in the words (in command order) by the folder. The words
// come from the command as the caller wrote it, so a folder name never becomes words of its own.
bool replaceInWords(std::vector<std::string>& words, const char* moniker, const std::string& folder) {
    for (std::string& word : words)
        if (IdxReplaceString(word, moniker, folder.c_str()) == 0) return true;
    return false;
}

// Paths of a listing relative to its root ("./..."), with their sizes.
std::map<std::string, unsigned long long> relativeListing(const ZBDirectory::FileList& files, const std::string& root) {
    std::map<std::string, unsigned long long> relative;
    for (const auto& f : files) {
        std::string path = f.first;
        IdxReplaceString(path, root.c_str(), ".");
        relative[path] = f.second;
    }
    return relative;
}

// Copies in the kernel: copy_file_range, then sendfile. True when the whole file is copied.
// On any refusal or error the descriptors' offsets stand where the copy stopped, and the
// buffered copy goes on from there: it reports a real fault with the errno and message it
// always gave. Some pseudo files report no data to these calls, so a first call that copies
// nothing is left to read() as well.
bool kernelCopy(int in, int out) {
    const size_t kMaxChunk = size_t(1) << 30;
    bool copied = false;
    bool rangeCall = true;
    for (;;) {
        ssize_t n = rangeCall ? ::copy_file_range(in, nullptr, out, nullptr, kMaxChunk, 0)
                              : ::sendfile(out, in, nullptr, kMaxChunk);
        if (n > 0) {
            copied = true;
        } else if (n == 0) {
            return copied;
        } else if (errno != EINTR) {
            if (!rangeCall) return false;
            rangeCall = false;
        }
    }
}

int bufferedCopy(int in, int out, const char* from, const char* to, int* error, TDebuggable& log) {
    char buffer[kCopyChunk];
    for (;;) {
        ssize_t n = ::read(in, buffer, sizeof buffer);
        if (n < 0) {
            *error = errno;
            log.debug(1, "cannot read %s, errno %d\n", from, *error);
            return -1;
        }
        if (n == 0) return 0;
        errno = 0;
        ssize_t written = ::write(out, buffer, static_cast<size_t>(n));
        if (written != n) {
            *error = errno ? errno : EIO; // a short write leaves errno alone
            log.debug(1, "cannot write %s, return value %d errno %d\n", to, static_cast<int>(written), *error);
            return -1;
        }
    }
}

// Makes a destination sub-folder, or reuses the folder of that name; a link standing there is
// never followed (ELOOP). 0 or errno.
int makeTargetFolder(const std::string& target) {
    if (::mkdir(target.c_str(), 0755) == 0) return 0;
    if (errno != EEXIST) return errno;
    struct stat existing;
    if (::lstat(target.c_str(), &existing) != 0) return errno;
    return S_ISDIR(existing.st_mode) ? 0 : S_ISLNK(existing.st_mode) ? ELOOP : EEXIST;
}

// Gives a descriptor opened without waiting back its blocking mode.
bool blocking(int fd) {
    int flags = ::fcntl(fd, F_GETFL);
    return flags >= 0 && ::fcntl(fd, F_SETFL, flags & ~O_NONBLOCK) == 0;
}

} // namespace

bool ZBDirectory::holdsFolder(const char* dest) const {
    struct stat source;
    if (!stream || ::fstat(::dirfd(stream), &source) != 0) return false;
    int fd = ::open(dest, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    // Up the parents to the root, whose ".." is itself; a depth bound keeps a strange file
    // system from holding the walk.
    for (int depth = 0; fd >= 0 && depth < 4096; ++depth) {
        struct stat here, up;
        int parent = -1;
        bool found = ::fstat(fd, &here) == 0 && here.st_dev == source.st_dev && here.st_ino == source.st_ino;
        if (!found) parent = ::openat(fd, "..", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        if (parent >= 0 && ::fstat(parent, &up) == 0 && up.st_dev == here.st_dev && up.st_ino == here.st_ino) {
            ::close(parent);
            parent = -1;
        }
        ::close(fd);
        if (found) return true;
        fd = parent;
    }
    if (fd >= 0) ::close(fd);
    return false;
}

int ZBCopyFile(const char* from, const char* to, int* error) {
    TDebuggable log;
    log.setDebugPrefix("ZBCOPYFILE");
    // Opened without waiting: a pipe with no writer or a device never holds the copy.
    int in = ::open(from, O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    struct stat source;
    if (in >= 0 && (::fstat(in, &source) != 0 || !(S_ISREG(source.st_mode) || S_ISDIR(source.st_mode)))) {
        ::close(in);
        in = -1;
        errno = EINVAL;
    }
    if (in < 0 || !blocking(in)) {
        *error = errno;
        log.debug(1, "cannot open %s for read, errno %d\n", from, *error);
        if (in >= 0) ::close(in);
        return -1;
    }
    // Not cut before it is known to be another file than the source; a link there is refused.
    int out = ::open(to, O_WRONLY | O_CREAT | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC, 0744);
    struct stat target;
    if (out >= 0 && ::fstat(out, &target) == 0 && target.st_dev == source.st_dev && target.st_ino == source.st_ino) {
        ::close(out);
        out = -1;
        errno = EINVAL;
        log.debug(1, "%s is the source file %s itself\n", to, from);
    }
    if (out >= 0 && (!blocking(out) || (S_ISREG(target.st_mode) && ::ftruncate(out, 0) != 0))) {
        int err = errno;
        ::close(out);
        out = -1;
        errno = err;
    }
    if (out < 0) {
        *error = errno;
        log.debug(1, "cannot open %s for write, errno %d\n", to, *error);
        ::close(in);
        return -1;
    }
    int result = kernelCopy(in, out) ? 0 : bufferedCopy(in, out, from, to, error, log);
    ::close(in);
    ::close(out);
    return result;
}

int ZBDirectory::copyFiles(const char* dest, const char* exceptName) { return copyFiles(dest, exceptName, false); }

int ZBDirectory::copyFiles(const char* dest, const char* exceptName, bool ignoreCopyErrors) {
    if (!openFlag) {
        debug(1, "copyFiles to %s attempted before open\n", dest ? dest : "(null)");
        return -1;
    }
    if (!dest) {
        lastError = EINVAL;
        debug(1, "copyFiles of %s: no destination\n", folderPath.c_str());
        return -1;
    }
    if (holdsFolder(dest)) {
        lastError = EINVAL;
        debug(1, "copyFiles: %s is %s or lies inside it\n", dest, folderPath.c_str());
        return -1;
    }
    std::string source, target;
    while (const char* name = read()) {
        if (isDotName(name)) continue;
        if (exceptName && strcasecmp(exceptName, name) == 0) continue;
        if (!composePath(name, source, "copyFiles")) return -1;
        target = std::string(dest) + "/" + name;
        if (target.size() > kMaxPath) {
            lastError = ENAMETOOLONG;
            debug(1, "copyFiles: path %s is longer than %d characters\n", target.c_str(), static_cast<int>(kMaxPath));
            return -1;
        }
        if (recursive && isFolder(source)) {
            if (int err = makeTargetFolder(target)) {
                debug(1, "createCopy: cannot mkdir %s (errno %d)\n", target.c_str(), err);
                return -1;
            }
            ZBDirectory sub;
            sub.setRecursion(true);
            if (sub.open(source.c_str()) != 0) {
                debug(1, "createCopy: cannot open '%s', code %d", source.c_str(), sub.getLastError());
                return -1;
            }
            if (sub.copyFiles(target.c_str(), exceptName) != 0) {
                debug(1, "createCopy: cannot copy '%s' to '%s', code %d", source.c_str(), target.c_str(), lastError);
                return -1;
            }
            continue;
        }
        if (ZBCopyFile(source.c_str(), target.c_str(), &lastError) != 0) {
            if (!ignoreCopyErrors) {
                debug(1, "copyFiles cannot copy '%s' to '%s', code %d\n", source.c_str(), target.c_str(), lastError);
                return -1;
            }
            debug(1, "copyFiles cannot copy '%s' to '%s', code %d. Ignore copy error and continue.\n", source.c_str(),
                  target.c_str(), lastError);
        }
    }
    if (lastError != 0) {
        debug(1, "copyFiles %s to %s directory read failed\n", folderPath.c_str(), dest);
        return -1;
    }
    return 0;
}

int ZBDirectory::runExternalCopy(const char* dest, const std::string& command) {
    std::string program;
    if (!programName(command, program)) {
        debug(-1, "failed to extract command name from external command [%s], make sure binary name is within double "
                  "quotes",
              command.c_str());
        return -1;
    }
    std::string shown = command;
    std::vector<std::string> words = RyProcess::SplitCommandLine(command);
    if (IdxReplaceString(shown, kSourceMoniker, folderPath.c_str()) != 0 ||
        IdxReplaceString(shown, kDestMoniker, dest) != 0 || !replaceInWords(words, kSourceMoniker, folderPath) ||
        !replaceInWords(words, kDestMoniker, dest)) {
        debug(-1, "failed to replace monikers in the external command, check the command syntax again");
        return -1;
    }
    {
        RyProcess process;
        std::string errorText;
        if (!process.StartProcess(program.c_str(), words, &errorText, 0)) {
            debug(-1, "failed to execute external copy command, command [%s] error [%s]", shown.c_str(),
                  errorText.c_str());
            return -1;
        }
        debug(-1, "launched external copy command, command [%s] pid [%d]", shown.c_str(), process.GetChildPid());
        int exitCode = 0;
        char waitError[1024] = {0};
        // The exit code says nothing here: the listings below decide.
        if (!process.WaitForProcessToEnd(exitCode, waitError, sizeof waitError, -1)) {
            debug(-1, "external copy command failed, command [%s] error [%s]", shown.c_str(), waitError);
            return -1;
        }
    }
    FileList sourceFiles, destFiles;
    if (listFiles(folderPath, sourceFiles) != 0 || listFiles(dest, destFiles) != 0) {
        debug(-1, "source and destination directory comparision failed, could not list files in the directories");
        return -1;
    }
    std::map<std::string, unsigned long long> copied = relativeListing(destFiles, dest);
    for (const auto& f : sourceFiles) {
        std::string relative = f.first;
        IdxReplaceString(relative, folderPath.c_str(), ".");
        debug(2, "validating copy [%s]", relative.c_str());
        if (relative == "./State") continue;
        auto it = copied.find(relative);
        if (it == copied.end() || it->second != f.second) {
            debug(-1, "source and destination directory comparision failed, first miss = [%s]", relative.c_str());
            return -1;
        }
    }
    return 0;
}

int ZBDirectory::copyFilesExternal(const char* dest, const char* exceptName, std::string command) {
    if (runExternalCopy(dest ? dest : "", command) == 0) return 0;
    debug(0, "fallback to traditional copy since external copy method failed");
    return copyFiles(dest, exceptName);
}
