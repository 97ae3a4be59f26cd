// The failed-items pager: one browse request for the failed items, run page by page through a
// browse session cache of its own per page, every item handed to the caller's handler.
#include "GetFailedFilesFromIndex.h"

#include "config/RYPlatformInfo.h"
#include "log/RyLogWriter.h"
#include "remoteIndexOps/BrowseErrorAnswer.h"
#include "remoteIndexOps/BrowseValues.h"
#include "remoteIndexOps/IdxBrowseClientCache.h"

#include <climits>
#include <vector>

namespace {

const unsigned long kMinPageSize = 1000;
const long kHandlerMissing = 87;
const long kAborted = 995;
const long kBrowseFailed = 1627;

const char kForJob[] = "COzError GetFailedFilesForJob(long long int, bool, CHandleFailedFilesFromIndex*, CAbortOperationCheck*)";
const char kForApp[] = "COzError GetFailedFiles(int, bool, CHandleFailedFilesFromIndex*, CAbortOperationCheck*)";

// The configured page size, at least 1000 and at most what a 32-bit count holds.
int32_t pageSize() {
    unsigned long size = kMinPageSize;
    RYPlatformInfo info;
    if (!info.getNumber("FileSystemFetchling", "nPageSizeForFailedFileLookup", &size) || size < kMinPageSize)
        size = kMinPageSize;
    return size > static_cast<unsigned long>(INT32_MAX) ? INT32_MAX : static_cast<int32_t>(size);
}

databrowse::BrowseRequest failedItemsRequest(bool flag, int32_t size) {
    databrowse::BrowseRequest request;
    request.setint64(1, idxbrowse::kOpListing);
    databrowse::BrowseOptions* options = request.getobject<databrowse::BrowseOptions>(7);
    options->setint64(idxbrowse::kOptListing, 1);
    options->setint64(idxbrowse::kOptFailedItemsOff, 0);
    options->setint64(idxbrowse::kOptAskResendMarker, 1);
    if (flag) options->setint64(idxbrowse::kOptFailedItems, 1);
    databrowse::BrowseTimeRange* range = request.getobject<databrowse::BrowseTimeRange>(6);
    range->setint64(2, 0);
    range->setint64(1, 0);
    databrowse::BrowsePath path;
    path.setstring(1, "/**/*");
    request.getlist<databrowse::BrowsePath>(4)->push_back(path);
    databrowse::Query query;
    databrowse::BrowsePaging* paging = query.getobject<databrowse::DataParam>(8)->getobject<databrowse::BrowsePaging>(2);
    paging->setint64(1, 0);
    paging->setint64(2, 0);
    paging->setint64(3, size);
    request.getlist<databrowse::Query>(12)->push_back(query);
    return request;
}

// The item's error reason (archive data 21, index metadata 14, reason 23), or null.
ErrorInfo* reasonOf(databrowse::BrowseData& item) {
    auto* archive = item.getobject<databrowse::ItemArchiveData>(21, false);
    auto* metadata = archive ? archive->getobject<IdxMetadata::IdxMetaData>(14, false) : nullptr;
    return metadata ? metadata->getobject<IdxMetadata::ErrorReason>(23, false) : nullptr;
}

// Whether the queries a session was initialised with take the next page's first item: one is
// of type 0 and unnamed like the pager's, so that the session hands it the pager's paging. A
// query of the session's own, paged or not, never gets it, and would answer the same page again.
bool canAdvance(const std::vector<databrowse::Query>& initialised) {
    for (const databrowse::Query& query : initialised)
        if (query.getint64(1) == 0 && query.getstring(2).empty()) return true;
    return false;
}

// The items of a page, in order, where the list holds them.
std::vector<databrowse::BrowseData*> itemsOf(databrowse::BrowseResponseList& list) {
    std::vector<databrowse::BrowseData*> items;
    for (databrowse::BrowseResponse& response : *list.getlist<databrowse::BrowseResponse>(1)) {
        auto* result = response.getobject<databrowse::BrowseResult>(9, false);
        auto* listed = result ? result->getlist<databrowse::BrowseData>(6, false) : nullptr;
        for (size_t i = 0; listed && i < listed->size(); ++i) items.push_back(&(*listed)[i]);
    }
    return items;
}

// Whether a page holds the very items of an earlier page, whole (path, job, reason and the rest).
bool repeats(const std::vector<databrowse::BrowseData*>& page, const std::vector<databrowse::BrowseData>& earlier) {
    if (page.empty() || page.size() != earlier.size()) return false;
    for (size_t i = 0; i < page.size(); ++i)
        if (!page[i]->equals(earlier[i])) return false;
    return true;
}

// No walk asks for a page from this item on: a page's first item is a signed 32-bit count.
const int64_t kPastEveryItem = INT32_MAX;

// The page that tells an index that pages from one that does not: the last page, whole, that a
// signed 32-bit count names (its end too, so that an index that reckons a page's end in 32 bits
// reads it as asked). No index holds items there. None when the walk itself comes that far
// within two pages.
int64_t farPage(int64_t first, int32_t size) {
    const int64_t far = kPastEveryItem - size + 1;
    return far >= first + size ? far : -1;
}

// What a page's browse came to.
enum class Browsed { Items, ErrorAnswer, Failed };

class FailedItemsWalk {
public:
    FailedItemsWalk(const char* function, CHandleFailedFilesFromIndex* handler, CAbortOperationCheck* abort)
        : function_(function), handler_(handler), abort_(abort) {}

