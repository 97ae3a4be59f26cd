// Live update of a version-2 index: the caller's update is completed from the initialised
// browse request and sent to the media server's log manager, which ends it with one response.
#include "remoteIndexOps/IdxBrowseClient.h"

#include "base/GetObjectGuid.h"
#include "log/CStopWatch.h"
#include "net/HostTable.h"
#include "remoteIndexOps/BrowseErrorAnswer.h"
#include "site/I2Utils.h"

#include <memory>

namespace {

// Used for the send and for the reply separately, so one update can take longer than 120 seconds
// in all.
const int kUpdateTimeoutSec = 120;
const int64_t kDiskUpdate = 6;
const int64_t kDiskAppType = 106;

databrowse::IndexServerContext* contextOf(databrowse::BrowseRequest& plain) {
    return plain.getobject<databrowse::RequestDetails>(21)->getobject<databrowse::IndexServerContext>(2);
}

// What follows the first backslash of the first path, once one leading backslash is gone.
std::string diskName(databrowse::BrowseRequest& request) {
    const auto* paths = request.getlist<databrowse::BrowsePath>(4, false);
    if (!paths || paths->empty()) return std::string();
    std::string path = paths->front().getstring(1);
    if (!path.empty() && path[0] == '\\') path.erase(0, 1);
    size_t slash = path.find('\\');
    return slash == std::string::npos ? std::string() : path.substr(slash + 1);
}

// Overwrites fields 3, 4 and 8 of the update with the values of the initialised request, whatever
// the caller had put there.
void fillUpdate(Indexing::IdxLiveUpdateReq& update, databrowse::BrowseRequest& plain) {
    databrowse::IndexServerContext* context = contextOf(plain);
    databrowse::IndexLocation* location = context->getobject<databrowse::IndexLocation>(2);
    update.setstring(4, location->getstring(2));
    update.setobject(8, location->getobject<databrowse::DatabaseIdentity>(6));
    update.setint64(3, context->getint64(32));
}

} // namespace

// Does more than check: for a disk update of the matching application type it also derives the
// disk's guid, stores it in the request and completes the update. All other updates, and a null
// request, pass unchanged.
bool IdxBrowseClient::IsUpdateIndexRequestValid(Indexing::IdxLiveUpdateReq& update, databrowse::BrowseRequest* request) {
    if (!request || update.getint64(1) != kDiskUpdate) return true;
    if (request->getobject<RyEntities::GenericEntity>(3)->getint64(38) != kDiskAppType) return true;
    std::string disk = diskName(*request);
    if (disk.empty()) {
        debug_.debug(1, "Missing diskname in browse path. Failed to get the component id.\n");
        return false;
    }
    std::string guid;
    GetObjectGuid(disk, 1, '\\', guid);
    contextOf(*request)->getobject<databrowse::IndexLocation>(2)->getobject<databrowse::DatabaseIdentity>(6)->setstring(
        9, guid);
    // Must follow the storing of the guid, because the database identity that goes into the update
    // is the one just given it.
    fillUpdate(update, *request);
    return true;
}

