#include "net/CRyNetwork.h"

#include "log/EvMessageContainer.h"
#include "log/RyLogBackend.h"

#include "base/HugePages.h"
#include "base/RyClock.h"
#include "net/HostTable.h"
#include "net/OfferedSessionEnds.h"
#include "net/WireMessageIds.h"
#include "net/WireSchema.h"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>

using rywire::FrameKind;
using rywire::FrameView;

namespace {

// The longest a closing side waits for the peer to close after its last word.
constexpr int kCloseWaitSec = 10;

void clearFlag(bool* aborted) {
    if (aborted) *aborted = false;
}

std::string boundedText(const char* text, size_t room) { return text ? std::string(text, strnlen(text, room)) : ""; }

} // namespace

COzError CSessionConnectionBase::StatusPoll(int, int, long* number, bool* interrupted) {
    if (interrupted) *interrupted = false;
    int state = owner_.socket_.probe();
    if (number) *number = state;
    return COzError::Success();
}

CRyNetwork::CRyNetwork() : connection_(*this) {}

CRyNetwork::~CRyNetwork() = default;

void CRyNetwork::Reset() { dropConnection(); }

bool CRyNetwork::dropConnection() {
    // Shut first, in every case: a thread that writes a frame or waits for one, with a limit or
    // none, returns at once (a close alone leaves a receive without limit asleep in the kernel on
    // the file it still holds, and the peer never sees the end). The descriptor is closed only
    // under the send turn, so that no write lands on a reused one.
    socket_.shutdownBoth();
    std::unique_lock<RySteadyTimedMutex> turn(sendMutex_, std::defer_lock);
    if (!turn.try_lock() && takeSendTurn(turn, rynet::Deadline(kCloseWaitSec), nullptr).IsError()) return false;
    socket_.close();
    attached_ = false;
    protocolVersion_ = 0;
    servicePack_ = 0;
    return true;
}

bool CRyNetwork::IsConnected() const { return attached_ && socket_.isOpen(); }

void CRyNetwork::Shutdown() { socket_.shutdownBoth(); }

void CRyNetwork::logOutOfStep(const char* why, const char* what) {
    rylog::writeText(*rylog::defaultProgram(), 2, 0, "CRyNetwork",
                     ("session " + connectionText_ + " " + what + ": " + (why ? why : "out of step")).c_str());
}

void CRyNetwork::DropOutOfStep(const char* why) {
    if (!attached_ && !socket_.isOpen()) return;
    logOutOfStep(why, "dropped");
    Reset();
}

void CRyNetwork::ShutdownOutOfStep(const char* why) {
    if (!IsConnected()) return;
    logOutOfStep(why, "shut down");
    Shutdown();
}

CRyNetwork::RequestState CRyNetwork::CheckBeforeRequest() {
    if (!IsConnected()) return RequestState::NotConnected;
    switch (socket_.waiting()) {
    case rynet::SessionSocket::Waiting::Nothing: return RequestState::Ready;
    case rynet::SessionSocket::Waiting::Bytes: return RequestState::UnreadBytes;
    case rynet::SessionSocket::Waiting::Ended: break;
    }
    return RequestState::Ended;
}

bool CRyNetwork::ReadyForRequest() { return ReadyIn(CheckBeforeRequest()); }

bool CRyNetwork::ReadyIn(RequestState state) {
    switch (state) {
    case RequestState::Ready: return true;
    case RequestState::NotConnected: return false;
    case RequestState::UnreadBytes: DropOutOfStep("unread bytes before a request"); return false;
    case RequestState::Ended: DropOutOfStep("the peer ended the stream"); return false;
    }
    return false;
}

bool CRyNetwork::ReadyForRequestPassing(uint32_t noticeId) {
    // The session is judged by the look that ended the passing: a notice arriving after it is
    // read by the reply wait, as one arriving after the request went out would be.
    RequestState state;
    for (int passed = 0; (state = CheckBeforeRequest()) == RequestState::UnreadBytes; ++passed) {
        if (passed == kMaxPassedNotices) {
            DropOutOfStep("notices keep coming before a request");
            return false;
        }
        FrameView frame;
        bool timedOut = false;
        if (!AwaitPartFrame(kNoticeRestMs) || socket_.peekFrame(frame, rynet::Deadline(0), timedOut).IsError() ||
            frame.kind != FrameKind::Binary || frame.id != noticeId)
            break;
        socket_.readFrame(frame, rynet::Deadline(0), timedOut);
    }
    return ReadyIn(state);
}

