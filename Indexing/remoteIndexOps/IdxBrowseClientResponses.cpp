// Handling of one received browse message: file transfers the peer asks for, the retry while
// the index is temporarily unavailable, media prediction at the end, and delivery to the
// callback or into the caller's list, where responses with the same result key merge.
#include "remoteIndexOps/IdxBrowseClient.h"

#include "base/RyClock.h"
#include "remoteIndexOps/BrowseErrorAnswer.h"
#include "remoteIndexOps/BrowseTransferPolicy.h"

#include <cstring>
#include <utility>

namespace {

using databrowse::BrowseResponse;

const int kTransferTimeoutSec = 120;
const int kSendTimeoutSec = 120;
const int kFirstRetriesAtMostSec = 30;
const int kRetriesAtShortDelay = 5;

// Returns a reference, hence the static empty string for responses without a result. Those share
// the empty key and can merge with one another. The reference into a response is valid only as
// long as that response's result is.
const std::string& resultKey(const KZMessageBase& response) {
    static const std::string none;
    const KZMessageBase* result = response.findobject(9);
    return result ? result->getstring(1) : none;
}

// Appends the entries of list `field` of `from` to that of `to`: moved when `from` is done
// with them, else copied.
template <class T>
void appendEntries(KZMessageBase& to, KZMessageBase& from, int field, bool move = true) {
    // A missing source list returns before the target list is fetched, so merging a response
    // without this part adds nothing to the target.
    std::vector<T>* source = from.getlist<T>(field, false);
    if (!source) return;
    std::vector<T>* target = to.getlist<T>(field);
    for (T& item : *source) {
        if (move) target->push_back(std::move(item));
        else target->push_back(item);
    }
}

// Appends the result parts and prediction data of `from` to `to`, each when set in `from`;
// copied when `from` may still be kept as an entry of its own.
void appendResultParts(BrowseResponse& to, BrowseResponse& from, bool move) {
    if (from.findobject(9)) {
        auto* fromResult = from.getobject<databrowse::BrowseResult>(9);
        auto* toResult = to.getobject<databrowse::BrowseResult>(9);
        appendEntries<databrowse::AggregateResult>(*toResult, *fromResult, 5, move);
        appendEntries<databrowse::BrowseData>(*toResult, *fromResult, 6, move);
        if (fromResult->findobject(7))
            appendEntries<databrowse::FacetInfo>(*toResult->getobject<databrowse::FacetResult>(7),
                                                 *fromResult->getobject<databrowse::FacetResult>(7), 1, move);
    }
    appendEntries<databrowse::PredictionData>(to, from, 8, move);
}

} // namespace

// Growing the vector can move its elements, so references into the list must not be held across
// this call. The new entry is not indexed here: mergeIntoList catches up the next time it runs.
void IdxBrowseClient::appendToList(IdxBrowseClientRunState& state, BrowseResponse&& response) {
    std::vector<BrowseResponse>* responses = state.list->getlist<BrowseResponse>(1);
    responses->push_back(std::move(response));
}

// Finds earlier entries with the same result key through an index of positions, and appends the
// response as a new entry when none takes it. Positions are kept instead of pointers because they
// stay valid when the vector grows.
void IdxBrowseClient::mergeIntoList(IdxBrowseClientRunState& state, BrowseResponse& response) {
    std::vector<BrowseResponse>* responses = state.list->getlist<BrowseResponse>(1);
    if (state.indexed > responses->size()) {   // the list was changed behind the browse
        state.positionsByKey.clear();
        state.indexed = 0;
    }
    // Indexes just the entries added since the last call, including those that appendToList put
    // there directly. With 2 indexed and 5 in the list, positions 2, 3 and 4 are added.
    for (; state.indexed < responses->size(); ++state.indexed)
        state.positionsByKey[resultKey((*responses)[state.indexed])].push_back(state.indexed);
    const std::string key = resultKey(response);
    auto found = state.positionsByKey.find(key);
    if (found != state.positionsByKey.end()) {
        // A response with errors may merge into none of the entries of its key and then be
        // kept whole as an entry of its own: what it hands on before that is copied.
        const bool hasErrors = response.isset(7);
        for (size_t position : found->second) {
            BrowseResponse& existing = (*responses)[position];
            // Without errors the first entry of the key takes the parts by move and the search
            // ends. With errors the parts are copied, and the search goes on until an entry of the
            // same response type can take the errors too.
            appendResultParts(existing, response, !hasErrors);
            if (!hasErrors) return;
            if (existing.getint64(1) == response.getint64(1)) {
                appendEntries<databrowse::BrowseError>(existing, response, 7);
                return;
            }
        }
    }
    // Either the key is new or no entry of the same type could take the errors. The response's
    // fields are adopted, so the caller must not read it afterwards.
    BrowseResponse copy;
    copy.adoptFields(std::move(response));
    appendToList(state, std::move(copy));
}