    COzError run(databrowse::BrowseRequest& request, int32_t size) {
        // Every page asks with the pager's own query: what a session wrote back into the
        // request may hold no query, or one that does not page.
        paged_ = request.getlist<databrowse::Query>(12)->front();
        bool advancing = true;
        // Set once the index answered the far page with none: it pages, and equal pages after
        // that are real ones. A far page that fails, or is answered with an error (the central
        // server may refuse that one session), tells nothing either way: it is asked again at a
        // later repeat, after one page, then two, four... so that an index that pages but
        // cannot answer it costs few requests, and the bound above still ends one that does not.
        bool shownToPage = false;
        size_t pageNumber = 0, nextProbe = 0, probeWait = 1;
        // The page each page is compared with: kept again after 1, 2, 4, 8... pages, so that an
        // index whose pages come round again, whatever the length of the round, soon shows a
        // page equal to the kept one (within three rounds of pages once the round has begun
        // and a page of it is kept).
        std::vector<databrowse::BrowseData> kept;
        size_t sinceKept = 0, keptSpan = 1;
        int64_t first = 0;
        for (;; ++pageNumber) {
            if (stopped()) return fail(kAborted, "Quit flag detected");
            if (g_ptrLogWriter->GetLogLevel() >= 0)
                g_ptrLogWriter->Write(0, function_, __LINE__, "Downloading index [%lld...%lld]\n",
                                      static_cast<long long>(first), static_cast<long long>(first + size - 1));
            databrowse::BrowseResponseList list;
            if (browsePage(request, first, list) != Browsed::Items) return fail(kBrowseFailed, "Failed to browse");
            // A full page after which the session cannot be asked for the next: the index does
            // not page this request, and handing on would repeat items or leave the rest out
            // unseen.
            const auto* initialised = request.getlist<databrowse::Query>(12, false);
            advancing = initialised && canAdvance(*initialised);
            // A page equal to an earlier one, whole, may be real (jobs that fail the same files
            // without naming the job list equal items) or an index that answers its pages over
            // and over, which no abort test may be there to stop. The far page tells them apart:
            // an index that pages has none there.
            std::vector<databrowse::BrowseData*> page = itemsOf(list);
            const int64_t far = farPage(first, size);
            if (!shownToPage && first > 0 && far > 0 && pageNumber >= nextProbe && repeats(page, kept)) {
                if (stopped()) return fail(kAborted, "Quit flag detected");
                databrowse::BrowseResponseList past;
                const Browsed probed = browsePage(request, far, past);
                if (probed == Browsed::Items && !itemsOf(past).empty()) return unpaged(first, size);
                if (probed == Browsed::Items) {
                    shownToPage = true;
                } else {
                    nextProbe = pageNumber + probeWait;
                    probeWait *= 2;
                    if (g_ptrLogWriter->GetLogLevel() >= 0)
                        g_ptrLogWriter->Write(0, function_, __LINE__,
                                              "the index could not be asked for items [%lld...]; going on\n",
                                              static_cast<long long>(far));
                }
            }
            // What the index sent of a page that is kept, before the handler may change it (it
            // gets each reason to write to).
            const bool keepThis = kept.empty() || sinceKept + 1 == keptSpan;
            std::vector<databrowse::BrowseData> sent;
            if (keepThis)
                for (databrowse::BrowseData* item : page) sent.push_back(*item);
            int64_t onPage = 0;
            for (databrowse::BrowseResponse& response : *list.getlist<databrowse::BrowseResponse>(1)) {
                if (stopped()) return fail(kAborted, "Quit flag detected");
                auto* result = response.getobject<databrowse::BrowseResult>(9, false);
                auto* items = result ? result->getlist<databrowse::BrowseData>(6, false) : nullptr;
                for (size_t i = 0; items && i < items->size(); ++i) {
                    if (stopped()) return fail(kAborted, "Quit flag detected");
                    databrowse::BrowseData& item = (*items)[i];
                    COzError handled = handler_->ProcessItem(item.getstring(13), reasonOf(item));
                    if (handled.IsError())
                        g_ptrLogWriter->Write(-1, function_, __LINE__, "ProcessItem failed, error=[%s]\n",
                                              handled.AsString().c_str());
                    else
                        ++processed_;
                    ++onPage;
                }
            }
            total_ += onPage;
            if (keepThis) {
                if (!kept.empty()) keptSpan *= 2;
                kept = std::move(sent);
                sinceKept = 0;
            } else {
                ++sinceKept;
            }
            if (onPage < size) {
                if (g_ptrLogWriter->GetLogLevel() >= 0)
                    g_ptrLogWriter->Write(0, function_, __LINE__, "Total %lld/%lld items processed\n",
                                          static_cast<long long>(processed_), static_cast<long long>(total_));
                return COzError::Success();
            }
            if (!advancing) return unpaged(first + size, size);
            first += size;
            // Full pages up to the last item a first item can name: whatever this index answers,
            // it is not paging through items of its own.
            if (first >= kPastEveryItem) return unpaged(first, size);
        }
    }

