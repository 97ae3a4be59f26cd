/*
 * Answers index look-ups by path over a session of three requests. Init checks the request and
 * keeps a point in the index and some options under the peer's handle, look-up reads the keeper at
 * that point and sends the items in batches, and end drops the session. A look-up without a
 * successful init before it is refused. The mutex guards the session map alone; the index is read
 * on a copy of the session, outside the lock.
 */
#include "sim/KeeperLookups.h"

#include "icommon/jobToken.h"
#include "sim/KeeperItems.h"
#include "xml/Common.h"
#include "xml/Indexing.h"

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <stdexcept>

namespace sim {

namespace {

// Fields of the init request.
constexpr int kInitOrbGrid = 1, kInitApp = 2, kInitTimeStamp = 8, kInitAppType = 11, kInitFlags = 12,
              kInitPageSize = 17, kInitJobToken = 19;
constexpr int64_t kAllVersions = 0x4, kUseCurrentBackup = 0x20, kWithMetadata = 0x40, kAllVersionsPit = 0x20000;
// Fields of the look-up request and of a reply batch.
constexpr int kLookupPaths = 1, kLookupJob = 4, kLookupOutputFile = 9;
constexpr int kFilePath = 1;
constexpr int kBatchItems = 1, kBatchLast = 2;

// A fresh owner-only folder below the system's temporary folder.
std::string makeScratch() {
    // mkdtemp replaces the six X in place, so the string must be writable and afterwards holds the
    // real name.
    std::string pattern = (std::filesystem::temp_directory_path() / "keeper-lookups-XXXXXX").string();
    if (!mkdtemp(&pattern[0])) throw std::runtime_error("keeper look-ups: no scratch folder: " + pattern);
    return pattern;
}

void acknowledge(PeerSession& peer, int64_t code, const std::string& text) {
    Common::Ack ack;
    ack.setint64(1, code);
    ack.setstring(2, text);
    peer.sendMessage(ack);
}

} // namespace

// The handlers registered here hold this object's address, so it must outlive every request the
// library passes to them.
KeeperLookups::KeeperLookups(RemoteIndexLibraryPeer& library, IndexKeeper& keeper)
    : reads_(keeper), scratch_(makeScratch()) {
    library.setDefault(Indexing::Tag_FetchIndexInfoInitReq,
                       {RemoteIndexReply::answer([this](PeerSession& peer, const RemoteIndexRequest& request) {
                           return init(peer, *request.message);
                       })});
    library.setDefault(Indexing::Tag_FetchIndexInfoLookupReq,
                       {RemoteIndexReply::answer([this](PeerSession& peer, const RemoteIndexRequest& request) {
                           return lookup(peer, *request.message);
                       })});
    library.setDefault(Indexing::Tag_FetchIndexInfoEndReq,
                       {RemoteIndexReply::answer([this](PeerSession& peer, const RemoteIndexRequest&) {
                           end(peer);
                           return true;
                       })});
}

KeeperLookups::~KeeperLookups() {
    std::error_code ignored;
    // The form with an error code does not throw for a file system error, which must not leave a
    // destructor.
    std::filesystem::remove_all(scratch_, ignored);
}

bool KeeperLookups::init(PeerSession& peer, const KZMessageBase& request) {
    Session s;
    s.point.orbGridId = uint64_t(request.getint64(kInitOrbGrid));
    s.point.appId = uint64_t(request.getint64(kInitApp));
    s.point.toTime = request.getint64(kInitTimeStamp);
    // Options are single bits: flags 0x60 mean the current backup with metadata, and only the
    // newest state, as neither versions bit is set.
    const int64_t flags = request.getint64(kInitFlags);
    s.withMetadata = (flags & kWithMetadata) != 0;
    s.allVersions = (flags & (kAllVersions | kAllVersionsPit)) != 0;
    const int64_t pageSize = request.getint64(kInitPageSize);
    // The sign is tested before the cast, since a negative size would become a huge one. A batch
    // of 0 must not get through: the loop in lookup would then never advance.
    s.batch = pageSize <= 0 ? kDefaultBatch : std::min<size_t>(size_t(pageSize), kMaxBatch);
    std::string refusal;
    if (s.point.orbGridId == 0 || s.point.appId == 0 || request.getint64(kInitAppType) == 0)
        refusal = "the domain, application and application type must be set";
    // The token's job takes the place of a committed one as the point to read. A token without a
    // job makes the init fail, so the value cast below is then never stored.
    if (refusal.empty() && (flags & kUseCurrentBackup)) {
        const std::string& token = request.getstring(kInitJobToken);
        const long long job = getJobIdFromJobToken(token.c_str());
        if (job <= 0) refusal = "the current backup's job token names no job: [" + token + "]";
        s.point.jobId = uint64_t(job);
        s.point.runningJob = true;
    }
    {
        // A refused init leaves the session without an index, whatever an earlier init chose.
        std::lock_guard<std::mutex> lock(mutex_);
        // A second init on the same handle replaces the first one's choices.
        if (refusal.empty()) sessions_[peer.handle()] = s;
        else sessions_.erase(peer.handle());
    }
    acknowledge(peer, refusal.empty() ? 0 : kInvalidRequest, refusal);
    return true;
}

bool KeeperLookups::lookup(PeerSession& peer, const KZMessageBase& request) {
    Session s;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        auto found = sessions_.find(peer.handle());
        if (found == sessions_.end()) {
            acknowledge(peer, kInvalidRequest, "look-up on a session that was not initialised");
            return true;
        }
        // A copy, so that a job named by this request changes the point for this request alone and
        // the lock is not held while the index is read.
        s = found->second;
    }
    if (request.isset(kLookupOutputFile)) {
        // The client puts its input file before it reads an answer: take it, then refuse.
        const std::string folder = scratch_ + "/" + std::to_string(peer.handle());
        // One folder per handle keeps the files of sessions running side by side apart.
        std::filesystem::create_directories(folder);
        peer.receiveFile(folder);
        std::error_code ignored;
        std::filesystem::remove_all(folder, ignored);
        acknowledge(peer, kNotSupported, "file look-ups are not answered by this index");
        return true;
    }
    const int64_t job = request.getint64(kLookupJob);
    // A request may name its own job. With the session on running job 7, naming 7 keeps it marked
    // as running, while naming 9 reads job 9 as one that is not.
    if (job > 0 && uint64_t(job) != s.point.jobId) {
        s.point.jobId = uint64_t(job);
        s.point.runningJob = false;
    }
    // A look-up by metadata (field 2) names no path: nothing kept here matches it.
    const KZObjectList* paths = request.findobjectlist(kLookupPaths);
    const size_t count = paths ? paths->size() : 0;
    size_t next = 0;
    // The body runs at least once, so a request without paths still gets one empty batch marked
    // last. Five paths of one item each with a batch size of 2 give batches of 2, 2 and 1.
    do {
        Indexing::FetchIndexInfoResp batch;
        std::vector<databrowse::BrowseItem>* items = batch.getlist<databrowse::BrowseItem>(kBatchItems);
        // A path's versions stay in one batch, which may so grow past the batch size.
        for (; next < count && items->size() < s.batch; ++next) {
            const std::string& path = paths->at(next).getstring(kFilePath);
            // With a batch size of 2, a first path with three versions fills a batch of 3, and the
            // next path opens another.
            std::vector<KeptEntry> found = s.allVersions ? reads_.versions(s.point, path) : reads_.at(s.point, path);
            // Each path yields at least one item, so the client can tell a path that is not held
            // from one not yet answered.
            if (found.empty()) items->push_back(missingItem(path));
            for (const KeptEntry& e : found) items->push_back(lookupItemOf(e, s.withMetadata));
        }
        // Tested after filling: four paths in batches of 2 mark the second batch, and no empty one
        // follows.
        if (next == count) batch.setint64(kBatchLast, 1);
        peer.sendMessage(batch);
    } while (next < count);
    return true;
}

// Ending a session that was never initialised does nothing, as erasing an absent handle is
// harmless.
void KeeperLookups::end(PeerSession& peer) {
    std::lock_guard<std::mutex> lock(mutex_);
    sessions_.erase(peer.handle());
}

} // namespace sim