// Chooses one way out for a response: prediction data go to the accumulator, other responses to
// the callback, and without a callback to the list. Depending on the way, fields are moved out of
// the response, so it must not be used after the call.
void IdxBrowseClient::deliver(IdxBrowseClientRunState& state, BrowseResponse& response) {
    if (const auto* prediction = response.getlist<databrowse::PredictionData>(8, false); prediction && !prediction->empty()) {
        // What the accumulator holds was kept from a send whose conversion failed. The first new
        // data replace it, and clearing the flag lets later responses of the same send append.
        if (state.accumulatorOfEarlierSend) {
            state.accumulator.getlist<databrowse::PredictionData>(8)->clear();
            state.accumulatorOfEarlierSend = false;
        }
        // Held back until endOfBrowse converts the collected media. Only list 8 is taken, and
        // neither the callback nor the list sees this response now.
        appendEntries<databrowse::PredictionData>(state.accumulator, response, 8);
        return;
    }
    if (callback_) {
        if (callback_->processResp(&response)) {
            const KZMessageBase* result = response.findobject(9);
            const KZObjectList* items = result ? result->findobjectlist(6) : nullptr;
            debug_.debug(2, "Received and processed %lluitems\n",
                         static_cast<unsigned long long>(items ? items->size() : 0));
        } else {
            debug_.debug(1, "Callback failed while processing browse error\n");
            // A callback that refuses a response ends the browse with -1, and done tells this to
            // the receive loop.
            state.done = true;
            state.result = -1;
        }
        return;
    }
    if (!state.list) {
        // Only the mining route browses without a target: nothing can take the response.
        debug_.debug(1, "No callback and no list to take browse response of type [%d]; dropped\n",
                     static_cast<int>(response.getint64(1)));
        return;
    }
    // The first response starts the list and needs no merging, since there is nothing yet to merge
    // with.
    if (!state.list->isset(1)) {
        BrowseResponse copy;
        copy.adoptFields(std::move(response));
        appendToList(state, std::move(copy));
        return;
    }
    // The end response is kept as an entry of its own, even when its key matches an earlier one,
    // so it stays recognisable in the list.
    if (idxbrowse::responseType(response) == idxbrowse::kRespEnd) {
        BrowseResponse copy;
        copy.adoptFields(std::move(response));
        appendToList(state, std::move(copy));
        debug_.debug(3, "Received browse end message\n");
        std::string text;
        // The whole list is serialized whatever the log level, because a failure decides the
        // browse's result. Only writing the text to the log depends on level 4.
        if (state.list->serialize(text, false) != 0) {
            debug_.debug(3, "Error. Failed to serialize response message\n");
            state.done = true;
            state.result = 720904;
        } else if (debug_.ev().wants(4)) {
            debug_.debug(4, "Complete BrowseResponse from SN:[%s]\n", text.c_str());
        }
        return;
    }
    mergeIntoList(state, response);
}

// Sends a file the peer asked for over the browse's own session. A failure is just logged, and the
// browse goes on receiving.
void IdxBrowseClient::uploadRequestedFile(const KZMessageBase& request) {
    const std::string& folder = request.getstring(1);
    const std::string& name = request.getstring(9);
    std::string why;
    // openUpload decides whether the file may be sent and returns it already open. The transfer
    // works on that descriptor, so the file that passed this check is the one that was opened.
    int fd = idxbrowse::openUpload(folder, name, why);
    if (fd < 0) {
        debug_.debug(1, "Failed to upload file [%s] to server, err [%s]\n", name.c_str(), why.c_str());
        return;
    }
    rysFilexferRequest record;   // zeroed
    // Names are copied up to one byte less than the buffer, and the zeroed record supplies the
    // terminator. A longer name is cut off without a message.
    std::strncpy(record.fileName, name.c_str(), sizeof record.fileName - 1);
    std::strncpy(record.remoteFolder, request.getstring(5).c_str(), sizeof record.remoteFolder - 1);
    record.word1 = 1;
    record.transferFlags = 0x10;
    bool failed = false;
    COzError err = snSession_.PutOpenFile(fd, folder + "/" + name, record, 0, kTransferTimeoutSec, &failed);
    if (err.IsError() || failed)
        debug_.debug(1, "Failed to upload file [%s] to server, err [%s]\n", name.c_str(), err.AsString().c_str());
}

