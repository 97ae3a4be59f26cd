/*
 * Ties an index cache folder to its owner through a label file of "guid=guid" lines, reads the
 * matching values from the configuration store and measures the disk use of a folder. readLabel
 * and writeLabel share one line format and length limit, so a change to one must be made in the
 * other. A measurement adds to a TIndexCacheStats, which storeStats turns into a CSV line for an
 * in-memory store with its own mutex.
 */
#include "site/IndexCacheGuid.h"

#include "base/ConfinedOpen.h"
#include "base/WholeFile.h"

#include "base/RyClock.h"
#include "config/ConfigStore.h"
#include "site/LogsCacheHandler.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <set>
#include <sstream>
#include <sys/stat.h>
#include <unistd.h>
#include <utility>

using I2::Utils;

namespace {

std::string sectionOf(const std::string& client) { return "IndexCache_" + client; }

// Longest line a label may hold: two GUID texts with braces and the '='.
constexpr size_t kMaxLabelLine = 160;
constexpr size_t kMaxLabelFile = 64 * 1024;

// The carriage return is trimmed too, so a label with CRLF line ends still matches. Text of blanks
// alone becomes empty.
std::string trimmed(const std::string& text) {
    size_t begin = text.find_first_not_of(" \t\r");
    if (begin == std::string::npos) return "";
    size_t end = text.find_last_not_of(" \t\r");
    return text.substr(begin, end - begin + 1);
}

} // namespace

// These values replace the earlier ones, whereas a disk usage measurement adds to its totals.
void Utils::TIndexCacheStats::setDiskStats(uint64_t total, uint64_t free, bool lowSpace, uint64_t cleanupPending,
                                           uint64_t cleanupFreed) {
    diskTotal_ = total;
    diskFree_ = free;
    lowSpace_ = lowSpace ? 1 : 0;
    cleanupPending_ = cleanupPending;
    cleanupFreed_ = cleanupFreed;
}

std::string Utils::TIndexCacheStats::getCSVHeader() {
    return "MeasuredAt,TotalSize,TotalPayloadSize,Files,Folders,Unread,DiskTotal,DiskFree,LowSpace,"
           "CleanupPending,CleanupFreed";
}

std::string Utils::TIndexCacheStats::getCSVLine() const {
    // The order must match getCSVHeader column by column, eleven in both; nothing checks this at
    // run time.
    const uint64_t values[] = {measuredAt_, totalSize_, payloadSize_, files_,          folders_,     unread_,
                               diskTotal_,  diskFree_,  lowSpace_,    cleanupPending_, cleanupFreed_};
    std::string line;
    for (uint64_t value : values) {
        if (!line.empty()) line += ',';
        line += std::to_string(value);
    }
    return line;
}

COzError Utils::TCacheGuidHelper::readSnAndCacheGuidFromRegistry(const std::string&, const std::string& client,
                                                                 std::string& snGuid, std::string& cacheGuid) {
    if (client.empty()) return FXErrorUtil::ErrorErrNo(FX_HERE, EINVAL, "no client name");
    auto& store = ryconfig::Store::instance();
    // Cleared first, and the results of the two reads are not tested: an unset value is no error
    // here, so the caller has to check for empty texts.
    snGuid.clear();
    cacheGuid.clear();
    store.get(sectionOf(client), "sSnGuid", snGuid);
    store.get(sectionOf(client), "sCacheGuid", cacheGuid);
    return COzError::Success();
}

COzError Utils::TCacheGuidHelper::readIcdPathFromRegistry(const std::string& logClientName, const std::string& client,
                                                          std::string& folder) {
    folder.clear();
    // Unlike a missing GUID, a missing folder is an error.
    if (client.empty() || !ryconfig::Store::instance().get(sectionOf(client), "dIndexCachePath", folder))
        return FXErrorUtil::ErrorErrNo(FX_HERE, ENOENT, "[%s] no index cache folder set for client [%s]",
                                       logClientName.c_str(), client.c_str());
    return COzError::Success();
}

