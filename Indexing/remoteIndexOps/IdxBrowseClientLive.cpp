// The live-machine browse: the on-demand service "LiveBrowseServer" on the client machine is
// handed the whole initialised request, the media-server session attaches to it, and its
// responses are collected into the caller's list. Also the tests of the routes that do not go
// to an index in the ordinary way.
#include "remoteIndexOps/IdxBrowseClient.h"

#include "log/CStopWatch.h"
#include "net/RYOnDemandSvcClient.h"
#include "remoteIndexOps/BrowseErrorAnswer.h"
#include "xml/KZSession.h"

#include <memory>

namespace {

const char kLiveService[] = "LiveBrowseServer";
// Applies to each send. A browse makes at most two, the second after a relaunch of the service.
const int kSendTimeoutSec = 120;
// Limits the wait for each single response, not the whole browse: a long browse goes on for as
// long as responses keep arriving within 300 seconds of one another.
const int kReceiveTimeoutSec = 300;

// Only the bare separator counts as a root; "\C:" or "//" does not.
bool isRoot(const std::string& path) { return path == "\\" || path == "/"; }

// The share description of a request (advanced options 6, 16, 13), or null.
const KZMessageBase* shareDescription(const databrowse::BrowseRequest& request) {
    const KZMessageBase* at = request.findobject(11);
    // Once a level is missing, the pointer stays null through the remaining steps, so the caller
    // needs a single null test for the whole chain.
    for (int field : {6, 16, 13}) at = at ? at->findobject(field) : nullptr;
    return at;
}

} // namespace

// Only marks the caller's own request as a live browse and remembers the callback. Nothing is sent
// and request_ is not set here.
int IdxBrowseClient::InitializeLiveBrowse(databrowse::BrowseRequest& request, IdxBrowseClientResp* callback) {
    callback_ = callback;
    request.getobject<databrowse::BrowseOptions>(7)->setint64(idxbrowse::kOptLiveBrowse, 1);
    return 0;
}

// Answers from the initialised request, so without one the result is false.
bool IdxBrowseClient::isMachineBrowse() {
    databrowse::BrowseRequest* plain = plainRequest();
    const KZMessageBase* options = plain ? plain->findobject(7) : nullptr;
    return options && options->getint64(idxbrowse::kOptMachineBrowse) != 0;
}

// The path of the current call decides first. If it is no root or there is no call, the first path
// of the initialised request is tested; later paths in that list are not looked at.
bool IdxBrowseClient::IsKestrelV2BrowseFromHQ(IdxBrowseClientReq* request) {
    if (request && isRoot(request->path)) return true;
    databrowse::BrowseRequest* plain = plainRequest();
    const auto* paths = plain ? plain->getlist<databrowse::BrowsePath>(4, false) : nullptr;
    return paths && !paths->empty() && isRoot(paths->front().getstring(1));
}

databrowse::BrowseRequest* IdxBrowseClient::GetInitializedBrowseReq() { return plainRequest(); }

// Launches the service and attaches snSession_ to it. BrowseLiveMachine calls this both for the
// first connection and to recover from a failed send, so it must work whether or not a session was
// open before.
int IdxBrowseClient::ConnectToLiveBrowseMachine() {
    databrowse::BrowseRequest* request = plainRequest();
    if (!request) {
        debug_.debug(1, "unexpected xml message in browse client\n");
        return -1;
    }
    std::string machine = getSnMangledName();
    // The service needs the whole request, user access info included; only the log hides it.
    std::string text;
    if (request->serialize(text, false) != 0) {
        debug_.debug(1, "xml error trying to serialize live browse request\n");
        return -1;
    }
    KZSession::LaunchOnDemandServiceReq launch;
    launch.setstring(5, kLiveService);
    launch.setstring(1, machine);
    launch.setstring(13, text);
    // Links the two steps: SubmitTask receives it with the launch, and Attach uses it to find the
    // service that was started.
    KZSession::LaunchOnDemandServiceDetails details;
    RYOnDemandSvcClient launcher;
    COzError err = launcher.SubmitTask(launch, details);
    if (err.IsError()) {
        debug_.debug(1, "unable to launch remote live browse client - code [%d], message [%s]\n", err.GetErrorCode(),
                     err.AsString().c_str());
        return -1;
    }
    err = launcher.Attach(details, snSession_);
    if (err.IsError()) {
        debug_.debug(1, "unable to attach to remote live browse client - err [%d], message [%s]\n", err.GetErrorCode(),
                     err.AsString().c_str());
        return -1;
    }
    // Reached only when launch and attach have both succeeded, so a first connection that fails is
    // tried again by the next browse.
    snConnected_ = true;
    return 0;
}

