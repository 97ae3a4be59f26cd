#include "remoteIndexOps/IdxBrowseClientCache.h"

#include "base/RyClock.h"
#include "config/RYPlatformInfo.h"
#include "config/RYGlobalParam.h"
#include "remoteIndexOps/BrowseLogText.h"
#include "remoteIndexOps/ParseQuery.h"

#include <algorithm>
#include <climits>
#include <mutex>
#include <vector>

namespace {

const int kBusyPollMs = 1000;
const int64_t kBusyLogEveryMs = 60000;   // once a minute
const int kDefaultMaxSessions = 64;
const int kDefaultBusyWaitSeconds = 1800;

int configured(const char* name, int fallback) {
    unsigned long value = 0;
    RYPlatformInfo info;
    if (!info.getNumber("IdxBrowseClientCache", name, &value) || value == 0) return fallback;
    return value > static_cast<unsigned long>(INT_MAX) ? INT_MAX : static_cast<int>(value);
}

// A browse the cache itself refused: the caller's list gets an error response saying why.
void refuse(TDebuggable& log, databrowse::BrowseResponseList* list, const std::string& text) {
    log.debug(1, "%s\n", text.c_str());
    if (!list) return;
    databrowse::BrowseError error;
    error.setint64(1, databrowse::BrowseError_IndexTemporarilyUnavailable);
    error.setstring(2, text);
    databrowse::BrowseResponse response;
    response.setint64(1, idxbrowse::kRespError);
    response.getlist<databrowse::BrowseError>(7)->push_back(error);
    list->getlist<databrowse::BrowseResponse>(1)->push_back(response);
}

std::string xmlOf(const KZMessageBase& message) {
    std::string text;
    message.serialize(text);
    return text;
}

// A session that has been idle longer than the time-out (0: never used, kept).
bool idleTooLong(const IdxBrowseClientStruct& session, int timeoutMinutes, int64_t& idleSeconds) {
    const int64_t lastUse = session.lastUse.load();
    if (lastUse == 0) return false;
    idleSeconds = static_cast<int64_t>(ryclock::now()) - lastUse;
    // In 64 bits: a time-out of 35,791,395 minutes or more must not wrap to a negative limit
    // that ends every used session.
    const int64_t limit = static_cast<int64_t>(timeoutMinutes) * 60;
    return idleSeconds > limit;
}

void logEnded(TDebuggable& log, const std::string& id, int64_t idleSeconds, int timeoutMinutes) {
    log.debug(1, "session [%s] is terminated, it has been idle for [%d] mins and idle timeout is [%d] mins\n",
              id.c_str(), static_cast<int>(idleSeconds / 60), timeoutMinutes);
}

// A session whose lock the caller holds: the lock is left before the session goes.
void destroyHeld(IdxBrowseClientStruct* session) {
    session->lock.leave();
    delete session;
}

// Room for one more session, counted as starting: when the cache is full, the session idle
// longest that nobody waits for is ended. False when every session is busy or waited for.
bool makeRoom(IdxBrowseClientCacheData& data, TDebuggable& log) {
    RyCriticalSectionLock hold(&data.mapLock);
    const size_t bound = static_cast<size_t>(std::max(1, data.maxSessions.load()));
    while (data.sessions.size() + static_cast<size_t>(data.starting) >= bound) {
        using Entry = std::map<std::string, IdxBrowseClientStruct*>::iterator;
        std::vector<Entry> idle;
        for (Entry it = data.sessions.begin(); it != data.sessions.end(); ++it)
            if (it->second->waiters.empty()) idle.push_back(it);
        std::sort(idle.begin(), idle.end(),
                  [](Entry a, Entry b) { return a->second->useOrder.load() < b->second->useOrder.load(); });
        auto ended = std::find_if(idle.begin(), idle.end(), [](Entry it) { return it->second->lock.enter(false); });
        if (ended == idle.end()) return false;
        log.debug(1, "session [%s] is terminated to make room, the cache holds at most [%zu] sessions\n",
                  (*ended)->first.c_str(), bound);
        destroyHeld((*ended)->second);
        data.sessions.erase(*ended);
    }
    ++data.starting;
    return true;
}

// Data parameters of the caller's type-0 queries, by name (the first of a name wins), handed to
// the type-0 queries of the same name that will be sent.
void carryDataParams(const std::vector<databrowse::Query>& callers, std::vector<databrowse::Query>& sent) {
    std::map<std::string, const KZMessageBase*> byName;
    for (const databrowse::Query& query : callers)
        if (query.getint64(1) == 0 && query.isset(8)) byName.emplace(query.getstring(2), query.findobject(8));
    for (databrowse::Query& query : sent) {
        if (query.getint64(1) != 0) continue;
        auto it = byName.find(query.getstring(2));
        if (it != byName.end()) query.setobject(8, it->second);
    }
}

} // namespace

