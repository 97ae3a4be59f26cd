#include "sim/agent/BackupStream.h"

#include "base/LineText.h"
#include "base/RyClock.h"
#include "daverudifc/IndexingConnection.h"

#include <cstring>
#include <sys/stat.h>
#include <map>
#include <set>
#include <unordered_map>
#include <unordered_set>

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

// The folders of `previous` that lost entries by `walked`, with their children now. A folder
// with a file or a link in its place now lost all of them: its listing is empty, so that
// nothing it held stays below the new entry. (One gone altogether is left out of its parent's
// listing, which takes what was below it along.)
std::map<std::string, std::vector<std::string>> foldersThatLostEntries(const WalkResult& walked,
                                                                       const WalkResult& previous) {
    std::map<std::string, std::set<std::string>> now, before;
    std::unordered_set<std::string> notFolders;
    for (const WalkedEntry& e : walked.entries) {
        if (e.type == EntryType::Folder) now[e.path];
        else notFolders.insert(e.path);
        if (e.depth > 0) now[parentOf(e.path)].insert(e.path);
    }
    for (const WalkedEntry& e : previous.entries)
        if (e.depth > 0) before[parentOf(e.path)].insert(e.path);
    std::map<std::string, std::vector<std::string>> out;
    for (const auto& was : before) {
        auto folder = now.find(was.first);
        if (folder == now.end()) {
            if (notFolders.count(was.first)) out[was.first];
            continue;
        }
        for (const std::string& child : was.second)
            if (!folder->second.count(child)) {
                out[folder->first].assign(folder->second.begin(), folder->second.end());
                break;
            }
    }
    return out;
}

// Whether a folder's listing holds a byte its reader would end a line at: on index version 1
// the connection takes a newline or a carriage return as a line end (and refuses either, so the
// job could never complete); the version-2 lines end at a newline only. Such a folder goes
// unlisted.
bool holdsLineBreak(int indexVersion, const std::string& folder, const std::vector<std::string>& children) {
    auto fits = [indexVersion](const std::string& text) {
        return indexVersion == 1 ? linetext::fitsOneLine(text) : linetext::fitsOneExactLine(text.data(), text.size());
    };
    if (!fits(folder)) return true;
    for (const std::string& c : children)
        if (!fits(c)) return true;
    return false;
}

} // namespace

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

size_t longestIndexablePath() { return sizeof(ZBFileHeader::name) - 1; }

namespace {

// One backup's stream: its connection, where its archive files stand, and its figures.
class StreamSender {
public:
    StreamSender(DemoSite& site, const BackupJob& job, std::vector<SentEntry>* sent,
                 const std::function<void(size_t)>& progress)
        : site_(site), job_(job), sent_(sent), progress_(progress), earlier_(earlierEntries(job)) {
        connection_.setDebugPrefix("BackupStream");
    }

    // Initialises the stream; false (error set) when the connection refuses.
    bool begin() {
        const std::string token = site_.jobToken(job_.jobId), mediaServer = site_.mediaServerName();
        if (connection_.initialize(DemoSite::kOrbGridId, site_.appId(), DemoSite::kAppType, RYBkpLevel(job_.level),
                                   token.c_str(), mediaServer.c_str(), site_.mediaServerClient().c_str(), 0) != 0)
            return fail("the update-index connection did not initialise", "");
        started_ = job_.startTime ? job_.startTime : ryclock::now();
        return true;
    }

    // Sends one walked entry (unless the job leaves it out); false (error set) on a refusal.
    bool send(const WalkedEntry& e) {
        if (!sendsEntry(e, job_, earlier_)) return true;
        if (e.path.size() > longestIndexablePath()) {
            ++f_.tooLong;
            return true;
        }
        if (afile_.aFileNumber == 0 || inArchiveFile_ == job_.entriesPerArchiveFile) {
            if (afile_.aFileNumber != 0 && !restartPoint()) return fail("a restart point was refused", e.path);
            afile_.aFileNumber = job_.firstArchiveFile + uint32_t(f_.archiveFiles);
            if (connection_.sendAfileInfo(&afile_, false, static_cast<unsigned long>(started_), 0) != 0)
                return fail("archive file " + std::to_string(afile_.aFileNumber) + " was refused", "");
            ++f_.archiveFiles;
            inArchiveFile_ = 0;
            offset_ = 0;
        }
        ZBFileHeader header;
        header.magic = kZBFileHeaderMagic;
        header.mode = e.mode;
        header.size = e.size;
        header.mtime = uint64_t(e.mtime);
        header.nameLength = uint32_t(e.path.size());
        std::memcpy(header.name, e.path.data(), e.path.size());
        const char* link = e.type == EntryType::Link ? e.linkTarget.c_str() : nullptr;
        if (connection_.sendFileInfo(&header, offset_, link, 0) != 0) return fail("the entry was refused", e.path);
        if (sent_) sent_->push_back({e.path, afile_.aFileNumber, offset_, e.size});
        offset_ += kEntryHeaderBytes + e.size;
        ++f_.entries;
        ++inArchiveFile_;
        switch (e.type) {
        case EntryType::Folder: ++f_.folders; break;
        case EntryType::File: ++f_.files; f_.bytes += e.size; break;
        case EntryType::Link: ++f_.links; break;
        case EntryType::Other: break;
        }
        if (++sinceRestart_ == job_.entriesPerRestartPoint && !restartPoint())
            return fail("a restart point was refused", e.path);
        if (progress_ && f_.entries % 1000 == 0) progress_(f_.entries);
        return true;
    }

