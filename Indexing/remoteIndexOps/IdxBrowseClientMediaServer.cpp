// The media-server side of a version-1 browse: attaching to the indexing service (starting it
// through the remote index library when it does not answer), and the stop request of a
// running browse.
#include "remoteIndexOps/IdxBrowseClient.h"

#include "base/RyClock.h"
#include "remoteIndexOps/BrowseErrorAnswer.h"
#include "remoteIndexOps/BrowseLocalName.h"
#include "site/I2SecuredMessageHandler.h"
#include "site/I2Utils.h"

#include <cstring>
#include <memory>

namespace {

// The same name goes into both attach attempts and into field 6 of the launch request, so the
// service that gets launched is the one attached to afterwards. Changing it in one place alone
// would break that match.
const char kIndexingService[] = "IndexingService_0";
const int kAttachTimeoutSec = 120;
const unsigned int kOldestUnsupportedVersion = 0x1001;
// One receive while waiting for a stopped browse to end lasts at most this long, so the overall
// deadline in handleQuitFlag is looked at again between slices.
const int kStopReceiveSliceSec = 2;

} // namespace

// Turns an event id and an optional argument into an event and hands it to SendError together with
// the list. An empty argument is not streamed in, so events without a parameter can share this
// path.
void IdxBrowseClient::reportToCaller(databrowse::BrowseErrorCode code, int eventId, const std::string& argument,
                                     databrowse::BrowseResponseList* list) {
    EvMessageContainer event;
    event.SetMessageID(eventId, true);
    if (!argument.empty()) event << argument.c_str();
    SendError(code, event, list, nullptr);
}

// Tries a direct attach first, then the long road: attach to the remote index library, have it
// launch the service, and attach again. Returns 0 when connected, -100 when the peer's session
// version is too old and -1 for other failures. Each failure return has been reported through
// reportToCaller before, so the caller need not add an error of its own.
int IdxBrowseClient::connectToSN(std::string mangledName, databrowse::BrowseResponseList* list) {
    std::string localName = idxbrowse::localClientName();
    const char* name = mangledName.c_str();
    snSession_.Reset();
    // A failure here is neither logged nor reported, because the service may simply not be running
    // yet. It just leads to the launch below.
    if (!snSession_.Attach_RemoteService(name, kIndexingService, localName.c_str(), kAttachTimeoutSec).IsError()) {
        snConnected_ = true;
        return 0;
    }

    CRyNetwork launcher;
    rysExecuteRemoteDllType library;
    std::strncpy(library.localName, "sLNIDXSN", sizeof library.localName - 1);
    std::strncpy(library.platformName, "sLPIDXSN", sizeof library.platformName - 1);
    bool aborted = false;
    COzError err = I2::Utils::PowerOn_And_AttachToRemoteDLL(launcher, library, mangledName, localName, &aborted,
                                                           kAttachTimeoutSec);
    if (err.IsError()) {
        reportToCaller(databrowse::BrowseError_MediaServerUnreachable, idxbrowse::kEvMediaServerUnreachable,
                       mangledName, list);
        debug_.debug(1, "failed to connect to ryd on spoolnode [%s]. Error:[%s]\n", name, err.AsString().c_str());
        return -1;
    }
    unsigned int version = 0;
    launcher.GetProtocolVersion(version);
    // The upper bound is inclusive: 0x1001 is refused and 0x1002 goes on. A version of 0, which is
    // also the starting value of the variable, counts as unknown and is let through.
    if (version != 0 && version <= kOldestUnsupportedVersion) {
        debug_.debug(1, "SN:[%s] rysession version [%x] not supported for this API\n", name, version);
        reportToCaller(databrowse::BrowseError_SessionVersionTooOld, idxbrowse::kEvMediaServerTooOld, "", list);
        // The separate value lets a caller tell a peer that is too old from one that cannot be
        // reached, which gives -1.
        return -100;
    }
    Indexing::LaunchIndexingServiceReq launch;
    launch.setstring(2, mangledName);
    launch.setstring(6, kIndexingService);
    err = launcher.SendXMLMessage(&launch, 0, -1);
    if (err.IsError()) {
        reportToCaller(databrowse::BrowseError_MediaServerUnreachable, idxbrowse::kEvLaunchExchangeFailed, mangledName,
                       list);
        debug_.debug(1, "failed to send indexing service request to spoolnode [%s]. Error:[%s]\n", name,
                     err.AsString().c_str());
        return -1;
    }
    unsigned long tag = 0;
    KZMessageBase* received = nullptr;
    // This waits for the library's answer to the launch request. The service may be attached to
    // only after that answer has reported success.
    err = launcher.ReceiveXMLMessage(&tag, &received, nullptr, 0, -1);
    // Ownership is taken before the error check, so the message is freed on each of the returns
    // that follow.
    std::unique_ptr<KZMessageBase> reply(received);
    // A receive that reports no error but brings no message is treated as a failure too, since the
    // checks below dereference the reply.
    if (err.IsError() || !reply) {
        reportToCaller(databrowse::BrowseError_MediaServerUnreachable, idxbrowse::kEvLaunchExchangeFailed, mangledName,
                       list);
        debug_.debug(1, "failed to receive indexing service information from spoolnode [%s]. Error:[%s]\n", name,
                     err.AsString().c_str());
        return -1;
    }
    if (reply->getTagID() != Indexing::Tag_LaunchIndexingServiceResp) {
        reportToCaller(databrowse::BrowseError_MediaServerUnreachable, idxbrowse::kEvUnexpectedMessage, mangledName,
                       list);
        debug_.debug(1, "received unknown message while trying to wait for indexing service name\n");
        return -1;
    }
    // Field 1 of the reply is a status: 0 means the launch succeeded, and another value ends the
    // attempt as refused.
    if (reply->getint64(1) != 0) {
        reportToCaller(databrowse::BrowseError_MediaServerUnreachable, idxbrowse::kEvLaunchRefused, mangledName, list);
        debug_.debug(1, "failed to launch indexing service [%s] on spoolnode [%s]\n", kIndexingService, name);
        return -1;
    }
    // The first attach already failed on this session object, so it is reset before being used for
    // the second attempt.
    snSession_.Reset();
    err = snSession_.Attach_RemoteService(name, kIndexingService, localName.c_str(), kAttachTimeoutSec);
    if (err.IsError()) {
        reportToCaller(databrowse::BrowseError_MediaServerUnreachable, idxbrowse::kEvMediaServerUnreachable,
                       mangledName, list);
        debug_.debug(1, "failed to connect to spoolnode [%s]. Error:[%s]\n", name, err.AsString().c_str());
        return -1;
    }
    snConnected_ = true;
    return 0;
}

