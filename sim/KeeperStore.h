// What a simulated media server's index keeper holds: one table set per client, subclient and
// job (KeeperTables.h) below its folder, at "<client>/<subclient>/<job id>" (names escaped so
// that none leaves the folder), and the job list (KeeperJobList.h). The update-index roads
// write into it; the browse and look-up peers read from it.
//
// Writing. A stream of a job begins (naming client, subclient and backup level), adds entries
// and folder listings, and ends completed or suspended. A write the tables or the job list
// refuse fails its call alone: the refusing table is closed and opened again for the next. A job is committed when its last open
// stream ends and every stream since it was (re)opened ended completed; a stream that ended
// suspended, or whose session went without an end, leaves the job suspended. A stream that
// begins on a known job opens it again (a resumed job): its entries stay, and it is hidden
// until it commits anew. Only committed jobs are ever seen by the read queries.
//
// Point in time. A read names a client and subclient and a point: a committed job of theirs,
// or a wall time (the newest committed job started at or before it), or neither (the newest
// committed job). The point's job and the jobs it builds on form its chain: an incremental
// builds on the committed job before it, a differential on the last full, a full on nothing.
// Over the chain the newest version of each path wins. Removals: a job may give a folder's
// complete child list (a listing, from the directory-change lines of an incremental); names
// that older jobs kept below that folder but the listing leaves out are gone as of that job;
// where several jobs listed the folder, the newest listing decides (browse and look-up alike).
// An entry is seen only when every folder above it is seen, as a folder: a path whose newest
// version is a file or a link has nothing below it, and a job that has it as one ends what
// older jobs kept below it.
//
// Paths keep their bytes exactly (newlines, quotes, non-UTF-8); repeated delimiters count as
// one and a trailing delimiter is dropped; the first character of a path is its delimiter.
//
// Threads: every call takes the store's lock; any thread may call.
#pragma once

#include "sim/KeeperJobList.h"
#include "sim/KeeperListingIndex.h"
#include "sim/KeeperTables.h"
#include "sim/PeerSession.h"

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

namespace sim {

struct KeeperScope {
    std::string client;
    std::string subclient;
};

// A point in time of a read: `jobId` when set, else `time` when set, else the newest. With
// `running`, a job that is still open counts as the point too, with what it sent so far (a
// restore of the running job's own items); suspended jobs never do.
struct AsOf {
    uint64_t jobId = 0;
    int64_t time = 0;
    bool running = false;
    static AsOf job(uint64_t id) { return AsOf{id, 0, false}; }
    static AsOf at(int64_t wallSeconds) { return AsOf{0, wallSeconds, false}; }
    static AsOf runningJob(uint64_t id) { return AsOf{id, 0, true}; }
};

// A call of a stream that a later run of its job superseded: refused, the stream's peer has no
// fault (its session may be read after the later run's, whatever the order they were sent in).
class SupersededStream : public ScriptError {
public:
    using ScriptError::ScriptError;
};

class KeeperStore {
public:
    // Opens (or starts) the store in `folder`; throws ScriptError when it cannot. Look-ups keep
    // up to `listingIndexBytes` of the listings they read in memory (KeeperListingIndex.h).
    explicit KeeperStore(const std::string& folder,
                         size_t listingIndexBytes = KeeperListingIndex::kDefaultBudget);
    ~KeeperStore();

    // ---- Writing. Each throws ScriptError when the tables refuse. ----
    // Returns the stream's number, which its entries, listings, restart points and end may name
    // (0 there: the job's only stream). `attempt` is the job's run the stream belongs to, where
    // the stream's peer tells it (0: not told). A stream of a later run than the job's open
    // streams supersedes them: what they sent after the job's restart point and every listing
    // they hold go, their later calls are refused and their end changes nothing; the job's end
    // is the new run's. A stream of an earlier run than them is refused.
    uint64_t beginStream(uint64_t jobId, const KeeperScope& scope, KeeperJob::Level level, uint64_t attempt = 0);
    // An entry of a job with an open stream (else refused with ScriptError; SupersededStream from
    // a superseded stream).
    void add(uint64_t jobId, const KeptEntry& entry, uint64_t stream = 0);
    // Entries of one job in order, under one lock; those before one the tables refuse stay.
    void add(uint64_t jobId, const std::vector<KeptEntry>& entries, uint64_t stream = 0);
    // A folder's listing sent by a stream of a job. It reaches the tables (and readers) at that
    // stream's next restart point or the job's commit; a stream that ends suspended takes it
    // along (another stream of the job, overlapping it, makes none of it valid), and a restart
    // point or commit that is refused leaves the job's listings as they were before it.
    void setListing(uint64_t jobId, const std::string& folder, const std::vector<std::string>& names,
                    uint64_t stream = 0);
    // Ends a stream; a commit whose held listings the tables refuse leaves the job suspended and
    // throws ScriptError, as does a stream that ended completed, the last of its job, when
    // another stream of the job failed (the job is suspended), and a suspension whose drop of
    // what followed the restart point the tables refuse (the job is suspended all the same).
    void endStream(uint64_t jobId, bool completed, uint64_t stream = 0);
    // A restart point of an open job: the index holds the job's entries through `validThrough`
    // of archive file `afile`. Returns its text, which the job's next stream gets back after a
    // suspension: <IdxRestartPoint jobId=".." archiveFile="a,b,c" validThrough=".." entries=".."/>.
    // The mark is kept with the job's tables: a job found open when the store opens keeps only
    // what its last restart point made valid (all it had, where its tables kept no mark).
    std::string markRestartPoint(uint64_t jobId, const uint64_t (&afile)[3], uint64_t validThrough,
                                 uint64_t stream = 0);
    // The job's last restart point ("" when none, and once the job commits). A stream of the job
    // that ends suspended, and the stream that resumes it, leave only the entries and listings
    // sent up to that point: what came after it was never made valid, and the resumed stream
    // sends it again.
    std::string restartPoint(uint64_t jobId) const;

