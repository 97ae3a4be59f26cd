#include "sim/KeeperStore.h"

#include "base/RyClock.h"
#include "sim/PeerSession.h"

#include <algorithm>
#include <exception>
#include <set>

namespace sim {

using namespace keeperpath;

namespace {

// A name from a peer as one safe folder name: letters, digits, '-' and '_' stay, every other
// byte becomes "%XX", so no name climbs out of the keeper's folder or means anything there.
std::string folderName(const std::string& name) {
    static const char hex[] = "0123456789ABCDEF";
    std::string out = "_";
    for (unsigned char c : name) {
        if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '_') {
            out += char(c);
        } else {
            out += '%';
            out += hex[c >> 4];
            out += hex[c & 15];
        }
    }
    return out;
}

bool inScope(const KeeperJob& job, const KeeperScope& scope) {
    return job.client == scope.client && job.subclient == scope.subclient;
}

} // namespace

KeeperStore::KeeperStore(const std::string& folder, size_t listingIndexBytes)
    : folder_(folder), jobs_(folder), listed_(listingIndexBytes) {
    JobTables::makeEmptySet(emptySet());
    // A job that was still sending when the keeper went keeps what its last restart point made
    // valid, and nothing after it: its resume sends that again.
    for (uint64_t jobId : jobs_.foundOpen()) {
        undropped_.insert(jobId);
        try {
            dropUnmarked(jobId);
        } catch (const std::exception&) {
            // Tried again when the job resumes, which is refused until the drop is made.
        }
    }
}

void KeeperStore::dropUnmarked(uint64_t jobId) {
    const KeeperJob* job = jobs_.find(jobId);
    if (!job) return;
    try {
        JobTables& tables = tablesOf(*job);
        JobTables::Mark kept;
        if (tables.mark(kept)) {
            if (kept.writing) {
                // The keeper went while listings of a restart point or a commit were being
                // written: which of them the tables hold is not known, so nothing the run sent
                // is valid, and its resume starts from the beginning.
                listed_.forget(jobId);
                tables.dropAfter(kept.runBase);
                if (kept.folders) {
                    for (const std::string& folder : *kept.folders) tables.dropListing(folder);
                } else {
                    tables.dropListings();
                }
                kept = JobTables::Mark{kept.runBase, kept.runBase};
                tables.keepMark(kept);
            } else {
                tables.dropAfter(kept.lastKept);
            }
            restartMarks_[jobId] = kept;
        }
    } catch (const std::exception&) {
        closeTables(jobId);
        throw;
    }
    undropped_.erase(jobId);
}

std::string KeeperStore::emptySet() const { return folder_ + "/empty"; }

KeeperStore::~KeeperStore() = default;

KeeperJob::Level KeeperStore::levelOfIdxBkpType(int64_t type) {
    switch (type & 0xF) {
    case 2: return KeeperJob::Incremental;
    case 3: return KeeperJob::Differential;
    default: return KeeperJob::Full;
    }
}

KeeperJob::Level KeeperStore::levelOfBackupLevel(uint64_t level) {
    switch (level) {
    case 2: return KeeperJob::Incremental;
    case 4: return KeeperJob::Differential;
    default: return KeeperJob::Full;
    }
}

std::string KeeperStore::jobFolder(const KeeperJob& job) const {
    return folder_ + "/" + folderName(job.client) + "/" + folderName(job.subclient) + "/" + std::to_string(job.jobId);
}

void KeeperStore::closeTables(uint64_t jobId) {
    tables_.erase(jobId);
    listed_.forget(jobId);
}

JobTables& KeeperStore::tablesOf(const KeeperJob& job) {
    auto open = tables_.find(job.jobId);
    if (open == tables_.end()) {
        std::unique_ptr<JobTables> tables(new JobTables(jobFolder(job), job.jobId, emptySet()));
        open = tables_.emplace(job.jobId, OpenTables{std::move(tables), 0}).first;
        ++opens_;
        closeIdleTables(job.jobId);
    }
    open->second.used = ++useClock_;
    return *open->second.tables;
}