// The stop request of the current request's form, or null (logged) when it cannot be made.
KZMessageBase* IdxBrowseClient::makeStopRequest(std::string& snClient) {
    // The version-1 form is looked at first, and the version-2 form is built only when there is
    // none. The caller owns the returned message. snClient is filled with the name that
    // handleQuitFlag uses in its log lines.
    if (Indexing::BrowseReq* v1 = getV1BrowseReq()) {
        auto stop = std::make_unique<Indexing::BrowseReq>();
        stop->setint64(3, idxbrowse::kV1StopBit);
        if (!v1->isset(125) && v1->getstring(125).empty()) {
            debug_.debug(1, "Session ID is not set to send the stop request\n");
            return nullptr;
        }
        stop->setstring(125, v1->getstring(125));
        if (!v1->isset(138) || v1->getstring(138).empty()) {
            debug_.debug(1, "snClient name is not set to send stop request \n");
            return nullptr;
        }
        snClient = v1->getstring(138);
        stop->setstring(138, snClient);
        // The request flag in field 4 is carried over to the stop request only when it is set and
        // not 0, so a stop without it looks the same as one for a request that never had it.
        const KZMessageBase* flags = v1->findobject(137);
        if (flags && flags->isset(4) && flags->getint64(4) != 0)
            stop->getobject<Indexing::RequestFlags>(137)->setint64(4, 1);
        return stop.release();
    }
    // A secured request stops through its plain copy; without one nothing can be sent.
    databrowse::BrowseRequest* plain = identitySource();
    if (!plain) {
        debug_.debug(1, "No plain form of the browse request to send the stop request\n");
        return nullptr;
    }
    auto stop = std::make_unique<databrowse::BrowseRequest>();
    // A version-2 stop is an ordinary browse request whose operation is kOpStop. The session ID in
    // 2/1 and the client name in 21/2/20 tell the peer which running browse is meant.
    stop->setint64(1, idxbrowse::kOpStop);
    databrowse::BrowseSession* session = plain->getobject<databrowse::BrowseSession>(2);
    if (!session->isset(1) && session->getstring(1).empty()) {
        debug_.debug(1, "Session ID is not set to send the stop request\n");
        return nullptr;
    }
    stop->getobject<databrowse::BrowseSession>(2)->setstring(1, session->getstring(1));
    databrowse::IndexServerContext* context =
        plain->getobject<databrowse::RequestDetails>(21)->getobject<databrowse::IndexServerContext>(2);
    if (!context->isset(20) || context->getstring(20).empty()) {
        debug_.debug(1, "snClient name is not set to send stop request \n");
        return nullptr;
    }
    snClient = context->getstring(20);
    databrowse::IndexServerContext* stopContext =
        stop->getobject<databrowse::RequestDetails>(21)->getobject<databrowse::IndexServerContext>(2);
    stopContext->setstring(20, snClient);
    // Same flag as in the version-1 branch, here found at 21/2/3/4, and again copied only when it
    // is not 0.
    if (context->getobject<databrowse::RequestFlags>(3)->getint64(4) != 0)
        stopContext->getobject<databrowse::RequestFlags>(3)->setint64(4, 1);
    return stop.release();
}

