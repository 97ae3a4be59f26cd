#include "sim/agent/BackupStream.h"

#include "base/RyClock.h"
#include "daverudifc/IndexingConnection.h"

#include <cstring>
#include <sys/stat.h>
#include <map>
#include <set>
#include <unordered_map>

namespace sim {

namespace {

// Bytes an entry takes in its archive file before its data (a header of the data format).
constexpr uint64_t kEntryHeaderBytes = 512;

// The entries of the job before, by path; empty for a full backup.
std::unordered_map<std::string, const WalkedEntry*> earlierEntries(const BackupJob& job) {
    std::unordered_map<std::string, const WalkedEntry*> earlier;
    if (job.level != 1 && job.previous)
        for (const WalkedEntry& e : job.previous->entries) earlier.emplace(e.path, &e);
    return earlier;
}

bool sendsEntry(const WalkedEntry& e, const BackupJob& job,
                const std::unordered_map<std::string, const WalkedEntry*>& earlier) {
    if (job.level == 1 || e.type == EntryType::Folder) return true;
    auto it = earlier.find(e.path);
    if (it == earlier.end()) return true;
    const WalkedEntry& before = *it->second;
    return before.type != e.type || before.size != e.size || before.mtime != e.mtime ||
           before.linkTarget != e.linkTarget;
}

// The folders of `walked` that lost entries since `previous`, with their children now.
std::map<std::string, std::vector<std::string>> foldersThatLostEntries(const WalkResult& walked,
                                                                       const WalkResult& previous) {
    std::map<std::string, std::set<std::string>> now, before;
    for (const WalkedEntry& e : walked.entries) {
        if (e.type == EntryType::Folder) now[e.path];
        if (e.depth > 0) now[parentOf(e.path)].insert(e.path);
    }
    for (const WalkedEntry& e : previous.entries)
        if (e.depth > 0) before[parentOf(e.path)].insert(e.path);
    std::map<std::string, std::vector<std::string>> out;
    for (const auto& folder : now) {
        auto was = before.find(folder.first);
        if (was == before.end()) continue;
        for (const std::string& child : was->second)
            if (!folder.second.count(child)) {
                out[folder.first].assign(folder.second.begin(), folder.second.end());
                break;
            }
    }
    return out;
}

bool holdsNewline(const std::string& folder, const std::vector<std::string>& children) {
    if (folder.find('\n') != std::string::npos) return true;
    for (const std::string& c : children)
        if (c.find('\n') != std::string::npos) return true;
    return false;
}

// A folder's complete child list as directory-change lines: on index version 1 through the
// connection's directory-change messages; version 2 has none, so there the lines travel as an
// index command of the stream (as the media server's log keeper takes them).
bool sendListing(IndexingConnection& connection, int indexVersion, const std::string& folder,
                 const std::vector<std::string>& children) {
    if (indexVersion == 1) {
        if (connection.sendIncrDirChange(folder.c_str(), false) != 0) return false;
        for (const std::string& child : children)
            if (connection.sendIncrDirChange(child.c_str(), true) != 0) return false;
        return connection.endIncrDirChange() == 0;
    }
    std::string lines = folder + "\n";
    for (const std::string& child : children) lines += "\t" + child + "\n";
    Indexing::IdxCommand command;
    command.setstring(IndexKeeper::kCommandKind, IndexKeeper::kIncrDirChangeCommand);
    command.setstring(IndexKeeper::kCommandLines, lines);
    return connection.sendIndexingV2Command(&command) == 0;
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

    const auto earlier = earlierEntries(job);
    std::vector<const WalkedEntry*> order;
    for (const WalkedEntry& e : walked.ancestors) order.push_back(&e);
    for (const WalkedEntry& e : walked.entries) order.push_back(&e);
    for (const WalkedEntry* entry : order) {
        const WalkedEntry& e = *entry;
        if (!sendsEntry(e, job, earlier)) continue;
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
    if (job.level != 1 && job.previous) {
        for (const auto& folder : foldersThatLostEntries(walked, *job.previous)) {
            if (holdsNewline(folder.first, folder.second)) {
                ++f.unlisted;
                continue;
            }
            if (!sendListing(connection, site.indexVersion(), folder.first, folder.second))
                return fail("the directory change was refused", folder.first);
            ++f.listings;
        }
    }
    if (f.entries > 0 && !restartPoint()) return fail("the last restart point was refused", "");
    if (job.beforeEnd) {
        std::string error = job.beforeEnd(connection);
        if (!error.empty()) return fail(error, "");
    }
    if (connection.backupDone(1) != 0) return fail("the end of the backup was refused", "");
    return f;
}

} // namespace sim
