// The virtual-machine browse of a virtual-machine-centric client: at the root the list of
// virtual machines comes from the central server (option 80); below it the central server
// initialises a virtual-machine browse request (option 81) whose index server is then browsed.
#include "remoteIndexOps/IdxBrowseClient.h"

#include "site/I2SecuredMessageHandler.h"
#include "site/I2Utils.h"

#include <memory>

namespace {

const int64_t kVmCentricAppType = 200107;
const int kInitSendTimeoutSec = 120;
// This limits each single receive, not the whole browse. The receive loop in BrowseKestrelV2Parent
// starts a new wait of 300 seconds for every message, so a long answer may take far longer in
// total as long as messages keep coming.
const int kReplyTimeoutSec = 300;
const int kSendTimeoutSec = 120;

} // namespace

// Tells whether the virtual-machine roads of this file apply. Every test must pass, and each
// missing piece (no plain request, no advanced configuration, field 25 not set) answers false
// rather than failing.
bool IdxBrowseClient::IsVMCentricKestrelClient() {
    databrowse::BrowseRequest* plain = plainRequest();
    if (!plain) return false;
    if (plain->isset(1) && plain->getint64(1) == idxbrowse::kOpNeverVmCentric) return false;
    if (getIdxAppType() != kVmCentricAppType) return false;
    // The object may be absent, so the pointer is tested before field 25 is read. The field must
    // be both set and nonzero: present with the value 0 still answers false.
    const KZMessageBase* advanced = plain->findobject(11);
    return advanced && advanced->isset(25) && advanced->getint64(25) != 0;
}

// Hands one response to whoever waits for it and leaves ownership of the message with the calling
// method, which frees it afterwards. The tag is checked first because the cast below relies on it:
// only a browse response may be treated as one.
COzError IdxBrowseClient::processKestrelResponse(KZMessageBase* message, databrowse::BrowseResponseList* list) {
    if (!message || message->getTagID() != databrowse::Tag_BrowseResponse)
        return FXErrorUtil::ErrorErrNo(FX_HERE, -1, "Unexpected message received. Expected browse response; received [%s]",
                                       message ? message->getTagName() : "(null)");
    // The callback takes precedence over the list: when there is one, the list is not filled here.
    // With neither a callback nor a list the response is dropped and the result is still success.
    if (!callback_) {
        if (list) list->getlist<databrowse::BrowseResponse>(1)->push_back(static_cast<databrowse::BrowseResponse&>(*message));
        return COzError::Success();
    }
    if (!callback_->processResp(message))
        return FXErrorUtil::ErrorErrNo(FX_HERE, -1, "Callback failed to process browse response");
    return COzError::Success();
}

// Road A: the list of virtual machines from the central server's database. A central server
// that cannot be reached or heard from is a failure that the caller gets as an error response.
int IdxBrowseClient::browseVmList(databrowse::BrowseResponseList* list) {
    // Precondition: plainRequest() gives a request, since its options are written at once.
    databrowse::BrowseRequest* request = plainRequest();
    // The option is written to the object that plainRequest() returns, not to a copy, so it stays
    // set after this call. BrowseKestrelV2Parent sets the same option to 0 in its own copy, so an
    // earlier root browse can't turn a later browse below the root into a list request.
    request->getobject<databrowse::BrowseOptions>(7)->setint64(idxbrowse::kOptVmList, 1);
    CRyNetworkPooledSession router;
    COzError err = connectToCentralServer(router);
    if (err.IsError()) {
        debug_.debug(1, "Failed to connect to helmkeeper with error[%s]\n", err.AsString().c_str());
        reportToCaller(databrowse::BrowseError_CentralServerUnreachable, idxbrowse::kEvCentralServerUnreachable, "", list);
        return -1;
    }
    err = router->SendXMLMessage(request, 0, -1);
    if (err.IsError()) {
        debug_.debug(1, "Failed to send Browse request to Helmkeeper with error[%s]\n", err.AsString().c_str());
        reportToCaller(databrowse::BrowseError_CentralServerUnreachable, idxbrowse::kEvCentralServerExchangeFailed, "",
                       list);
        return -1;
    }
    unsigned long tag = 0;
    KZMessageBase* received = nullptr;
    bool timedOut = false;
    err = router->ReceiveXMLMessage(&tag, &received, nullptr, 0, kReplyTimeoutSec, &timedOut);
    // Ownership is taken before any check, so whatever was received is freed on each return below,
    // also when a message came together with an error or a timeout.
    std::unique_ptr<KZMessageBase> answer(received);
    // An error, a timeout and an empty answer differ only in the log text; the caller gets the
    // same error response and -1 for all three.
    if (err.IsError() || timedOut || !answer) {
        if (answer || err.IsError())
            debug_.debug(1, "Failed to get browse response back from Helmhost DB: RecvError [%s], bTimedOut [%s]\n",
                         err.AsString().c_str(), timedOut ? "true" : "false");
        else
            debug_.debug(1, "Received NULL message from Helmkeeper\n");
        reportToCaller(databrowse::BrowseError_CentralServerUnreachable, idxbrowse::kEvCentralServerExchangeFailed, "",
                       list);
        return -1;
    }
    // An answer did come, so the server counts as reached: no error response is made here, and -1
    // alone tells of the failure.
    if (answer->getTagID() != databrowse::Tag_BrowseResponse) {
        debug_.debug(-1, "Unexpected message [%s] received\n", answer->getTagName());
        return -1;
    }
    // Called only once a reply with the expected tag is in hand; the early returns above leave the
    // pooled session without this mark.
    router.answered();
    debug_.debug(5, "Received browse response from Helmhost DB\n");
    processKestrelResponse(answer.get(), list);
    return 0;
}

