/*
 * Holds the archive manager's records in memory and answers the client's look-ups from them.
 * Records come in through load, which parses fixture lines, or directly through the setters, and
 * both ways may be mixed because they fill the same containers. Each look-up takes the mutex,
 * calls enter to count itself and pick up an injected failure, then searches and copies the match
 * into the caller's result. The private helpers enter, findAfile and jobList take no lock
 * themselves and rely on the caller holding it.
 */
#include "site/ArchiveDatabase.h"

#include "site/SiteTable.h"

#include <algorithm>
#include <sstream>

namespace rysite {

namespace {

using Values = std::map<std::string, std::string>;

// "key=value" words of one line after its kind; false when a word has no '='.
bool splitWords(std::istringstream& in, Values& values) {
    // Words end at white space, so a value cannot contain a blank. On false, `values` may already
    // hold the words before the bad one.
    std::string word;
    while (in >> word) {
        size_t eq = word.find('=');
        if (eq == std::string::npos || eq == 0) return false;
        // Only the first '=' splits, so "name=a=b" stores "a=b" under "name"; a repeated key keeps
        // its last value.
        values[word.substr(0, eq)] = word.substr(eq + 1);
    }
    return true;
}

// The number under `key`: 0 when absent; false when present and not a decimal number.
bool number(const Values& values, const char* key, uint64_t& out) {
    out = 0;
    auto it = values.find(key);
    // "app=" with nothing after it counts as absent and gives 0.
    if (it == values.end() || it->second.empty()) return true;
    unsigned long value = 0;
    if (!readDecimal(it->second, value)) return false;
    out = value;
    return true;
}

std::string text(const Values& values, const char* key) {
    auto it = values.find(key);
    return it == values.end() ? std::string() : it->second;
}

// Reads "7,9" as 7 then 9. An empty string gives no ids and true, so "joblist job=5" sets an
// explicitly empty list for job 5. On false, ids read before the bad one remain in `out`.
bool idList(const std::string& list, std::vector<uint64_t>& out) {
    std::istringstream in(list);
    std::string item;
    while (std::getline(in, item, ',')) {
        unsigned long value = 0;
        if (!readDecimal(item, value)) return false;
        out.push_back(value);
    }
    return true;
}

// Serves both directions, name to call and call to name. A new ArMgrCall needs a row here, or
// "fail" lines cannot name it and arMgrCallName gives "unknown".
const std::pair<ArMgrCall, const char*> kCallNames[] = {
    {ArMgrCall::GetAfileInfo, "getAfileInfo"},
    {ArMgrCall::GetLastAfileOfCycle, "getLastAfileOfCycle"},
    {ArMgrCall::GetArchFileListForJob, "getArchFileListForJob"},
    {ArMgrCall::GetAfileCopy, "getAfileCopy"},
    {ArMgrCall::GetRestoreSpoolNode, "getRestoreSpoolNode"},
    {ArMgrCall::GetSpoolNode, "getSpoolNode"},
    {ArMgrCall::GetBCDIndexSpoolNode, "getBCDIndexSpoolNode"},
    {ArMgrCall::GetLastAfileByApp, "getLastAfileByApp"},
    {ArMgrCall::GetArchFileListForSnapshotJob, "getArchFileListForSnapshotJob"},
};

bool callByName(const std::string& name, ArMgrCall& call) {
    for (const auto& c : kCallNames)
        if (name == c.second) {
            call = c.first;
            return true;
        }
    return false;
}

} // namespace

const char* arMgrCallName(ArMgrCall call) {
    for (const auto& c : kCallNames)
        if (c.first == call) return c.second;
    return "unknown";
}

ArchiveDatabase& ArchiveDatabase::instance() {
    static ArchiveDatabase database;
    return database;
}

void ArchiveDatabase::load(const std::string& fixture) {
    std::istringstream lines(fixture);
    std::string line;
    while (std::getline(lines, line)) {
        std::istringstream in(line);
        std::string kind;
        Values v;
        // A blank line has no first word and drops out here, as does a line whose first word
        // starts with '#'.
        if (!(in >> kind) || kind[0] == '#' || !splitWords(in, v)) continue;
        // Shared by the branches below, which give them different meanings; being declared inside
        // the loop, they start at 0 for each line.
        uint64_t a = 0, b = 0, c = 0, d = 0, e = 0;
        if (kind == "afile") {
            ArchiveFileRecord r;
            // One malformed number drops the whole record, so no half-read archive file is stored.
            if (!number(v, "id", r.id) || !number(v, "orbGrid", r.orbGridId) || !number(v, "group", r.group) ||
                !number(v, "app", r.appId) || !number(v, "type", r.type) || !number(v, "created", r.createTime) ||
                !number(v, "flags", r.flags) || !number(v, "job", r.jobId) || !number(v, "level", r.backupLevel))
                continue;
            r.name = text(v, "name");
            // putArchiveFile locks the mutex itself, as do setJobList and failCall. The mutex is
            // not recursive, so load locks only around its own direct writes and never across the
            // whole loop.
            putArchiveFile(r);
        } else if (kind == "joblist") {
            std::vector<uint64_t> ids;
            if (number(v, "job", a) && idList(text(v, "afiles"), ids)) setJobList(a, ids);
        } else if (kind == "cycle") {
            if (number(v, "afile", a) && number(v, "job", b) && number(v, "level", c)) {
                std::lock_guard<std::mutex> lock(mutex_);
                cycles_[a] = CycleRecord{b, c};
            }
        } else if (kind == "copy") {
            if (number(v, "afile", a) && number(v, "copy", b)) {
                std::lock_guard<std::mutex> lock(mutex_);
                copies_[a] = b;
            }
        } else if (kind == "spoolnode") {
            if (number(v, "job", a) && number(v, "op", b) && number(v, "level", c) && number(v, "app", d) &&
                number(v, "type", e)) {
                std::lock_guard<std::mutex> lock(mutex_);
                // The key order job, op, level, app, type must match the one in spoolNode. The
                // parts are all uint64_t, so a swap would still compile and simply never match.
                spoolNodes_[SpoolKey(a, b, c, d, e)] = text(v, "name");
            }
        } else if (kind == "bcd") {
            if (number(v, "job", a) && number(v, "op", b) && number(v, "level", c) && number(v, "app", d)) {
                std::lock_guard<std::mutex> lock(mutex_);
                bcdNodes_[BcdKey(a, b, c, d)] = text(v, "name");
            }
        } else if (kind == "restorenode") {
            if (number(v, "afile", a) && number(v, "orbGrid", b) && number(v, "copy", c)) {
                std::lock_guard<std::mutex> lock(mutex_);
                restoreNodes_[RestoreKey(a, b, c)] = text(v, "name");
            }
        } else if (kind == "snaphost") {
            if (number(v, "job", a)) {
                std::lock_guard<std::mutex> lock(mutex_);
                snapHosts_[a] = text(v, "name");
            }
        } else if (kind == "fail") {
            ArMgrCall call;
            uint64_t code = 0;
            // An unknown call name is skipped. A missing code reads as 0, which makes failCall
            // clear the failure.
            if (callByName(text(v, "call"), call) && number(v, "code", code)) failCall(call, int(code));
        }
    }
}

void ArchiveDatabase::clear() {
    // Resets each data member in turn, so a new container must be added here or its contents
    // survive into the next fixture.
    std::lock_guard<std::mutex> lock(mutex_);
    afiles_.clear();
    jobLists_.clear();
    explicitLists_.clear();
    cycles_.clear();
    copies_.clear();
    spoolNodes_.clear();
    bcdNodes_.clear();
    restoreNodes_.clear();
    failures_.clear();
    calls_.clear();
    lastRequester_.clear();
    snapHosts_.clear();
    msgCacheParams_ = {0, 0};
}

void ArchiveDatabase::putArchiveFile(const ArchiveFileRecord& record) {
    std::lock_guard<std::mutex> lock(mutex_);
    auto same = std::find_if(afiles_.begin(), afiles_.end(), [&](const ArchiveFileRecord& r) { return r.id == record.id; });
    // Replacing in place keeps the record's position, which settles ties in lastAfileByApp.
    if (same != afiles_.end()) *same = record;
    else afiles_.push_back(record);
    // An explicit list is no longer extended. With archive files 7 and 8 put for job 3 the list is
    // 7, 8; after setJobList(3, {8}), putting archive file 9 for job 3 leaves it at 8.
    if (!explicitLists_[record.jobId]) {
        std::vector<uint64_t>& list = jobLists_[record.jobId];
        // Putting the same id again must not list it twice.
        if (std::find(list.begin(), list.end(), record.id) == list.end()) list.push_back(record.id);
    }
}

// Replaces the list whole and closes it to later putArchiveFile calls, so a joblist line works
// before or after its afile lines. The ids are not checked against the stored records; jobList
// copes with unknown ones.
void ArchiveDatabase::setJobList(uint64_t jobId, const std::vector<uint64_t>& aFileIds) {
    std::lock_guard<std::mutex> lock(mutex_);
    jobLists_[jobId] = aFileIds;
    explicitLists_[jobId] = true;
}

void ArchiveDatabase::failCall(ArMgrCall call, int code) {
    std::lock_guard<std::mutex> lock(mutex_);
    if (code == 0) failures_.erase(call);
    else failures_[call] = code;
}

size_t ArchiveDatabase::calls(ArMgrCall call) const {
    std::lock_guard<std::mutex> lock(mutex_);
    auto it = calls_.find(call);
    return it == calls_.end() ? 0 : it->second;
}

std::string ArchiveDatabase::lastRestoreRequester() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return lastRequester_;
}