IdxBrowseClientCacheData::~IdxBrowseClientCacheData() {
    mapLock.enter(true);
    for (auto& entry : sessions) delete entry.second;
    sessions.clear();
    mapLock.leave();
}

IdxBrowseClientCacheData::IdxBrowseClientCacheData()
    : maxSessions(configured("nBrowseCacheMaxSessions", kDefaultMaxSessions)),
      busyWaitSeconds(configured("nBrowseCacheBusyWaitSeconds", kDefaultBusyWaitSeconds)) {}

IdxBrowseClientCache::IdxBrowseClientCache() : data_(new IdxBrowseClientCacheData) {}

IdxBrowseClientCache::~IdxBrowseClientCache() { delete data_; }

void IdxBrowseClientCache::SetTimeout(int minutes) { data_->idleTimeoutMinutes.store(minutes); }
void IdxBrowseClientCache::leaveStarting() {
    data_->mapLock.enter(true);
    --data_->starting;
    data_->mapLock.leave();
}

void IdxBrowseClientCache::SetMaxSessions(int count) { data_->maxSessions.store(std::max(1, count)); }
void IdxBrowseClientCache::SetBusyWaitSeconds(int seconds) { data_->busyWaitSeconds.store(std::max(1, seconds)); }

KZMessageBase* IdxBrowseClientCache::GetIndexingRequest(std::string sessionId) {
    RyCriticalSectionLock hold(&data_->mapLock);
    auto it = data_->sessions.find(sessionId);
    return it == data_->sessions.end() ? nullptr : it->second->client->getIndexingRequest();
}

IdxBrowseClient* IdxBrowseClientCache::GetIdxBrowseClient(std::string sessionId) {
    RyCriticalSectionLock hold(&data_->mapLock);
    auto it = data_->sessions.find(sessionId);
    return it == data_->sessions.end() ? nullptr : it->second->client;
}

void IdxBrowseClientCache::CleanIdleConnections() {
    TDebuggable log;
    const int timeout = data_->idleTimeoutMinutes.load();
    RyCriticalSectionLock hold(&data_->mapLock);
    for (auto it = data_->sessions.begin(); it != data_->sessions.end();) {
        IdxBrowseClientStruct* session = it->second;
        int64_t idle = 0;
        if (!idleTooLong(*session, timeout, idle) || !session->lock.enter(false)) {
            ++it;
            continue;
        }
        logEnded(log, it->first, idle, timeout);
        destroyHeld(session);
        it = data_->sessions.erase(it);
    }
}

int IdxBrowseClientCache::DeleteSession(std::string sessionId) {
    TDebuggable log;
    RyCriticalSectionLock hold(&data_->mapLock);
    auto it = data_->sessions.find(sessionId);
    if (it == data_->sessions.end()) {
        log.debug(3, "Session [%s] is not found in cache\n", sessionId.c_str());
        return 0;
    }
    IdxBrowseClientStruct* session = it->second;
    if (!session->lock.enter(false)) {
        log.debug(1, "session [%s] could not be deleted as it is in use\n", sessionId.c_str());
        return -1;
    }
    const int timeout = data_->idleTimeoutMinutes.load();
    int64_t idle = 0;
    idleTooLong(*session, timeout, idle);
    logEnded(log, sessionId, idle, timeout);
    destroyHeld(session);
    data_->sessions.erase(it);
    return 0;
}

