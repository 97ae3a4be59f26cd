/*
 * Carries one conversation with a remote index library: attach, init request, acknowledgement,
 * buffers, end request, acknowledgement. connect has to come first, since it attaches the session
 * that the other steps send on. Requests leave through transmit, and receiveAck turns a reply into
 * ackCode, ackText and a result of 0 or -1. A failed send or a missing reply drops the session, so
 * later steps fail instead of pairing a request with the wrong answer.
 */
#include "remoteIndexOps/RemoteIndexSessions.h"

#include "net/ReplyGuard.h"
#include "remoteIndexOps/MediaServerChoice.h"
#include "remoteIndexOps/BrowseLocalName.h"
#include "remoteIndexOps/RemoteIndexLibrary.h"
#include "site/I2Utils.h"
#include "xml/Common.h"
#include "xml/IdxMetadata.h"
#include "xml/databrowse.h"

RemoteIndexBase::RemoteIndexBase()
    : session(std::make_unique<CRyNetwork>()),
      endSent(false),
      sendEndRequest(true),
      ignoreCode(false),
      ackCode(kNoAckCode),
      ackText(kNoAckText) {
    setDebugPrefix("REMOTEINDEXBASE");
    // A send that moves no byte for as long as an acknowledgement may take ends there: the
    // library stopped reading while it keeps the session.
    session->SetStallLimitMs(int64_t(kAckWaitSec) * 1000);
    Common::RegisterSubsystem();
    Indexing::RegisterSubsystem();
    databrowse::RegisterSubsystem();
    IdxMetadata::RegisterSubsystem();
}

// A derived class with buffered data has to call end() in its own destructor; endSent or a cleared
// sendEndRequest then keeps this call from sending a second end request.
RemoteIndexBase::~RemoteIndexBase() {
    // Virtual calls from here reach this class's flush: a derived buffer is already gone.
    end();
    session.reset();
}

COzError RemoteIndexBase::transmit(KZMessageBase& message) {
    COzError err = session->SendXMLMessage(&message, 0, -1);
    // Part of a message may have gone out, or none while the library reads nothing: either
    // way nothing more on this session can be trusted.
    if (err.IsError()) session->DropOutOfStep("a request did not go out whole");
    return err;
}

int RemoteIndexBase::connect(Indexing::RemoteIndexBaseInitReq& request, std::string name) {
    debug(1, "connect to SpoolNode %s", name.c_str());
    spoolNodeName = name;
    // Makes end() work again for the new conversation: an object connected a second time would
    // otherwise skip its end request.
    endSent = false;
    rysExecuteRemoteDllType library = remoteIndexLibrary();
    // The lookup gets a copy, so spoolNodeName keeps the caller's text. The mangled name is the
    // attach target, while clientName travels inside the request.
    std::string mangled = name, clientName;
    if (GetMangledHostName(mangled, clientName) != 0) {
        debug(1, "Failed to fetch host name for spoolnode %s", name.c_str());
        return -1;
    }
    debug(1, "Mangled spoolnode name %s, focus %s", mangled.c_str(), clientName.c_str());
    std::string ownName = idxbrowse::localClientName();
    bool aborted = false;
    COzError err = I2::Utils::PowerOn_And_AttachToRemoteDLL(*session, library, mangled.c_str(), ownName.c_str(),
                                                            &aborted, kRemoteIndexAttachSec);
    if (err.IsError()) {
        debug(1, "attach to '%s' failed, code '%s'\n", mangled.c_str(), errorMessage(err));
        return -1;
    }
    request.setClientName(clientName);
    err = transmit(request);
    if (err.IsError()) {
        debug(1, "Failed to send XML object with error '%s'", errorMessage(err));
        return -1;
    }
    return receiveAck("connect");
}

int RemoteIndexBase::connectForBackup(Indexing::RemoteIndexBaseInitReq& request, const std::string& name,
                                      const char* step, unsigned orbGridId, unsigned appId, unsigned cacheType,
                                      unsigned appType, uint64_t jobId) {
    // The fields are set before connect because connect sends the request itself, adding only the
    // client name once the lookup has supplied it.
    request.setint64(1, orbGridId);
    request.setint64(2, appId);
    request.setint64(8, 0);
    request.setint64(9, cacheType);
    request.setint64(10, appType);
    request.setint64(11, int64_t(jobId));
    request.setint64(12, 0);
    request.setint64(13, 0);
    debug(1, "before %s, SN '%s' orbGrid %u app %u appType %u job %llu cacheType %u", step, name.c_str(), orbGridId,
          appId, appType, (unsigned long long)jobId, cacheType);
    return connect(request, name);
}