// Sends one request and gathers the responses until the end response arrives. On failure the
// result is -1, and responses collected before a broken receive remain in the list, so the caller
// must look at the result before using them.
int IdxBrowseClient::BrowseLiveMachine(IdxBrowseClientReq& perCall, databrowse::BrowseResponseList* list) {
    // The live browse delivers into a list only; without one there is nowhere to put responses.
    if (!list) {
        debug_.debug(1, "Caller has to set a BrowseResponse list for a live machine browse\n");
        return -1;
    }
    // Empties the list first, so that it holds the responses of this call alone when a caller
    // passes the same list again.
    list->removefield(1);
    CStopWatch watch;
    checkSnSessionInStep();
    if (!snConnected_) {
        int connected = ConnectToLiveBrowseMachine();
        debug_.debug(5, "time taken to connect to remote live browse service - [%.2f]s\n", watch.GetTime());
        if (connected != 0) {
            debug_.debug(1, "unable to connect to remote live browse service err code [%d]\n", -1);
            return -1;
        }
        debug_.debug(5, "successfully attached to remote live browse service\n");
    }
    databrowse::BrowseRequest* request = plainRequest();
    databrowse::BrowsePath path;
    const KZMessageBase* share = shareDescription(*request);
    // For a share description with field 9 set, a root path is replaced by the share's server:
    // with "files01" in field 5, the path "\" becomes "\\files01". Other paths are sent unchanged.
    if (share && share->getint64(9) != 0 && (perCall.path == "\\" || perCall.path == "//"))
        path.setstring(1, "\\\\" + share->getstring(5));
    else
        path.setstring(1, perCall.path);
    std::vector<databrowse::BrowsePath> paths{path};
    // Path and queries are replaced on every call, in the object that plainRequest hands out. The
    // launch text was written before this point, so the service learns this call's path only from
    // the message sent below.
    request->setlist<databrowse::BrowsePath>(4, &paths);
    request->setlist<databrowse::Query>(12, &perCall.queries);

    watch.Reset();
    watch.Start();
    bool timedOut = false;
    COzError err = snSession_.SendXMLMessage(request, 0, kSendTimeoutSec, &timedOut);
    if (err.IsError() || timedOut) {
        // Keeps the outcome of the first send, which is what the log should report if the relaunch
        // fails as well.
        COzError first = err;
        bool firstTimedOut = timedOut;
        watch.Reset();
        watch.Start();
        int relaunched = ConnectToLiveBrowseMachine();
        debug_.debug(5, "time taken to reestablish connection to remote live browse service - [%.2f]s\n",
                     watch.GetTime());
        if (relaunched != 0) {
            debug_.debug(1,
                         "unable to send browse request to remote live browse service - code [%d], error message "
                         "[%s], timed-out [%s]\n",
                         first.GetErrorCode(), first.AsString().c_str(), firstTimedOut ? "true" : "false");
            return -1;
        }
        // The second send must be judged by its own time-out, not by the flag left from the first.
        // There is no third attempt.
        timedOut = false;
        err = snSession_.SendXMLMessage(request, 0, kSendTimeoutSec, &timedOut);
        if (err.IsError() || timedOut) {
            debug_.debug(1,
                         "unable to reestablish connection with remote live browse service code [%d], error message "
                         "[%s], timed-out [%s]\n",
                         err.GetErrorCode(), err.AsString().c_str(), timedOut ? "true" : "false");
            return -1;
        }
    } else {
        debug_.debug(5, "machine browse request sent to remote machine successfully\n");
    }
    for (;;) {
        unsigned long tag = 0;
        KZMessageBase* received = nullptr;
        timedOut = false;
        err = snSession_.ReceiveXMLMessage(&tag, &received, nullptr, 0, kReceiveTimeoutSec, &timedOut);
        // Takes ownership before the error test, so a message is freed on every way out of the
        // loop body.
        std::unique_ptr<KZMessageBase> message(received);
        if (err.IsError() || timedOut) {
            debug_.debug(1, "error receiving browse response - code [%d], error message [%s], timed-out [%s]\n",
                         err.GetErrorCode(), err.AsString().c_str(), timedOut ? "true" : "false");
            // A late response could otherwise be read as the answer to the next browse on this
            // session.
            dropSnSession("live browse reply did not come");
            return -1;
        }
        // Anything that is not a browse response, including an empty receive, is passed over, and
        // the wait starts afresh with another 300 seconds.
        if (!message || message->getTagID() != databrowse::Tag_BrowseResponse) continue;
        if (debug_.ev().wants(7)) {
            std::string text;
            message->serialize(text, false);
            debug_.debug(1, "received xml response - [%s]\n", text.c_str());
        }
        // The end response only closes the exchange and is not added to the list.
        if (idxbrowse::responseType(*message) == idxbrowse::kRespEnd) break;
        databrowse::BrowseResponse copy;
        // The fields are moved out of the received message, so nothing may read it after this.
        copy.adoptFields(std::move(*message));
        list->getlist<databrowse::BrowseResponse>(1)->push_back(std::move(copy));
    }
    debug_.debug(5, "time taken to browse remote machine [%.2f]s\n", watch.GetTime());
    return 0;
}