bool Utils::TCacheGuidHelper::parseLabel(const std::string& text, const std::string& snGuid, std::string& label) {
    // An empty GUID would otherwise match a line that starts with '='.
    if (snGuid.empty()) return false;
    std::istringstream lines(text);
    std::string line;
    while (std::getline(lines, line)) {
        // An unfit line is skipped and does not end the search, so a good line after it can still
        // match.
        if (line.size() > kMaxLabelLine) continue;
        bool control = false;
        // The unsigned type keeps bytes from 0x80 up from turning negative and counting as control
        // characters. Tab and carriage return pass because trimming handles them.
        for (unsigned char c : line) control |= (c < 0x20 && c != '\t' && c != '\r') || c == 0x7F;
        if (control) continue;
        size_t eq = line.find('=');
        if (eq == std::string::npos) continue;
        // The line is split at its first '=', so the value may contain more of them. With the GUID
        // "A", the line " A = B=C\r" gives "B=C".
        if (trimmed(line.substr(0, eq)) != snGuid) continue;
        std::string value = trimmed(line.substr(eq + 1));
        // An empty value does not count as a match; the first line with a value wins.
        if (value.empty()) continue;
        label = value;
        return true;
    }
    return false;
}

COzError Utils::TCacheGuidHelper::readLabel(const std::string& folder, const std::string& snGuid, std::string& label) {
    // Cleared up front, so a failure does not leave an old label with the caller.
    label.clear();
    std::string path = folder + "/" + kLabelFile;
    // Only a regular file is a label: a link is not followed and a pipe is not waited on.
    std::string why;
    int fd = confined::openFile(folder, kLabelFile, O_RDONLY, 0, false, &why);
    if (fd < 0) {
        int err = errno;
        return FXErrorUtil::ErrorErrNo(FX_HERE, err, "cannot read cache label %s: %s", path.c_str(), why.c_str());
    }
    // One byte more than the limit is enough to detect an oversized file without reading it all:
    // 65536 bytes are accepted, while a full buffer of 65537 is refused below.
    std::string text(kMaxLabelFile + 1, '\0');
    size_t got = 0;
    while (got < text.size()) {
        // A read may return less than asked, so the loop goes on until the end of the file or a
        // full buffer; an interrupted read is repeated.
        ssize_t n = ::read(fd, &text[got], text.size() - got);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) {
            // Saved before the descriptor is closed, since close may change errno. Zero here means
            // the end of the file.
            int err = n < 0 ? errno : 0;
            if (err == 0) break;
            ::close(fd);
            return FXErrorUtil::ErrorErrNo(FX_HERE, err, "cannot read cache label %s: %s", path.c_str(), strerror(err));
        }
        got += static_cast<size_t>(n);
    }
    ::close(fd);
    text.resize(got);
    if (text.size() > kMaxLabelFile)
        return FXErrorUtil::ErrorErrNo(FX_HERE, EFBIG, "cache label %s is too large", path.c_str());
    if (!parseLabel(text, snGuid, label))
        return FXErrorUtil::ErrorErrNo(FX_HERE, EINVAL, "cache label %s names no cache for %s", path.c_str(),
                                       snGuid.c_str());
    return COzError::Success();
}

bool Utils::TCacheGuidHelper::isLabelEqual(const std::string& label, const std::string& cacheGuid) {
    // Two empty texts do not count as equal, so an unset cache GUID cannot match a missing label.
    return !label.empty() && label == cacheGuid;
}

COzError Utils::TCacheGuidHelper::writeLabel(const std::string& folder, const std::string& snGuid,
                                             const std::string& cacheGuid) {
    std::string line = snGuid + "=" + cacheGuid + "\n";
    // The extra 1 is for the newline, which parseLabel does not count. A '=' is barred from the
    // first GUID only, because the parser splits at the first one.
    if (snGuid.empty() || cacheGuid.empty() || line.size() > kMaxLabelLine + 1 ||
        snGuid.find_first_of("=\n\r") != std::string::npos || cacheGuid.find_first_of("\n\r") != std::string::npos)
        return FXErrorUtil::ErrorErrNo(FX_HERE, EINVAL, "not a label: [%s] [%s]", snGuid.c_str(), cacheGuid.c_str());
    std::string path = folder + "/" + kLabelFile;
    std::string why;
    // The single line is the whole new content, so labels for other GUIDs in the file do not
    // survive.
    if (int err = wholefile::replace(folder, kLabelFile, line, 0644, &why))
        return FXErrorUtil::ErrorErrNo(FX_HERE, err, "cannot write cache label %s: %s", path.c_str(), why.c_str());
    return COzError::Success();
}

std::string Utils::TCacheGuidHelper::makeMarkerFilePath(const std::string& folder) {
    return folder + "/CatalogMigration.inprogress";
}