// Answers the peer's wish to send a file. The result decides whether processBrowseMessage delivers
// the response that announced it. On false that response is dropped and the browse goes on.
bool IdxBrowseClient::acceptDownload() {
    std::string root = idxbrowse::downloadRoot();
    if (root.empty()) {
        debug_.debug(1, "Failed to receive file from server, err [no download folder is configured]\n");
        return false;
    }
    // The folder has to be set before the answer below goes out, since that answer is what lets
    // the peer start the transfer.
    snSession_.SetReceiveRoot(root);
    rysFilexferRequest record;   // zeroed
    record.word1 = 1;
    record.transferFlags = 1;
    bool failed = false;
    COzError err = snSession_.PutFileResponse(false, record, nullptr, kTransferTimeoutSec, &failed);
    if (err.IsError()) {
        debug_.debug(1, "Failed to receive file from server, err [%s]\n", err.AsString().c_str());
        return false;
    }
    return true;
}

// Only notes that a retry is due and computes its delay. The resend itself waits for the end
// response in endOfBrowse, so the current answer has been read to its end before the session
// carries a new request.
void IdxBrowseClient::markRetry(IdxBrowseClientRunState& state, const BrowseResponse& response) {
    ++state.retryCount;
    state.retryPending = true;
    // Once the count reaches the limit, the resend marker is set to 0 in the stored request
    // itself, so the coming resend carries the change. It applies only if the request asked for
    // the marker and flag44Was is not set.
    if (state.retryCount >= state.retryLimit && !state.flag44Was) {
        KZMessageBase* options = nullptr;
        if (state.securedRequest) {
            auto* body = state.securedRequest->getobject<databrowse::SecuredRequestBody>(10);
            if (body->getobject<databrowse::BrowseOptions>(4)->getint64(idxbrowse::kOptAskResendMarker) != 0)
                options = body->getobject<databrowse::BrowseOptions>(4);
        }
        // The version-2 request is consulted when there is no secured one, or when the secured one
        // did not ask for the marker.
        if (!options && state.v2Request &&
            state.v2Request->getobject<databrowse::BrowseOptions>(7)->getint64(idxbrowse::kOptAskResendMarker) != 0)
            options = state.v2Request->getobject<databrowse::BrowseOptions>(7);
        if (options) options->setint64(idxbrowse::kOptResendMarker, 0);
    }
    // An interval of up to 30 seconds is used as it is: 20 gives 20 each time. A longer one starts
    // shorter: with 300, retries 1 to 5 wait 30 seconds and later ones 300.
    if (state.retryInterval <= kFirstRetriesAtMostSec)
        state.retryDelay = state.retryInterval;
    else
        state.retryDelay = state.retryCount <= kRetriesAtShortDelay ? kFirstRetriesAtMostSec : state.retryInterval;
    // Serializing the response is worth its cost only if the text will be logged.
    if (debug_.ev().wants(1)) {
        std::string text;
        response.serialize(text, false);
        debug_.debug(1, "Retrying Browse after [%d] secs as Index is temporarily unavailable. Received response [%s]\n",
                     state.retryDelay, text.c_str());
    }
}

// Works in a fixed order: convert and deliver the gathered media, then either resend the request
// or finish the browse. Media from the first answer are therefore handed on before a retry begins.
void IdxBrowseClient::endOfBrowse(IdxBrowseClientRunState& state, BrowseResponse& response) {
    const KZMessageBase* options = state.securedRequest
                                 ? state.securedRequest->getobject<databrowse::SecuredRequestBody>(10)->findobject(4)
                                 : (state.v2Request ? state.v2Request->findobject(7) : nullptr);
    const auto* gathered = state.accumulator.getlist<databrowse::PredictionData>(8, false);
    // With the option set, the conversion runs even if no prediction data arrived. With gathered
    // data it runs whether or not the option is set.
    bool askPrediction = options && options->getint64(idxbrowse::kOptMediaPrediction) != 0;
    if ((gathered && !gathered->empty()) || askPrediction) {
        if (GetPhysicalMedia(state.accumulator)) {
            if (callback_) {
                if (!callback_->processResp(&state.accumulator))
                    debug_.debug(1, "Callback failed while processing browse error\n");
            } else if (state.list) {
                // The accumulator is copied because it is reset right after, and the list entry
                // has to outlive that.
                appendToList(state, BrowseResponse(state.accumulator));
            }
            // Delivered once: a later end response (after a resend) does not bring it again.
            state.accumulator = BrowseResponse();
        } else {
            // Kept: the end response after a resend converts it again, unless the resend's
            // answer brings prediction data of its own, which replace it.
            debug_.debug(1, "Failed to convert logical media to physical media\n");
            state.accumulatorOfEarlierSend = true;
        }
    }
    // With a retry due, this end response closes only the failed attempt. It is not delivered, and
    // done stays unset unless the resend fails, so the receive loop goes on with the new answer.
    if (state.retryPending) {
        // The delay is in seconds and the sleep takes milliseconds, so 30 becomes 30000. The
        // calling thread is blocked for that time.
        OZSLEEP_InTeRnAl(static_cast<unsigned>(state.retryDelay) * 1000u, __FILE__, __LINE__);
        // The very object markRetry may have changed is sent, so a cleared resend marker reaches
        // the peer.
        KZMessageBase* again = state.securedRequest ? static_cast<KZMessageBase*>(state.securedRequest)
                                                    : static_cast<KZMessageBase*>(state.v2Request);
        bool failed = false;
        COzError err = snSession_.SendXMLMessage(again, 0, kSendTimeoutSec, &failed);
        if (err.IsError() || failed) {
            reportToCaller(databrowse::BrowseError_MediaServerUnreachable, idxbrowse::kEvMediaServerUnreachable,
                           state.mangledName, state.list);
            debug_.debug(1, "Failed to send browse request to spoolnode [%s]. Error:[%s]\n", state.mangledName.c_str(),
                         err.AsString().c_str());
            state.done = true;
            state.result = -1;
        }
        // Cleared after the send, whether it worked or not, so that the next end response finishes
        // the browse unless another retry is marked before it.
        state.retryPending = false;
        return;
    }
    // Both flags are set before delivering, because deliver may still turn the result into a
    // failure. This is the one place here that sets ended, which separates a completed browse from
    // one that was broken off.
    state.done = true;
    state.ended = true;
    deliver(state, response);
}

