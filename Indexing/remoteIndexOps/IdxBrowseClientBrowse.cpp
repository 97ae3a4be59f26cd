// Browse: the route of the current request, the per-call values merged into it, the session to
// the media server, the send (with one reopen and resend), and the receive loop in 30-second
// slices that hands every message to the response handling.
#include "remoteIndexOps/BrowseResponseText.h"
#include "remoteIndexOps/IdxBrowseClient.h"
#include "remoteIndexOps/MiningBrowse.h"

#include "log/CStopWatch.h"
#include "net/HostTable.h"
#include "site/I2SecuredMessageHandler.h"
#include "site/I2Utils.h"

#include <memory>

namespace {

// All three are in seconds. Dividing kLongWaitSec by kReceiveSliceSec gives 10800 / 30 = 360
// receive slices, three hours, for each message awaited.
const int kSendTimeoutSec = 120;
const int kReceiveSliceSec = 30;
const int kLongWaitSec = 10800;

// Decides two things in browseV2: a per-call path is ignored for these operations, and
// openV2Session asks for the session by mangled name alone.
bool isLogManagerOperation(int64_t operation) {
    return operation == idxbrowse::kOpLogManager7 || operation == idxbrowse::kOpLogManager13 ||
           operation == idxbrowse::kOpLogManager18;
}

// Per-call queries and paging into a request's query list.
void applyQueries(std::vector<databrowse::Query>& queries, const IdxBrowseClientReq& perCall) {
    // Per-call queries replace the stored ones as a whole. When the caller passes none, the stored
    // queries stay and are adjusted in place below.
    if (!perCall.queries.empty()) queries = perCall.queries;
    for (databrowse::Query& query : queries) {
        // The paging value goes only into queries whose field 1 is 0, and it is written even when
        // it is 0, replacing what an earlier call left there.
        if (query.getint64(1) == 0)
            query.getobject<databrowse::DataParam>(8)->getobject<databrowse::BrowsePaging>(2)->setint64(
                1, static_cast<int64_t>(perCall.pagingValue));
        // Only queries kept from the stored request lose field 11; queries the caller passed in
        // keep theirs.
        if (perCall.queries.empty()) query.removefield(11);
    }
}

} // namespace

int IdxBrowseClient::Browse(IdxBrowseClientReq* request, databrowse::BrowseResponseList* list) {
    return Browse(request, list, false);
}

// Hands over the error kept from a failed initialisation. The callback takes precedence over the
// list, and a callback that fails is only logged, so the result is still 0. -1 means there was no
// stored error or nobody to give it to.
int IdxBrowseClient::deliverStoredError(databrowse::BrowseResponseList* list) {
    if (!errorResponse_) return -1;
    if (callback_) {
        if (!callback_->processResp(errorResponse_)) debug_.debug(1, "Callback failed to process error\n");
        return 0;
    }
    if (!list) return -1;
    list->removefield(1);
    // A copy is pushed, so errorResponse_ stays in place and a further Browse call on this client
    // can deliver the same error again.
    list->getlist<databrowse::BrowseResponse>(1)->push_back(*errorResponse_);
    return 0;
}

int IdxBrowseClient::Browse(IdxBrowseClientReq* request, databrowse::BrowseResponseList* list, bool pathInExtents) {
    // The order of these tests matters: live machine and Kestrel browses are handed off before
    // initFailed_ is looked at, so a stored error is delivered only for the V1 and V2 paths.
    if (isMachineBrowse()) {
        IdxBrowseClientReq none;
        // BrowseLiveMachine takes a reference, so a null request is replaced by an empty one. The
        // Kestrel path below gets the pointer as it came, null included.
        return BrowseLiveMachine(request ? *request : none, list);
    }
    if (IsVMCentricKestrelClient()) {
        debug_.debug(3, "Browsing VMs from Helmkeeper DB\n");
        return BrowseKestrelV2Parent(request, list);
    }
    CStopWatch watch;
    if (initFailed_) return deliverStoredError(list);
    if (holdsPlain() || holdsSecured()) return browseV2(request, list, pathInExtents, watch);
    if (getV1BrowseReq()) return browseV1(request, list, watch);
    debug_.debug(1, "No initialised browse request to browse\n");
    return -1;
}

