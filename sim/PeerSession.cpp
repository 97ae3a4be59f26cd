/*
 * Gives a script blocking steps over one CRyNetwork connection: it receives, checks, logs and
 * answers messages, and turns failures into ScriptError. The steps share closed_, which is set
 * where a step sees or causes the end of the session and makes finish() and nextRequest() return
 * at once. Received messages pass through logMessage(), except in steps that read past them, and
 * outgoing records and XML go through send() and sendXml(). PeerServer calls finish() after a
 * script that returned normally, so a client's last disconnect or abort still gets its reply.
 */
#include "sim/PeerSession.h"

#include "base/RyClock.h"

#include "net/records/UpdateIndexRecords.h"

#include <cstdio>
#include <cstring>

namespace sim {

// Pads to eight upper-case digits, so 0xE000807 reads "0E000807", the form used in the failure
// texts.
std::string Received::hexId() const {
    char text[16];
    std::snprintf(text, sizeof text, "%08X", id_);
    return text;
}

PeerSession::PeerSession(CRyNetwork& network, long long handle, PeerLog& log)
    : network_(network), handle_(handle), log_(log) {
    const rywire::AttachRequest& a = network.GetPeerAttach();
    attachText_ = rywire::attachKindName(a.kind);
    // A remote command's name is left out of the text, so its log entries carry the kind alone.
    if (a.kind != rywire::AttachKind::RemoteCommand && !a.name.empty()) attachText_ += " " + a.name;
}

// Adds the error's own message only when there is one; a caller with nothing to add passes
// COzError::Success(), as awaitDelivered() does.
void PeerSession::fail(const std::string& what, const COzError& err) const {
    std::string text = what;
    if (err.IsError() && err.details()) text += ": " + err.details()->message;
    throw ScriptError(text);
}

void PeerSession::logMessage(char kind, uint32_t id, const void* record, const std::string& detail) {
    // Tested before the entry is built, so a switched-off log costs no copy of the text.
    if (!logging_ || !log_.enabled()) return;
    LogEntry e;
    e.session = handle_;
    e.attach = attachText_;
    e.kind = kind;
    e.id = id;
    // Only a binary record is searched for a job id; control, XML and file entries get 0.
    e.jobId = kind == 'B' ? jobIdOf(id, record) : 0;
    e.detail = detail;
    log_.add(e);
}

Received PeerSession::receive(int timeoutSec) {
    Received r;
    if (!receiveUnlessGone(r, timeoutSec)) throw ScriptError("receive failed: the client closed the connection");
    return r;
}

// `out` must own its buffer: one that was moved from holds a null pointer, which is dereferenced
// here.
bool PeerSession::receiveUnlessGone(Received& out, int timeoutSec) {
    unsigned long id = 0;
    bool aborted = false;
    COzError err = network_.ReceiveAnyMessage(&id, *out.buffer_, out.xml_, timeoutSec, &aborted);
    // Only an error with `aborted` unset and the connection down means that the client left. Other
    // errors throw, so false is never returned for a session that is still up.
    if (err.IsError() && !aborted && !network_.IsConnected()) {
        closed_ = true;
        return false;
    }
    if (err.IsError()) fail("receive failed", err);
    out.id_ = uint32_t(id);
    out.isXml_ = !out.xml_.empty();
    if (out.isXml_) {
        logMessage('X', out.id_, nullptr, out.xml_);
        return true;
    }
    std::string detail;
    if (out.id_ == rymsg::CreateIndexStatus && out.record()) {
        // The text is copied into the entry because the pointer belongs to the record; a null one
        // is logged as empty.
        const char* text = static_cast<const FSICreateIndexStatus*>(out.record())->statusText;
        detail = text ? text : "";
    }
    logMessage(rymsg::isSessionControl(out.id_) ? 'C' : 'B', out.id_, out.record(), detail);
    return true;
}

// The message is read and logged before the id is compared, so a mismatch has already consumed it.
// A heartbeat in place of an ack gives "expected message 0E000807, got 0E000902".
Received PeerSession::expect(uint32_t id, int timeoutSec) {
    Received r = receive(timeoutSec);
    if (r.id() != id) {
        char text[80];
        std::snprintf(text, sizeof text, "expected message %08X, got %08X", id, r.id());
        throw ScriptError(text);
    }
    return r;
}

std::string PeerSession::expectXml(uint32_t tag, int timeoutSec) {
    uint32_t got = 0;
    std::string text;
    COzError err = network_.ReceiveXMLText(got, text, timeoutSec);
    if (err.IsError()) fail("XML receive failed", err);
    // Logged before the tag is checked, so the log also shows the message that failed the script.
    logMessage('X', got, nullptr, text);
    if (got != tag) {
        char what[80];
        std::snprintf(what, sizeof what, "expected XML class %08X, got %08X", tag, got);
        throw ScriptError(what);
    }
    return text;
}

std::unique_ptr<KZMessageBase> PeerSession::expectMessage(uint32_t tag, int timeoutSec) {
    std::string text = expectXml(tag, timeoutSec);
    std::string why;
    std::unique_ptr<KZMessageBase> message(KZMessageBase::createFromXml(text, &why));
    if (!message) throw ScriptError("bad XML message from the client: " + why);
    return message;
}

std::unique_ptr<KZMessageBase> PeerSession::receiveMessageUnlessGone(int timeoutSec) {
    uint32_t tag = 0;
    std::string text;
    bool aborted = false;
    COzError err = network_.ReceiveXMLText(tag, text, timeoutSec, &aborted);
    if (err.IsError()) {
        // On an error `tag` can still name a control message that came instead of XML, and a
        // disconnect request is answered here. The connection is looked at only afterwards, so
        // closed_ reflects its state after the reply.
        if (tag == rymsg::SessionDisconnect && !aborted) network_.ReplyDisconnect(5);
        if (!network_.IsConnected()) closed_ = true;
        return nullptr;
    }
    logMessage('X', tag, nullptr, text);
    std::string why;
    std::unique_ptr<KZMessageBase> message(KZMessageBase::createFromXml(text, &why));
    if (!message) throw ScriptError("bad XML message from the client: " + why);
    return message;
}

// Unlike receiveMessageUnlessGone(), this neither answers a disconnect nor sets closed_. A caller
// that must reply looks at `otherId`, which gets 0 when no id was reported.
std::unique_ptr<KZMessageBase> PeerSession::receiveMessageUntilGone(uint32_t* otherId) {
    // One wait in the kernel, without limit: the session's end (or the server's stop) ends it.
    uint32_t tag = 0;
    std::string text;
    COzError err = network_.ReceiveXMLText(tag, text, -1);
    if (err.IsError()) {
        if (otherId) *otherId = tag;
        return nullptr;
    }
    logMessage('X', tag, nullptr, text);
    std::unique_ptr<KZMessageBase> message(KZMessageBase::createFromXml(text));
    if (!message) throw ScriptError("bad XML message from the client");
    return message;
}

// Use `request` only after true: on a time-out it may still hold the message of the call before.
// Each skipped frame or text starts a fresh wait of `timeoutSec`, so the limit applies to one wait
// and not to the whole call.
bool PeerSession::nextRequest(std::unique_ptr<KZMessageBase>& request, int timeoutSec) {
    while (!closed_) {
        uint32_t tag = 0;
        std::string text;
        bool timedOut = false;
        if (network_.ReceiveXMLText(tag, text, timeoutSec, &timedOut).IsError()) {
            // The time-out is tested first because it leaves the session open; the cases below
            // either go on reading or close it.
            if (timedOut) return false;
            if (tag == rymsg::SessionDisconnect) network_.ReplyDisconnect(5);
            else if (tag == rymsg::SessionAbort) network_.SendControl(rymsg::SessionAbortReply, nullptr, 5);
            else if (network_.IsConnected()) continue;   // a binary frame: not a request
            network_.Reset();
            closed_ = true;
            return false;
        }
        request.reset(KZMessageBase::createFromXml(text));
        // Skipped before logging, so a text that does not parse leaves no entry.
        if (!request) continue;
        logMessage('X', tag, nullptr, text);
        return true;
    }
    return false;
}

// Counts a heartbeat once its send succeeded, then pauses and reads what has arrived. A disconnect
// that comes in during the third pause is answered and gives 3. Messages read here are dropped
// without being logged.
int PeerSession::heartbeatUntilGone(int64_t everyMs) {
    int sent = 0;
    while (answerUnlessDropped([&] { heartbeat("h"); })) {
        ++sent;
        ryclock::sleepMs(everyMs);
        // A look (no wait) at what the client sent meanwhile.
        for (;;) {
            Received in;
            unsigned long id = 0;
            bool aborted = false;
            COzError err = network_.ReceiveAnyMessage(&id, *in.buffer_, in.xml_, 0, &aborted);
            if (err.IsError() && !network_.IsConnected()) return sent;
            if (err.IsError()) break; // nothing there yet
            if (id == rymsg::SessionDisconnect) {
                network_.ReplyDisconnect(kDefaultWaitSec);
                closed_ = true;
                return sent;
            }
        }
    }
    return sent;
}

bool PeerSession::answerUnlessDropped(const std::function<void()>& answer) {
    try {
        answer();
    } catch (const ScriptError&) {
        // The state of the connection after the failure decides: still up means a real script
        // failure, which is passed on unchanged; down means that the client left.
        if (network_.IsConnected()) throw;
        return false;
    }
    return true;
}

// A message that cannot be serialized throws before anything is sent; serialize() reports success
// as 0.
void PeerSession::sendMessage(const KZMessageBase& message) {
    std::string text;
    if (message.serialize(text) != 0) throw ScriptError(std::string("cannot write ") + message.getTagName());
    sendXml(message.getTagID(), text);
}

// `record` must stay valid until this returns, together with whatever its pointers refer to, such
// as the status text set by heartbeat().
void PeerSession::send(uint32_t id, const void* record, size_t size) {
    rysDatabuf_v2 buffer;
    buffer.setExternalBuffer(const_cast<void*>(record), size);
    COzError err = network_.SendXDRMessage(id, buffer, 0, kGuardWaitSec);
    if (err.IsError()) fail("send failed", err);
}

void PeerSession::awaitDelivered(int timeoutSec) {
    if (!network_.WaitSentAcknowledged(timeoutSec))
        fail("the client did not acknowledge what was written", COzError::Success());
}

void PeerSession::heartbeat(const char* letter) {
    FSICreateIndexStatus status;
    status.statusText = const_cast<char*>(letter);
    send(rymsg::CreateIndexStatus, status);
}

void PeerSession::ack(int32_t status, uint64_t jobId) {
    FSIUpdateIndexAck80 a;
    a.status = status;
    a.jobId = jobId;
    send(rymsg::UiAck80, a);
}

void PeerSession::ackWithRestart(int32_t status, uint64_t jobId, const char* restartXml) {
    FSIUpdateIndexAck90 a;
    a.status = status;
    a.jobId = jobId;
    a.restartPointXml = const_cast<char*>(restartXml);
    send(rymsg::UiAck90, a);
}

void PeerSession::sendXml(uint32_t tag, const std::string& text) {
    COzError err = network_.SendXMLText(tag, text, kGuardWaitSec);
    if (err.IsError()) fail("XML send failed", err);
}

void PeerSession::sendMessageInTwoWrites(const KZMessageBase& message, const std::function<void()>& between) {
    std::string text;
    if (message.serialize(text) != 0) throw ScriptError(std::string("cannot write ") + message.getTagName());
    // The cut falls at half the text, rounded down: 101 bytes split into 50 and 51.
    COzError err = network_.SendXMLTextInTwoWrites(message.getTagID(), text, text.size() / 2, between, kGuardWaitSec);
    if (err.IsError()) fail("XML send failed", err);
}

void PeerSession::sendXml(uint32_t tag, const std::vector<std::string>& texts) {
    COzError err = network_.SendXMLTexts(tag, texts, kGuardWaitSec);
    if (err.IsError()) fail("XML send failed", err);
}

// The deadline is looked at only after a message, while each receive may wait the full
// `timeoutSec`. With 60, a message at second 59 allows one more wait, so the call can take about
// 119 seconds.
bool PeerSession::requestDisconnect(int timeoutSec) {
    COzError err = network_.SendControl(rymsg::SessionDisconnect, nullptr, timeoutSec);
    if (err.IsError()) fail("disconnect request failed", err);
    rynet::Deadline deadline(timeoutSec);
    for (;;) {
        Received r;
        unsigned long id = 0;
        bool aborted = false;
        std::string xmlText;   // whatever the client still sends is read past
        err = network_.ReceiveAnyMessage(&id, *r.buffer_, xmlText, timeoutSec, &aborted);
        if (err.IsError()) {
            // With `aborted` set the session is not marked closed, so finish() may still serve it.
            closed_ = !aborted;
            return false;
        }
        logMessage(rymsg::isSessionControl(uint32_t(id)) ? 'C' : 'B', uint32_t(id), r.record(), "");
        // A disconnect request from the client that crosses ours counts as the reply, since both
        // sides then want the end.
        if (id == rymsg::SessionDisconnectReply || id == rymsg::SessionDisconnect) {
            network_.Reset();
            closed_ = true;
            return true;
        }
        if (deadline.expired()) return false;
    }
}

void PeerSession::abort(const rysStatus& status) {
    network_.AbortConnection(status, 5);
    // Marks the session closed so that finish() does not wait for a client that was just cut off;
    // drop() does the same.
    closed_ = true;
}

void PeerSession::drop() {
    network_.Reset();
    closed_ = true;
}

// The returned path joins the folder and name of the request, "/data" and "a.txt" giving
// "/data/a.txt"; `root` is not put in front.
std::string PeerSession::receiveFile(const std::string& root, int timeoutSec) {
    rysFilexferRequest request;
    // The root must be set before PutFileResponse(), which takes the file.
    network_.SetReceiveRoot(root);
    COzError err = network_.PutFileResponse(false, request, nullptr, timeoutSec);
    std::string path = std::string(request.remoteFolder) + "/" + request.fileName;
    std::string detail = path + (request.word3 ? " (extra " + std::to_string(request.word3) + ")" : "");
    // Logged before fail() throws, so a refused transfer leaves an entry too.
    logMessage('F', 0, nullptr, err.IsError() ? "refused: " + network_.GetLastErrorText() : detail);
    if (err.IsError()) fail("file receive failed", err);
    return path;
}

void PeerSession::sendFile(const std::string& localFolder, const std::string& name, const std::string& remoteFolder,
                           int timeoutSec) {
    rysFilexferRequest request;
    // snprintf bounds both copies to the record's arrays and ends them with a null; a longer name
    // is cut to fit.
    std::snprintf(request.fileName, sizeof request.fileName, "%s", name.c_str());
    std::snprintf(request.remoteFolder, sizeof request.remoteFolder, "%s", remoteFolder.c_str());
    request.word1 = 1;
    request.transferFlags = 1;
    COzError err = network_.PutFileRequest(localFolder.c_str(), request, timeoutSec);
    if (err.IsError()) fail("file send failed", err);
}

// Does nothing once a step closed the session. Otherwise it reads until a disconnect or abort has
// been answered, a receive fails or the deadline has passed.
void PeerSession::finish(int timeoutSec) {
    if (closed_ || !network_.IsConnected()) return;
    rynet::Deadline deadline(timeoutSec);
    while (!deadline.expired()) {
        Received r;
        unsigned long id = 0;
        std::string xmlText;   // whatever the client still sends is read past
        if (network_.ReceiveAnyMessage(&id, *r.buffer_, xmlText, timeoutSec).IsError()) return;
        logMessage(rymsg::isSessionControl(uint32_t(id)) ? 'C' : 'B', uint32_t(id), r.record(), "");
        if (id == rymsg::SessionDisconnect) {
            network_.ReplyDisconnect(5);
            return;
        }
        if (id == rymsg::SessionAbort) {
            network_.SendControl(rymsg::SessionAbortReply, nullptr, 5);
            return;
        }
    }
}

} // namespace sim