// Sorts one received message by its tag, then by its response type. It returns true only when the
// server insists on a secured request; other endings are signalled through state.done and
// state.result. The message is not deleted here, but its fields may have been moved out.
bool IdxBrowseClient::processBrowseMessage(IdxBrowseClientRunState& state, KZMessageBase* message) {
    if (message->getTagID() == idxbrowse::kTagFileUploadRequest) {
        uploadRequestedFile(*message);
        return false;
    }
    if (message->getTagID() != databrowse::Tag_BrowseResponse) {
        reportToCaller(databrowse::BrowseError_MediaServerUnreachable, idxbrowse::kEvUnexpectedMessage,
                       state.mangledName, state.list);
        debug_.debug(1, "received unknown message while trying to wait for browse request\n");
        state.done = true;
        state.result = -1;
        return false;
    }
    // The cast relies on the tag check above, which has already returned for messages that are not
    // browse responses.
    auto& response = static_cast<BrowseResponse&>(*message);
    // Field 1 holds the response type the switch below works on, so a response without it cannot
    // be handled and is skipped without ending the browse.
    if (!response.isset(1)) {
        debug_.debug(1, "ignoring invalid response.\n");
        return false;
    }
    switch (idxbrowse::responseType(response)) {
    case idxbrowse::kRespError: {
        // Only the code of the first error counts for the choice below. The remaining errors are
        // still delivered with the response.
        const KZObjectList* errors = response.findobjectlist(7);
        // An error response without errors is delivered as an ordinary error.
        int64_t code = errors && !errors->empty() ? errors->at(0).getint64(1) : 0;
        // A version-1 browse has no version-2 request to resend: code 10 is an ordinary error there.
        bool canResend = state.v2Request || state.securedRequest;
        // The comparison includes the limit. Counting from 0 with a limit of 3, the counts 0, 1, 2
        // and 3 pass, so four such errors lead to a retry and the fifth is delivered as an
        // ordinary error.
        if (code == databrowse::BrowseError_IndexTemporarilyUnavailable && canResend &&
            state.retryCount <= state.retryLimit) {
            markRetry(state, response);
            return false;
        }
        // This answer goes straight to the list, or to the callback if there is no list, without
        // passing through deliver. It is therefore not merged, and the callback's result does not
        // matter, as the browse fails with -1 anyway.
        if (code == databrowse::BrowseError_SecuredRequestRequired) {
            if (state.list)
                appendToList(state, BrowseResponse(response));
            else if (callback_)
                callback_->processResp(&response);
            debug_.debug(1, "Index server only accepts secured browse request. [%s]. Error:[%s]\n",
                         state.mangledName.c_str(), snSession_.GetLastErrorText().c_str());
            state.result = -1;
            return true;
        }
        deliver(state, response);
        return false;
    }
    case idxbrowse::kRespEnd:
        endOfBrowse(state, response);
        return false;
    case idxbrowse::kRespIgnored:
        return false;
    case idxbrowse::kRespFileDownload:
        // The announcing response is handed on only when the peer was told to go ahead. A refused
        // download leaves the browse running.
        if (acceptDownload()) deliver(state, response);
        return false;
    default:
        deliver(state, response);
        return false;
    }
}