bool CRyNetwork::AwaitPartFrame(int64_t clockMs) {
    FrameView frame;
    bool timedOut = false;
    if (!socket_.peekFrame(frame, rynet::Deadline(0), timedOut).IsError()) return true;
    if (!timedOut || !socket_.partFrameBuffered()) return false;
    return !socket_.peekFrame(frame, rynet::Deadline::inMs(clockMs), timedOut).IsError();
}

void CRyNetwork::ShutdownSending() { socket_.shutdownSend(); }

bool CRyNetwork::WaitSentAcknowledged(int timeoutSec) { return socket_.awaitAcknowledged(rynet::Deadline(timeoutSec)); }

bool CRyNetwork::WaitReadable(int clockMs) {
    if (!ryclock::usingRealClock()) {
        // Another clock cannot block on the socket: look once, then pass the time on it.
        if (socket_.waitReadable(0)) return true;
        ryclock::sleepMs(clockMs);
        return socket_.waitReadable(0);
    }
    return socket_.waitReadable(int(ryclock::realMs(clockMs)));
}

COzError CRyNetwork::note(COzError err) {
    if (err.IsError()) {
        std::lock_guard<std::mutex> lock(errMutex_);
        lastErrNo_ = FXErrorUtil::GetErrNo(err);
        lastErrText_ = err.details() ? err.details()->message : std::string();
    }
    return err;
}

long CRyNetwork::GetLastErrorNumber() const {
    std::lock_guard<std::mutex> lock(errMutex_);
    return lastErrNo_;
}

std::string CRyNetwork::GetLastErrorText() const {
    std::lock_guard<std::mutex> lock(errMutex_);
    return lastErrText_;
}

COzError CRyNetwork::GetLastEvMsgContainer(EvMessageContainer& container) const {
    container.Clear();
    std::lock_guard<std::mutex> lock(errMutex_);
    if (lastErrNo_ == 0 && lastErrText_.empty()) return COzError::Success();
    int id = kEvSessionFailed;
    if (lastErrNo_ == ETIMEDOUT) id = kEvTimedOut;
    else if (lastErrNo_ == ENOENT || lastErrNo_ == ECONNREFUSED || lastErrNo_ == EACCES) id = kEvAttachRefused;
    container.SetMessageID(id, true);
    container << lastErrText_.c_str();
    return COzError::Success();
}

rynet::Deadline CRyNetwork::limitFor(int timeoutSec) const {
    const int64_t stall = stallLimitMs_.load();
    return timeoutSec < 0 && stall >= 0 ? rynet::Deadline::onProgress(stall, stall) : rynet::Deadline(timeoutSec);
}

COzError CRyNetwork::checkBody(FrameKind kind, size_t body) {
    if (body <= rywire::maxFrameBody(kind)) return COzError::Success();
    return note(FXErrorUtil::ErrorErrNo(FX_HERE, EMSGSIZE, "%s of %zu bytes is over the frame limit",
                                        rywire::frameKindName(kind), body));
}

COzError CRyNetwork::sendBuffer(const rynet::Deadline& deadline, bool* aborted, std::string_view tail,
                                size_t* sentBytes) {
    bool timedOut = false;
    COzError err = socket_.sendAll(sendBuf_.data(), sendBuf_.size(), reinterpret_cast<const uint8_t*>(tail.data()),
                                   tail.size(), deadline, timedOut, sentBytes);
    if (aborted && timedOut) *aborted = true;
    return note(err);
}

COzError CRyNetwork::sendBuilt(FrameKind kind, uint32_t id, const rynet::Deadline& deadline, bool* aborted,
                               std::string_view tail) {
    COzError err = checkBody(kind, sendBuf_.size() - rywire::kFrameHeaderBytes + tail.size());
    if (err.IsError()) return err;
    rywire::patchFrameHeader(sendBuf_, 0, kind, id, tail.size());
    return sendBuffer(deadline, aborted, tail);
}

