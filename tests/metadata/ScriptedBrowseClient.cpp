/*
 * Stands in for the browse client in tests by answering from entries held in memory. The maker
 * installed by ScopedBrowseClients gives each new client the same script, so a test can read the
 * counts and requests after the client is gone. Initialize must come before the id setters and
 * Browse, since it stores the request they work on and the callback that receives the reply.
 */
#include "tests/metadata/ScriptedBrowseClient.h"

#include "xml/IdxMetadata.h"

namespace mdtest {

// Drops a delimiter that follows another, then one at the end, so "//a//b/" becomes "/a/b"; a lone
// "/" stays.
std::string FakeIndex::collapse(const std::string& path, char d) {
    std::string out;
    for (char c : path)
        if (!(c == d && !out.empty() && out.back() == d)) out += c;
    if (out.size() > 1 && out.back() == d) out.pop_back();
    return out;
}

void FakeIndex::add(const std::vector<RecordedEntry>& entries) {
    // The path's own first character serves as its delimiter, and a later entry with the same
    // collapsed path replaces the earlier one.
    for (const RecordedEntry& e : entries) entries_[collapse(e.path, e.path.empty() ? '/' : e.path[0])] = e;
}

namespace {
void addItem(databrowse::BrowseResponse& response, const std::string& name, const RecordedEntry& e) {
    auto* items = response.getobject<databrowse::BrowseResult>(9)->getlist<databrowse::BrowseData>(6);
    items->emplace_back();
    databrowse::BrowseData& item = items->back();
    item.setstring(9, name);
    item.getobject<databrowse::ItemFlags>(1)->setint64(2, e.folder ? 1 : 0);
    auto* metadata = item.getobject<databrowse::ItemArchiveData>(21)->getobject<IdxMetadata::IdxMetaData>(14);
    if (e.hasText)
        metadata->getobject(36, 36, IdxMetadata::IdxMetaData::Tag, 0x80960C, 101, 84)
            ->setstring(1, 1, 0x65185EA9, 0x437CE7, e.text);
}
} // namespace

databrowse::BrowseResponse FakeIndex::reply(const std::string& path, int op, char d) const {
    databrowse::BrowseResponse response;
    response.setint64(1, 1);
    response.setstring(2, "query-1");
    response.getobject<databrowse::BrowseResult>(9)->getlist<databrowse::BrowseData>(6);
    const std::string at = collapse(path, d);
    for (const auto& entry : entries_) {
        const std::string& p = entry.first;
        size_t cut = p.rfind(d);
        if (cut == std::string::npos) continue;
        if (op == 1 && p == at) addItem(response, p.substr(cut + 1), entry.second);
        // Only direct children match: for "/a", the entry "/a/b" is cut at 2, the length of "/a",
        // and is listed as "b", while "/a/b/c" is cut at 4 and left out.
        if (op == 0 && p.compare(0, cut, at) == 0 && cut == at.size()) addItem(response, p.substr(cut + 1), entry.second);
    }
    return response;
}

int ScriptedBrowseClient::Initialize(databrowse::BrowseRequest request, IdxBrowseClientResp* callback, int,
                                     const char*, IdxBrowseClientInterrupt*) {
    request_ = request;
    callback_ = callback;
    // A scripted failure shows through isInitFailed, as the return value is 0 either way. It also
    // leaves initialized_ false, which turns both id setters into no-ops.
    initFailed_ = script_->failInit;
    initialized_ = !initFailed_;
    return 0;
}

// The setters and the workerIdOf and viewIdOf readers share this route, so they must change
// together.
static KZMessageBase* context(databrowse::BrowseRequest& r) {
    return r.getobject<databrowse::RequestDetails>(21)->getobject<databrowse::IndexServerContext>(2);
}

void ScriptedBrowseClient::setWorkerId(std::string workerId) {
    if (isIndexingV2BrowseRequest()) context(request_)->setstring(6, workerId);
}

void ScriptedBrowseClient::setViewId(std::string viewId) {
    if (!isIndexingV2BrowseRequest()) return;
    context(request_)
        ->getobject<databrowse::IndexLocation>(2)
        ->getobject<databrowse::DatabaseIdentity>(6)
        ->setstring(5, viewId);
}

std::string workerIdOf(databrowse::BrowseRequest& r) { return context(r)->getstring(6); }
std::string viewIdOf(databrowse::BrowseRequest& r) {
    return context(r)->getobject<databrowse::IndexLocation>(2)->getobject<databrowse::DatabaseIdentity>(6)->getstring(5);
}

std::string ScriptedBrowseClient::serializeRequest() {
    std::string xml;
    request_.serialize(xml);
    return xml;
}

int ScriptedBrowseClient::Browse(KZMessageBase*, databrowse::BrowseResponseList*) {
    ++script_->browses;
    // Recorded before the callback runs, so a request counts even when the callback stops the
    // browse.
    script_->requests.push_back(request_);
    const int op = static_cast<int>(request_.getint64(1));
    auto* paths = request_.getlist<databrowse::BrowsePath>(4);
    std::string path = paths->empty() ? std::string() : paths->front().getstring(1);
    char d = path.empty() ? '/' : path[0];
    databrowse::BrowseResponse response = script_->index.reply(path, op, d);
    // The response is a local, so the callback must not keep its address.
    bool goOn = callback_->processResp(&response);
    // A scripted result overrides the callback's answer, but only after the reply was delivered.
    if (script_->browseResult != 0) return script_->browseResult;
    return goOn ? 0 : -1;
}

ScopedBrowseClients::ScopedBrowseClients() : script(std::make_shared<BrowseScript>()) {
    // The maker captures this copy and not the object, so clients it made keep the script alive.
    std::shared_ptr<BrowseScript> shared = script;
    previous_ = mdseam::SetIdxBrowseClientMaker([shared]() -> std::unique_ptr<mdseam::IdxBrowseClient> {
        ++shared->clientsMade;
        return std::unique_ptr<mdseam::IdxBrowseClient>(new ScriptedBrowseClient(shared));
    });
}

ScopedBrowseClients::~ScopedBrowseClients() { mdseam::SetIdxBrowseClientMaker(previous_); }

} // namespace mdtest