// Both act on a session that is still connected only: a closed one is left to the send that
// fails on it, which reconnects as each road does.
void IdxBrowseClient::checkSnSessionInStep() {
    // Clearing the flag does not close anything. It makes the next user of the session, such as
    // HandleMiningRequest, connect anew instead of sending on a session that is not ready for a
    // request.
    if (snConnected_ && snSession_.IsConnected() && !snSession_.ReadyForRequest()) snConnected_ = false;
}

// Used when the stopped browse may still have messages on their way. If the session were kept, the
// next browse could read those leftovers as answers to its own request.
void IdxBrowseClient::dropSnSession(const char* why) {
    if (!snSession_.IsConnected()) return;
    snSession_.DropOutOfStep(why);
    snConnected_ = false;
}

// Builds the stop request, sends it, and then either disconnects at once or reads on until the end
// response arrives. Nothing is returned: failures are logged, and the session is dropped where the
// wait ended without the end response.
void IdxBrowseClient::handleQuitFlag() {
    // A stop makes sense only for a browse that was initialised successfully and is being
    // received. In other states the call returns without touching the session.
    if (!initAnswered_ || !receiving_ || initFailed_) return;
    std::string snClient;
    std::unique_ptr<KZMessageBase> stop(makeStopRequest(snClient));
    if (!stop) return;
    COzError err = snSession_.SendXMLMessage(stop.get(), 0, -1);
    if (err.IsError()) {
        debug_.debug(1, "Failed to send stop request to spoolnode [%s]. Error:[%s]\n", snClient.c_str(),
                     err.AsString().c_str());
        return;
    }
    debug_.debug(1, "Successfully sent  the stop request to spoolNode [%s]\n", snClient.c_str());
    // Without an interrupt object, or when it does not ask to wait, the end response is not
    // awaited. Disconnecting keeps the rest of the browse from being read later.
    if (!interrupt_ || !interrupt_->shouldWaitForCompletion()) {
        if (snSession_.Disconnect(kAttachTimeoutSec).IsError())
            debug_.debug(1, "Error in disconnecting the session with SN after sending the stop request.\n");
        return;
    }
    // A peer that never ends the browse must not hold the caller for ever.
    const int64_t deadline = ryclock::nowMs() + int64_t(kStopWaitLimitSec) * 1000;
    while (ryclock::nowMs() < deadline) {
        bool timedOut = false;
        unsigned long tag = 0;
        KZMessageBase* received = nullptr;
        err = snSession_.ReceiveXMLMessage(&tag, &received, nullptr, 0, kStopReceiveSliceSec, &timedOut);
        std::unique_ptr<KZMessageBase> message(received);
        // A slice that ran out also comes back as an error, with timedOut set. Only errors without
        // it mean that the session failed and the wait must end.
        if (err.IsError() && !timedOut) {
            debug_.debug(1, "Failed to receive browse response from spoolnode [%s]. Error:[%s]\n", snClient.c_str(),
                         err.AsString().c_str());
            dropSnSession("stopped browse not ended");
            return;
        }
        // No message within this slice: go round again and let the loop condition decide whether
        // time is left.
        if (!message) continue;
        if (message->getTagID() != databrowse::Tag_BrowseResponse) {
            debug_.debug(1, "received unknown message while waiting to stop the browse request\n");
            dropSnSession("stopped browse not ended");
            return;
        }
        // Responses of other types are the rest of the stopped browse. They are read and
        // discarded, and the end response then leaves the session connected with nothing of that
        // browse outstanding.
        if (idxbrowse::responseType(*message) == idxbrowse::kRespEnd) {
            debug_.debug(1, "Browse request is successfully stopped on SN [%s]. Received the end response.\n",
                         snClient.c_str());
            return;
        }
    }
    debug_.debug(1, "No end response from SN [%s] within %d s of the stop request\n", snClient.c_str(),
                 kStopWaitLimitSec);
    // The deadline passed without an end response, so the peer may still send some. The session
    // cannot be reused as it is.
    dropSnSession("stopped browse not ended");
}

void IdxBrowseClient::cleanUpConfigurationOnHQ() {}