void ArchiveDatabase::setMsgCacheParams(uint64_t jobId, int cacheId) {
    std::lock_guard<std::mutex> lock(mutex_);
    msgCacheParams_ = {jobId, cacheId};
}

std::pair<uint64_t, int> ArchiveDatabase::lastMsgCacheParams() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return msgCacheParams_;
}

// Needs mutex_ held. It counts before looking for a failure, so calls() includes the failed ones;
// each look-up calls it once, first.
int ArchiveDatabase::enter(ArMgrCall call) {
    ++calls_[call];
    auto it = failures_.find(call);
    return it == failures_.end() ? 0 : it->second;
}

// Needs mutex_ held for as long as the pointer is used: a later push_back may move the records.
const ArchiveFileRecord* ArchiveDatabase::findAfile(uint64_t id) const {
    for (const ArchiveFileRecord& r : afiles_)
        if (r.id == id) return &r;
    return nullptr;
}

int ArchiveDatabase::afileInfo(const GetAfileInfoArgsCC_t& args, GetAfileInfoRetCC_t& out) {
    std::lock_guard<std::mutex> lock(mutex_);
    if (int code = enter(ArMgrCall::GetAfileInfo)) return code;
    const ArchiveFileRecord* r = findAfile(args.aFileId);
    // A grid id of 0 on either side matches any. Asking with 2 finds a record with 0 or 2, but not
    // one with 5.
    if (!r || (args.orbGridId && r->orbGridId && args.orbGridId != r->orbGridId)) return kArMgrNotFound;
    out.aFileId = r->id;
    out.group = r->group;
    out.orbGridId = r->orbGridId;
    out.appId = r->appId;
    out.aFileType = r->type;
    out.createTime = r->createTime;
    out.aFileFlags = r->flags;
    out.jobId = r->jobId;
    out.backupLevel = r->backupLevel;
    out.text1 = r->name;
    return 0;
}