namespace {
// The give-up question of the ScopedSendTurnGiveUp that lives on this thread, if any.
thread_local const std::function<bool()>* sendTurnGiveUp = nullptr;
} // namespace

CRyNetwork::ScopedSendTurnGiveUp::ScopedSendTurnGiveUp(std::function<bool()> giveUp)
    : giveUp_(std::move(giveUp)), outer_(sendTurnGiveUp) {
    sendTurnGiveUp = &giveUp_;
}

CRyNetwork::ScopedSendTurnGiveUp::~ScopedSendTurnGiveUp() { sendTurnGiveUp = outer_; }

COzError CRyNetwork::takeSendTurn(std::unique_lock<RySteadyTimedMutex>& turn, const rynet::Deadline& deadline,
                                  bool* aborted) {
    if (turn.try_lock()) return COzError::Success();
    const std::function<bool()>* giveUp = sendTurnGiveUp;
    if (deadline.unlimited() && !giveUp) {
        turn.lock();
        return COzError::Success();
    }
    for (;;) {
        if (giveUp && (*giveUp)())
            return FXErrorUtil::ErrorErrNo(FX_HERE, ECANCELED, "the wait for the send turn was given up");
        if (deadline.expired()) {
            if (aborted) *aborted = true;
            return FXErrorUtil::ErrorErrNo(FX_HERE, EBUSY,
                                           "the frame could not begin within its limit: another frame is being written");
        }
        // Slices of real time on the steady clock: the give-up question is asked after each,
        // and no step of the system clock stretches one.
        if (turn.try_lock_for(std::chrono::milliseconds(std::max(1, deadline.sliceMs()))))
            return COzError::Success();
    }
}

// Takes the send turn within `deadline` (the send fails when it cannot) and begins a frame.
#define BEGIN_FRAME(deadline, aborted)                                              \
    std::unique_lock<RySteadyTimedMutex> frameLock(sendMutex_, std::defer_lock);    \
    if (COzError turn = takeSendTurn(frameLock, deadline, aborted); turn.IsError()) \
        return note(turn);                                                          \
    sendBuf_.clear();                                                               \
    rywire::appendFrameHeader(sendBuf_, FrameKind::Binary, 0, 0)

COzError CRyNetwork::readFrame(FrameView& view, const rynet::Deadline& deadline, bool* aborted,
                              const FrameKind* only) {
    bool timedOut = false;
    COzError err = socket_.readFrame(view, deadline, timedOut, only);
    if (aborted && timedOut) *aborted = true;
    return note(err);
}

// ---- attach -------------------------------------------------------------------------------

