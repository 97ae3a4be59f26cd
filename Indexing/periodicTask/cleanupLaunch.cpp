// The cleanup launch of a client's index cache: the index-version-2 caches through the media
// server's log manager and remote file cache service, then the cleanup service started by the
// client host's remote index library.
#include "periodicTask.h"
#include "periodicTask/OnDemandLaunch.h"

#include "RyRemoteFileCacheClient.h"
#include "base/COzErrorText.h"
#include "base/RyClock.h"
#include "config/RYPlatformInfo.h"
#include "log/EvEvent.h"
#include "net/CRyNetwork.h"
#include "xml/Indexing.h"

#include <atomic>
#include <cerrno>
#include <cstring>
#include <memory>

namespace {

constexpr long long kLogJobId = -123456;
constexpr int kSessionTimeoutSec = 300;
constexpr int kLogManagerSendSec = 120;
constexpr unsigned kFirstRunSleepMs = 60000;
constexpr const char* kCleanupService = "IndexingService_cleanup";
constexpr const char* kLogManager = "LogManager";
constexpr int64_t kLogManagerCleanupType = 152;
constexpr int kMediaServerBit = 2;

// The remote file cache client as the cleanup uses it: never initialised.
class IndexRemoteCacheClient : public RyRemoteFileCacheClient {
public:
    // Hides the base's three-argument call and fixes the server type, so an unqualified call
    // through this class can only clean the index cache.
    COzError InitiateCleanup(std::string host, bool flag) {
        return RyRemoteFileCacheClient::InitiateCleanup(Indexing::RFCServerType_IndexCache, host, flag);
    }
};

} // namespace

// Only the first launch of the process waits; two launches at once wait at most once each.
std::atomic<bool> IndexCacheCleanUp_firstRun{true};

// True covers both a finished cleanup and a machine where it does not apply; false means an
// inactive client or a failed step. The file cache service is asked only after the log manager's
// request went out.
bool IndexCacheCleanUpV2(const std::string& clientName) {
    EvEvent log;
    Indexing::RegisterSubsystem();
    RYPlatformInfo platform(RYPI_Focus::getFocus().c_str());
    // The platform type is a bit set: 6 (binary 110) passes this test, while 5 (binary 101) does
    // not and returns true, as there is nothing to do.
    if (!(platform.getRYPlatformType() & kMediaServerBit)) return true;
    if (platform.IsCloudLaptopClient()) {
        log.debug("IndexCacheCleanUpV2 is disabled as it is Cloud laptop client.");
        return true;
    }
    log.debug("IndexCacheCleanUpV2: Starting index cache cleanup thread");
    RYPI_SpoolNode spoolNode(RYPI_Focus::getFocus().c_str());
    if (spoolNode.isInstallActive(clientName.c_str()) == 0) {
        log.debug("IndexCacheCleanUpV2 client not active .");
        return false;
    }
    std::string host = getMyHostName_SpaceCheck(clientName.c_str(), true);
    CRyNetwork session;
    if (!periodictask::launchAndAttach(log, host, kLogManager, session,
                                       "IndexCacheCleanUpV2: failed to submit task. err [%s]",
                                       "IndexCacheCleanUpV2: failed to attach to LogManager. err [%s]"))
        return false;
    Indexing::CleanupReq cleanup;
    cleanup.setint64(1, kLogManagerCleanupType);
    bool aborted = false;
    COzError err = session.SendXMLMessage(&cleanup, 0, kLogManagerSendSec, &aborted);
    // A send can report no error and still set aborted. Both count as failure, and the log says
    // "timed out" when err has no error to describe.
    if (err.IsError() || aborted) {
        log.debug("IndexCacheCleanUpV2: failed to send cleanup request. err [%s]", err.IsError() ? errorMessage(err) : "timed out");
        return false;
    }
    IndexRemoteCacheClient rfc;
    err = rfc.InitiateCleanup(host, false);
    if (err.IsError()) {
        log.debug("RFC Clean up Failed: [%s]", errorMessage(err));
        return false;
    }
    log.debug("Indexing V2 Clean up Succeeded ");
    return true;
}