int ArchiveDatabase::lastAfileOfCycle(const GetLastAfileOfCycleArgs_t& args, GetLastAfileOfCycleRet_t& out) {
    std::lock_guard<std::mutex> lock(mutex_);
    if (int code = enter(ArMgrCall::GetLastAfileOfCycle)) return code;
    auto it = cycles_.find(args.aFileId);
    if (it == cycles_.end()) return kArMgrNotFound;
    out.jobId = it->second.jobId;
    out.backupLevel = it->second.backupLevel;
    return 0;
}

// Needs mutex_ held. Elements come out in the list's order, not by id or time, and are added after
// whatever `out` already holds.
void ArchiveDatabase::jobList(uint64_t jobId, const std::vector<int32_t>& types,
                              std::vector<GetArchFileListForJobRetCC_t>& out) const {
    auto it = jobLists_.find(jobId);
    if (it == jobLists_.end()) return;   // a job without archive files has an empty list
    for (uint64_t id : it->second) {
        const ArchiveFileRecord* r = findAfile(id);
        // An id without a record has no type, so any filter drops it. With list 7, 99 and only 7
        // stored, as type 34, the filter {34} gives 7, while no filter gives both, 99 with just
        // its id filled.
        if (!types.empty() &&
            (!r || std::find(types.begin(), types.end(), int32_t(r->type)) == types.end()))
            continue;
        GetArchFileListForJobRetCC_t e;
        e.aFileId = id;
        if (r) {
            e.orbGridId = r->orbGridId;
            e.appId = r->appId;
            e.archGroupId = r->group;
            e.fileType = r->type;
            e.createTime = r->createTime;
            e.aFileName = r->name;
        }
        out.push_back(e);
    }
}

int ArchiveDatabase::archFileListForJob(const GetArchFileListForJobArgsCC_t& args,
                                        std::vector<GetArchFileListForJobRetCC_t>& out) {
    std::lock_guard<std::mutex> lock(mutex_);
    if (int code = enter(ArMgrCall::GetArchFileListForJob)) return code;
    jobList(args.jobId, args.aFileTypes, out);
    return 0;
}