COzError CRyNetwork::Attach(const char* host, const char* service, const rywire::AttachRequest& request,
                            int timeoutSec, bool* aborted) {
    clearFlag(aborted);
    if (!dropConnection())
        return note(FXErrorUtil::ErrorErrNo(FX_HERE, EBUSY,
                                            "the session's earlier connection still carries another thread's frame"));
    std::string hostName = host ? host : "";
    int offeredFd = -1;
    uint32_t offeredVersion = 0;
    if (rynet::takeOfferedSessionEnd(hostName, offeredFd, offeredVersion)) {
        socket_.adopt(offeredFd);
        connectionText_ = hostName + " (offered end)";
        attached_ = true;
        protocolVersion_ = offeredVersion;
        return COzError::Success();
    }
    rynet::Endpoint endpoint;
    std::string why;
    if (!rynet::resolveEndpoint(hostName, service ? service : "", endpoint, why))
        return note(FXErrorUtil::ErrorErrNo(FX_HERE, EHOSTUNREACH, "%s", why.c_str()));
    connectionText_ = hostName + " (" + rywire::attachKindName(request.kind) +
                      (request.name.empty() || request.kind == rywire::AttachKind::RemoteCommand
                           ? std::string()
                           : " " + request.name) +
                      ")";
    rynet::Deadline deadline(timeoutSec);
    bool timedOut = false;
    COzError err = socket_.connectTo(endpoint.address, endpoint.port, deadline, timedOut);
    if (err.IsError()) {
        if (aborted && timedOut) *aborted = true;
        return note(err.Push(FX_HERE));
    }
    err = [&] {
        BEGIN_FRAME(deadline, aborted);
        rywire::encode(request, sendBuf_);
        return sendBuilt(FrameKind::Attach, 0, deadline, aborted);
    }();
    // The reply is read within the attach's own limit, and costs no more than an attach reply:
    // a frame of another kind is refused at its header, before any of its body is waited for.
    static constexpr FrameKind kReply = FrameKind::AttachReply;
    FrameView frame;
    if (!err.IsError()) err = readFrame(frame, deadline, aborted, &kReply);
    rywire::AttachReply reply;
    if (!err.IsError() && !rywire::decode(frame.body, frame.length, reply))
        err = FXErrorUtil::ErrorErrNo(FX_HERE, EPROTO, "bad attach reply from %s", connectionText_.c_str());
    if (!err.IsError() && reply.status != 0)
        err = FXErrorUtil::ErrorErrNo(FX_HERE, reply.status > 0 ? reply.status : ECONNREFUSED,
                                      "attach to %s refused: %s", connectionText_.c_str(), reply.errorText.c_str());
    if (err.IsError()) {
        socket_.close();
        return note(err);
    }
    attached_ = true;
    protocolVersion_ = reply.protocolVersion;
    servicePack_ = reply.servicePack;
    return COzError::Success();
}

COzError CRyNetwork::Attach_RemoteDLL(const char* host, const rysExecuteRemoteDllType& library,
                                      const char* requester, int timeoutSec, bool* aborted) {
    rywire::AttachRequest r;
    r.kind = rywire::AttachKind::RemoteLibrary;
    r.requester = requester ? requester : "";
    r.name = boundedText(library.localName, kRemoteDllNameBytes);
    r.second = boundedText(library.platformName, kRemoteDllNameBytes);
    return Attach(host, r.name.c_str(), r, timeoutSec, aborted);
}

COzError CRyNetwork::Attach_RemoteService(const char* host, const char* service, const char* requester,
                                          int timeoutSec, bool* aborted) {
    rywire::AttachRequest r;
    r.kind = rywire::AttachKind::RemoteService;
    r.requester = requester ? requester : "";
    r.name = service ? service : "";
    return Attach(host, r.name.c_str(), r, timeoutSec, aborted);
}

COzError CRyNetwork::Attach_RemotePort(const char* host, const CSessionPort& port, const char* requester,
                                       int timeoutSec, bool* aborted) {
    rywire::AttachRequest r;
    r.kind = rywire::AttachKind::RemotePort;
    r.requester = requester ? requester : "";
    r.port1 = uint32_t(port.port1);
    r.port2 = uint32_t(port.port2);
    return Attach(host, nullptr, r, timeoutSec, aborted);
}

COzError CRyNetwork::Attach_RemoteCommandText(const char* host, const std::string& commandXml, const char* header,
                                              const char* requester, int timeoutSec, bool* aborted) {
    rywire::AttachRequest r;
    r.kind = rywire::AttachKind::RemoteCommand;
    r.requester = requester ? requester : "";
    r.name = commandXml;
    r.second = header ? header : "";
    return Attach(host, nullptr, r, timeoutSec, aborted);
}

COzError CRyNetwork::acceptAttach(int timeoutSec, rywire::AttachRequest& request) {
    FrameView frame;
    // Until it has attached, a connection holds no more than an attach: a first frame of another
    // kind is refused at its header.
    static constexpr FrameKind kAttach = FrameKind::Attach;
    COzError err = readFrame(frame, rynet::Deadline(timeoutSec), nullptr, &kAttach);
    if (err.IsError()) return err;
    if (!rywire::decode(frame.body, frame.length, request))
        return note(FXErrorUtil::ErrorErrNo(FX_HERE, EPROTO, "the attach that opened the connection cannot be read"));
    peerAttach_ = request;
    return COzError::Success();
}

