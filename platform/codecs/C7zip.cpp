#include "codecs/C7zip.h"

#include "base/ConfinedOpen.h"
#include "base/UtfConversion.h"
#include "log/RefusalSummary.h"
#include "log/RYDebugFunction.h"

#include <archive.h>
#include <archive_entry.h>

#include <algorithm>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <memory>
#include <sys/stat.h>
#include <unistd.h>

namespace {

constexpr size_t kChunkBytes = 1 << 20;

struct ArchiveCloser {
    void operator()(archive* a) const { archive_write_free(a); }
};
struct ReaderCloser {
    void operator()(archive* a) const { archive_read_free(a); }
};
struct EntryFree {
    void operator()(archive_entry* e) const { archive_entry_free(e); }
};

class Fd {
public:
    explicit Fd(int fd = -1) : fd_(fd) {}
    ~Fd() {
        if (fd_ >= 0) ::close(fd_);
    }
    Fd(const Fd&) = delete;
    Fd& operator=(const Fd&) = delete;
    int get() const { return fd_; }
    int release() {
        int fd = fd_;
        fd_ = -1;
        return fd;
    }
    void reset(int fd) {
        if (fd_ >= 0) ::close(fd_);
        fd_ = fd;
    }

private:
    int fd_;
};

// Archive names may separate with either slash.
std::string slashed(std::string name) {
    std::replace(name.begin(), name.end(), '\\', '/');
    return name;
}

std::string archiveText(archive* a) {
    const char* text = archive_error_string(a);
    return text ? text : "unknown archive error";
}

bool writeAll(int fd, const char* data, size_t n) {
    while (n > 0) {
        ssize_t w = ::write(fd, data, n);
        if (w < 0 && errno == EINTR) continue;
        if (w <= 0) return false;
        data += w;
        n -= size_t(w);
    }
    return true;
}

// Adds one file under its base name; "" on success, else why not.
std::string addOne(archive* a, const std::string& path, std::vector<char>& buffer) {
    Fd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
    struct stat st;
    if (fd.get() < 0 || ::fstat(fd.get(), &st) != 0) return std::string("cannot open: ") + strerror(errno);
    if (!S_ISREG(st.st_mode)) return "not a regular file";
    std::string base = path.substr(path.find_last_of('/') == std::string::npos ? 0 : path.find_last_of('/') + 1);
    std::unique_ptr<archive_entry, EntryFree> entry(archive_entry_new());
    archive_entry_set_pathname(entry.get(), base.c_str());
    archive_entry_set_size(entry.get(), st.st_size);
    archive_entry_set_filetype(entry.get(), AE_IFREG);
    archive_entry_set_perm(entry.get(), 0644);
    archive_entry_set_mtime(entry.get(), st.st_mtime, 0);
    if (archive_write_header(a, entry.get()) != ARCHIVE_OK) return archiveText(a);
    int64_t left = st.st_size;   // a file that grows meanwhile is cut at the size announced
    while (left > 0) {
        ssize_t n = ::read(fd.get(), buffer.data(), size_t(std::min<int64_t>(left, int64_t(buffer.size()))));
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return std::string("read failed: ") + strerror(errno);
        if (n == 0) return "file shrank while it was added";
        if (archive_write_data(a, buffer.data(), size_t(n)) != n) return archiveText(a);
        left -= n;
    }
    return "";
}

// Writes the entry's data into a private file in `dirFd` and gives it the name `base` only
// once it is whole: a damaged entry leaves a file already of that name as it was. "" on
// success, else why not.
std::string extractInto(archive* a, int dirFd, const std::string& base, std::vector<char>& buffer) {
    // What already stands in the file's place and is no file (a folder an earlier entry made, a
    // link) refuses the entry here, before any byte is written and without the per-name log
    // line the final rename would write: an archive's refusals cost the log one line in all.
    struct stat st;
    if (::fstatat(dirFd, base.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 && !S_ISREG(st.st_mode))
        return S_ISLNK(st.st_mode) ? "a link stands in the file's place" : "something else than a file stands in its place";
    std::string temp, why;
    Fd out(confined::createPrivateIn(dirFd, temp, 0644, &why));
    if (out.get() < 0) return "cannot create: " + why;
    for (;;) {
        la_ssize_t n = archive_read_data(a, buffer.data(), buffer.size());
        if (n == 0) break;
        if (n < 0) {
            why = archiveText(a);
            break;
        }
        if (!writeAll(out.get(), buffer.data(), size_t(n))) {
            why = std::string("write failed: ") + strerror(errno);
            break;
        }
    }
    if (why.empty() && ::close(out.release()) != 0) why = std::string("close failed: ") + strerror(errno);
    if (!why.empty()) {
        ::unlinkat(dirFd, temp.c_str(), 0);
        return why;
    }
    return confined::renameIntoPlace(dirFd, temp, base, &why) ? "" : why;
}

// Writes the entry's data beneath the open folder `rootFd`; "" on success, else why not.
std::string extractOne(archive* a, int rootFd, const std::string& name, std::vector<char>& buffer) {
    std::string folder, base, why;
    confined::splitLast(slashed(name), folder, base);
    Fd dir(confined::openFolderIn(rootFd, folder, true, &why));
    if (dir.get() < 0) return "cannot make its folder: " + why;
    return extractInto(a, dir.get(), base, buffer);
}

// Why an entry cannot be written out at all, or "". A folder entry is a kind of its own.
std::string unsafeEntry(archive_entry* entry, const std::string& name) {
    if (archive_entry_hardlink(entry) || archive_entry_symlink(entry)) return "not a regular file";
    const auto type = archive_entry_filetype(entry);
    if (type != AE_IFREG && type != AE_IFDIR) return "not a regular file";
    if (!isPlainRelativePath(name)) return "unsafe name";
    return "";
}

// A folder entry's name without the trailing separators that archivers give it ("sub/").
std::string folderEntryName(std::string name) {
    while (!name.empty() && (name.back() == '/' || name.back() == '\\')) name.pop_back();
    return name;
}

constexpr size_t kBufferBytes = size_t(1) << 16;

using Reader = std::unique_ptr<archive, ReaderCloser>;

// A reader of 7-Zip archives, under any filter.
Reader newReader() {
    Reader a(archive_read_new());
    archive_read_support_format_7zip(a.get());
    archive_read_support_filter_all(a.get());
    return a;
}

// Calls visit(entry, name) for each entry in turn. "" once every entry was seen, or why the
// archive could not be read on (the entries before were visited).
template <class Visit>
std::string eachEntry(archive* a, Visit visit) {
    for (;;) {
        archive_entry* entry = nullptr;
        int r = archive_read_next_header(a, &entry);
        if (r == ARCHIVE_EOF) return "";
        if (r != ARCHIVE_OK && r != ARCHIVE_WARN) return "damaged archive: " + archiveText(a);
        const char* raw = archive_entry_pathname(entry);
        visit(entry, std::string(raw ? raw : ""));
    }
}

} // namespace

std::wstring toWideText(const std::string& text) {
    std::wstring out;
    for (size_t i = 0; i < text.size();) {
        unsigned int cp = 0;
        unsigned int* to = &cp;
        const unsigned char* from = reinterpret_cast<const unsigned char*>(text.data()) + i;
        const unsigned char* start = from;
        size_t len = 1;
        unsigned char c = *from;
        if (c >= 0xF0) len = 4;
        else if (c >= 0xE0) len = 3;
        else if (c >= 0xC0) len = 2;
        if (i + len <= text.size() && ConvertUTF8toUTF32(&from, start + len, &to, to + 1) == conversionOK) {
            out.push_back(wchar_t(cp));
            i += len;
        } else {
            out.push_back(wchar_t(c));
            ++i;
        }
    }
    return out;
}

std::string fromWideText(const std::wstring& text) {
    std::string out;
    for (wchar_t w : text) {
        unsigned int cp = static_cast<unsigned int>(w);
        unsigned char bytes[4];
        const unsigned int* from = &cp;
        unsigned char* to = bytes;
        if (ConvertUTF32toUTF8(&from, from + 1, &to, bytes + 4) == conversionOK)
            out.append(reinterpret_cast<char*>(bytes), size_t(to - bytes));
        else
            out.push_back('?');
    }
    return out;
}

bool isPlainRelativePath(const std::string& name) {
    std::vector<std::string> parts;
    return confined::splitName(slashed(name), parts);
}

C7zip::C7zip(const std::string& folder, int format) : folder_(folder), format_(format) {}

void C7zip::SetCompressionLevel(int level) { level_ = level < 0 ? 0 : level > 9 ? 9 : level; }

COzError C7zip::Initialize() {
    ready_ = false;
    if (format_ != kFormat7z)
        return FXErrorUtil::ErrorErrNo(FX_HERE, EINVAL, "compression format %d is not supported", format_);
    struct stat st;
    if (!folder_.empty() && (::stat(folder_.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)))
        return FXErrorUtil::ErrorErrNo(FX_HERE, ENOENT, "archiver folder %s is missing", folder_.c_str());
    ready_ = true;
    return COzError::Success();
}

COzError C7zip::AddFilesToArchive(const std::string& archivePath, const std::vector<std::string>& files,
                                  std::map<std::wstring, std::wstring>& failures) {
    if (!ready_) return FXErrorUtil::ErrorErrNo(FX_HERE, EINVAL, "archiver not initialised");
    std::unique_ptr<archive, ArchiveCloser> a(archive_write_new());
    char level[4];
    std::snprintf(level, sizeof level, "%d", level_);
    if (archive_write_set_format_7zip(a.get()) != ARCHIVE_OK ||
        archive_write_set_format_option(a.get(), "7zip", "compression", "lzma2") != ARCHIVE_OK ||
        archive_write_set_format_option(a.get(), "7zip", "compression-level", level) != ARCHIVE_OK)
        return FXErrorUtil::ErrorErrNo(FX_HERE, EINVAL, "7z writer: %s", archiveText(a.get()).c_str());
    if (archive_write_open_filename(a.get(), archivePath.c_str()) != ARCHIVE_OK)
        return FXErrorUtil::ErrorErrNo(FX_HERE, EIO, "cannot write archive %s: %s", archivePath.c_str(),
                                       archiveText(a.get()).c_str());
    std::vector<char> buffer(kChunkBytes);
    bool failed = false;
    for (const std::string& path : files) {
        std::string why = addOne(a.get(), path, buffer);
        if (!why.empty()) {
            failures[toWideText(path)] = toWideText(why);
            failed = true;
            break;   // the writer may be inside an entry: nothing more can go in
        }
    }
    bool closed = archive_write_close(a.get()) == ARCHIVE_OK;
    std::string closeText = closed ? "" : archiveText(a.get());
    if (failed || !closed) ::unlink(archivePath.c_str());
    if (!closed && !failed)
        return FXErrorUtil::ErrorErrNo(FX_HERE, EIO, "cannot finish archive %s: %s", archivePath.c_str(),
                                       closeText.c_str());
    return COzError::Success();
}

COzError C7zip::ExtractFilesFromArchive(const std::string& archivePath, std::string& folder) {
    if (!ready_) return FXErrorUtil::ErrorErrNo(FX_HERE, EINVAL, "archiver not initialised");
    std::string why;
    Fd root(confined::openFolder(folder, "", false, &why));
    if (root.get() < 0)
        return FXErrorUtil::ErrorErrNo(FX_HERE, errno, "cannot open folder %s: %s", folder.c_str(), why.c_str());
    size_t cut = archivePath.rfind('/');
    std::string parent = cut == std::string::npos ? "" : cut == 0 ? "/" : archivePath.substr(0, cut);
    std::string base = cut == std::string::npos ? archivePath : archivePath.substr(cut + 1);
    Fd archive(confined::openFile(parent, base, O_RDONLY, 0, false, &why));
    if (archive.get() < 0)
        return FXErrorUtil::ErrorErrNo(FX_HERE, errno, "cannot read archive %s: %s", archivePath.c_str(), why.c_str());
    return ExtractFilesFromArchive(archive.get(), archivePath, root.get());
}

COzError C7zip::ExtractFilesFromArchive(int archiveFd, const std::string& shownArchive, int folderFd) {
    return extract(archiveFd, shownArchive, folderFd, nullptr);
}

COzError C7zip::ExtractFileFromArchive(int archiveFd, const std::string& shownArchive, int folderFd,
                                       const std::string& name) {
    return extract(archiveFd, shownArchive, folderFd, &name);
}

COzError C7zip::extract(int archiveFd, const std::string& shownArchive, int folderFd, const std::string* only) {
    if (!ready_) return FXErrorUtil::ErrorErrNo(FX_HERE, EINVAL, "archiver not initialised");
    Reader a(newReader());
    if (archive_read_open_fd(a.get(), archiveFd, kBufferBytes) != ARCHIVE_OK)
        return FXErrorUtil::ErrorErrNo(FX_HERE, EBADMSG, "cannot read archive %s: %s", shownArchive.c_str(),
                                       archiveText(a.get()).c_str());
    std::vector<char> buffer(kBufferBytes);
    RefusalSummary refused;    // logged once, whatever their number
    confined::QuietRefusals quiet;   // the opens on the way log none one by one
    RefusalSummary failed;     // the entries that fail the extraction
    bool written = false;
    std::string damaged = eachEntry(a.get(), [&](archive_entry* entry, const std::string& rawName) {
        const bool folder = archive_entry_filetype(entry) == AE_IFDIR;
        const std::string entryName = folder ? folderEntryName(rawName) : rawName;
        // For one file, another entry (or an unsafe one of its name) is refused without
        // failing the extraction: only the lack of a whole entry of that name fails it.
        std::string why = only && (folder || entryName != *only || written) ? "not the file asked for"
                                                                              : unsafeEntry(entry, entryName);
        if (why.empty() && folder) {
            // An archived folder, empty or not, is made beneath the target folder.
            std::string cause;
            Fd made(confined::openFolderIn(folderFd, entryName, true, &cause));
            if (made.get() < 0) why = "cannot make the folder: " + cause;
            if (!why.empty()) failed.add(entryName, why);
        } else if (why.empty()) {
            why = only ? extractInto(a.get(), folderFd, *only, buffer)
                       : extractOne(a.get(), folderFd, entryName, buffer);
            written = written || why.empty();
            if (!why.empty()) failed.add(entryName, why);
        } else if (!only) {
            failed.add(entryName, why);
        }
        if (!why.empty()) refused.add(entryName, why);
    });
    if (refused.count())
        RYLOG(-1, "Refused %zu archive entries of %s: %s", refused.count(), shownArchive.c_str(),
              refused.text().c_str());
    std::string failure = failed.text();
    if (!damaged.empty()) failure += (failure.empty() ? "" : "; ") + damaged;
    if (only && failure.empty() && !written) failure = "no entry [" + *only + "]";
    if (!failure.empty())
        return FXErrorUtil::ErrorErrNo(FX_HERE, EBADMSG, "archive %s: %s", shownArchive.c_str(), failure.c_str());
    return COzError::Success();
}