void KeeperStore::closeIdleTables(uint64_t keep) {
    while (tables_.size() > kOpenTableSets) {
        auto oldest = tables_.end(), usedLast = tables_.end();
        for (auto it = tables_.begin(); it != tables_.end(); ++it) {
            auto s = streams_.find(it->first);
            if (it->first == keep || (s != streams_.end() && s->second.open > 0)) continue;
            if (it->second.used >= callStart_) {
                if (usedLast == tables_.end() || it->second.used > usedLast->second.used) usedLast = it;
            } else if (oldest == tables_.end() || it->second.used < oldest->second.used) {
                oldest = it;
            }
        }
        if (oldest == tables_.end()) oldest = usedLast;
        if (oldest == tables_.end()) return; // all that are open have a stream open
        tables_.erase(oldest);
    }
}

uint64_t KeeperStore::tableSetOpens() const {
    const CallLock lock(*this);
    return opens_;
}

size_t KeeperStore::openTableSets() const {
    const CallLock lock(*this);
    return tables_.size();
}

uint64_t KeeperStore::beginStream(uint64_t jobId, const KeeperScope& scope, KeeperJob::Level level,
                                  uint64_t attempt) {
    const CallLock lock(*this);
    // Runs are compared only where both are told: streams of one run, or of runs not told, join.
    const Streams* running = streams_.count(jobId) ? &streams_[jobId] : nullptr;
    const bool ordered = running && running->open > 0 && running->attempt != 0 && attempt != 0;
    if (ordered && attempt < running->attempt)
        throw ScriptError("keeper: job " + std::to_string(jobId) + " is running a later attempt than " +
                          std::to_string(attempt));
    const bool supersedes = ordered && attempt > running->attempt;
    const KeeperJob* known = jobs_.find(jobId);
    KeeperJob job;
    if (known) {
        job = *known;
    } else {
        job.jobId = jobId;
        job.client = scope.client;
        job.subclient = scope.subclient;
        job.level = level;
        job.startTime = int64_t(ryclock::now());
    }
    // A suspended job resumes with what its suspension left: the entries after its restart
    // point went then.
    job.state = KeeperJob::Open;
    job.commitTime = 0;
    // The stream counts once its tables are open and the job list holds it: a begin that fails
    // leaves nothing open for the stream's session to end.
    if (undropped_.count(jobId)) dropUnmarked(jobId);
    JobTables& tables = tablesOf(job);
    // Until the job reports a restart point, nothing the stream sends is valid yet: a failed
    // stream leaves the tables as they were before it began, and so does a keeper that went.
    const uint64_t lastId = tables.lastId();
    auto placed = restartMarks_.emplace(jobId, JobTables::Mark{lastId, lastId});
    try {
        if (placed.second) tables.keepMark(placed.first->second);
        jobs_.put(job);
    } catch (const std::exception&) {
        if (placed.second) restartMarks_.erase(placed.first);
        closeTables(jobId);
        throw;
    }
    Streams& s = streams_[jobId];
    if (supersedes) {
        // The job runs again while streams of an earlier run are open: that run was given up.
        // What it sent after the job's restart point was never made valid and goes now, before
        // the new run sends anything, with every listing it holds; its later calls find it
        // superseded, and the job's end is the new run's.
        dropAfterRestartPoint(jobId, job);
        pendingListings_.erase(jobId);
        superseded_.insert(s.numbers.begin(), s.numbers.end());
        s.numbers.clear();
        s.open = 0;
    }
    if (s.open == 0) {
        s.failed = false;
        s.attempt = attempt;
    }
    ++s.open;
    s.numbers.insert(++lastStream_);
    return lastStream_;
}

void KeeperStore::refuseSuperseded(uint64_t jobId, uint64_t stream) const {
    if (stream != 0 && superseded_.count(stream))
        throw SupersededStream("keeper: job " + std::to_string(jobId) + " runs again: stream " + std::to_string(stream) +
                          " of its earlier attempt takes nothing more");
}

JobTables& KeeperStore::openTables(uint64_t jobId) {
    const KeeperJob* job = jobs_.find(jobId);
    if (!job || job->state != KeeperJob::Open) throw ScriptError("keeper: job " + std::to_string(jobId) + " is not open");
    return tablesOf(*job);
}

template <class Write>
void KeeperStore::writeTables(uint64_t jobId, Write write) {
    JobTables& tables = openTables(jobId);
    try {
        write(tables);
    } catch (const std::exception&) {
        // Tables that refused a write take no more: they are closed, and the job's next call
        // opens them again as the files hold them.
        closeTables(jobId);
        throw;
    }
}