// Checks shared by both versions before the session is opened; -1 when the browse cannot go on.
int IdxBrowseClient::checkTarget(const std::string& mangledName, databrowse::BrowseResponseList* list) {
    if (mangledName.empty()) {
        debug_.debug(1, "SpoolNode's mangled hostname is not set\n");
        return -1;
    }
    if (!callback_ && !list) {
        debug_.debug(1, "Caller has to set either callback or BrowseResponse\n");
        return -1;
    }
    // Responses left from an earlier browse are dropped here, before the host name is taken apart.
    // The list is therefore emptied even when the next check refuses the browse.
    if (list && list->isset(1)) list->removefield(1);
    std::string host, client;
    int port1 = 0, port2 = 0;
    DemangleHostName(mangledName.c_str(), host, client, port1, port2);
    // Only the client name and the first port are required. The host and the second port are
    // parsed but not checked.
    if (client.empty() || port1 == 0) {
        debug_.debug(1, "Mangled hostname is not set for spoolNode\n");
        return -1;
    }
    return 0;
}

// A log manager session needs just the mangled name. An index session is also chosen by a name
// formed from location fields 2 and 6, with an empty string where field 6 is absent, and by field
// 12. snConnected_ is set only after a successful open.
COzError IdxBrowseClient::openV2Session(bool logManager, const std::string& mangledName,
                                        const databrowse::IndexLocation& location) {
    COzError err = logManager ? I2::Utils::GetLMSession(mangledName, snSession_)
                              : I2::Utils::GetIdxSrvrSession(
                                    I2::Utils::FormBackupSetAndDbName(location.getstring(2),
                                                                      location.findobject(6)
                                                                          ? location.findobject(6)->getstring(1)
                                                                          : std::string()),
                                    static_cast<int>(location.getint64(12)), mangledName, snSession_);
    if (!err.IsError()) snConnected_ = true;
    return err;
}

// The result is -1 in every case, so callers can return it directly after a failed open or send.
int IdxBrowseClient::reportSendFailure(const std::string& mangledName, const COzError& err,
                                       databrowse::BrowseResponseList* list) {
    reportToCaller(databrowse::BrowseError_MediaServerUnreachable, idxbrowse::kEvMediaServerUnreachable, mangledName,
                   list);
    debug_.debug(1, "Failed to send browse request to spoolnode [%s]. Error:[%s]\n", mangledName.c_str(),
                 err.AsString().c_str());
    return -1;
}

