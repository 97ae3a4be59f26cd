#include "sim/IndexKeeper.h"

#include "sim/KeeperItems.h"

#include "base/RyClock.h"
#include "net/WireMessageIds.h"
#include "daverudifc/IndexMetaDataHelper.h"
#include "site/I2LogShipper.h"
#include "xml/IdxMetadata.h"

namespace sim {

using namespace databrowse;

namespace {

// The delimiter of a path is its first character: every entry path starts with it.
char delimiterOf(const std::string& path) { return path.empty() ? '/' : path[0]; }

std::string lastName(const std::string& collapsed) {
    size_t cut = collapsed.rfind(delimiterOf(collapsed));
    return cut == std::string::npos ? collapsed : collapsed.substr(cut + 1);
}

// The values of a logged record packed as one metadata buffer.
std::string packMetadata(const KZMessageBase& call) {
    const KZMessageBase& c = call;
    const std::vector<int64_t>* types = const_cast<KZMessageBase&>(c).getint64list(11, false);
    const std::vector<std::string>* values = const_cast<KZMessageBase&>(c).getstringlist(12, false);
    if (!types || !values || types->empty() || types->size() != values->size()) return std::string();
    IndexMetaDataHelper helper;
    size_t total = 0;
    for (const std::string& v : *values) total += 28 + v.size() + 1;
    std::string buffer(total, '\0');
    for (size_t i = 0; i < types->size(); ++i) {
        unsigned int needed = 0;
        int rc = helper.fillBuffer(unsigned((*types)[i]), const_cast<char*>((*values)[i].c_str()), &buffer[0],
                                   unsigned(total), needed, i + 1 < types->size() ? 1 : 0);
        if (rc != 0) throw ScriptError("keeper cannot pack the metadata of " + c.getstring(4));
    }
    return buffer;
}

// The next message of the client; null when it went, its disconnect answered.
std::unique_ptr<KZMessageBase> nextMessage(PeerSession& session) {
    uint32_t other = 0;
    std::unique_ptr<KZMessageBase> message = session.receiveMessageUntilGone(&other);
    if (!message && other == rymsg::SessionDisconnect) session.network().ReplyDisconnect(5);
    return message;
}

KZMessageBase answerOf(long code, const std::string& text) {
    KZMessageBase answer(I2::kLogShipSubsystem, I2::kLogShipAnswerClass);
    answer.setint64(1, code);
    answer.setstring(2, text);
    return answer;
}

} // namespace

IndexKeeper::IndexKeeper(PeerServer& mediaServer, const std::string& folder)
    : mediaServer_(mediaServer), index_(folder) {
    mediaServer.onService(kLogService, [this](PeerSession& s) { serveStream(s); });
    mediaServer.registerService(kLogService);
    mediaServer.onService(kIndexService, [this](PeerSession& s) { serveBrowses(s); });
    mediaServer.registerService(kIndexService);
}

IndexKeeper::~IndexKeeper() { mediaServer_.stop(); }

void IndexKeeper::refuse(const std::string& op, size_t nth, long code) {
    std::lock_guard<std::mutex> lock(mutex_);
    refusals_[op].emplace_back(nth, code);
}

void IndexKeeper::failNextBrowse(int64_t errorCode) {
    std::lock_guard<std::mutex> lock(mutex_);
    next_.errorCode = errorCode;
}

void IndexKeeper::stopNextBrowse() {
    std::lock_guard<std::mutex> lock(mutex_);
    next_.stop = true;
}

void IndexKeeper::addToNextBrowse(std::vector<BrowseData> items) {
    std::lock_guard<std::mutex> lock(mutex_);
    next_.extra = std::move(items);
}

void IndexKeeper::setDelayMs(int64_t ms) {
    std::lock_guard<std::mutex> lock(mutex_);
    delayMs_ = ms;
}

void IndexKeeper::delay() const {
    int64_t ms;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        ms = delayMs_;
    }
    if (ms > 0) ryclock::sleepMs(ms);
}

std::vector<IndexKeeper::Call> IndexKeeper::calls() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return calls_;
}

std::vector<IndexKeeper::Call> IndexKeeper::calls(const std::string& op) const {
    std::vector<Call> out;
    for (Call& c : calls())
        if (c.op == op) out.push_back(std::move(c));
    return out;
}

std::vector<std::shared_ptr<KZMessageBase>> IndexKeeper::browses() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return browses_;
}

size_t IndexKeeper::streams() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return streams_;
}