void KeeperStore::add(uint64_t jobId, const KeptEntry& entry, uint64_t stream) {
    const CallLock lock(*this);
    refuseSuperseded(jobId, stream);
    writeTables(jobId, [&](JobTables& tables) { tables.add(entry); });
}

void KeeperStore::add(uint64_t jobId, const std::vector<KeptEntry>& entries, uint64_t stream) {
    if (entries.empty()) return;
    const CallLock lock(*this);
    refuseSuperseded(jobId, stream);
    writeTables(jobId, [&](JobTables& tables) {
        for (const KeptEntry& entry : entries) tables.add(entry);
    });
}

void KeeperStore::setListing(uint64_t jobId, const std::string& folder, const std::vector<std::string>& names,
                             uint64_t stream) {
    const CallLock lock(*this);
    refuseSuperseded(jobId, stream);
    openTables(jobId);
    // Held until the stream's next restart point or the job's commit: a listing that was never
    // made valid goes with a failed stream, as its entries do, and replaces none that was.
    pendingListings_[jobId][stream][collapse(folder)] = names;
}

KeeperStore::ReplacedListings KeeperStore::writeListings(uint64_t jobId, std::optional<uint64_t> stream) {
    ReplacedListings replaced;
    auto pending = pendingListings_.find(jobId);
    if (pending == pendingListings_.end()) return replaced;
    std::map<uint64_t, Listings>& byStream = pending->second;
    auto first = stream ? byStream.find(*stream) : byStream.begin();
    auto last = stream ? (first == byStream.end() ? first : std::next(first)) : byStream.end();
    if (first == last) return replaced;
    // What the listing index holds of the job goes before any of its listings changes; each
    // goes in again once the tables took it.
    listed_.forget(jobId);
    try {
        writeTables(jobId, [&](JobTables& tables) {
            for (auto listings = first; listings != last; ++listings) {
                for (const auto& listing : listings->second) {
                    const std::string& folder = listing.first;
                    std::set<std::string> before;
                    if (!replaced.count(folder)) {
                        std::optional<std::vector<std::string>>& was = replaced[folder];
                        if (tables.listing(folder, before)) was.emplace(before.begin(), before.end());
                    }
                    tables.setListing(folder, listing.second);
                    listed_.keep(jobId, folder, listing.second);
                }
            }
        });
    } catch (const std::exception&) {
        // Listings of a restart point or commit that was refused are none of the job's.
        restoreListings(jobId, replaced);
        throw;
    }
    byStream.erase(first, last);
    if (byStream.empty()) pendingListings_.erase(pending);
    return replaced;
}

std::vector<std::string> KeeperStore::pendingFolders(uint64_t jobId, std::optional<uint64_t> stream) const {
    std::set<std::string> folders;
    auto pending = pendingListings_.find(jobId);
    if (pending != pendingListings_.end())
        for (const auto& byStream : pending->second)
            if (!stream || byStream.first == *stream)
                for (const auto& listing : byStream.second) folders.insert(listing.first);
    return std::vector<std::string>(folders.begin(), folders.end());
}

void KeeperStore::markWriting(uint64_t jobId, const std::vector<std::string>& folders) {
    JobTables::Mark writing = restartMarks_[jobId];
    writing.writing = true;
    writing.folders = folders;
    writeTables(jobId, [&](JobTables& tables) { tables.keepMark(writing); });
}

KeeperStore::ReplacedListings KeeperStore::writeListingsMarked(uint64_t jobId, std::optional<uint64_t> stream) {
    const std::vector<std::string> folders = pendingFolders(jobId, stream);
    if (folders.empty()) return {};
    try {
        markWriting(jobId, folders);
        return writeListings(jobId, stream);
    } catch (const std::exception&) {
        keepMarkAgain(jobId);
        throw;
    }
}

void KeeperStore::keepMarkAgain(uint64_t jobId) {
    auto now = restartMarks_.find(jobId);
    if (now == restartMarks_.end()) return;
    try {
        writeTables(jobId, [&](JobTables& tables) { tables.keepMark(now->second); });
    } catch (const std::exception&) {
    }
}

void KeeperStore::restoreListings(uint64_t jobId, const ReplacedListings& replaced) {
    if (replaced.empty()) return;
    listed_.forget(jobId);
    try {
        writeTables(jobId, [&](JobTables& tables) {
            for (const auto& folder : replaced) {
                if (folder.second) tables.setListing(folder.first, *folder.second);
                else tables.dropListing(folder.first);
            }
        });
    } catch (const std::exception&) {
        // The caller's call is refused already, and its job is suspended: what could not be put
        // back stays only until the job's resume lists the folder again.
    }
}