    // One page from `first` on, through a session cache of its own.
    Browsed browsePage(databrowse::BrowseRequest& request, int64_t first, databrowse::BrowseResponseList& list) {
        databrowse::Query query = paged_;
        query.getobject<databrowse::DataParam>(8)->getobject<databrowse::BrowsePaging>(2)->setint64(2, first);
        const std::vector<databrowse::Query> queries{query};
        request.setlist<databrowse::Query>(12, &queries);
        int browsed = 0;
        {
            IdxBrowseClientCache cache;
            browsed = cache.Browse(request, &list);
        }
        if (browsed < 0) return Browsed::Failed;
        int64_t errorCode = 0;
        if (!idxbrowse::holdsErrorAnswer(list, errorCode)) return Browsed::Items;
        if (g_ptrLogWriter->GetLogLevel() >= 0)
            g_ptrLogWriter->Write(0, function_, __LINE__, "the index answered items [%lld...] with error %lld\n",
                                  static_cast<long long>(first), static_cast<long long>(errorCode));
        return Browsed::ErrorAnswer;
    }

    COzError unpaged(int64_t first, int32_t size) {
        g_ptrLogWriter->Write(-1, function_, __LINE__,
                              "the index does not page: it cannot be asked for items [%lld...%lld]; %lld/%lld "
                              "items processed\n",
                              static_cast<long long>(first), static_cast<long long>(first + size - 1),
                              static_cast<long long>(processed_), static_cast<long long>(total_));
        return fail(kBrowseFailed, "Failed to browse");
    }

    COzError fail(long number, const char* text) {
        return FXErrorUtil::ErrorWin32(FXCodeLocation("Indexing/GetFailedFilesFromIndex", function_, __LINE__), number,
                                       "%s", text);
    }

private:
    bool stopped() { return abort_ && abort_->IsAborted() != 0; }

    const char* function_;
    CHandleFailedFilesFromIndex* handler_;
    CAbortOperationCheck* abort_;
    // The pager's own query: every page asks with it, whatever a session wrote back.
    databrowse::Query paged_;
    int64_t processed_ = 0;
    int64_t total_ = 0;
};

} // namespace

extern "C" COzError GetFailedFilesForJob(long long jobId, bool flag, CHandleFailedFilesFromIndex* handler,
                                         CAbortOperationCheck* abort) {
    FailedItemsWalk walk(kForJob, handler, abort);
    if (!handler) return walk.fail(kHandlerMissing, "Handler for failed items missing");
    const int32_t size = pageSize();
    databrowse::BrowseRequest request = failedItemsRequest(flag, size);
    request.getobject<databrowse::BrowseAdvancedOptions>(11)
        ->getobject<databrowse::BrowseAdvancedConfig>(6)
        ->getobject<databrowse::JobSelection>(3)
        ->setint64(1, static_cast<int64_t>(jobId));
    return walk.run(request, size);
}

extern "C" COzError GetFailedFiles(int applicationId, bool flag, CHandleFailedFilesFromIndex* handler,
                                   CAbortOperationCheck* abort) {
    FailedItemsWalk walk(kForApp, handler, abort);
    if (!handler) return walk.fail(kHandlerMissing, "Handler for failed items missing");
    const int32_t size = pageSize();
    databrowse::BrowseRequest request = failedItemsRequest(flag, size);
    request.getobject<RyEntities::GenericEntity>(3)->setint64(11, static_cast<int64_t>(applicationId));
    return walk.run(request, size);
}