// Merges the per-call values into the held request, then either lets the mining code handle it or
// opens a session and sends it; both ways end in receiveV2. Browse calls this only when a plain or
// a secured request is held, and the code relies on that: attributes is set only for a secured
// one.
int IdxBrowseClient::browseV2(IdxBrowseClientReq* perCall, databrowse::BrowseResponseList* list, bool pathInExtents,
                              CStopWatch& watch) {
    databrowse::BrowseRequest* plain = plainRequest();
    auto* secured = holdsSecured() ? static_cast<databrowse::SecuredBrowseRequest*>(request_) : nullptr;
    I2::SecuredMessageHandler handler;
    const databrowse::SystemAttributes* attributes = nullptr;
    databrowse::SystemAttributes noAttributes;
    if (secured) {
        attributes = handler.getSystemAttributes(secured->getpstring(27));
        // Empty attributes take the place of missing ones, so the field reads below need no null
        // test. They must live as long as the function, because the pointer is used again for the
        // mining and location lookups.
        if (!attributes) attributes = &noAttributes;
    }
    const int64_t operation = plain ? plain->getint64(1) : attributes->getint64(1);
    const bool logManager = isLogManagerOperation(operation);

    if (perCall) {
        // Extent ranges and extent text are applied only together with a path. With an empty path,
        // the request keeps the paths it already had.
        if (!perCall->path.empty() && !logManager) {
            std::vector<databrowse::BrowsePath>* paths = getPaths();
            paths->clear();
            databrowse::BrowsePath path;
            // The flag picks where the path text goes: into the details object in field 5, or
            // straight into field 1 of the path. The extent values below go into field 5 either
            // way.
            if (pathInExtents) path.getobject<databrowse::BrowsePathDetails>(5)->setstring(1, perCall->path);
            else path.setstring(1, perCall->path);
            if (!perCall->extentRanges.empty())
                path.getobject<databrowse::BrowsePathDetails>(5)->setlist<databrowse::ExtentRange>(
                    6, &perCall->extentRanges);
            if (!perCall->extentText.empty())
                path.getobject<databrowse::BrowsePathDetails>(5)->setstring(7, perCall->extentText);
            paths->push_back(path);
        }
        applyQueries(*getQueries(), *perCall);
    }

    databrowse::BrowseAdvancedOptions* advanced = getAdvOptions();
    if (plain ? idxmining::IsMiningBrowse(plain) : idxmining::IsMiningBrowse(secured)) {
        const KZMessageBase* entity = plain ? plain->findobject(3) : attributes->findobject(2);
        const KZMessageBase* object = plain ? plain->findobject(9) : attributes->findobject(3);
        int mined = HandleMiningRequest(request_, advanced->getobject<databrowse::BrowseAdvancedConfig>(6),
                                        entity ? static_cast<int>(entity->getint64(47)) : 0,
                                        object ? static_cast<int>(object->getint64(0)) : 0, list);
        // Nonzero from the mining handler ends the browse with that value. On 0 the responses are
        // received at once, with no target check or send here, and the empty name means a receive
        // error is reported without a mangled host name.
        if (mined != 0) return mined;
        return receiveV2(operation, std::string(), plain, secured, list, watch);
    }

    // Any link of this chain may be absent. The location then stays empty, its field 7 yields no
    // mangled name, and checkTarget ends the browse with -1.
    const KZMessageBase* details = plain ? plain->findobject(21) : attributes->findobject(12);
    const KZMessageBase* context = details ? details->findobject(2) : nullptr;
    const KZMessageBase* locationMessage = context ? context->findobject(2) : nullptr;
    databrowse::IndexLocation location;
    // adoptFields gets a temporary copy, so the location inside the request is left as it was for
    // the send.
    if (locationMessage) location.adoptFields(KZMessageBase(*locationMessage));
    const std::string mangledName = location.getstring(7);
    if (checkTarget(mangledName, list) != 0) return -1;

    checkSnSessionInStep();
    // Noted before a session is opened below, so it is true only for a session that an earlier
    // browse left open.
    const bool reused = snConnected_;
    if (!snConnected_) {
        COzError err = openV2Session(logManager, mangledName, location);
        if (err.IsError()) return reportSendFailure(mangledName, err, list);
    }
    if (plain) {
        databrowse::IndexServerContext* sent =
            plain->getobject<databrowse::RequestDetails>(21)->getobject<databrowse::IndexServerContext>(2);
        sent->setstring(12, "");
        sent->setstring(16, "");
    }
    COzError err = snSession_.SendXMLMessage(request_, 0, kSendTimeoutSec);
    // Only a reused session earns a second try, since it may have gone stale since the last
    // browse. A send that fails on a session opened just now is reported at once, and the resend
    // happens at most once.
    if (err.IsError() && reused) {
        debug_.debug(1, "Failed to send msg to SN with error [%s]. Attempting to launch index service and resend msg \n",
                     err.AsString().c_str());
        COzError reopened = openV2Session(logManager, mangledName, location);
        if (reopened.IsError()) return reportSendFailure(mangledName, reopened, list);
        err = snSession_.SendXMLMessage(request_, 0, kSendTimeoutSec);
    }
    if (err.IsError()) return reportSendFailure(mangledName, err, list);
    return receiveV2(operation, mangledName, plain, secured, list, watch);
}

