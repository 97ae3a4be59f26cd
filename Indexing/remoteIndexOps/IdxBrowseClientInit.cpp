// Initialisation of a browse request at the central server's "BrowseRouter", and the
// delay-stubbing bypass applied to the request on the way.
#include "remoteIndexOps/IdxBrowseClient.h"

#include "base/CTimeStamp.h"
#include "config/RYPlatformInfo.h"
#include "icommon/identity.h"
#include "log/CStopWatch.h"
#include "remoteIndexOps/BrowseLocalName.h"
#include "remoteIndexOps/BrowseLogText.h"

#include <cinttypes>
#include <cstdio>
#include <memory>

namespace {

const char kRouterService[] = "BrowseRouter";
const char kBypassMinutes[] = "TIDEWELL_TO_TIME_IN_MINUTES";
const char kBypassFirstSeen[] = "DelayStubbingBypassFirstSeenTime";
const char kReadSection[] = "EventManager";
const char kWriteSection[] = "~EventManager";
// 48 × 3600 = 172800. A first-seen time of 1700000000 therefore expires at 1700172800, and that
// second itself already counts as expired.
const long long kBypassLifetimeSec = 172800;  // 48 hours
const size_t kPathsLoggedInFull = 99;

// Removes a value from both sections; false when it was in neither.
bool removeEverywhere(RYPlatformInfo& info, const char* name) {
    // Both deletions run before the results are combined. Writing them straight into the || would
    // skip "EventManager" whenever the value was found in "~EventManager", and the copy left there
    // would switch the bypass on again at the next request.
    bool removedWritten = info.delRegField(kWriteSection, name) == 0;
    bool removedRead = info.delRegField(kReadSection, name) == 0;
    return removedWritten || removedRead;
}

} // namespace

// The caller owns the holder and goes on using the session in it after this returns.
// internal_->centralServerName must be set beforehand, because the server to connect to is read
// from there and not passed in.
COzError IdxBrowseClient::connectToCentralServer(CRyNetworkPooledSession& holder) {
    COzError result = COzError::Success();
    std::string localName = idxbrowse::localClientName();
    const std::string& central = internal_->centralServerName;
    debug_.debug(3, "Connecting to helmkeeper [%s]\n", central.c_str());
    int pooled = holder.acquire(IdxBrowseClient_hqCallsPool, localName, central, kRouterService);
    // Both tests must pass: a zero return from acquire without an acquired session is still
    // reported as a connection error, since the caller dereferences the holder next.
    if (pooled != 0 || !holder.isAcquired())
        result = FXErrorUtil::ErrorErrNo(FX_HERE, 22, "Unable to connect to [%s:%s]", central.c_str(), kRouterService);
    return result;
}

// The bypass asks the index for items as they were `minutes` ago. It expires 48 hours after it
// was first seen. The first-seen time is written in "~EventManager" and read there first (then
// in "EventManager", where an installer may put it), so that it is found again and the bypass
// does expire; on expiry both values go from both sections.
void IdxBrowseClient::applyDelayStubbingBypass(databrowse::BrowseRequest& request) {
    RYPlatformInfo info;
    unsigned long minutes = 0;
    // Without the minutes value there is no bypass, and the request keeps its delay-stubbing
    // option as the caller set it.
    if (!info.getNumber(kReadSection, kBypassMinutes, &minutes)) return;
    debug_.debug(1, "%s seen\n", kBypassMinutes);

    std::string firstSeen;
    if (!info.getString(kWriteSection, kBypassFirstSeen, firstSeen)) info.getString(kReadSection, kBypassFirstSeen, firstSeen);
    // The first request that sees the bypass starts its 48 hours and is already served with it:
    // control falls through to the time range below.
    if (firstSeen.empty()) {
        debug_.debug(1, "Seeing %s for the first time\n", kBypassMinutes);
        char now[32];
        std::snprintf(now, sizeof now, "%lld", static_cast<long long>(ryclock::now()));
        info.setRegString(kWriteSection, kBypassFirstSeen, now);
        debug_.debug(1, "Created Reg key %s\n", kBypassFirstSeen);
    } else {
        debug_.debug(1, "%s seen\n", kBypassFirstSeen);
        // Text that does not start with a number parses as 0, which is 1970, so a damaged
        // first-seen value makes the bypass expire at once instead of lasting for ever.
        long long seenAt = _strtoi64(firstSeen.c_str(), nullptr, 10);
        CTimeStamp now = CTimeStamp::Now();
        debug_.debug(1, "Checking auto expiration values %lld: %lld\n", seenAt, now.AsUnixTime());
        if (now - CTimeStamp::FromUnixTime(seenAt) >= CTimeInterval::FromSeconds(kBypassLifetimeSec)) {
            debug_.debug(1, "Deleting Reg keys %s as auto expiration time passed\n", kBypassMinutes);
            if (!removeEverywhere(info, kBypassMinutes)) debug_.debug(1, "Failed to remove registry key %s\n", kBypassMinutes);
            if (!removeEverywhere(info, kBypassFirstSeen))
                debug_.debug(1, "Failed to remove registry key %s\n", kBypassFirstSeen);
            debug_.debug(1, "Deleted Reg keys %s as auto expiration time passed\n", kBypassMinutes);
            // Leaving here keeps the expired bypass away from the request: neither the time range
            // nor the delay-stubbing option is touched.
            return;
        }
        debug_.debug(1, "bHonorDelayStubbingByPass to be honored as the auto delete is not met for the registry bypass\n");
    }
    debug_.debug(1, "Tidewell agent to-time is set to [%lu] mins from registry\n", minutes);
    // In 64 bits: the field holds Unix seconds well past 2038.
    uint64_t toTime = static_cast<uint64_t>(ryclock::now()) - static_cast<uint64_t>(minutes) * 60u;
    // With 90 minutes at time 1700000000 the to-time becomes 1700000000 - 5400 = 1699994600. The
    // to-time and the cleared option below belong together: the request is given an explicit time
    // and the delay-stubbing option is switched off.
    request.getobject<databrowse::BrowseTimeRange>(6)->setint64(1, static_cast<int64_t>(toTime));
    request.getobject<databrowse::BrowseOptions>(7)->setint64(idxbrowse::kOptDelayStubbing, 0);
}

