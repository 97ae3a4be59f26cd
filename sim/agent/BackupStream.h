// The simulated file-system agent's backup stream: what a data mover does with the index of a
// backup. It sends every walked entry through one IndexingConnection (the library's update-
// index client) as a backup stream does: initialise, announce each archive file, queue the
// entry's metadata and send its header with its attributes and link target, report a restart
// point every so many entries, end the backup. The entries' data go to "archive files" only as
// offsets: nothing is written.
//
// An incremental job sends every folder, and the entries that are new or differ (type, size,
// modification time, link target) from the walk of the job before it. A folder that lost
// entries since then is listed whole as directory-change lines (the folder, then each child
// after a TAB, one a line), so that the index drops what the listing leaves out; a folder
// with a file or a link in its place now is listed with no children. The listings follow the
// last restart point: only the end of the backup makes them valid. The lines
// are newline-separated: a folder whose path or child names hold a newline cannot be listed,
// and is counted instead; so is one holding a carriage return on index version 1, whose
// connection takes either as the end of a line. What such a folder lost stays in the index.
#pragma once

#include "sim/agent/DemoSite.h"
#include "sim/agent/TreeWalker.h"

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

class IndexingConnection;

namespace sim {

struct BackupJob {
    long long jobId = 1;
    int level = 1;                  // 1 full, 2 incremental
    const WalkResult* previous = nullptr; // incremental: the walk the job before it backed up
    uint32_t firstArchiveFile = 1;  // numbered on from here, one per `entriesPerArchiveFile`
    size_t entriesPerArchiveFile = 5000;
    size_t entriesPerRestartPoint = 1000;
    time_t startTime = 0;           // the archive files' time; 0: now
    // Runs on the stream's connection after the last entry, before the end of the backup (job
    // metadata goes there); a non-empty answer is an error that suspends the backup.
    std::function<std::string(IndexingConnection&)> beforeEnd;
};

// Where an entry's data went, for look-ups to find again.
struct SentEntry {
    std::string path;
    uint32_t archiveFile = 0;
    uint64_t offset = 0, size = 0;
};

struct BackupFigures {
    size_t entries = 0, folders = 0, files = 0, links = 0; // sent
    size_t archiveFiles = 0, restartPoints = 0;
    size_t tooLong = 0;  // paths longer than an entry header holds: not sent
    size_t listings = 0; // folders listed for removals (incremental)
    size_t unlisted = 0; // folders that lost entries but could not be listed
    uint64_t bytes = 0;  // file sizes sent
    std::string error;   // empty when the backup ended completed
};

// Sends a folder's complete child list as directory-change lines: on index version 1 through the
// connection's directory-change messages; version 2 has none, so there the lines travel as an
// index command of the stream (as the media server's log keeper takes them). False when refused.
bool sendListing(IndexingConnection& connection, int indexVersion, const std::string& folder,
                 const std::vector<std::string>& children);

// The longest path an entry header carries.
size_t longestIndexablePath();

// Backs `walked` up as job `job` of `site`'s subclient. `sent` (may be null) receives every
// entry sent; `progress` (may be empty) is called every 1000 entries with the count so far.
BackupFigures backupTree(DemoSite& site, const WalkResult& walked, const BackupJob& job,
                         std::vector<SentEntry>* sent = nullptr,
                         const std::function<void(size_t)>& progress = {});

// Walks `root` and backs it up as job `job` at once: the entries are sent while the walk goes
// on (WalkFeed), in the order and with the calls backupTree makes for the same walk. A walk
// that fails fails the backup. `walked` (may be null) receives the walk with its entries.
BackupFigures backupFolder(DemoSite& site, const std::string& root, const BackupJob& job,
                           WalkResult* walked = nullptr, std::vector<SentEntry>* sent = nullptr);

} // namespace sim