COzError CRyNetwork::answerAttach(const rywire::AttachReply& reply, const std::string& serverName) {
    connectionText_ = peerAttach_.requester + " (" + rywire::attachKindName(peerAttach_.kind) + " at " +
                      serverName + ")";
    COzError err;
    err = [&] {
        const rynet::Deadline deadline(kCloseWaitSec);
        BEGIN_FRAME(deadline, nullptr);
        rywire::encode(reply, sendBuf_);
        return sendBuilt(FrameKind::AttachReply, 0, deadline, nullptr);
    }();
    attached_ = !err.IsError() && reply.status == 0;
    protocolVersion_ = reply.protocolVersion;
    return err;
}

COzError CRyNetwork::GetProtocolVersion(unsigned int& version) const {
    if (!attached_) return FXErrorUtil::ErrorErrNo(FX_HERE, ENOTCONN, "session is not attached");
    version = protocolVersion_;
    return COzError::Success();
}

COzError CRyNetwork::GetRemoteServicePackVersion(unsigned int& servicePack) const {
    if (!attached_) return FXErrorUtil::ErrorErrNo(FX_HERE, ENOTCONN, "session is not attached");
    servicePack = servicePack_;
    return COzError::Success();
}

// ---- binary and XML messages ----------------------------------------------------------------

COzError CRyNetwork::SendXDRMessage(unsigned long messageId, rysDatabuf_v2& buffer, int, int timeoutSec,
                                    bool* aborted) {
    clearFlag(aborted);
    uint32_t id = uint32_t(messageId);
    const rywire::MessageSchema* schema = rywire::findMessage(id);
    if (!schema) return note(FXErrorUtil::ErrorErrNo(FX_HERE, EINVAL, "no wire form for message 0x%08X", id));
    const rynet::Deadline deadline = limitFor(timeoutSec);
    BEGIN_FRAME(deadline, aborted);
    if (schema->record) {
        COzError err = rywire::encodeRecord(*schema->record, buffer.getBuffer(), buffer.getSize(), sendBuf_);
        if (err.IsError()) return note(err.Push(FX_HERE));
    }
    return sendBuilt(rymsg::isSessionControl(id) ? FrameKind::Control : FrameKind::Binary, id, deadline, aborted);
}

COzError CRyNetwork::SendControl(uint32_t controlId, const rysStatus* status, int timeoutSec, bool* aborted) {
    clearFlag(aborted);
    const rynet::Deadline deadline(timeoutSec);
    BEGIN_FRAME(deadline, aborted);
    if (status) {
        const rywire::MessageSchema* schema = rywire::findMessage(rymsg::SessionAbort);
        COzError err = rywire::encodeRecord(*schema->record, status, sizeof *status, sendBuf_);
        if (err.IsError()) return note(err);
    }
    return sendBuilt(FrameKind::Control, controlId, deadline, aborted);
}

COzError CRyNetwork::SendEncodedBody(uint32_t messageId, const void* body, size_t length, int timeoutSec) {
    const rynet::Deadline deadline(timeoutSec);
    BEGIN_FRAME(deadline, nullptr);
    if (length) std::memcpy(sendBuf_.extend(length), body, length);
    return sendBuilt(FrameKind::Binary, messageId, deadline, nullptr);
}

COzError CRyNetwork::SendStalledFrameHeader(uint32_t tag, uint32_t announcedLength, int timeoutSec) {
    std::lock_guard<RySteadyTimedMutex> frameLock(sendMutex_);
    sendBuf_.clear();
    rywire::appendFrameHeader(sendBuf_, FrameKind::Xml, tag, announcedLength);
    return sendBuffer(rynet::Deadline(timeoutSec), nullptr);
}