int RemoteIndexBase::receiveAck(const char* what) {
    debug(3, "receiving ack for %s", what);
    unsigned long tag = 0;
    KZMessageBase* received = nullptr;
    bool aborted = false;
    COzError err = session->ReceiveXMLMessage(&tag, &received, nullptr, 0, kAckWaitSec, &aborted);
    std::unique_ptr<KZMessageBase> message(received);   // released once read
    // Without its acknowledgement the session is out of step: a late one would answer the
    // next request. It is dropped, and what follows on it fails.
    ReplyGuard inStep(session.get(), "acknowledgement did not come");
    // An aborted wait passes this test even with an error: without a message it ends at the null
    // check below, and with one the acknowledgement is still read.
    if (err.IsError() && !aborted) {
        debug(1, "%s failed to receive XML object with error '%s'", what, errorMessage(err));
        return -1;
    }
    if (!message) {
        debug(1, "ERROR - receiveObject() for %s received unexpected(NULL) message", what);
        return -1;
    }
    if (message->getTagID() != Common::Tag_Ack) {
        debug(1, "%s received unexpected message, tag=%u=0x%X", what, message->getTagID(), message->getTagID());
        return -1;
    }
    // Even a refusal answers the request, so the guard is told before the code is judged: the
    // result may be -1 while the session stays in step. The earlier returns leave the guard
    // unanswered.
    inStep.answered();
    // Reset first, so that a field absent from this acknowledgement does not show the previous
    // one's value. A missing code thus stays 777777, which is not 0 and gives -1 unless ignoreCode
    // is set.
    ackCode = kNoAckCode;
    ackText = kNoAckText;
    // A code beyond 32 bits is no code found, as a missing one: never its low half.
    int code = 0;
    if (Common::ackCode(*message, code)) ackCode = uint32_t(code);
    if (message->isset(2)) ackText = message->getstring(2);
    bool failed = ackCode != 0 && !ignoreCode;
    debug(failed ? 1 : 3, "RemoteIndexBase receiveAck for %s %s: errorCode=%u, errorDescription='%s'", what,
          failed ? "FAILED" : "finished successfully", ackCode, ackText.c_str());
    return failed ? -1 : 0;
}

bool RemoteIndexBase::inStepForRequest(const char* what) {
    if (session->ReadyForRequest()) return true;
    debug(1, "%s not sent: the session holds what no request waits for, or the media server ended it", what);
    return false;
}

int RemoteIndexBase::sendBuffer(Indexing::RemoteIndexBaseBuffer& message, bool waitForAck) {
    if (!inStepForRequest("buffer")) return -1;
    COzError err = transmit(message);
    if (err.IsError()) {
        debug(1, "Failed to send XML object with error '%s'", errorMessage(err));
        return -1;
    }
    // Without waitForAck, 0 means only that the message was sent, not that the library accepted
    // it.
    return waitForAck ? receiveAck("sendBuffer") : 0;
}

int RemoteIndexBase::flush() { return 0; }

int RemoteIndexBase::end() {
    // A failed flush returns before endSent is set, so a later end() tries the flush and the end
    // request again.
    if (flush() != 0) {
        debug(1, "flush failed");
        return -1;
    }
    if (endSent || !sendEndRequest) return 0;
    Indexing::RemoteIndexBaseEndReq request;
    // Set before the attempt, so the end request is tried once per connect. If it fails, this call
    // gives -1, but the next one gives 0 when its flush succeeds.
    endSent = true;
    if (!inStepForRequest("RemoteIndexBaseEndReq")) return -1;
    COzError err = transmit(request);
    if (err.IsError()) {
        debug(1, "ERROR - SendXMLMessage() failed for RemoteIndexBaseEndReq. Error:[%s]", errorMessage(err));
        return -1;
    }
    debug(3, "RemoteIndexBaseEndReq was sent.");
    return receiveAck("end");
}