COzError Utils::TCacheGuidHelper::getIndexCacheDiskUsage(const std::string& folder, TIndexCacheStats& stats) {
    // If the folder itself cannot be opened, stats stays untouched.
    int top = confined::openFolder(folder, "", false);
    if (top < 0) {
        int err = errno;
        return FXErrorUtil::ErrorErrNo(FX_HERE, err, "cannot read %s: %s", folder.c_str(), strerror(err));
    }
    std::string logsCache = LogsCacheHandler::Instance().GetLogsCachePath();
    // Compared as text, so the same folder written with a trailing slash counts towards the total
    // size, not the payload.
    bool payload = !logsCache.empty() && logsCache == folder;
    uint64_t bytes = 0, files = 0, folders = 0, unread = 0;
    std::set<std::pair<dev_t, ino_t>> linked;
    // Folders still to read, by path below `folder`: only the folder being read holds a
    // descriptor, however wide or deep the tree, and no link below `folder` is followed.
    std::vector<std::string> pending;
    int fd = top;
    std::string path;
    for (;;) {
        // On success the stream owns fd and closedir closes it; if fdopendir fails, the descriptor
        // is still ours and is closed in the else branch.
        if (DIR* dir = fd >= 0 ? ::fdopendir(fd) : nullptr) {
            while (struct dirent* entry = ::readdir(dir)) {
                const char* name = entry->d_name;
                // Only "." and ".." are left out; other names that begin with a dot are counted.
                if (name[0] == '.' && (name[1] == '\0' || (name[1] == '.' && name[2] == '\0'))) continue;
                struct stat st;
                // A symbolic link is measured as itself and counted as a file. An entry that
                // vanished after the listing ends up in unread.
                if (::fstatat(fd, name, &st, AT_SYMLINK_NOFOLLOW) != 0) {
                    ++unread;
                    continue;
                }
                if (S_ISDIR(st.st_mode)) {
                    ++folders;
                    // Kept relative to the top folder because openFolder starts from there: "b"
                    // found while reading "a" becomes "a/b".
                    pending.push_back(path.empty() ? std::string(name) : path + "/" + name);
                    continue;
                }
                // A file with several names counts once: 100 bytes under two names add one file
                // and 100 bytes. Files with a single link skip the set, which keeps it small.
                if (st.st_nlink > 1 && !linked.insert({st.st_dev, st.st_ino}).second) continue;
                ++files;
                bytes += static_cast<uint64_t>(st.st_size);
            }
            ::closedir(dir);
        } else {
            if (fd >= 0) ::close(fd);
            // A folder that cannot be read adds one here, however much it holds; below the top it
            // was already counted in folders.
            ++unread;
        }
        if (pending.empty()) break;
        // The last folder found is read next. path must change together with fd, as the names of
        // its subfolders are built from it.
        path = std::move(pending.back());
        pending.pop_back();
        fd = confined::openFolder(folder, path, false);
    }
    (payload ? stats.payloadSize_ : stats.totalSize_) += bytes;
    // The totals accumulate, so several folders can be measured into one object; measuredAt_ keeps
    // only the latest time.
    stats.files_ += files;
    stats.folders_ += folders;
    stats.unread_ += unread;
    stats.measuredAt_ = static_cast<uint64_t>(ryclock::now());
    // Reported after the totals are stored, so on this error stats still holds what could be read.
    if (unread)
        return FXErrorUtil::ErrorErrNo(FX_HERE, EACCES, "%llu entries below %s could not be read",
                                       static_cast<unsigned long long>(unread), folder.c_str());
    return COzError::Success();
}

COzError Utils::TCacheGuidHelper::storeStats(uint32_t clientId, const std::string& folder,
                                             const TIndexCacheStats& stats) {
    return rysite::IdxStatsStore::instance().store(clientId, folder, stats.getCSVLine());
}

namespace rysite {

IdxStatsStore& IdxStatsStore::instance() {
    static IdxStatsStore store;
    return store;
}

// While the text is not empty, store() fails with it and adds nothing; an empty text or clear()
// ends that.
void IdxStatsStore::failWith(const std::string& error) {
    std::lock_guard<std::mutex> lock(mutex_);
    error_ = error;
}

// Returns a copy made under the lock, so the caller can walk it while other threads store.
std::vector<IdxStatsStore::Entry> IdxStatsStore::entries() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return entries_;
}

void IdxStatsStore::clear() {
    std::lock_guard<std::mutex> lock(mutex_);
    entries_.clear();
    error_.clear();
}

COzError IdxStatsStore::store(uint32_t clientId, const std::string& folder, const std::string& line) {
    std::lock_guard<std::mutex> lock(mutex_);
    if (!error_.empty()) return FXErrorUtil::ErrorErrNo(FX_HERE, EIO, "%s", error_.c_str());
    entries_.push_back({clientId, folder, line});
    return COzError::Success();
}

} // namespace rysite
