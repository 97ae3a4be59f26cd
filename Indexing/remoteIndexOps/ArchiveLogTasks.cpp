/*
 * Two entry points run the same exchange with the log manager over a session local to the call:
 * launch, send, receive, disconnect. The helpers log their own failures and hand back false or
 * null, which the entry points turn into -1. The single-task form takes exactly one reply, while
 * the batched form keeps receiving until an acknowledgement arrives or a receive fails, passing
 * progress messages to the callback on the way. The session must be attached before anything is
 * sent on it.
 */
#include "remoteIndexOps/ArchiveLogTasks.h"

#include "net/RYOnDemandSvcClient.h"
#include "remoteIndexOps/IdxBrowseClient.h"
#include "remoteIndexOps/RemoteIndexLibrary.h"
#include "xml/Common.h"
#include "xml/KZSession.h"

#include <memory>

namespace {

const char* const kLogManager = "LogManager";
const int kSendSec = 120;
const int kDisconnectSec = 10;
const int kArchiveRequestedField = 32;

// Launches the log manager on the host and attaches the session to it; false (logged) on failure.
bool launch(const std::string& host, CRyNetwork& session, TDebuggable& log) {
    KZSession::LaunchOnDemandServiceReq request;
    request.setstring(1, host);
    request.setstring(5, kLogManager);
    KZSession::LaunchOnDemandServiceDetails details;
    RYOnDemandSvcClient client;
    COzError err = client.SubmitTask(request, details);
    if (err.IsError()) {
        log.debug(1, "Submit task failed for host [%s]. Error [%s]", host.c_str(), errorMessage(err));
        return false;
    }
    err = client.Attach(details, session);
    if (err.IsError()) {
        log.debug(1, "Failed to attach to LogManager at [%s]. Error [%s]", host.c_str(), errorMessage(err));
        return false;
    }
    return true;
}

// An abort counts as a failure even when the error object reports success, so both are checked.
bool send(CRyNetwork& session, KZMessageBase& task, TDebuggable& log) {
    bool aborted = false;
    COzError err = session.SendXMLMessage(&task, 0, kSendSec, &aborted);
    if (err.IsError() || aborted) {
        log.debug(1, "Failed to send jobXML to LogManager,Error:[%s]", errorMessage(err));
        return false;
    }
    return true;
}

// The next message, without a time-out; null (logged) on failure.
std::unique_ptr<KZMessageBase> receive(CRyNetwork& session, TDebuggable& log) {
    unsigned long tag = 0;
    KZMessageBase* received = nullptr;
    bool aborted = false;
    COzError err = session.ReceiveXMLMessage(&tag, &received, nullptr, 0, -1, &aborted);
    // Ownership is taken before the outcome is examined, so a message delivered together with an
    // error or an abort is still freed on the early return.
    std::unique_ptr<KZMessageBase> message(received);
    if (err.IsError() || aborted || !message) {
        log.debug(1, "Failed to receive response message from LogManager,Error:[%s]", errorMessage(err));
        return nullptr;
    }
    return message;
}

bool disconnect(CRyNetwork& session, const std::string& host, TDebuggable& log) {
    bool aborted = false;
    COzError err = session.Disconnect(kDisconnectSec, &aborted);
    if (err.IsError()) {
        log.debug(1, "Error while disconnecting LogManager at [%s]. Error [%s]", host.c_str(), errorMessage(err));
        return false;
    }
    return true;
}

std::string xmlOf(const KZMessageBase& message) {
    std::string text;
    message.serialize(text);
    return text;
}

} // namespace

int clV2LogArchiver(JobManager::ArchiveIndexParam& task, std::string host) {
    ScopedLog log("clV2LogArchiver");
    // Changes the caller's own object, and does so before the task is logged and sent, so the log
    // shows what goes out.
    task.setint64(kArchiveRequestedField, 1);
    log.debug(1, "Submitting Archive Logs task.. jobXml [%s]", xmlOf(task).c_str());
    CRyNetwork session;
    if (!launch(host, session, log) || !send(session, task, log)) return -1;
    std::unique_ptr<KZMessageBase> reply = receive(session, log);
    if (!reply) return -1;
    log.debug(1, "Received response from LogManager");
    // The reply is judged only after the session is closed: a failed disconnect gives -1 even when
    // the acknowledgement held code 0.
    if (!disconnect(session, host, log)) return -1;
    // Only an acknowledgement counts; a reply of another class is a failure, not an answer.
    if (reply->getTagID() != Common::Tag_Ack) {
        log.debug(1, "unexpected reply %s from LogManager", reply->getTagName());
        return -1;
    }
    int code = -1;
    // Any code but 0 is flattened to -1. An acknowledgement with code 5 gives -1 here, whereas the
    // batched form returns 5.
    return Common::ackCode(*reply, code) && code == 0 ? 0 : -1;
}

int clV2KestrelLogArchiver(JobManager::ArchiveIndexParamList& list, std::string host, IdxBrowseClientResp* callback) {
    ScopedLog log("clV2LogArchiver");
    log.debug(1, "Submitting batched archive logs task.. jobXml [%s]", xmlOf(list).c_str());
    CRyNetwork session;
    if (!launch(host, session, log) || !send(session, list, log)) return -1;
    // Stays -1 until an acknowledgement supplies a code, so a failed receive leaves the loop as a
    // failure but still reaches the disconnect.
    int result = -1;
    for (;;) {
        std::unique_ptr<KZMessageBase> message = receive(session, log);
        if (!message) break;
        if (message->getTagID() == Common::Tag_Ack) {
            // The code goes back as it came; an acknowledgement without one is no success.
            if (!Common::ackCode(*message, result)) {
                log.debug(1, "acknowledgement from LogManager without a result code that fits");
                // Set again so that the result does not depend on what ackCode left in the
                // variable.
                result = -1;
            }
            break;
        }
        // The callback only borrows the message, which is freed at the end of this pass, so it
        // must not keep the pointer. Its answer is not looked at: returning false does not end the
        // loop.
        if (message->getTagID() == JobManager::Tag_ArchiveIndexProgress && callback) callback->processResp(message.get());
    }
    if (!disconnect(session, host, log)) return -1;
    return result;
}