COzError CRyNetwork::SendXMLTextInTwoWrites(uint32_t tag, const std::string& text, size_t firstBytes,
                                            const std::function<void()>& between, int timeoutSec) {
    std::lock_guard<RySteadyTimedMutex> frameLock(sendMutex_);
    const std::string_view whole(text);
    firstBytes = std::min(firstBytes, whole.size());
    sendBuf_.clear();
    rywire::appendFrameHeader(sendBuf_, FrameKind::Xml, tag, uint32_t(whole.size()));
    COzError err = sendBuffer(rynet::Deadline(timeoutSec), nullptr, whole.substr(0, firstBytes));
    if (err.IsError()) return err;
    if (between) between();
    sendBuf_.clear();
    return sendBuffer(rynet::Deadline(timeoutSec), nullptr, whole.substr(firstBytes));
}

COzError CRyNetwork::decodeInto(const FrameView& frame, rysDatabuf_v2& buffer) {
    buffer.releaseReceived();
    buffer.setReceivedId(frame.id);
    const rywire::MessageSchema* schema = rywire::findMessage(frame.id);
    if (!schema) return COzError::Success();   // unknown: the caller sees the id and rejects it
    if (!schema->record) {
        if (frame.length)
            return note(FXErrorUtil::ErrorErrNo(FX_HERE, EBADMSG, "%s from peer carries a body", schema->name));
        return COzError::Success();
    }
    uint32_t size = schema->record->size;
    if (!buffer.getBuffer() || (buffer.ownsData() && buffer.getSize() < size)) buffer.allocateBuffer(size);
    // A session-control message counts by its id; its body is read only where there is room.
    if (rymsg::isSessionControl(frame.id) && buffer.getSize() < size) return COzError::Success();
    COzError err = rywire::decodeRecord(*schema->record, frame.body, frame.length, buffer.getBuffer(),
                                        buffer.getSize(), buffer.arena());
    return note(err);
}

COzError CRyNetwork::ReceiveXDRMessage(unsigned long* messageId, rysDatabuf_v2& buffer, void*, int, int timeoutSec,
                                       bool* aborted) {
    std::string ignored;
    bool isXml = false;
    COzError err = receiveMessage(messageId, buffer, ignored, isXml, timeoutSec, aborted);
    if (err.IsError() || !isXml) return err;
    // A tag that happens to equal a binary reply's id must never pass for that reply, whose
    // record the XML message leaves unread.
    return note(FXErrorUtil::ErrorErrNo(FX_HERE, EPROTO, "XML message 0x%X where a binary message was awaited",
                                        unsigned(buffer.getReceivedId())));
}

COzError CRyNetwork::ReceiveAnyMessage(unsigned long* messageId, rysDatabuf_v2& buffer, std::string& xmlText,
                                       int timeoutSec, bool* aborted) {
    bool isXml = false;
    return receiveMessage(messageId, buffer, xmlText, isXml, timeoutSec, aborted);
}

COzError CRyNetwork::receiveMessage(unsigned long* messageId, rysDatabuf_v2& buffer, std::string& xmlText,
                                    bool& isXml, int timeoutSec, bool* aborted) {
    clearFlag(aborted);
    xmlText.clear();
    isXml = false;
    FrameView frame;
    COzError err = readFrame(frame, rynet::Deadline(timeoutSec), aborted);
    if (err.IsError()) return err;
    if (messageId) *messageId = frame.id;
    switch (frame.kind) {
    case FrameKind::Binary:
    case FrameKind::Control:
        return decodeInto(frame, buffer);
    case FrameKind::Xml:
        isXml = true;
        buffer.releaseReceived();
        buffer.setReceivedId(frame.id);
        xmlText.assign(reinterpret_cast<const char*>(frame.body), frame.length);
        return COzError::Success();
    default:
        socket_.shutdownBoth();
        return note(FXErrorUtil::ErrorErrNo(FX_HERE, EPROTO, "unexpected %s frame while receiving a message",
                                            rywire::frameKindName(frame.kind)));
    }
}

COzError CRyNetwork::PeekMessage(uint32_t& id, bool& isXml, int timeoutSec, bool* aborted) {
    clearFlag(aborted);
    FrameView frame;
    bool timedOut = false;
    COzError err = note(socket_.peekFrame(frame, rynet::Deadline(timeoutSec), timedOut));
    if (aborted && timedOut) *aborted = true;
    if (err.IsError()) return err;
    id = frame.id;
    isXml = frame.kind == FrameKind::Xml;
    return COzError::Success();
}

