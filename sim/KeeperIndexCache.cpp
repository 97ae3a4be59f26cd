/*
 * Answers index cache requests from the keeper's store. The request id selects the record type,
 * whose domain, application, time and job fields are passed to one of three handlers: whether an
 * index exists, sending its table files, or looking up single paths. The handlers share the same
 * scope and, apart from the existence check, the same rule for choosing a point in time. The store
 * is only asked here, and replies go straight to the session.
 */
#include "sim/KeeperIndexCache.h"

#include "net/WireMessageIds.h"

#include <fstream>
#include <sstream>

namespace sim {

namespace {

// The store's scope is made of decimal texts, so ids 2 and 5 become "2" and "5".
KeeperScope scopeOf(uint64_t orbGridId, uint64_t appId) { return {std::to_string(orbGridId), std::to_string(appId)}; }

// A positive job id wins over the time: job 12 with time 1000 means job 12, while job 0 means time
// 1000.
AsOf pointOf(uint64_t indexTime, int64_t jobId) {
    return jobId > 0 ? AsOf::job(uint64_t(jobId)) : AsOf::at(int64_t(indexTime));
}

std::string contentOf(const std::string& path) {
    // Binary mode keeps line-end translation from altering the table's bytes.
    std::ifstream in(path, std::ios::binary);
    if (!in) throw ScriptError("keeper index cache cannot read " + path);
    std::ostringstream out;
    out << in.rdbuf();
    return out.str();
}

} // namespace

void KeeperIndexCache::operator()(PeerSession& session, const Received& request) const {
    using namespace rymsg;
    // Each id has its own record layout, so the type given to as must belong to the case.
    switch (request.id()) {
    case CacheIsInCache12: {
        const auto& r = request.as<FSIIsInCacheReq>();
        return check(session, r.orbGridId, r.appId, r.indexTime);
    }
    case CacheIsInCache13: {
        const auto& r = request.as<FSIIsInCacheReqClient>();
        return check(session, r.orbGridId, r.appId, r.indexTime);
    }
    case CacheIsInCache14: {
        const auto& r = request.as<FSIIsInCacheReqKZ_80>();
        return check(session, r.orbGridId, r.appId, r.indexTime);
    }
    case CacheIsInCacheAux: {
        const auto& r = request.as<FSIIsInCacheReqAux>();
        return check(session, r.orbGridId, r.appId, r.indexTime);
    }
    case CachePull13: {
        const auto& r = request.as<FSICachePullReq>();
        // This request is served by time alone; job 0 makes pointOf use it.
        return pull(session, r.orbGridId, r.appId, r.indexTime, 0);
    }
    case CachePull14: {
        const auto& r = request.as<FSICachePullReqKZ_80>();
        return pull(session, r.orbGridId, r.appId, r.indexTime, r.jobId);
    }
    case CachePullAux: {
        const auto& r = request.as<FSICachePullReqAux>();
        return pull(session, r.orbGridId, r.appId, r.indexTime, r.jobId);
    }
    case CacheArchFileInfo14: return archiveFileInfo(session, request.as<FSIArchFileInfoReq>(), CacheArchFileInfoReply);
    case CacheArchFileInfoAux:
        return archiveFileInfo(session, request.as<FSIArchFileInfoReqAux>(), CacheArchFileInfoReplyAux);
    // An id not handled above still gets an acknowledgement, with code 1.
    default: IndexCachePeer::ack(session, 1);
    }
}

void KeeperIndexCache::check(PeerSession& session, uint64_t orbGridId, uint64_t appId, uint64_t indexTime) const {
    FSIIsInCacheRep reply;
    // An index counts as cached when at least one job makes up its chain at that time.
    reply.answer = store_->chain(scopeOf(orbGridId, appId), AsOf::at(int64_t(indexTime))).empty() ? 0 : 1;
    session.send(rymsg::CacheIsInCacheReply, reply);
}

void KeeperIndexCache::pull(PeerSession& session, uint64_t orbGridId, uint64_t appId, uint64_t indexTime,
                            int64_t jobId) const {
    std::vector<std::pair<std::string, std::string>> files; // sender name, local path
    // The job prefix keeps files of the same name from different jobs apart: "/idx/a.dat" of job 7
    // is sent as "J7_a.dat".
    for (const KeeperJob& job : store_->chain(scopeOf(orbGridId, appId), pointOf(indexTime, jobId)))
        for (const std::string& file : store_->tableFiles(job.jobId))
            files.emplace_back("J" + std::to_string(job.jobId) + "_" + file.substr(file.rfind('/') + 1), file);
    // The acknowledgement comes before any file, so the list must be complete here: code 2 says
    // there is nothing to send, code 0 that files follow.
    if (files.empty()) {
        IndexCachePeer::ack(session, 2);
        return;
    }
    IndexCachePeer::ack(session, 0);
    // Files are read one at a time as they are sent, and only the last carries the final flag.
    for (size_t i = 0; i < files.size(); ++i)
        IndexCachePeer::sendFile(session, files[i].first, contentOf(files[i].second), i + 1 == files.size());
}

// Serves both request layouts, which differ in their type and in the id of the reply.
template <typename Request>
void KeeperIndexCache::archiveFileInfo(PeerSession& session, const Request& request, uint32_t replyId) const {
    const KeeperScope scope = scopeOf(request.orbGridId, request.appId);
    const AsOf point = pointOf(request.indexTime, request.jobId);
    std::vector<KeptEntry> found;
    // A null array or null path is passed over, and so is a path without an entry, so the reply
    // may hold fewer items than were asked for.
    for (uint32_t i = 0; request.paths && i < request.pathCount; ++i) {
        if (!request.paths[i]) continue;
        if (std::optional<KeptEntry> e = store_->entry(scope, request.paths[i], point)) found.push_back(*e);
    }
    // The items point into the strings of found, which must therefore be complete by now and stay
    // unchanged until the reply is sent.
    std::vector<FSIArchFileInfoItem> items(found.size());
    for (size_t i = 0; i < found.size(); ++i) {
        items[i].path = const_cast<char*>(found[i].path.c_str());
        items[i].time = found[i].mtime;
        items[i].jobId = found[i].jobId;
        items[i].afileId = found[i].afile[2];
        items[i].offset = found[i].offset;
    }
    FSIArchFileInfoResp reply;
    // Status -4 means that no path was found; a single hit is enough for 0.
    reply.status = found.empty() ? -4 : 0;
    reply.itemCount = uint32_t(items.size());
    reply.items = items.empty() ? nullptr : items.data();
    session.send(replyId, reply);
}

} // namespace sim