// A failed check, attach, send or receive ends the launch and returns its error; the version 2
// cleanup in the middle is the exception.
COzError launchCleanupService(std::string& clientName, bool emergency) {
    static const char* fn = __PRETTY_FUNCTION__;
    EvEvent log;
    unsigned long disabled = 0;
    RYPlatformInfo platform(RYPI_Focus::getFocus().c_str());
    // The value must be both readable and non-zero, so a missing one leaves the cleanup enabled. A
    // disabled cleanup comes back as an error, not as success.
    if (platform.getNumber("SpoolNode", "nDisableCentralisedCleanup", &disabled) && disabled != 0)
        return FXErrorUtil::ErrorErrNo(FX_HERE, EINTR, "Registry key [%s] is present,emergency cleanup skipped.",
                                       "nDisableCentralisedCleanup");
    char host[1024] = {};
    if (!platform.getClientHostNameMangled(clientName.c_str(), host, sizeof host))
        return FXErrorUtil::ErrorErrNo(FX_HERE, EINVAL, "Failed to lookup mangled hostname from registry for client '%s'",
                                       clientName.c_str());
    // exchange returns the old value and stores false in one atomic step, so a single caller sees
    // true and sleeps 60000 ms, one minute. It stands after the checks above so that a launch they
    // reject does not use up the wait.
    if (IndexCacheCleanUp_firstRun.exchange(false)) OZSLEEP_InTeRnAl(kFirstRunSleepMs, __FILE__, __LINE__);
    // The result is not used: whatever the version 2 cleanup reports, the service is still
    // launched.
    IndexCacheCleanUpV2(clientName);

    rysExecuteRemoteDllType library;
    std::strncpy(library.localName, "sLNIDXSN", 256);
    std::strncpy(library.platformName, "sLPIDXSN", 256);
    CRyNetwork daemon;
    bool aborted = false;
    COzError err = daemon.Attach_RemoteDLL(host, library, clientName.c_str(), kSessionTimeoutSec, &aborted);
    if (err.IsError()) {
        log.DebugJob(0, fn, kLogJobId, "Failed to attach to RYD(IDXMessageHandler) on [%s]", host);
        return err.Push(FX_HERE);
    }
    Indexing::RegisterSubsystem();
    Indexing::LaunchIndexingServiceReq launch;
    launch.setstring(2, host);
    launch.setstring(6, kCleanupService);
    err = daemon.SendXMLMessage(&launch, 0, kSessionTimeoutSec, &aborted);
    if (err.IsError()) {
        log.DebugJob(0, fn, kLogJobId, "Failed to send LaunchIndexingServiceReq to ryd ");
        return err.Push(FX_HERE);
    }
    KZMessageBase* received = nullptr;
    err = daemon.ReceiveXMLMessage(nullptr, &received, nullptr, 0, kSessionTimeoutSec, &aborted);
    // Takes ownership before err is looked at, so a message that was handed out is freed on every
    // return path; null is fine.
    std::unique_ptr<KZMessageBase> reply(received);
    if (err.IsError()) {
        log.DebugJob(0, fn, kLogJobId, "Failed to receive LaunchIndexingServiceResp from ryd ");
        return err.Push(FX_HERE);
    }
    // The order matters: null is ruled out before the tag is read, and field 1 must be present
    // before its value counts. Only a value of 0 lets the launch go on.
    if (!reply || reply->getTagID() != Indexing::Tag_LaunchIndexingServiceResp || !reply->isset(1) ||
        reply->getint64(1) != 0)
        return FXErrorUtil::ErrorErrNo(FX_HERE, EIO, "Failed to launch/connect to IndexingService_cleanup");

    // A second session, as the first one talks to the daemon. It is attached only after the reply
    // has confirmed the launch.
    CRyNetwork service;
    err = service.Attach_RemoteService(host, kCleanupService, clientName.c_str(), kSessionTimeoutSec, &aborted);
    if (err.IsError()) {
        log.DebugJob(0, fn, kLogJobId, "LaunchIndexingService:Failed to connect to [%s]", kCleanupService);
        return err.Push(FX_HERE);
    }
    Indexing::CacheCleanUpReq request;
    request.setstring(1, clientName);
    request.setstring(5, host);
    request.setint64(9, emergency ? 1 : 0);
    err = service.SendXMLMessage(&request, 0, kSessionTimeoutSec, &aborted);
    if (err.IsError()) {
        log.DebugJob(0, fn, kLogJobId, "Failed to send CacheCleanUpReq for [%s] ", clientName.c_str());
        return err.Push(FX_HERE);
    }
    // Success means that the request was sent. No reply is read, so the outcome of the cleanup
    // itself is not known here.
    log.DebugJob(0, fn, kLogJobId, "Sent index cache cleanup request for client [%s]", clientName.c_str());
    return COzError::Success();
}

// Callers that do not choose get an emergency cleanup, which puts 1 in field 9 of the request.
COzError launchCleanupService(std::string& clientName) { return launchCleanupService(clientName, true); }
