/*
 * Lists folders of a subclient from its index and turns the answered items into ListedEntry
 * values. A BrowseSession owns one browse client and one collector: list points the collector at
 * the caller's vector, runs the browse, and judges the outcome by the collector's error first and
 * the client's return code second. The first listing fixes subclient and job for the session;
 * later ones send just a path.
 */
#include "sim/agent/IndexBrowse.h"

#include "sim/KeeperItems.h"
#include "xml/RyEntities.h"

#include <sys/stat.h>

namespace sim {

namespace {

constexpr int64_t kListChildren = 0;
constexpr int64_t kErrorResponse = 3;
constexpr int kInitialiseWaitSec = 2000;

} // namespace

// Hands each item of every response over as a listing entry of the listing under way; keeps
// its first error.
class ListingCollector : public IdxBrowseClientResp {
public:
    // Has to run before each browse, since one collector serves the whole session: otherwise
    // entries would land in the previous caller's vector and an old error would fail the new
    // listing. The vector is not cleared, so entries are added to what it holds.
    void start(std::vector<ListedEntry>& out) {
        out_ = &out;
        error.clear();
    }

    bool processResp(KZMessageBase* response) override {
        if (response->getint64(1) == kErrorResponse) {
            const KZObjectList* errors = response->findobjectlist(7);
            if (error.empty())
                error = errors && !errors->empty()
                            ? "error " + std::to_string(errors->at(0).getint64(1)) + ": " + errors->at(0).getstring(2)
                            : "an error response without an error";
            return true;
        }
        const KZMessageBase* result = response->findobject(9);
        const KZObjectList* items = result ? result->findobjectlist(6) : nullptr;
        if (items && out_) {
            // push_back grows the list geometrically; reserving the exact size at every
            // response would copy everything listed before it each time.
            for (size_t i = 0; i < items->size(); ++i) out_->push_back(entryOf(items->at(i)));
        }
        return true;
    }

    std::string error;

private:
    static ListedEntry entryOf(const KZMessageBase& item) {
        namespace f = browsedata;
        ListedEntry e;
        e.name = item.getstring(f::kName);
        const KZMessageBase* flags = item.findobject(f::kFlags);
        const mode_t mode = mode_t(item.getint64(f::kMode));
        // The flags outrank the mode: an item flagged as a folder is one whatever its mode says.
        // The mode decides only when neither flag is set or the item has no flags.
        if (flags && flags->getint64(f::kFlagFolder)) e.type = EntryType::Folder;
        else if (flags && flags->getint64(f::kFlagSymlink)) e.type = EntryType::Link;
        else e.type = typeOf(mode);
        e.size = uint64_t(item.getint64(f::kSize));
        e.mtime = item.getint64(f::kModTime);
        e.linkTarget = item.getstring(f::kLinkTarget);
        return e;
    }

    std::vector<ListedEntry>* out_ = nullptr;
};

BrowseSession::BrowseSession(const DemoSite& site, long long jobId)
    : site_(site), jobId_(jobId), collector_(new ListingCollector) {}

// Defined here because the header only declares ListingCollector, and the unique_ptr needs the
// whole type to delete it.
BrowseSession::~BrowseSession() = default;

bool BrowseSession::list(const std::string& path, std::vector<ListedEntry>& out, std::string& error) {
    collector_->start(out);
    int rc;
    if (!initialised_) {
        // The first listing's folder goes into the request that the router initialises.
        databrowse::BrowseRequest request;
        request.setint64(1, kListChildren);
        auto* entity = request.getobject<RyEntities::GenericEntity>(3);
        entity->setint64(1, int64_t(DemoSite::kOrbGridId));
        entity->setint64(11, int64_t(site_.appId()));
        request.getlist<databrowse::BrowsePath>(4)->emplace_back().setstring(1, path);
        if (jobId_ != 0)
            request.getobject<databrowse::RequestDetails>(21)->getobject<databrowse::IndexServerContext>(2)->setint64(
                5, jobId_);
        // Set whatever Initialize returns, so a failure is not retried: its code stays in
        // initResult_ and becomes the result of each later listing.
        initialised_ = true;
        initResult_ = client_.Initialize(request, collector_.get(), kInitialiseWaitSec);
        rc = initResult_ == 0 ? client_.Browse(nullptr, nullptr) : initResult_;
    } else if (initResult_ != 0) {
        rc = initResult_;
    } else {
        IdxBrowseClientReq perCall;
        perCall.path = path;
        rc = client_.Browse(&perCall, nullptr);
    }
    // Checked before rc because it holds the text of the error response, which fails the listing
    // even when rc is 0.
    if (!collector_->error.empty()) {
        error = collector_->error;
        return false;
    }
    if (rc != 0) {
        error = "the browse ended with " + std::to_string(rc);
        return false;
    }
    return true;
}

bool browseFolder(const DemoSite& site, const std::string& path, long long jobId, std::vector<ListedEntry>& out,
                  std::string& error) {
    return BrowseSession(site, jobId).list(path, out, error);
}

FolderLister browseLister(const DemoSite& site, long long jobId) {
    // A std::function must be copyable, so the session is shared: copies of the lister use the
    // same one. `site` is held by reference and must outlive them.
    auto session = std::make_shared<BrowseSession>(site, jobId);
    return [session](const std::string& path, std::vector<ListedEntry>& out, std::string& error) {
        return session->list(path, out, error);
    };
}

} // namespace sim