int IdxBrowseClientCache::Browse(databrowse::BrowseRequest& request, databrowse::BrowseResponseList* list) {
    TDebuggable log;
    const bool verbose = log.ev().wants(3);
    if (verbose) log.debug(3, "received browse request, xml [%s]\n", idxbrowse::logText(request).c_str());
    if (data_->idleTimeoutMinutes.load() != -1) CleanIdleConnections();

    const KZMessageBase* sessionObject = request.findobject(2);
    std::string id = sessionObject ? sessionObject->getstring(1) : std::string();

    // Wait for the cached session, in turn with the others who wait for it: its lock is only
    // tried under the map lock, so the wait polls.
    // Nothing of a session is noted before its lock is held: a session waited for may be ended
    // meanwhile, and its request with it.
    IdxBrowseClientStruct* session = nullptr;
    uint64_t ticket = 0;   // 0: not queued
    const int64_t waitStarted = ryclock::nowMs();
    int64_t nextLog = waitStarted + kBusyLogEveryMs;
    while (!id.empty()) {
        bool held = false, late = false;
        data_->mapLock.enter(true);
        auto it = data_->sessions.find(id);
        session = it == data_->sessions.end() ? nullptr : it->second;
        if (session) {
            std::deque<uint64_t>& queue = session->waiters;
            // Its turn when nobody waits before it; a caller that finds others waiting queues.
            if (queue.empty() || queue.front() == ticket) held = session->lock.enter(false);
            if (held && !queue.empty()) queue.pop_front();   // its own ticket, at the front
            if (!held && ticket == 0) queue.push_back(ticket = ++data_->lastTicket);
            late = !held && ryclock::nowMs() - waitStarted > int64_t(data_->busyWaitSeconds.load()) * 1000;
            if (late) queue.erase(std::remove(queue.begin(), queue.end(), ticket), queue.end());
        }
        data_->mapLock.leave();
        if (!session || held) break;
        if (late) {
            refuse(log, list, "session [" + id + "] stayed in use past the wait of [" +
                                  std::to_string(data_->busyWaitSeconds.load()) + "] s");
            return -1;
        }
        const int64_t now = ryclock::nowMs();
        if (now >= nextLog) {
            log.debug(1, "session [%s] is in use, waiting for it for [%ld] s\n", id.c_str(),
                      static_cast<long>((now - waitStarted) / 1000));
            nextLog = now + kBusyLogEveryMs;
        }
        OZSLEEP(kBusyPollMs);
    }

    // A session made for this call that cannot be cached (no id, or one already cached) serves
    // the one call and goes with it. Made sessions count against the bound from the start.
    bool cached = true;
    if (!session) {
        if (!makeRoom(*data_, log)) {
            refuse(log, list, "the browse session cache holds [" + std::to_string(data_->maxSessions.load()) +
                                  "] sessions, every one in use");
            return -1;
        }
        session = new IdxBrowseClientStruct;
        IdxBrowseClient* client = session->client;
        int initialised = client->Initialize(request, nullptr, 2000, nullptr, nullptr);
        if (initialised != 0 || client->isInitFailed()) {
            IdxBrowseClientReq none;
            client->Browse(&none, list);
            if (list) log.debug(1, "browse request could not be initialized, reason [%s]\n", xmlOf(*list).c_str());
            else log.debug(1, "browse request could not be initialized\n");
            delete session;
            leaveStarting();
            return initialised;
        }
        id.clear();
        if (client->isIndexingV2BrowseRequest()) {
            id = client->getSessionId();
            request.getobject<databrowse::BrowseSession>(2)->setstring(1, id);
            request.setlist<databrowse::Query>(12, client->getQueries());
        } else if (Indexing::BrowseReq* initialised = client->getV1BrowseReq()) {
            id = initialised->getstring(125);
            request.getobject<databrowse::BrowseSession>(2)->setstring(1, id);
            request.setlist<databrowse::Query>(12, initialised->getlist<databrowse::Query>(136));
        }
        if (!id.empty()) log.debug(1, "initialized a new browse session [%s]\n", id.c_str());
        // Held before it is visible: nobody can end it under its creator.
        session->lock.enter(true);
        data_->mapLock.enter(true);
        cached = !id.empty() && data_->sessions.emplace(id, session).second;
        if (cached) --data_->starting;   // counted in the map from now on
        data_->mapLock.leave();
    }
    // The session is held from here on: its client and requests stay while this call runs.
    IdxBrowseClient* client = session->client;
    Indexing::BrowseReq* v1 = client->isIndexingV2BrowseRequest() ? nullptr : client->getV1BrowseReq();

    IdxBrowseClientReq perCall;
    bool pathInExtents = false;
    const auto* paths = request.getlist<databrowse::BrowsePath>(4, false);
    if (paths && !paths->empty()) {
        const databrowse::BrowsePath& first = paths->front();
        const KZMessageBase* extents = first.findobject(5);
        if (first.getstring(1).empty() && extents && !extents->getstring(1).empty()) {
            perCall.path = extents->getstring(1);
            pathInExtents = true;
        } else {
            perCall.path = first.getstring(1);
        }
        if (extents) {
            databrowse::BrowsePathDetails details;
            details.adoptFields(KZMessageBase(*extents));
            const auto* ranges = details.getlist<databrowse::ExtentRange>(6, false);
            if (ranges && !ranges->empty()) perCall.extentRanges = *ranges;
            if (!details.getstring(7).empty()) perCall.extentText = details.getstring(7);
        }
    }

    const bool findRequest = client->isCIRequest();
    const bool reuse = findRequest && ReuseSessionIdForCIRequest();
    const std::vector<databrowse::Query> none;
    const std::vector<databrowse::Query>* callers = request.getlist<databrowse::Query>(12, false);
    if (!callers) callers = &none;
    if (reuse) {
        if (verbose && v1) log.debug(3, "in idx request - [%s]\n", idxbrowse::logText(*v1).c_str());
        perCall.queries = *callers;
        ParseQuery(perCall.queries, v1 ? static_cast<long>(v1->getint64(30)) : 0);
    } else {
        if (!v1) {
            const std::string text = verbose ? client->serializeRequest() : std::string();
            client->AddMiningRequestParams(request);
            if (verbose) log.debug(3, "in idxreqv2 request - [%s]\n", text.c_str());
            perCall.queries = *client->getQueries();
        } else {
            if (verbose) log.debug(3, "in idx request - [%s]\n", idxbrowse::logText(*v1).c_str());
            perCall.queries = *v1->getlist<databrowse::Query>(136);
        }
        carryDataParams(*callers, perCall.queries);
    }

    const int result = client->Browse(&perCall, list, pathInExtents);
    session->lastUse.store(static_cast<int64_t>(ryclock::now()));
    session->useOrder.store(++data_->browsesEnded);
    if (cached) {
        session->lock.leave();
    } else {
        destroyHeld(session);
        leaveStarting();
    }

    if (findRequest && !reuse && list) {
        auto* responses = list->getlist<databrowse::BrowseResponse>(1, false);
        if (responses && !responses->empty()) responses->front().removefield(6);
    }
    if (list && verbose) log.debug(3, "browse request is processed successfully, xml [%s]\n", xmlOf(*list).c_str());
    return result;
}

bool ReuseSessionIdForCIRequest() {
    // Read once per process; later callers see the same answer.
    static const bool reuse = [] {
        TDebuggable log;
        const std::string text = RYGlobalParam::getProperty("ReUseSessionIdForFindCIOnlyRequest", "0");
        const bool on = text == "1";
        log.debug(3, "ReUseSessionIdForFindCIOnlyRequest value from DB[%s], reUseSessionIdForCIRequest[%s]\n",
                  text.c_str(), on ? "TRUE" : "FALSE");
        return on;
    }();
    return reuse;
}
