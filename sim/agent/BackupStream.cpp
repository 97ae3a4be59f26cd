#include "sim/agent/BackupStream.h"

#include "base/RyClock.h"
#include "daverudifc/IndexingConnection.h"

#include <cstring>
#include <sys/stat.h>

namespace sim {

namespace {

// Bytes an entry takes in its archive file before its data (a header of the data format).
constexpr uint64_t kEntryHeaderBytes = 512;

bool sendsEntry(const WalkedEntry& e, const BackupJob& job) {
    if (job.level == 1 || e.type == EntryType::Folder) return true;
    return e.mtime > job.changedSince;
}

} // namespace

size_t longestIndexablePath() { return sizeof(ZBFileHeader::name) - 1; }

BackupFigures backupTree(DemoSite& site, const WalkResult& walked, const BackupJob& job, std::vector<SentEntry>* sent,
                         const std::function<void(size_t)>& progress) {
    BackupFigures f;
    IndexingConnection connection;
    connection.setDebugPrefix("BackupStream");
    const std::string token = site.jobToken(job.jobId), mediaServer = site.mediaServerName();
    if (connection.initialize(DemoSite::kOrbGridId, site.appId(), DemoSite::kAppType, RYBkpLevel(job.level),
                              token.c_str(), mediaServer.c_str(), site.mediaServerClient().c_str(), 0) != 0) {
        f.error = "the update-index connection did not initialise";
        return f;
    }
    const time_t started = job.startTime ? job.startTime : ryclock::now();
    ArchiveFileId_t afile{uint32_t(DemoSite::kOrbGridId), DemoSite::kArchiveGroup, 0};
    uint64_t offset = 0;
    size_t inArchiveFile = 0, sinceRestart = 0;
    auto fail = [&](const std::string& what, const std::string& path) {
        f.error = what + (path.empty() ? std::string() : " at " + printable(path));
        return f; // the connection's destructor ends the backup as suspended
    };
    auto restartPoint = [&]() {
        if (connection.updateRestartInfo(offset) != 0) return false;
        ++f.restartPoints;
        sinceRestart = 0;
        return true;
    };

    for (const WalkedEntry& e : walked.entries) {
        if (!sendsEntry(e, job)) continue;
        if (e.path.size() > longestIndexablePath()) {
            ++f.tooLong;
            continue;
        }
        if (afile.aFileNumber == 0 || inArchiveFile == job.entriesPerArchiveFile) {
            if (afile.aFileNumber != 0 && !restartPoint()) return fail("a restart point was refused", e.path);
            afile.aFileNumber = job.firstArchiveFile + uint32_t(f.archiveFiles);
            if (connection.sendAfileInfo(&afile, false, static_cast<unsigned long>(started), 0) != 0)
                return fail("archive file " + std::to_string(afile.aFileNumber) + " was refused", "");
            ++f.archiveFiles;
            inArchiveFile = 0;
            offset = 0;
        }
        ZBFileHeader header;
        header.magic = kZBFileHeaderMagic;
        header.mode = e.mode;
        header.size = e.size;
        header.mtime = uint64_t(e.mtime);
        header.nameLength = uint32_t(e.path.size());
        std::memcpy(header.name, e.path.data(), e.path.size());
        const char* link = e.type == EntryType::Link ? e.linkTarget.c_str() : nullptr;
        if (connection.sendFileInfo(&header, offset, link, 0) != 0) return fail("the entry was refused", e.path);
        if (sent) sent->push_back({e.path, afile.aFileNumber, offset, e.size});
        offset += kEntryHeaderBytes + e.size;
        ++f.entries;
        ++inArchiveFile;
        switch (e.type) {
        case EntryType::Folder: ++f.folders; break;
        case EntryType::File: ++f.files; f.bytes += e.size; break;
        case EntryType::Link: ++f.links; break;
        case EntryType::Other: break;
        }
        if (++sinceRestart == job.entriesPerRestartPoint && !restartPoint())
            return fail("a restart point was refused", e.path);
        if (progress && f.entries % 1000 == 0) progress(f.entries);
    }
    if (f.entries > 0 && !restartPoint()) return fail("the last restart point was refused", "");
    if (connection.backupDone(1) != 0) return fail("the end of the backup was refused", "");
    return f;
}

} // namespace sim