// Checks the client's state, completes the update, sends it and waits for one reply. The response
// is written only on success. On -1 the update and the initialised request may already have been
// changed, since validation and filling come before anything is sent.
int IdxBrowseClient::UpdateIndex(Indexing::IdxLiveUpdateReq& update, databrowse::BrowseResponse& response) {
    CStopWatch watch;
    if (initFailed_) {
        debug_.debug(1, "Initialization failed can't continue with update operation\n");
        return -1;
    }
    if (!holdsPlain() && !holdsSecured()) {
        debug_.debug(1, "UpdateIndex operations is only supported for V2 Index\n");
        return -1;
    }
    databrowse::BrowseRequest* plain = identitySource();
    if (!plain) {
        debug_.debug(1, "Empty browse request during live update index\n");
        return -1;
    }
    const std::string mangledName = contextOf(*plain)->getobject<databrowse::IndexLocation>(2)->getstring(7);
    if (!IsUpdateIndexRequestValid(update, plain)) {
        debug_.debug(1, "LiveUpdate request failed to verify one or more criteria.\n");
        return -1;
    }
    if (mangledName.empty()) {
        debug_.debug(1, "SpoolNode's mangled hostname is not set\n");
        return -1;
    }
    std::string host, client;
    int port1 = 0, port2 = 0;
    // The name is taken apart only to test it: it must yield a client and a first port other than
    // 0. The session is opened with the mangled name itself.
    DemangleHostName(mangledName.c_str(), host, client, port1, port2);
    if (client.empty() || port1 == 0) {
        debug_.debug(1, "Mangled hostname is not set for spoolNode\n");
        return -1;
    }
    // Needed for the updates that validation let through without filling; for a disk update it
    // repeats the same values, guid included.
    fillUpdate(update, *plain);

    checkSnSessionInStep();
    // Recorded before a session is opened, because snConnected_ is true for both an old and a new
    // session afterwards. Only a session kept from an earlier call may have died unnoticed, so
    // only that one earns a second attempt; a failed send on a new session is final.
    const bool reused = snConnected_;
    if (!snConnected_) {
        COzError opened = I2::Utils::GetLMSession(mangledName, snSession_);
        if (opened.IsError()) {
            debug_.debug(1, "Failed to send index update request to spoolnode [%s]. Error:[%s]\n", mangledName.c_str(),
                         opened.AsString().c_str());
            return -1;
        }
        snConnected_ = true;
    }
    bool timedOut = false;
    COzError err = snSession_.SendXMLMessage(&update, 0, kUpdateTimeoutSec, &timedOut);
    if (err.IsError() && reused) {
        debug_.debug(1, "Failed to send msg to SN with error [%s]. Attempting to launch service and resend msg \n",
                     err.AsString().c_str());
        COzError reopened = I2::Utils::GetLMSession(mangledName, snSession_);
        if (reopened.IsError()) {
            debug_.debug(1, "Failed to send browse request to spoolnode [%s]. Error:[%s]\n", mangledName.c_str(),
                         reopened.AsString().c_str());
            return -1;
        }
        err = snSession_.SendXMLMessage(&update, 0, kUpdateTimeoutSec, &timedOut);
    }
    if (err.IsError()) {
        debug_.debug(1, "Failed to send browse request to spoolnode [%s]. Error:[%s]\n", mangledName.c_str(),
                     err.AsString().c_str());
        return -1;
    }
    unsigned long tag = 0;
    KZMessageBase* received = nullptr;
    timedOut = false;
    err = snSession_.ReceiveXMLMessage(&tag, &received, nullptr, 0, kUpdateTimeoutSec, &timedOut);
    // Owns the reply from here on, so it is freed on every return, including the one after an
    // error.
    std::unique_ptr<KZMessageBase> reply(received);
    if (err.IsError() || timedOut || !reply) {
        debug_.debug(1, "Could not receive response for the update request\n");
        dropSnSession("update reply did not come");
        return -1;
    }
    int result = -1;
    if (reply->getTagID() == databrowse::Tag_BrowseResponse) {
        if (idxbrowse::responseType(*reply) == idxbrowse::kRespEnd) {
            // The cast is valid because the tag was tested above. The response is assigned from
            // the reply because the reply is freed when this function returns.
            response = static_cast<databrowse::BrowseResponse&>(*reply);
            result = 0;
        } else {
            std::string text;
            reply->serialize(text, false);
            debug_.debug(1, "Received unrecognized response [%s]\n", text.c_str());
        }
    } else {
        debug_.debug(1, "Received unknown message while trying to wait for browse request\n");
    }
    // The awaited end response may still be on its way, and the next update must not take it for
    // its own. After a success the session stays open and the next update uses it again.
    if (result != 0) dropSnSession("update answered by another reply");
    watch.Stop();
    debug_.debug(3, "Time Taken for update: [%f]s\n", watch.GetTime());
    return result;
}