COzError CRyNetwork::FreeReceivedMessage(unsigned long, rysDatabuf_v2& buffer) {
    buffer.releaseReceived();
    return COzError::Success();
}

COzError CRyNetwork::SendXMLText(uint32_t tag, const std::string& text, int timeoutSec, bool* aborted) {
    return sendXmlText(tag, text, limitFor(timeoutSec), aborted);
}

COzError CRyNetwork::SendXMLTextWithin(uint32_t tag, const std::string& text, int64_t timeoutMs, bool* aborted,
                                       int64_t stallMs) {
    return sendXmlText(tag, text,
                       stallMs < 0 ? rynet::Deadline::inMs(timeoutMs) : rynet::Deadline::onProgress(timeoutMs, stallMs),
                       aborted);
}

COzError CRyNetwork::sendXmlText(uint32_t tag, const std::string& text, const rynet::Deadline& deadline,
                                 bool* aborted) {
    clearFlag(aborted);
    BEGIN_FRAME(deadline, aborted);
    // A long text goes out from where it lies, behind its frame header: no copy of it.
    if (text.size() >= kCopiedXmlText) return sendBuilt(FrameKind::Xml, tag, deadline, aborted, text);
    std::memcpy(sendBuf_.extend(text.size()), text.data(), text.size());
    return sendBuilt(FrameKind::Xml, tag, deadline, aborted);
}

COzError CRyNetwork::sendXmlFrames(const std::vector<std::pair<uint32_t, const std::string*>>& frames,
                                   const rynet::Deadline& deadline, bool* aborted, size_t* wholeFrames) {
    clearFlag(aborted);
    if (wholeFrames) *wholeFrames = 0;
    if (frames.empty()) return COzError::Success();
    std::unique_lock<RySteadyTimedMutex> frameLock(sendMutex_, std::defer_lock);
    if (COzError turn = takeSendTurn(frameLock, deadline, aborted); turn.IsError()) return note(turn);
    sendBuf_.clear();
    for (const auto& [tag, text] : frames) {
        COzError err = checkBody(FrameKind::Xml, text->size());
        if (err.IsError()) return err;
        const size_t headerAt = sendBuf_.size();
        rywire::appendFrameHeader(sendBuf_, FrameKind::Xml, tag, 0);
        std::memcpy(sendBuf_.extend(text->size()), text->data(), text->size());
        rywire::patchFrameHeader(sendBuf_, headerAt, FrameKind::Xml, tag);
    }
    size_t sent = 0;
    COzError err = sendBuffer(deadline, aborted, {}, &sent);
    if (wholeFrames) {
        // The frames lie one after another: a frame went out whole when its last byte did.
        size_t end = 0;
        for (const auto& frame : frames) {
            end += rywire::kFrameHeaderBytes + frame.second->size();
            if (end > sent) break;
            ++*wholeFrames;
        }
    }
    return err;
}

COzError CRyNetwork::SendXMLFramesWithin(const std::vector<std::pair<uint32_t, const std::string*>>& frames,
                                         int64_t timeoutMs, bool* aborted, int64_t stallMs, size_t* wholeFrames) {
    return sendXmlFrames(frames, rynet::Deadline::onProgress(timeoutMs, stallMs), aborted, wholeFrames);
}

COzError CRyNetwork::SendXMLTexts(uint32_t tag, const std::vector<std::string>& texts, int timeoutSec,
                                  bool* aborted) {
    std::vector<std::pair<uint32_t, const std::string*>> frames;
    frames.reserve(texts.size());
    for (const std::string& text : texts) frames.emplace_back(tag, &text);
    return sendXmlFrames(frames, limitFor(timeoutSec), aborted);
}