int IdxBrowseClient::receiveV2(int64_t operation, const std::string& mangledName, databrowse::BrowseRequest* plain,
                               databrowse::SecuredBrowseRequest* secured, databrowse::BrowseResponseList* list,
                               CStopWatch& watch) {
    databrowse::BrowseAdvancedOptions* advanced = getAdvOptions();
    IdxBrowseClientRunState state;
    state.v2Request = plain;
    state.securedRequest = secured;
    state.mangledName = mangledName;
    state.list = list;
    state.retryLimit = static_cast<int>(advanced->getint64(10));
    state.retryInterval = static_cast<int>(advanced->getint64(11));
    // The long-wait operation ignores the configured time-out in field 12 and uses kLongWaitSec.
    int timeout = operation == idxbrowse::kOpLongWait ? kLongWaitSec : static_cast<int>(advanced->getint64(12));
    // A stop request waits for no response: by now it has been sent or handled, and that counts as
    // success.
    if (operation == idxbrowse::kOpStop) return 0;
    databrowse::BrowseOptions* options = getOptions();
    // The marker's old value must be read before the next lines set it, or it would look set every
    // time. As browseV2 has already sent the request, setting it affects only a later send.
    state.flag44Was = options->getint64(idxbrowse::kOptResendMarker) != 0;
    if (options->getint64(idxbrowse::kOptAskResendMarker) != 0 && !state.flag44Was)
        options->setint64(idxbrowse::kOptResendMarker, 1);
    return receiveLoop(state, timeout, watch);
}

int IdxBrowseClient::browseV1(IdxBrowseClientReq* perCall, databrowse::BrowseResponseList* list, CStopWatch& watch) {
    Indexing::BrowseReq* v1 = getV1BrowseReq();
    // One external entry of type 17, 18 or 19 is enough to keep the stored paths against a
    // per-call path. An entry without a type counts as 0 and does not.
    bool keepPaths = false;
    if (auto* external = v1->getlist<Indexing::ExternalBrowseReq>(164, false)) {
        for (const Indexing::ExternalBrowseReq& entry : *external) {
            const KZMessageBase* info = entry.findobject(2);
            int64_t type = info && info->isset(1) ? info->getint64(1) : 0;
            if (type == 17 || type == 18 || type == 19) keepPaths = true;
        }
    }
    if (perCall) {
        if (!perCall->path.empty() && !keepPaths) {
            std::vector<std::string>* paths = v1->getstringlist(122);
            paths->clear();
            paths->push_back(perCall->path);
        }
        // V1 holds one paging value for the whole request, where V2 writes it into its queries. It
        // is overwritten on each call that brings per-call values.
        v1->setint64(39, static_cast<int64_t>(perCall->pagingValue));
        std::vector<databrowse::Query>* queries = v1->getlist<databrowse::Query>(136);
        if (!perCall->queries.empty()) *queries = perCall->queries;
        else for (databrowse::Query& query : *queries) query.removefield(11);
    }
    const std::string mangledName = v1->getstring(138);
    if (checkTarget(mangledName, list) != 0) return -1;
    checkSnSessionInStep();
    const bool wasConnected = snConnected_;
    if (!snConnected_ && connectToSN(mangledName, list) < 0) {
        debug_.debug(1, "Failed to connect to SN [%s]\n", mangledName.c_str());
        return -1;
    }
    v1->setstring(146, "");
    v1->setstring(150, "");
    COzError err = snSession_.SendXMLMessage(v1, 0, kSendTimeoutSec);
    if (err.IsError() && wasConnected) {
        debug_.debug(1, "Failed to send msg to SN with error [%s]. Attempting to launch index service and resend msg \n",
                     err.AsString().c_str());
        // If the reconnect fails, err still holds the first send error, so the check below reports
        // that one.
        if (connectToSN(mangledName, list) == 0) err = snSession_.SendXMLMessage(v1, 0, kSendTimeoutSec);
        else debug_.debug(1, "Failed to connect to SN [%s]\n", mangledName.c_str());
    }
    if (err.IsError()) return reportSendFailure(mangledName, err, list);

    // The V2 request pointers and retry settings keep their defaults in this state; only receiveV2
    // fills them.
    IdxBrowseClientRunState state;
    state.mangledName = mangledName;
    state.list = list;
    int timeout = static_cast<int>(v1->getobject<databrowse::BrowseAdvancedOptions>(168)->getint64(12));
    return receiveLoop(state, timeout, watch);
}