void KeeperStore::endStream(uint64_t jobId, bool completed, uint64_t stream) {
    const CallLock lock(*this);
    if (stream != 0 && superseded_.erase(stream)) {
        // The job's end is its later run's; a superseded stream that says it completed is told
        // it did not make the job.
        if (completed)
            throw ScriptError("keeper: job " + std::to_string(jobId) + " ran again: this attempt's end is not the job's");
        return;
    }
    const KeeperJob* known = jobs_.find(jobId);
    auto s = streams_.find(jobId);
    if (!known || s == streams_.end() || s->second.open == 0) return;
    if (!completed) {
        s->second.failed = true;
        // What the stream listed since its last restart point goes with it, whatever other
        // streams of the job do after.
        auto pending = pendingListings_.find(jobId);
        if (pending != pendingListings_.end()) pending->second.erase(stream);
    }
    s->second.numbers.erase(stream);
    if (--s->second.open > 0) return;
    KeeperJob job = *known;
    // A commit whose listings cannot be written is no commit.
    std::exception_ptr refused;
    ReplacedListings replaced;
    if (!s->second.failed) {
        try {
            replaced = writeListingsMarked(jobId, std::nullopt);
        } catch (const std::exception&) {
            refused = std::current_exception();
        }
    }
    pendingListings_.erase(jobId);
    job.state = s->second.failed || refused ? KeeperJob::Suspended : KeeperJob::Committed;
    job.commitTime = job.state == KeeperJob::Committed ? int64_t(ryclock::now()) : 0;
    if (job.state == KeeperJob::Committed) {
        try {
            jobs_.put(job);
            // Committed entries stay whatever a later stream does, and its resume starts afresh.
            restartMarks_.erase(jobId);
            return;
        } catch (const std::exception&) {
            // A commit the job list refuses is no commit: the job is suspended instead, without
            // the listings written for it.
            refused = std::current_exception();
            job.state = KeeperJob::Suspended;
            job.commitTime = 0;
            restoreListings(jobId, replaced);
            keepMarkAgain(jobId);
        }
    }
    // Suspended even when a write below fails: the drop of what followed the restart point is
    // made again at the job's next suspension, and its resume sends that anew.
    try {
        dropAfterRestartPoint(jobId, job);
    } catch (const std::exception&) {
        if (!refused) refused = std::current_exception();
    }
    try {
        jobs_.put(job);
    } catch (const std::exception&) {
        if (!refused) refused = std::current_exception();
    }
    if (refused) std::rethrow_exception(refused);
    // A stream that ended completed is told so only when its job committed: another stream of
    // the job that failed since it was opened again left the job suspended.
    if (completed) throw ScriptError("keeper: job " + std::to_string(jobId) + " is suspended: a stream of it did not complete");
}

void KeeperStore::dropAfterRestartPoint(uint64_t jobId, const KeeperJob& job) {
    auto mark = restartMarks_.find(jobId);
    if (mark == restartMarks_.end()) return;
    JobTables& tables = tablesOf(job);
    try {
        tables.dropAfter(mark->second.lastKept);
    } catch (const std::exception&) {
        closeTables(jobId);
        throw;
    }
}

std::vector<std::string> KeeperStore::tableFiles(uint64_t jobId) {
    const CallLock lock(*this);
    const KeeperJob* job = jobs_.find(jobId);
    if (!job) return {};
    const std::string folder = jobFolder(*job);
    closeTables(jobId);
    std::vector<std::string> out;
    for (const char* name : {"entries", "values", "listings"})
        for (const char* ext : {".dat", ".idx"}) out.push_back(folder + "/" + name + ext);
    return out;
}