    // At most this many jobs' tables are open at once (six descriptors each), those of jobs with
    // an open stream counted, which are never closed (so only they take the store past it):
    // idle ones go first, and open again when asked.
    static constexpr size_t kOpenTableSets = 64;
    // The jobs whose tables are open now, and how many times tables were opened in all.
    size_t openTableSets() const;
    uint64_t tableSetOpens() const;

    // ---- Reading (committed jobs only). ----
    // The jobs of a client and subclient in the order they first streamed here, any state.
    std::vector<KeeperJob> jobs(const KeeperScope& scope) const;
    std::optional<KeeperJob> job(uint64_t jobId) const;
    // The committed chain of a point, newest first (empty when the point names no committed job).
    std::vector<KeeperJob> chain(const KeeperScope& scope, const AsOf& asOf) const;
    // The entries directly below `folder`, in name order, as of the point.
    std::vector<KeptEntry> children(const KeeperScope& scope, const std::string& folder, const AsOf& asOf);
    // The entry at `path` as of the point.
    std::optional<KeptEntry> entry(const KeeperScope& scope, const std::string& path, const AsOf& asOf);
    // Over every committed job of every subclient, newest version of each path (no listings):
    // for paths that name their job themselves, such as a job's metadata entries. Only the
    // entries `wanted` names (all when null) come with their metadata.
    std::vector<KeptEntry> childrenInAnyJob(const std::string& folder, const MetadataWanted& wanted = nullptr);
    std::optional<KeptEntry> entryInAnyJob(const std::string& path);

    // ---- Inspection: what the tables hold, committed or not, newest version of each path. ----
    std::vector<KeptEntry> keptChildren(const std::string& folder);
    std::optional<KeptEntry> keptAt(const std::string& path);

    // The files of a job's tables (closed first, so that they are whole on the disk), for an
    // index-cache pull; none for a job the store does not know.
    std::vector<std::string> tableFiles(uint64_t jobId);

    // The backup level of an index-version-2 backup type and of a job manager's backup level.
    static KeeperJob::Level levelOfIdxBkpType(int64_t type);
    static KeeperJob::Level levelOfBackupLevel(uint64_t level);

private:
    struct Streams {
        int open = 0;
        bool failed = false;
        uint64_t attempt = 0;       // the run of the open streams (0: not told)
        std::set<uint64_t> numbers; // the open streams' numbers
    };
    // Refuses a call of a stream that a later run of its job superseded; the lock held.
    void refuseSuperseded(uint64_t jobId, uint64_t stream) const;
    // The job's tables, opened when they are not (and the least recently used closed when more
    // than kOpenTableSets are then open). A reference stays good until the next tablesOf.
    JobTables& tablesOf(const KeeperJob& job);
    // The tables of a job with an open stream (else throws ScriptError); the lock held.
    JobTables& openTables(uint64_t jobId);
    // Runs write(tables) on the job's open tables; when it throws, the tables are closed (the
    // next call reopens them) and the error goes on. The lock held.
    template <class Write>
    void writeTables(uint64_t jobId, Write write);
    std::string jobFolder(const KeeperJob& job) const;
    // The empty tables each job's set starts from (a name no escaped client name can take).
    std::string emptySet() const;
    std::vector<KeeperJob> chainLocked(const KeeperScope& scope, const AsOf& asOf) const;
    // Jobs newest first, filtered by state (committed only, or any).
    std::vector<KeeperJob> newestFirst(bool committedOnly) const;
    std::vector<KeptEntry> merged(const std::vector<KeeperJob>& chain, const std::string& folder, bool listings,
                                  const MetadataWanted& wanted = nullptr);
    std::optional<KeptEntry> newest(const std::vector<KeeperJob>& chain, const std::string& path, size_t* index);
    // The path's newest version over `chain`, unless a job newer than it ended it or a folder
    // above it.
    std::optional<KeptEntry> seen(const std::vector<KeeperJob>& chain, const std::string& path);
    // Whether the path is seen over `chain`, as a folder.
    bool seenAsFolder(const std::vector<KeeperJob>& chain, const std::string& path);
    // Whether `tables`' job ended `path` at its own level: had its parent as no folder, or
    // listed the parent without it.
    bool ended(JobTables& tables, const std::string& path);
    // Whether `tables`' job ended `folder` or a folder above it (and did not make it again).
    bool endedBelow(JobTables& tables, const std::string& folder);