int ArchiveDatabase::archFileListForSnapshotJob(const GetArchFileInfoForSnapJob_ArgsCC_t& args,
                                                GetArchFileInfoForSnapJob_Ret_t& out) {
    std::lock_guard<std::mutex> lock(mutex_);
    if (int code = enter(ArMgrCall::GetArchFileListForSnapshotJob)) return code;
    auto host = snapHosts_.find(args.number4);
    // A job without a host is no error: the name is emptied and the call still returns 0.
    out.hostName = host == snapHosts_.end() ? std::string() : host->second;
    jobList(args.number4, {}, out.aFileList);
    return 0;
}

int ArchiveDatabase::afileCopy(const RYA_GetCopyIdByAfileCopyPrec50Req_t& args,
                               RYA_GetCopyIdByAfileCopyPrec50Resp_t& out) {
    std::lock_guard<std::mutex> lock(mutex_);
    if (int code = enter(ArMgrCall::GetAfileCopy)) return code;
    auto it = copies_.find(args.aFileId);
    if (it == copies_.end()) return kArMgrNotFound;
    out.copyId = it->second;
    return 0;
}

int ArchiveDatabase::restoreSpoolNode(const GetRestoreSpoolNodeInput_t& args, GetRestoreSpoolNodeOutput_t& out) {
    std::lock_guard<std::mutex> lock(mutex_);
    if (int code = enter(ArMgrCall::GetRestoreSpoolNode)) return code;
    // Noted before the search, so a request that finds nothing is still recorded; one that meets
    // an injected failure is not.
    lastRequester_ = args.clientName;
    // Going through uint32_t stops sign extension when widening to 64 bits: -1 looks up
    // 4294967295, not 18446744073709551615.
    auto it = restoreNodes_.find(RestoreKey(uint32_t(args.aFileId), uint32_t(args.orbGridId), uint32_t(args.copyId)));
    if (it == restoreNodes_.end()) return kArMgrNotFound;
    out.spoolNodeName = it->second;
    return 0;
}

int ArchiveDatabase::spoolNode(const GetSpoolNodeArgs_t& args, GetSpoolNodeRet_t& out) {
    std::lock_guard<std::mutex> lock(mutex_);
    if (int code = enter(ArMgrCall::GetSpoolNode)) return code;
    // All five values must match exactly; 0 is no wildcard here. A stored empty name counts as
    // found and returns 0.
    auto it = spoolNodes_.find(SpoolKey(args.jobId, args.opCode, args.backupLevel, args.appId, args.aFileType));
    if (it == spoolNodes_.end()) return kArMgrNotFound;
    out.spoolNodeName = it->second;
    return 0;
}

int ArchiveDatabase::bcdIndexSpoolNode(const GetBCDIndexSpoolNodeArgs_t& args, GetBCDIndexSpoolNodeRet_t& out) {
    std::lock_guard<std::mutex> lock(mutex_);
    if (int code = enter(ArMgrCall::GetBCDIndexSpoolNode)) return code;
    // Same scheme as spoolNode, but without the archive-file type in the key.
    auto it = bcdNodes_.find(BcdKey(args.jobId, args.opCode, args.backupLevel, args.appId));
    if (it == bcdNodes_.end()) return kArMgrNotFound;
    out.spoolNodeName = it->second;
    return 0;
}

int ArchiveDatabase::lastAfileByApp(const GetLastAfileByAppArgs_t& args, GetLastAfileByAppRet_t& out) {
    std::lock_guard<std::mutex> lock(mutex_);
    if (int code = enter(ArMgrCall::GetLastAfileByApp)) return code;
    const ArchiveFileRecord* best = nullptr;
    for (const ArchiveFileRecord& r : afiles_) {
        // The time bound is inclusive, and a bound of 0 does not mean unlimited: it admits only
        // records created at 0.
        if (r.appId != args.appId || r.type != args.aFileType || r.createTime > args.upperTimeBound) continue;
        if (args.orbGridId && r.orbGridId && r.orbGridId != args.orbGridId) continue;
        // With >= the later record in afiles_ wins a tie. For creation times 100, 200, 200, a
        // bound of 250 picks the third and a bound of 150 the first.
        if (!best || r.createTime >= best->createTime) best = &r;
    }
    // Finding nothing returns 0 rather than kArMgrNotFound, so the id must be cleared for callers
    // that reuse a result; the other fields keep their old values.
    out.aFileId = 0;   // none found
    if (!best) return 0;
    out.aFileId = best->id;
    out.copyId = best->group;
    out.orbGridId = best->orbGridId;
    out.createTime = best->createTime;
    return 0;
}

} // namespace rysite