std::vector<KeptEntry> IndexKeeper::children(const std::string& path) {
    std::lock_guard<std::mutex> lock(mutex_);
    return index_.children(path);
}

std::vector<KeptEntry> IndexKeeper::at(const std::string& path) {
    std::lock_guard<std::mutex> lock(mutex_);
    return index_.at(path);
}

long IndexKeeper::take(const KZMessageBase& call, long long session) {
    Call c;
    c.session = session;
    c.op = call.getstring(1);
    c.jobId = call.getint64(2);
    if (auto* args = const_cast<KZMessageBase&>(call).getstringlist(3, false)) c.args = *args;
    c.path = call.getstring(4);
    std::lock_guard<std::mutex> lock(mutex_);
    auto it = refusals_.find(c.op);
    if (it != refusals_.end()) {
        for (auto r = it->second.begin(); r != it->second.end(); ++r) {
            if (--r->first == 0) {
                long code = r->second;
                it->second.erase(r);
                return code;
            }
        }
    }
    if (c.op == "LogRecord") {
        KeptEntry e;
        e.jobId = uint64_t(c.jobId);
        e.path = c.path;
        e.directory = call.getint64(5) != 0;
        e.mode = uint64_t(call.getint64(6));
        e.flags = uint64_t(call.getint64(7));
        e.size = uint64_t(call.getint64(8));
        e.metadata = packMetadata(call);
        index_.put(e);
    }
    calls_.push_back(std::move(c));
    return 0;
}

void IndexKeeper::serveStream(PeerSession& session) {
    session.setLogging(false); // the calls are logged here, without their metadata texts
    {
        std::lock_guard<std::mutex> lock(mutex_);
        ++streams_;
    }
    for (;;) {
        std::unique_ptr<KZMessageBase> call = nextMessage(session);
        if (!call) return;
        delay();
        long code = take(*call, session.handle());
        session.sendMessage(answerOf(code, code ? "refused by script" : ""));
    }
}

BrowseData IndexKeeper::itemOf(const KeptEntry& entry) {
    BrowseData item;
    item.setstring(9, lastName(entry.path));
    item.getobject<ItemFlags>(1)->setint64(2, entry.directory ? 1 : 0);
    putMetadata(entry, item);
    return item;
}

void IndexKeeper::answerBrowse(PeerSession& session, const KZMessageBase& request, const NextBrowse& script) {
    if (script.errorCode != 0) {
        BrowseResponse failed;
        failed.setint64(1, 3);
        BrowseError error;
        error.setint64(1, script.errorCode);
        error.setstring(2, "error " + std::to_string(script.errorCode));
        failed.getlist<BrowseError>(7)->push_back(error);
        session.sendMessage(failed);
        return;
    }
    const KZMessageBase* details = request.findobject(21);
    const KZMessageBase* context = details ? details->findobject(2) : nullptr;
    const KZMessageBase* location = context ? context->findobject(2) : nullptr;
    const KZMessageBase* database = location ? location->findobject(6) : nullptr;
    const std::string view = database ? database->getstring(5) : std::string();
    const KZObjectList* paths = request.findobjectlist(4);
    const std::string path = paths && !paths->empty() ? paths->at(0).getstring(1) : std::string();
    const int64_t op = request.getint64(1);
    if (view != "JOBINFO") {
        files_.answer(session, request);
        return;
    }

    BrowseResponse result;
    result.setint64(1, 0);
    std::vector<BrowseData>* items = result.getobject<BrowseResult>(9)->getlist<BrowseData>(6);
    if (view == "JOBINFO" && (op == 0 || op == 1)) {
        std::vector<KeptEntry> kept;
        {
            std::lock_guard<std::mutex> lock(mutex_);
            kept = op == 0 ? index_.children(path) : index_.at(path);
        }
        for (const KeptEntry& e : kept) items->push_back(itemOf(e));
    }
    for (const BrowseData& extra : script.extra) items->push_back(extra);
    session.sendMessage(result);
    if (script.stop) {
        session.drop();
        return;
    }
    BrowseResponse end;
    end.setint64(1, 5);
    session.sendMessage(end);
}

void IndexKeeper::serveBrowses(PeerSession& session) {
    while (std::unique_ptr<KZMessageBase> request = nextMessage(session)) {
        NextBrowse script;
        {
            std::lock_guard<std::mutex> lock(mutex_);
            browses_.emplace_back(request->clone());
            script = std::move(next_);
            next_ = NextBrowse();
        }
        delay();
        answerBrowse(session, *request, script);
        if (session.closed()) return;
    }
}

} // namespace sim
