/*
 * Turns a browse request into entries read from the keeper and sends them as XML responses. answer
 * drops stop requests and passes the rest to work, which gets the entries from entriesOf, cuts out
 * the page asked for and hands over the result texts followed by the end response. Nothing here
 * changes between requests; what a request needs is read from its numbered fields.
 */
#include "sim/KeeperBrowse.h"

#include "sim/KeeperItems.h"
#include "xml/databrowse.h"

#include <algorithm>

namespace sim {

namespace {

using namespace databrowse;

// Each row belongs to particular messages, and a number means something only within its own:
// kOperation and kPathText are both 1.
constexpr int kOperation = 1, kEntity = 3, kPaths = 4, kTimeRange = 6, kDetails = 21, kQueries = 12;
constexpr int kEntityOrbGrid = 1, kEntityApp = 11;
constexpr int kPathText = 1, kPathDetails = 5, kDetailsPath = 1;
constexpr int kToTime = 1;
constexpr int kContext = 2, kContextJob = 5;
constexpr int kQueryType = 1, kQueryData = 8, kDataPaging = 2, kPagingFirst = 2, kPagingSize = 3;
constexpr int64_t kResultResponse = 0, kEndResponse = 5;
const char* const kJobInfoRoot = "JOBINFO";

// The plain text wins over the details. With neither, the result is empty and entriesOf passes
// over that path.
std::string pathOf(const KZMessageBase& browsePath) {
    if (browsePath.isset(kPathText)) return browsePath.getstring(kPathText);
    const KZMessageBase* details = browsePath.findobject(kPathDetails);
    return details ? details->getstring(kDetailsPath) : std::string();
}

// Parts the request leaves out keep the defaults of ReadPoint.
ReadPoint pointOf(const KZMessageBase& request) {
    ReadPoint point;
    if (const KZMessageBase* entity = request.findobject(kEntity)) {
        point.orbGridId = uint64_t(entity->getint64(kEntityOrbGrid));
        point.appId = uint64_t(entity->getint64(kEntityApp));
    }
    if (const KZMessageBase* range = request.findobject(kTimeRange)) point.toTime = range->getint64(kToTime);
    const KZMessageBase* details = request.findobject(kDetails);
    const KZMessageBase* context = details ? details->findobject(kContext) : nullptr;
    if (context) point.jobId = uint64_t(context->getint64(kContextJob));
    return point;
}

// The first item and the number of items the request's paging asks for (all when unset).
std::pair<size_t, size_t> pageOf(const KZMessageBase& request) {
    const KZObjectList* queries = request.findobjectlist(kQueries);
    // The first query of type 0 decides, even when it has no paging, in which case everything is
    // returned. A negative first item counts as 0, and a size of 0 or less means no limit.
    for (size_t i = 0; queries && i < queries->size(); ++i) {
        const KZMessageBase& query = queries->at(i);
        if (query.getint64(kQueryType) != 0) continue;
        const KZMessageBase* data = query.findobject(kQueryData);
        const KZMessageBase* paging = data ? data->findobject(kDataPaging) : nullptr;
        if (!paging) break;
        const int64_t first = std::max<int64_t>(0, paging->getint64(kPagingFirst));
        const int64_t size = paging->getint64(kPagingSize);
        return {size_t(first), size > 0 ? size_t(size) : SIZE_MAX};
    }
    return {0, SIZE_MAX};
}

// Whether the entry belongs to the job-information tree that the "JOBINFO" view shows.
bool inJobInfo(const KeptEntry& entry) {
    const std::string& p = entry.path;
    const size_t length = std::char_traits<char>::length(kJobInfoRoot);
    // Character 0 is the path's delimiter, so the name is compared from 1 and must be followed by
    // the end or that same delimiter. "/JOBINFO" and "/JOBINFO/x" match, "/JOBINFOX" does not.
    return p.size() > length && p.compare(1, length, kJobInfoRoot) == 0 && (p.size() == length + 1 || p[length + 1] == p[0]);
}

} // namespace

std::vector<KeptEntry> KeeperBrowse::entriesOf(const KZMessageBase& request) const {
    std::vector<KeptEntry> out;
    const int64_t operation = request.getint64(kOperation);
    const KZObjectList* paths = request.findobjectlist(kPaths);
    // Without paths, or with an operation other than these two, the list stays empty and the
    // client gets just the end response.
    if (!paths || (operation != kListChildren && operation != kEntryAt)) return out;
    const ReadPoint point = pointOf(request);
    for (size_t i = 0; i < paths->size(); ++i) {
        const std::string path = pathOf(paths->at(i));
        if (path.empty()) continue;
        std::vector<KeptEntry> found = operation == kListChildren ? reads_.children(point, path) : reads_.at(point, path);
        // Filtered before paging, so item numbers count only entries the client can see.
        found.erase(std::remove_if(found.begin(), found.end(), inJobInfo), found.end());
        if (out.empty()) out = std::move(found); // the common case of one path: no copy
        else out.insert(out.end(), std::make_move_iterator(found.begin()), std::make_move_iterator(found.end()));
    }
    return out;
}

void KeeperBrowse::work(const KZMessageBase& request,
                        const std::function<void(const std::vector<std::string>&)>& hand) const {
    // All entries are read before the first text is handed over, so a failing read throws with
    // nothing sent.
    const std::vector<KeptEntry> entries = entriesOf(request);
    const std::pair<size_t, size_t> page = pageOf(request);
    // Both ends are clamped to the list: with 250 entries, first 200 and size 100 give items 200
    // to 249, and a first item past the end gives an empty page. Taking the smaller size before
    // adding keeps the unlimited size from overflowing.
    const size_t first = std::min(page.first, entries.size());
    const size_t end = first + std::min(page.second, entries.size() - first);
    const KZObjectList* paths = request.findobjectlist(kPaths);
    const std::string key = paths && !paths->empty() ? pathOf(paths->at(0)) : std::string();
    std::vector<std::string> texts(1);
    for (size_t at = first; at < end;) {
        const size_t stop = std::min(end, at + kItemsPerResponse);
        writeBrowseResult(key, entries, at, stop, texts.back());
        at = stop;
        if (at < end) hand(texts); // not the last result: on its way at once
        else texts.emplace_back();
    }
    // The last result waits for this end response and both are handed over together; an empty page
    // hands over the end response alone.
    BrowseResponse done;
    done.setint64(1, kEndResponse);
    done.serialize(texts.back());
    hand(texts);
}

void KeeperBrowse::answer(PeerSession& session, const KZMessageBase& request) const {
    // A stop request is never answered: the client sends it without waiting.
    if (request.getint64(kOperation) == kStop) return;
    work(request, [&session](const std::vector<std::string>& texts) { session.sendXml(Tag_BrowseResponse, texts); });
}

} // namespace sim