// Returns 0 when the index server's answer has ended and -1 when a step fails. Below the root it
// works in two exchanges: the central server turns a copy of the request into an initialised one,
// then that request goes to the index server it names, and the responses are passed on through
// processKestrelResponse. `perCall` may lack a value on this road; the request's own paths are
// then used.
int IdxBrowseClient::BrowseKestrelV2Parent(IdxBrowseClientReq* perCall, databrowse::BrowseResponseList* list) {
    if (IsKestrelV2BrowseFromHQ(perCall)) return browseVmList(list);

    // Road B: the central server initialises a virtual-machine browse request.
    databrowse::BrowseRequest init(*plainRequest());
    databrowse::BrowseOptions* options = init.getobject<databrowse::BrowseOptions>(7);
    options->setint64(idxbrowse::kOptVmInit, 1);
    options->setint64(idxbrowse::kOptVmList, 0);
    // The path of this call replaces the whole path list of the copy with a single entry; the
    // client's own request keeps its paths.
    if (perCall) {
        std::vector<databrowse::BrowsePath> paths(1);
        paths[0].setstring(1, perCall->path);
        init.setlist<databrowse::BrowsePath>(4, &paths);
    }
    CRyNetworkPooledSession router;
    COzError err = connectToCentralServer(router);
    if (err.IsError()) {
        debug_.debug(1, "Failed to connect to Helmkeeper to initialize VM browse request [%s]\n", err.AsString().c_str());
        return -1;
    }
    bool timedOut = false;
    err = router->SendXMLMessage(&init, 0, kInitSendTimeoutSec, &timedOut);
    if (err.IsError() || timedOut) {
        debug_.debug(1, "Failed to send initialize request to Helmkeeper within 5 minutes. Error [%s], timedOut [%s]\n",
                     err.AsString().c_str(), timedOut ? "true" : "false");
        return -1;
    }
    unsigned long tag = 0;
    KZMessageBase* received = nullptr;
    timedOut = false;
    err = router->ReceiveXMLMessage(&tag, &received, nullptr, 0, kReplyTimeoutSec, &timedOut);
    std::unique_ptr<KZMessageBase> answer(received);
    // The mark must come before release(), and only for a reply of one of the two usable kinds.
    // The release then happens on success and failure alike, ahead of the index server's work, so
    // the central server's session is not held while the loop below waits. The answer itself lives
    // on in its own pointer.
    if (!err.IsError() && !timedOut && answer &&
        (answer->getTagID() == databrowse::Tag_SecuredBrowseRequest || answer->getTagID() == databrowse::Tag_BrowseRequest))
        router.answered();
    router.release();
    if (err.IsError() || timedOut || !answer) {
        debug_.debug(1, "Failed to receive response from Helmkeeper for the VM browse request [%s]\n",
                     err.AsString().c_str());
        return -1;
    }
    // `working` is the plain form, from which the index server's location is read. `secured` only
    // points into `answer`, so `answer` must stay alive until the request has been sent.
    databrowse::BrowseRequest working;
    databrowse::SecuredBrowseRequest* secured = nullptr;
    if (answer->getTagID() == databrowse::Tag_SecuredBrowseRequest) {
        secured = static_cast<databrowse::SecuredBrowseRequest*>(answer.get());
        // Each answer is converted: a plain form kept from an earlier answer would be stale.
        I2::SecuredMessageHandler handler;
        std::unique_ptr<databrowse::BrowseRequest> plain(handler.convertSecuredToRegularBrowse(secured));
        if (!plain) {
            debug_.debug(1, "Invalid initialized browse request received from HQ. Invalid request tag [%s]\n",
                         answer->getTagName());
            return -1;
        }
        // The order matters: `working` takes its copy while `plain` still holds the object, the
        // earlier plain copy is dropped, and only then does release() give the new one to
        // internal_.
        working = *plain;
        internal_->dropPlainCopy();
        internal_->plainCopy = plain.release();
    } else if (answer->getTagID() == databrowse::Tag_BrowseRequest) {
        working = static_cast<databrowse::BrowseRequest&>(*answer);
    } else {
        debug_.debug(1, "Invalid initialized browse request received from HQ. Invalid request tag [%s]\n",
                     answer->getTagName());
        return -1;
    }

    databrowse::IndexServerContext* context =
        working.getobject<databrowse::RequestDetails>(21)->getobject<databrowse::IndexServerContext>(2);
    databrowse::IndexLocation* location = context->getobject<databrowse::IndexLocation>(2);
    const std::string database = I2::Utils::FormBackupSetAndDbName(
        location->getstring(2), location->getobject<databrowse::DatabaseIdentity>(6)->getstring(1));
    // The index server gets a session of its own, closed when this browse ends however it ends:
    // the media-server session and its connected flag stay as they were, so that later browses
    // and live updates never go to the index server, nor read the rest of an answer cut short.
    CRyNetwork indexServer;
    // This result is tested only after the request has been prepared below, so nothing in between
    // may assign `err`.
    err = I2::Utils::GetIdxSrvrSession(database, static_cast<int32_t>(location->getint64(12)), location->getstring(7),
                                       indexServer);
    // Only the form that will be sent is changed. For a secured answer that is the secured
    // message, and `working` has served its purpose once the location is read; otherwise `context`
    // lies inside `working`, so blanking its two strings changes what goes out.
    if (secured) {
        secured->getobject<databrowse::SecuredRequestBody>(10)->setint64(42, 1);
    } else {
        context->setstring(12, "");
        context->setstring(16, "");
    }
    if (err.IsError()) {
        debug_.debug(1, "Failed to connect to IndexServer on SN - [%s]\n", err.AsString().c_str());
        return -1;
    }
    timedOut = false;
    err = indexServer.SendXMLMessage(secured ? static_cast<KZMessageBase*>(secured) : &working, 0, kSendTimeoutSec,
                                     &timedOut);
    if (err.IsError() || timedOut) {
        debug_.debug(1, "Failed to send VM browse request err - [%s]\n", err.AsString().c_str());
        return -1;
    }
    // Relays messages until the answer ends. The end response, an empty message or a message with
    // another tag gives 0; a receive error, a timeout or an error response gives -1. Responses
    // passed on before a failure stay with the caller.
    for (;;) {
        KZMessageBase* next = nullptr;
        timedOut = false;
        err = indexServer.ReceiveXMLMessage(&tag, &next, nullptr, 0, kReplyTimeoutSec, &timedOut);
        std::unique_ptr<KZMessageBase> message(next);
        if (err.IsError() || timedOut) {
            debug_.debug(1, "Failed to send VM browse request err - [%s]\n", err.AsString().c_str());
            return -1;
        }
        if (!message || message->getTagID() != databrowse::Tag_BrowseResponse) return 0;
        // The type is cut to 32 bits with its sign before it is compared: a field value of
        // 4294967295 reads as -1.
        int64_t type = static_cast<int32_t>(message->getint64(1));
        if (type == idxbrowse::kRespEnd) return 0;
        if (type == idxbrowse::kRespError) {
            // The index server's error reaches the caller, and the browse failed.
            processKestrelResponse(message.get(), list);
            return -1;
        }
        // Only type 0 is passed on. Other types that are neither end nor error are read and
        // skipped, and the loop goes on.
        if (type == 0) processKestrelResponse(message.get(), list);
    }
}