std::string KeeperStore::markRestartPoint(uint64_t jobId, const uint64_t (&afile)[3], uint64_t validThrough,
                                          uint64_t stream) {
    const CallLock lock(*this);
    refuseSuperseded(jobId, stream);
    JobTables& tables = openTables(jobId);
    const uint64_t runBase = restartMarks_[jobId].runBase;
    const ReplacedListings replaced = writeListingsMarked(jobId, stream);
    const size_t entries = tables.count();
    std::string text = "<IdxRestartPoint jobId=\"" + std::to_string(jobId) + "\" archiveFile=\"" +
                       std::to_string(afile[0]) + "," + std::to_string(afile[1]) + "," + std::to_string(afile[2]) +
                       "\" validThrough=\"" + std::to_string(validThrough) + "\" entries=\"" +
                       std::to_string(entries) + "\"/>";
    const JobTables::Mark point{tables.lastId(), runBase, text};
    try {
        writeTables(jobId, [&](JobTables& kept) { kept.keepMark(point); });
    } catch (const std::exception&) {
        // A restart point whose mark is not kept makes nothing valid.
        restoreListings(jobId, replaced);
        keepMarkAgain(jobId);
        throw;
    }
    restartMarks_[jobId] = point;
    return text;
}

std::string KeeperStore::restartPoint(uint64_t jobId) const {
    const CallLock lock(*this);
    auto it = restartMarks_.find(jobId);
    return it == restartMarks_.end() ? std::string() : it->second.text;
}

std::vector<KeeperJob> KeeperStore::jobs(const KeeperScope& scope) const {
    const CallLock lock(*this);
    std::vector<KeeperJob> out;
    for (const KeeperJob& j : jobs_.all())
        if (inScope(j, scope)) out.push_back(j);
    return out;
}

std::optional<KeeperJob> KeeperStore::job(uint64_t jobId) const {
    const CallLock lock(*this);
    const KeeperJob* j = jobs_.find(jobId);
    if (!j) return std::nullopt;
    return *j;
}

std::vector<KeeperJob> KeeperStore::chain(const KeeperScope& scope, const AsOf& asOf) const {
    const CallLock lock(*this);
    return chainLocked(scope, asOf);
}

std::vector<KeeperJob> KeeperStore::chainLocked(const KeeperScope& scope, const AsOf& asOf) const {
    std::vector<KeeperJob> committed;
    for (const KeeperJob& j : jobs_.all())
        if (inScope(j, scope) && (j.state == KeeperJob::Committed ||
                                  (asOf.running && j.state == KeeperJob::Open && j.jobId == asOf.jobId)))
            committed.push_back(j);
    size_t target = committed.size();
    for (size_t i = committed.size(); i-- > 0;) {
        const bool hit = asOf.jobId ? committed[i].jobId == asOf.jobId
                                    : (asOf.time == 0 || committed[i].startTime <= asOf.time);
        if (hit) {
            target = i;
            break;
        }
    }
    std::vector<KeeperJob> out;
    if (target == committed.size()) return out;
    size_t i = target;
    out.push_back(committed[i]);
    while (committed[i].level != KeeperJob::Full && i > 0) {
        if (committed[i].level == KeeperJob::Differential) {
            while (i > 0 && committed[--i].level != KeeperJob::Full) {
            }
            if (committed[i].level == KeeperJob::Full) out.push_back(committed[i]);
            break;
        }
        out.push_back(committed[--i]);
    }
    return out;
}

std::vector<KeeperJob> KeeperStore::newestFirst(bool committedOnly) const {
    std::vector<KeeperJob> out;
    for (const KeeperJob& j : jobs_.all())
        if (!committedOnly || j.state == KeeperJob::Committed) out.push_back(j);
    std::reverse(out.begin(), out.end());
    return out;
}

std::vector<KeptEntry> KeeperStore::merged(const std::vector<KeeperJob>& chain, const std::string& folder,
                                           bool listings, const MetadataWanted& wanted) {
    // One job: its own entries, as they are (the common case of a full backup).
    if (chain.size() == 1) return tablesOf(chain.front()).children(folder, wanted);
    std::map<std::string, KeptEntry> out;
    std::set<std::string> allowed;
    bool bounded = false;
    for (const KeeperJob& job : chain) {
        JobTables& tables = tablesOf(job);
        // A job that ended the folder (or a folder above it) ends what older jobs kept below it.
        if (listings && endedBelow(tables, folder)) break;
        for (KeptEntry& e : tables.children(folder, wanted)) {
            std::string name = nameOf(e.path);
            if (out.count(name) || (bounded && !allowed.count(name))) continue;
            out.emplace(std::move(name), std::move(e));
        }
        // The newest listing bounds what older jobs may add; names that this job or newer
        // ones sent stay.
        if (listings && !bounded && tables.listing(folder, allowed)) {
            bounded = true;
            for (const auto& kept : out) allowed.insert(kept.first);
        }
    }
    std::vector<KeptEntry> list;
    list.reserve(out.size());
    for (auto& e : out) list.push_back(std::move(e.second));
    return list;
}

