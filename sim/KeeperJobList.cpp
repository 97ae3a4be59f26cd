/*
 * Stores jobs as fixed-size records of one table and answers find and all from a map that the
 * constructor fills from it. put writes the table first and the map after, so a refused write
 * leaves the map as it was. After a refusal the table is closed and opened again, and put repeats
 * that opening first if it failed.
 */
#include "sim/KeeperJobList.h"

#include "sim/KeeperTables.h"
#include "sim/PeerSession.h"

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <memory>

namespace sim {

namespace {

constexpr size_t kNameRoom = 256;

#pragma pack(push, 1)
// The bytes of a record as the table holds them. Packed, the numbers take 4 * 8 + 2 * 4 = 40
// bytes, so client starts at offset 40 and subclient at 296. Moving or resizing a field changes
// what existing files mean.
struct JobRecord {
    uint64_t jobId;
    uint64_t order;
    int64_t startTime;
    int64_t commitTime;
    int32_t level;
    int32_t state;
    char client[kNameRoom];
    char subclient[kNameRoom];
};
#pragma pack(pop)

} // namespace

class KeeperJobList::Table : public TCtreeTable {
public:
    int initialize(const char* name) override {
        int code = internalInitialize(name, 1, 8, 1, 1, sizeof(JobRecord), offsetof(JobRecord, client));
        if (code != 0) return code;
        int sum = setNextField("JobId", offsetof(JobRecord, jobId), ctFT_UINT64, 8);
        sum += setNextField("Order", offsetof(JobRecord, order), ctFT_UINT64, 8);
        // The result codes are added up and checked once at the end.
        sum += setNextField("StartTime", offsetof(JobRecord, startTime), ctFT_UINT64, 8);
        sum += setNextField("CommitTime", offsetof(JobRecord, commitTime), ctFT_UINT64, 8);
        sum += setNextField("Level", offsetof(JobRecord, level), ctFT_INT32, 4);
        sum += setNextField("State", offsetof(JobRecord, state), ctFT_INT32, 4);
        sum += setNextField("Client", offsetof(JobRecord, client), ctFT_VSTRING, kNameRoom - 1);
        sum += setNextField("Subclient", offsetof(JobRecord, subclient), ctFT_VSTRING, kNameRoom - 1);
        sum += setNextIndex("ByJob", 8, TKeyTypeFixed, 0, 0, 0, 1, 0);
        sum += setNextSegment(0, 8, 1);
        return sum != 0 ? -1 : initializeComplete();
    }
    void registerTable() override { internalRegisterTable(2, 2, 2); }
    const char* getTableType() override { return "Keeper Jobs"; }
};

KeeperJobList::KeeperJobList(const std::string& folder) : path_(folder + "/jobs"), table_(new Table) {
    std::filesystem::create_directories(folder);
    openOrCreateTable(*table_, path_);
    JobRecord r;
    // Records come in index order, not in the order jobs first streamed, hence the maximum below:
    // orders 3 then 1 leave nextOrder_ at 4.
    for (int code = table_->firstRecord(0, &r); code == 0; code = table_->nextRecord(0, &r)) {
        KeeperJob job;
        job.jobId = r.jobId;
        job.order = r.order;
        job.startTime = r.startTime;
        job.commitTime = r.commitTime;
        job.level = KeeperJob::Level(r.level);
        job.state = KeeperJob::State(r.state);
        // A job that was still sending when the keeper went never ended.
        if (job.state == KeeperJob::Open) {
            // Only the copy in memory changes; the record stays Open until a put of this job.
            job.state = KeeperJob::Suspended;
            foundOpen_.push_back(job.jobId);
        }
        job.client.assign(r.client, strnlen(r.client, kNameRoom));
        job.subclient.assign(r.subclient, strnlen(r.subclient, kNameRoom));
        nextOrder_ = std::max(nextOrder_, job.order + 1);
        jobs_[job.jobId] = job;
    }
}

KeeperJobList::~KeeperJobList() {
    if (table_) table_->close(true);
}

void KeeperJobList::reopen() {
    // table_ is emptied before the opening, which may throw, so a failure leaves null and not a
    // closed table.
    if (table_) table_->close(true);
    table_.reset();
    std::unique_ptr<Table> table(new Table);
    openOrCreateTable(*table, path_);
    table_ = std::move(table);
}

void KeeperJobList::put(KeeperJob job) {
    // A name may have 255 bytes, as its NUL must fit too. Checked before anything changes.
    if (job.client.size() >= kNameRoom || job.subclient.size() >= kNameRoom)
        throw ScriptError("keeper job names too long for job " + std::to_string(job.jobId));
    // Order 0 asks for the next number: with nextOrder_ at 4 the job gets 4 and nextOrder_ becomes
    // 5. The number stays used even if the write below fails.
    if (job.order == 0) job.order = nextOrder_;
    nextOrder_ = std::max(nextOrder_, job.order + 1);
    JobRecord r;
    // Clears the room behind the names, which would otherwise carry stray stack bytes into the
    // file.
    std::memset(&r, 0, sizeof r);
    r.jobId = job.jobId;
    r.order = job.order;
    r.startTime = job.startTime;
    r.commitTime = job.commitTime;
    r.level = job.level;
    r.state = job.state;
    std::memcpy(r.client, job.client.c_str(), job.client.size() + 1);
    std::memcpy(r.subclient, job.subclient.c_str(), job.subclient.size() + 1);
    // A table that refused a write takes no more: it is opened again for the next change (which
    // finds the job's record as the files hold it, whether the refused write left it or not).
    if (!table_) reopen();
    JobRecord old;
    char key[32];
    char* cursor = key;
    int left = int(sizeof key);
    table_->fillKeySegment(&cursor, &left, &job.jobId, 0, 0, 0);
    table_->finishKey(&cursor, &left, 0, 0);
    // Only whether the record exists matters here; its old content is not used.
    const bool known = table_->getRecord(0, key, &old) == 0;
    if ((known ? table_->modifyRecord(&r) : table_->addRecord(&r)) != 0) {
        // A failure to reopen is swallowed so that the caller learns of the refused write.
        try {
            reopen();
        } catch (const std::exception&) {
        }
        throw ScriptError("keeper cannot write job " + std::to_string(job.jobId));
    }
    jobs_[job.jobId] = job;
}

// The pointer leads into the map: a later put of the same job changes what it shows.
const KeeperJob* KeeperJobList::find(uint64_t jobId) const {
    auto it = jobs_.find(jobId);
    return it == jobs_.end() ? nullptr : &it->second;
}

std::vector<KeeperJob> KeeperJobList::all() const {
    std::vector<KeeperJob> out;
    for (const auto& j : jobs_) out.push_back(j.second);
    // The map runs by job id, so job 12 with order 2 must move behind job 90 with order 1.
    std::sort(out.begin(), out.end(), [](const KeeperJob& a, const KeeperJob& b) { return a.order < b.order; });
    return out;
}

} // namespace sim