    mutable std::mutex mutex_;
    std::string folder_;
    KeeperJobList jobs_;
    struct OpenTables {
        std::unique_ptr<JobTables> tables;
        uint64_t used = 0; // useClock_ at its last use
    };
    std::map<uint64_t, OpenTables> tables_;
    uint64_t useClock_ = 0;
    uint64_t opens_ = 0;
    mutable uint64_t callStart_ = 0; // useClock_ + 1 when the call that holds the lock began
    // The store's lock, held for one call: tables the call uses are told from older ones.
    struct CallLock {
        explicit CallLock(const KeeperStore& store) : lock(store.mutex_) { store.callStart_ = store.useClock_ + 1; }
        std::lock_guard<std::mutex> lock;
    };
    // Closes tables of jobs without an open stream, other than `keep`'s, while more than
    // kOpenTableSets are open: the least recently used of those the current call has not used,
    // and once it used all of them (a chain longer than the bound), the one it used last, so
    // that a call that walks its chain again finds all but a few open. The listing index keeps
    // what it holds of them: their files do not change. The lock held.
    void closeIdleTables(uint64_t keep);
    // Drops what a job found open at the start sent after the mark its tables kept.
    void dropUnmarked(uint64_t jobId);
    KeeperListingIndex listed_;
    // Closes a job's tables (the next call opens them again as the files hold them), and
    // forgets what the listing index holds of them; the lock held.
    void closeTables(uint64_t jobId);
    std::map<uint64_t, Streams> streams_;
    // Drops the entries of a job sent after its last restart point (none: all stay); the lock held.
    void dropAfterRestartPoint(uint64_t jobId, const KeeperJob& job);

    // Per folder, the job's listing that a write of its held listings replaced (none where the
    // job had none).
    using ReplacedListings = std::map<std::string, std::optional<std::vector<std::string>>>;
    // Writes the listings held for the job's `stream` (for all its streams when none) into its
    // tables and returns those they replaced; when the tables refuse one, puts back what it
    // replaced and throws. The lock held.
    ReplacedListings writeListings(uint64_t jobId, std::optional<uint64_t> stream);
    // Puts back the listings a write replaced, as far as the tables take them; the lock held.
    void restoreListings(uint64_t jobId, const ReplacedListings& replaced);

    // The folders of the listings held for the job's `stream` (all its streams when none).
    std::vector<std::string> pendingFolders(uint64_t jobId, std::optional<uint64_t> stream) const;
    // Keeps with the job's tables that the held listings of those folders are being written:
    // a keeper that goes before the next mark keeps none of the job's run. The lock held.
    void markWriting(uint64_t jobId, const std::vector<std::string>& folders);
    // Keeps the job's mark as restartMarks_ holds it, after a write of listings was refused, as
    // far as the tables take it (a mark left writing costs only the run's own entries, at the
    // next start). The lock held.
    void keepMarkAgain(uint64_t jobId);
    // writeListings under a writing mark (kept valid again where the write is refused); nothing
    // where no listing is held for the job's `stream` (all its streams when none). The lock held.
    ReplacedListings writeListingsMarked(uint64_t jobId, std::optional<uint64_t> stream);
    // Per job, its restart point as its tables keep it (never writing): the newest entry id it
    // made valid, its text ("" while the mark is only where the job's stream began) and the
    // newest id before the job's run began. Forgotten when the job commits.
    std::map<uint64_t, JobTables::Mark> restartMarks_;
    // Jobs found open at the start whose drop of what followed their mark was refused.
    std::set<uint64_t> undropped_;
    // Per job and stream, the listings (by collapsed folder) the stream sent since its last
    // restart point.
    using Listings = std::map<std::string, std::vector<std::string>>;
    std::map<uint64_t, std::map<uint64_t, Listings>> pendingListings_;
    uint64_t lastStream_ = 0;
    // The streams a later run of their job superseded, until they end (each still has its session).
    std::set<uint64_t> superseded_;
};

} // namespace sim
