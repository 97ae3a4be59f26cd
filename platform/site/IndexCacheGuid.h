// The identity of a media server's index cache and its disk use.
//
// The registry names, per client, the media server's GUID, the cache's GUID and the cache
// folder (section "IndexCache_<client>": "sSnGuid", "sCacheGuid", "dIndexCachePath"). The
// cache folder carries a label file naming the cache GUID for the media server that owns it,
// so a folder that another server or an older cache left behind is told apart.
#pragma once

#include "base/COzError.h"
#include "site/I2Utils.h"

#include <cstdint>
#include <mutex>
#include <string>
#include <vector>

class I2::Utils::TIndexCacheStats {
public:
    TIndexCacheStats() = default;

    uint64_t getTotalSize() const { return totalSize_; }
    uint64_t getTotalPayloadSize() const { return payloadSize_; }
    uint64_t getFileCount() const { return files_; }
    uint64_t getFolderCount() const { return folders_; }
    uint64_t getUnreadCount() const { return unread_; }

    // The volume's figures, whether it is low on space, and two figures of the cleanup.
    void setDiskStats(uint64_t total, uint64_t free, bool lowSpace, uint64_t cleanupPending, uint64_t cleanupFreed);

    // The column names, and the record's values in the same order, comma-separated decimals.
    static std::string getCSVHeader();
    std::string getCSVLine() const;

private:
    friend class TCacheGuidHelper;

    uint64_t measuredAt_ = 0;   // seconds since the epoch of the last measurement
    uint64_t totalSize_ = 0;    // bytes of the cache's own files
    uint64_t payloadSize_ = 0;  // bytes of the logs cache's files
    uint64_t files_ = 0, folders_ = 0, unread_ = 0;
    uint64_t diskTotal_ = 0, diskFree_ = 0, lowSpace_ = 0, cleanupPending_ = 0, cleanupFreed_ = 0;
};

class I2::Utils::TCacheGuidHelper {
public:
    // The label file in a cache folder: lines "<server GUID>=<cache GUID>".
    static constexpr const char* kLabelFile = "IndexCache.label";

    // The media server's and the cache's GUID of a client; empty texts when not set.
    static COzError readSnAndCacheGuidFromRegistry(const std::string& focus, const std::string& client,
                                                   std::string& snGuid, std::string& cacheGuid);
    // The client's cache folder; an error when it is not set. The first name is the caller's
    // log name, used in the error text only.
    COzError readIcdPathFromRegistry(const std::string& logClientName, const std::string& client,
                                     std::string& folder);

    // The cache GUID the folder's label gives the server; an error when the label is missing,
    // unreadable or names no cache for the server.
    COzError readLabel(const std::string& folder, const std::string& snGuid, std::string& label);
    static bool isLabelEqual(const std::string& label, const std::string& cacheGuid);
    // Replaces the label with one naming the cache for the server (whole or not at all).
    COzError writeLabel(const std::string& folder, const std::string& snGuid, const std::string& cacheGuid);
    // The label text's cache GUID for the server; false when it names none. Lines longer
    // than a GUID's text or holding control characters are ignored.
    static bool parseLabel(const std::string& text, const std::string& snGuid, std::string& label);

    // The file whose presence says that the cache's catalog is being migrated.
    static std::string makeMarkerFilePath(const std::string& folder);

    // Adds the folder's files to the record: bytes, files and folders, below it and not
    // following links; a file with several links counts once. The logs cache's folder counts
    // as payload. An error when the folder cannot be read; entries that cannot be read are
    // counted and also give an error, with the figures of the rest.
    static COzError getIndexCacheDiskUsage(const std::string& folder, TIndexCacheStats& stats);

    // Hands the record to the platform's statistics store (IdxStatsStore).
    static COzError storeStats(uint32_t clientId, const std::string& folder, const TIndexCacheStats& stats);
};

namespace rysite {

// The platform's statistics store in this stand-in: what was handed over, in order; it can be
// made to refuse.
class IdxStatsStore {
public:
    struct Entry {
        uint32_t clientId;
        std::string folder;
        std::string line;
    };
    static IdxStatsStore& instance();
    // Empty error text: stores succeed.
    void failWith(const std::string& error);
    std::vector<Entry> entries() const;
    void clear();
    COzError store(uint32_t clientId, const std::string& folder, const std::string& line);

private:
    mutable std::mutex mutex_;
    std::vector<Entry> entries_;
    std::string error_;
};

} // namespace rysite