COzError CRyNetwork::ReceiveXMLTextView(uint32_t& tag, std::string_view& text, int timeoutSec, bool* aborted) {
    clearFlag(aborted);
    text = std::string_view();
    FrameView frame;
    COzError err = readFrame(frame, rynet::Deadline(timeoutSec), aborted);
    if (err.IsError()) return err;
    tag = frame.id;
    if (frame.kind == FrameKind::Xml) {
        text = std::string_view(reinterpret_cast<const char*>(frame.body), frame.length);
        return COzError::Success();
    }
    if (frame.kind != FrameKind::Binary && frame.kind != FrameKind::Control) socket_.shutdownBoth();
    return note(FXErrorUtil::ErrorErrNo(FX_HERE, EPROTO, "%s 0x%08X received while waiting for an XML message",
                                        rywire::frameKindName(frame.kind), frame.id));
}

COzError CRyNetwork::ReceiveXMLText(uint32_t& tag, std::string& text, int timeoutSec, bool* aborted) {
    std::string_view received;
    COzError err = ReceiveXMLTextView(tag, received, timeoutSec, aborted);
    rymem::assign(text, received);
    return err;
}

// ---- session control --------------------------------------------------------------------------

COzError CRyNetwork::closeAfterAnswer(uint32_t answerId, int timeoutSec, bool* aborted) {
    rynet::Deadline deadline(timeoutSec);
    COzError result;
    for (;;) {
        FrameView frame;
        bool timedOut = false;
        COzError err = socket_.readFrame(frame, deadline, timedOut);
        if (err.IsError()) {
            // The peer closing is as good as its answer; a time-out is not.
            if (timedOut) {
                if (aborted) *aborted = true;
                result = note(err.Push(FX_HERE));
            }
            break;
        }
        if (frame.kind != FrameKind::Control) continue;   // late messages are dropped
        if (frame.id == answerId || frame.id == rymsg::SessionAbort || frame.id == rymsg::SessionAbortReply)
            break;
        if (frame.id == rymsg::SessionDisconnect) {   // both sides asked at once
            SendControl(rymsg::SessionDisconnectReply, nullptr, kCloseWaitSec);
            break;
        }
        if (frame.id == rymsg::SessionDisconnectReply && answerId == rymsg::SessionAbortReply) break;
    }
    Reset();
    return result;
}

COzError CRyNetwork::Disconnect(int timeoutSec, bool* aborted) {
    clearFlag(aborted);
    if (!socket_.isOpen()) {
        Reset();
        return COzError::Success();
    }
    COzError err = SendControl(rymsg::SessionDisconnect, nullptr, timeoutSec, aborted);
    if (err.IsError()) {
        Reset();
        return err;
    }
    return closeAfterAnswer(rymsg::SessionDisconnectReply, timeoutSec, aborted);
}

COzError CRyNetwork::ReplyDisconnect(int timeoutSec, bool* aborted) {
    clearFlag(aborted);
    COzError err = SendControl(rymsg::SessionDisconnectReply, nullptr, timeoutSec, aborted);
    int wait = timeoutSec < 0 ? kCloseWaitSec : std::min(timeoutSec, kCloseWaitSec);
    const rynet::Deadline deadline(wait);
    std::unique_lock<RySteadyTimedMutex> turn(sendMutex_, std::defer_lock);
    if (COzError busy = takeSendTurn(turn, deadline, nullptr); busy.IsError()) {
        // Another thread's frame keeps the turn: the connection is shut instead of finished.
        socket_.shutdownBoth();
        return err.IsError() ? err : note(busy);
    }
    socket_.finish(deadline);
    attached_ = false;
    return err;
}

COzError CRyNetwork::AbortConnection(const rysStatus& status, int timeoutSec, bool* aborted) {
    clearFlag(aborted);
    COzError err = SendControl(rymsg::SessionAbort, &status, timeoutSec, aborted);
    if (err.IsError()) {
        Reset();
        return err;
    }
    return closeAfterAnswer(rymsg::SessionAbortReply, timeoutSec, aborted);
}

COzError CRyNetwork::GetSessionConnLock(CSessionConnectionBase** connection) {
    if (connection) *connection = nullptr;
    if (!attached_) return note(FXErrorUtil::ErrorErrNo(FX_HERE, ENOTCONN, "session is not attached"));
    if (connection) *connection = &connection_;
    return COzError::Success();
}

COzError CRyNetwork::ReleaseSessionConn() { return COzError::Success(); }