    // After the last entry of `walked`: the last restart point, the listings of an incremental,
    // the job's own calls and the end of the backup; false (error set) on a refusal. The
    // listings come after the last restart point, so that only the end of the backup makes them
    // valid: a job that fails before its end and runs again from the start walks the tree anew
    // and lists what it finds then, and no listing of the failed attempt outlives it.
    bool end(const WalkResult& walked) {
        if (f_.entries > 0 && !restartPoint()) return fail("the last restart point was refused", "");
        if (job_.level != 1 && job_.previous) {
            for (const auto& folder : foldersThatLostEntries(walked, *job_.previous)) {
                if (holdsLineBreak(site_.indexVersion(), folder.first, folder.second)) {
                    ++f_.unlisted;
                    continue;
                }
                if (!sendListing(connection_, site_.indexVersion(), folder.first, folder.second))
                    return fail("the directory change was refused", folder.first);
                ++f_.listings;
            }
        }
        if (job_.beforeEnd) {
            std::string error = job_.beforeEnd(connection_);
            if (!error.empty()) return fail(error, "");
        }
        if (connection_.backupDone(1) != 0) return fail("the end of the backup was refused", "");
        return true;
    }

    // The figures; after a failure the connection's destructor ends the backup as suspended.
    BackupFigures figures() const { return f_; }
    bool fail(const std::string& what, const std::string& path) {
        f_.error = what + (path.empty() ? std::string() : " at " + printable(path));
        return false;
    }

private:
    bool restartPoint() {
        if (connection_.updateRestartInfo(offset_) != 0) return false;
        ++f_.restartPoints;
        sinceRestart_ = 0;
        return true;
    }

    DemoSite& site_;
    const BackupJob& job_;
    std::vector<SentEntry>* sent_;
    const std::function<void(size_t)> progress_;
    const std::unordered_map<std::string, const WalkedEntry*> earlier_;
    IndexingConnection connection_;
    BackupFigures f_;
    time_t started_ = 0;
    ArchiveFileId_t afile_{uint32_t(DemoSite::kOrbGridId), DemoSite::kArchiveGroup, 0};
    uint64_t offset_ = 0;
    size_t inArchiveFile_ = 0, sinceRestart_ = 0;
};

} // namespace

BackupFigures backupTree(DemoSite& site, const WalkResult& walked, const BackupJob& job, std::vector<SentEntry>* sent,
                         const std::function<void(size_t)>& progress) {
    StreamSender stream(site, job, sent, progress);
    if (!stream.begin()) return stream.figures();
    for (const WalkedEntry& e : walked.ancestors)
        if (!stream.send(e)) return stream.figures();
    for (const WalkedEntry& e : walked.entries)
        if (!stream.send(e)) return stream.figures();
    stream.end(walked);
    return stream.figures();
}

BackupFigures backupFolder(DemoSite& site, const std::string& root, const BackupJob& job, WalkResult* walked,
                           std::vector<SentEntry>* sent) {
    // An incremental finds the folders that lost entries in the whole walk.
    const bool keep = walked || (job.level != 1 && job.previous);
    WalkFeed feed(root, keep);
    StreamSender stream(site, job, sent, {});
    bool going = stream.begin();
    for (auto e = feed.ancestors().begin(); going && e != feed.ancestors().end(); ++e) going = stream.send(*e);
    while (going) {
        const WalkChunk* chunk = feed.next();
        if (!chunk) break;
        for (const WalkedEntry& e : *chunk)
            if (!(going = stream.send(e))) break;
    }
    WalkResult result = feed.finish();
    if (going && !result.error.empty()) going = stream.fail("the walk failed: " + result.error, "");
    if (going) stream.end(result);
    if (walked) *walked = std::move(result);
    return stream.figures();
}

} // namespace sim