std::optional<KeptEntry> KeeperStore::newest(const std::vector<KeeperJob>& chain, const std::string& path,
                                             size_t* index) {
    KeptEntry e;
    for (size_t i = 0; i < chain.size(); ++i) {
        if (tablesOf(chain[i]).at(path, e)) {
            if (index) *index = i;
            return e;
        }
    }
    return std::nullopt;
}

bool KeeperStore::ended(JobTables& tables, const std::string& path) {
    const std::string parent = parentOf(path);
    if (parent.empty()) return false;
    KeptEntry parentThen;
    if (tables.at(parent, parentThen) && !parentThen.directory) return true;
    return listed_.lists(tables, parent, nameOf(path)) == false;
}

bool KeeperStore::endedBelow(JobTables& tables, const std::string& folder) {
    KeptEntry self;
    for (std::string path = folder; path.size() > 1; path = parentOf(path)) {
        // A job that has the path itself as a folder made it anew: nothing above it ended it.
        if (tables.at(path, self)) return !self.directory;
        if (ended(tables, path)) return true;
    }
    return false;
}

std::optional<KeptEntry> KeeperStore::seen(const std::vector<KeeperJob>& chain, const std::string& path) {
    size_t found = 0;
    std::optional<KeptEntry> e = newest(chain, path, &found);
    const std::string parent = parentOf(path);
    if (!e || parent.empty()) return e;
    // No job newer than this version may have ended it: ended the parent or a folder above it
    // (a folder made again after that does not bring back what an older job kept below its
    // old self), or, the newest of them that listed the parent, left it out. That listing is
    // the parent's complete child list as of its job, as a browse of the parent takes it. The
    // listings that endedBelow asks about, one per newer job at each folder above, are asked
    // of the listing index: each read from the tables once (or kept as written), so a look-up
    // costs a probe per job, however large the folders those jobs listed.
    const std::string name = nameOf(path);
    bool listed = false;
    for (size_t i = 0; i < found; ++i) {
        JobTables& tables = tablesOf(chain[i]);
        if (endedBelow(tables, parent)) return std::nullopt;
        if (listed) continue;
        const std::optional<bool> holds = listed_.lists(tables, parent, name);
        if (holds == false) return std::nullopt;
        listed = holds.has_value();
    }
    if (parent.size() > 1 && !seenAsFolder(chain, parent)) return std::nullopt;
    return e;
}

bool KeeperStore::seenAsFolder(const std::vector<KeeperJob>& chain, const std::string& path) {
    const std::optional<KeptEntry> e = seen(chain, path);
    return e && e->directory;
}

std::vector<KeptEntry> KeeperStore::children(const KeeperScope& scope, const std::string& folder,
                                             const AsOf& asOf) {
    const CallLock lock(*this);
    const std::vector<KeeperJob> c = chainLocked(scope, asOf);
    const std::string path = collapse(folder);
    if (c.empty() || (path.size() > 1 && !seenAsFolder(c, path))) return {};
    return merged(c, path, true);
}

std::optional<KeptEntry> KeeperStore::entry(const KeeperScope& scope, const std::string& path, const AsOf& asOf) {
    const CallLock lock(*this);
    const std::vector<KeeperJob> c = chainLocked(scope, asOf);
    if (c.empty()) return std::nullopt;
    return seen(c, collapse(path));
}

std::vector<KeptEntry> KeeperStore::childrenInAnyJob(const std::string& folder, const MetadataWanted& wanted) {
    const CallLock lock(*this);
    return merged(newestFirst(true), collapse(folder), false, wanted);
}

std::optional<KeptEntry> KeeperStore::entryInAnyJob(const std::string& path) {
    const CallLock lock(*this);
    return newest(newestFirst(true), collapse(path), nullptr);
}

std::vector<KeptEntry> KeeperStore::keptChildren(const std::string& folder) {
    const CallLock lock(*this);
    return merged(newestFirst(false), collapse(folder), false);
}

std::optional<KeptEntry> KeeperStore::keptAt(const std::string& path) {
    const CallLock lock(*this);
    return newest(newestFirst(false), collapse(path), nullptr);
}

} // namespace sim