// Receives one message per round and passes it to processBrowseMessage, which updates the state,
// until that ends the browse, the state is done, a quit is asked for or receiving fails.
int IdxBrowseClient::receiveLoop(IdxBrowseClientRunState& state, int timeout, CStopWatch& watch) {
    receiving_ = true;
    // A browse that ends before its end response may still be answered on the session: the
    // rest would answer the next browse.
    auto leaveInStep = [&] {
        if (!state.ended) dropSnSession("browse ended before its end response");
    };
    for (;;) {
        // A finished browse with a retry pending goes on receiving, because responses to the retry
        // are still to come.
        if (state.done && !state.retryPending) {
            leaveInStep();
            watch.Stop();
            debug_.debug(3, "Time Taken to Browse : [%f]s\n", watch.GetTime());
            return state.result;
        }
        // The time-out starts afresh for every message; it does not limit the whole browse. It is
        // rounded down to full slices: 100 s gives 3 slices, or 90 s, while 20 s or 0 still gives
        // one slice of 30 s.
        int attempts = timeout / kReceiveSliceSec;
        if (attempts < 1) attempts = 1;
        std::unique_ptr<KZMessageBase> message;
        COzError err;
        bool timedOut = false;
        for (int left = attempts - 1; left >= 0; --left) {
            // Checked before each slice, so a quit asked for during a receive is noticed after at
            // most about 30 seconds.
            if (interrupt_ && interrupt_->shouldQuit()) {
                handleQuitFlag();
                return 2;
            }
            unsigned long tag = 0;
            KZMessageBase* received = nullptr;
            timedOut = false;
            err = snSession_.ReceiveXMLMessageWith(idxbrowse::readBrowseResponseText, &tag, &received, kReceiveSliceSec,
                                                   &timedOut);
            message.reset(received);
            if (err.IsError()) {
                debug_.debug(3, "Timeout attempts left - [%d], bTimedOut - [%s], RecvError - [%s]\n", left,
                             timedOut ? "true" : "false", err.AsString().c_str());
                // Only a time-out uses up another slice; other errors leave the loop at once. When
                // the last slice times out, err stays set and the failure branch below takes over.
                if (timedOut) {
                    debug_.debug(3,
                                 "Continuing to receive browse messages. Timeout attempts left - [%d] bTimedOut - "
                                 "[%s] and RecvError - [%s]\n",
                                 left, "true", err.AsString().c_str());
                    continue;
                }
            }
            break;
        }
        if (!message) {
            debug_.debug(7, "Received (NULL) message\n");
        } else {
            debug_.debug(7, "Received message type - [%s]\n", message->getTagName());
            if (message->getTagID() == databrowse::Tag_BrowseResponse)
                debug_.debug(7, "Received response type [%d]\n", static_cast<int>(message->getint64(1)));
        }
        // No message without an error counts as a failure too. The session is dropped because a
        // late reply on it would be read as the answer to the next browse.
        if (err.IsError() || !message) {
            dropSnSession("browse reply did not come");
            reportToCaller(databrowse::BrowseError_MediaServerUnreachable, idxbrowse::kEvNoResponse, state.mangledName,
                           state.list);
            debug_.debug(1, "Failed to receive browse response from spoolnode [%s]. Error:[%s]\n",
                         state.mangledName.c_str(), err.AsString().c_str());
            return -1;
        }
        // The message is only lent: it is freed at the end of this round. True ends the browse
        // with state.result, false goes back for the next message.
        if (processBrowseMessage(state, message.get())) {
            leaveInStep();
            return state.result;
        }
    }
}