// The request is taken by value and handed on by reference, so the options and time range set
// during initialisation go into this parameter. What the central server returned is read from the
// client afterwards, not from the argument.
int IdxBrowseClient::Initialize(databrowse::BrowseRequest request, IdxBrowseClientResp* callback, int unused,
                                const char* centralServer, IdxBrowseClientInterrupt* interrupt) {
    return InitializeInternal(request, callback, unused, centralServer, interrupt);
}

// Sends the request to the router service and sorts the single answer by its tag: an initialised
// request becomes request_, a proper error response becomes errorResponse_, and anything else is a
// protocol error. A result of 0 means that the server gave a usable answer, which may be an error;
// initFailed_ tells the two apart.
int IdxBrowseClient::InitializeInternal(databrowse::BrowseRequest& request, IdxBrowseClientResp* callback, int,
                                        const char* centralServer, IdxBrowseClientInterrupt* interrupt) {
    CStopWatch watch;
    // This route may initialise a client again: the earlier request and error are discarded, and
    // snConnected_ is cleared below so that the next browse or update opens its media-server
    // session anew. The overload taking a KZMessageBase refuses a client that already holds a
    // request.
    if (request_) {
        debug_.debug(3, "IdxBrowseClient::Initialize: deleting previous browse request\n");
        delete request_;
        request_ = nullptr;
        delete errorResponse_;
        errorResponse_ = nullptr;
    }
    internal_->dropPlainCopy();
    initFailed_ = false;
    snConnected_ = false;
    callback_ = callback;
    interrupt_ = interrupt;
    // Must come before connectToCentralServer, which reads this name. A null argument selects the
    // name from getHelmhostMangled. The pointer taken next stays valid for the log lines only as
    // long as the string is not assigned again.
    internal_->centralServerName = centralServer ? centralServer : getHelmhostMangled();
    const char* central = internal_->centralServerName.c_str();

    CRyNetworkPooledSession router;
    COzError err = connectToCentralServer(router);
    if (err.IsError()) {
        failInit(databrowse::BrowseError_CentralServerUnreachable, idxbrowse::kEvCentralServerUnreachable);
        debug_.debug(1, "failed to connect to helmkeeper [%s], error: [%s]\n", central, err.AsString().c_str());
        return -1;
    }

    databrowse::BrowseOptions* options = request.getobject<databrowse::BrowseOptions>(7);
    // The registry is consulted only when the caller asked for delay stubbing; other requests
    // never start or expire the bypass.
    if (options->isset(idxbrowse::kOptDelayStubbing) && options->getint64(idxbrowse::kOptDelayStubbing) != 0)
        applyDelayStubbingBypass(request);
    request.getobject<databrowse::BrowseOptions>(7)->setint64(idxbrowse::kOptInitialised, 1);

    const std::vector<databrowse::BrowsePath>* paths = request.getlist<databrowse::BrowsePath>(4, false);
    size_t pathCount = paths ? paths->size() : 0;
    // 99 paths are still logged in full; 100 are reduced to a count unless the debug level is at
    // least 2. The text is built only if level 1 is wanted, as turning a whole request into text
    // is wasted work otherwise.
    if (pathCount <= kPathsLoggedInFull || debug_.ev().GetDebugLevel() >= 2) {
        if (debug_.ev().wants(1)) debug_.debug(1, "Sending init request [%s] to HQ\n", idxbrowse::logText(request).c_str());
    } else {
        debug_.debug(1, "Sending init request with [%u] source files to HQ\n", static_cast<unsigned>(pathCount));
    }

    err = router->SendXMLMessage(&request, 0, -1);
    if (err.IsError()) {
        failInit(databrowse::BrowseError_CentralServerUnreachable, idxbrowse::kEvCentralServerExchangeFailed);
        debug_.debug(1, "failed to send browse request to helmkeeper [%s], retcode [%s]\n", central,
                     err.AsString().c_str());
        return -1;
    }
    unsigned long tag = 0;
    KZMessageBase* answer = nullptr;
    err = router->ReceiveXMLMessage(&tag, &answer, nullptr, 0, -1);
    // An answer can be absent without an error, so both are tested. Deleting a null pointer does
    // nothing, which lets one branch serve both cases.
    if (err.IsError() || !answer) {
        delete answer;
        failInit(databrowse::BrowseError_CentralServerUnreachable, idxbrowse::kEvCentralServerExchangeFailed);
        debug_.debug(1, "failed to receive browse request from helmkeeper [%s], error [%s]\n", central,
                     err.AsString().c_str());
        return -1;
    }

    int result = 0;
    uint32_t answerTag = answer->getTagID();
    debug_.debug(3, "Got response from HQ, Type [0x%X]\n", answerTag);
    if (answerTag == databrowse::Tag_BrowseResponse) {
        auto* response = static_cast<databrowse::BrowseResponse*>(answer);
        // The client now owns the answer through errorResponse_, so any earlier error response is
        // freed first.
        delete errorResponse_;
        errorResponse_ = response;
        const auto* errors = response->getlist<databrowse::BrowseError>(7, false);
        // A browse response in place of an initialised request always means that initialisation
        // failed, even when the function returns 0. UpdateIndex refuses to run while this flag is
        // set.
        initFailed_ = true;
        // Only a response of the error type that carries at least one error can be passed on to
        // the caller. Any other is discarded and replaced by a bad-answer failure with result -1.
        if (response->getint64(1) != idxbrowse::kRespError || !errors || errors->empty()) {
            delete errorResponse_;
            errorResponse_ = nullptr;
            failInit(databrowse::BrowseError_BadInitAnswer, idxbrowse::kEvCentralServerBadAnswer);
            debug_.debug(1, "Protocol error happened. Received databrowse::Tag_BrowseResponse message but Error message "
                            "is not set. Check the Browse.log on HQ\n");
            result = -1;
        }
    } else if (answerTag == databrowse::Tag_BrowseRequest || answerTag == Indexing::Tag_BrowseReq ||
               answerTag == databrowse::Tag_SecuredBrowseRequest) {
        // Ownership of the answer passes to the client; it is freed at the next initialisation
        // through this function.
        request_ = answer;
    } else {
        failInit(databrowse::BrowseError_BadInitAnswer, idxbrowse::kEvCentralServerBadAnswer);
        // The tag name is logged before the answer is deleted, because it is asked of that object.
        debug_.debug(1, "Received unknown message type [0x%X][%s]\n", answerTag, answer->getTagName());
        delete answer;
        result = -1;
    }
    // Only an answer the client takes as its own keeps the pooled session in step; after any
    // other the real answer may still come, and the session is not given to the next client.
    if (result == 0) router.answered();
    // Set for every answer received, including one that was rejected; the returns above, where no
    // answer came, do not reach it.
    initAnswered_ = true;
    debug_.debug(3, "Init done in [%f]s with retcode [%d]\n", watch.GetTime(), result);
    internal_->dropPlainCopy();
    return result;
}

// Takes either kind of request. An Indexing browse request is cloned and used as it is, without
// contacting the central server; a databrowse request goes through the full exchange, with the
// default central server and no interrupt.
int IdxBrowseClient::Initialize(KZMessageBase* request, IdxBrowseClientResp* callback, int unused) {
    if (request_) {
        debug_.debug(1, "IdxBrowseClient is already initialized\n");
        return -1;
    }
    if (!request) return -1;
    if (request->getTagID() == Indexing::Tag_BrowseReq) {
        // The clone belongs to the client, and the caller's message stays the caller's.
        request_ = request->clone();
    } else if (request->getTagID() == databrowse::Tag_BrowseRequest) {
        databrowse::BrowseRequest copy;
        copy.adoptFields(KZMessageBase(*request));
        return Initialize(copy, callback, unused, nullptr, nullptr);
    } else {
        debug_.debug(1, "Unknown message [%s] used to initialize IdxBrowseClient\n", request->getTagName());
    }
    callback_ = callback;
    return 0;
}
