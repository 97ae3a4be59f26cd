// One network session to another machine's remote library, service, command, port, on-demand
// service or file-copy endpoint: one TCP connection carrying our frames. Every call returns a
// COzError; `aborted` (when given) is cleared at the start and set when the call's time-out
// passed. Time-outs are seconds on the platform clock (IDX_TIME_SCALE shortens them), -1 for
// none and 0 for a single look.
//
// A session is used by one thread at a time, except that one thread may send while another
// receives. Session-control messages of the peer (0x0900xxxx) reach the caller as message ids
// of ReceiveXDRMessage.
#pragma once

#include "base/COzError.h"
#include "base/RySteadyTimedMutex.h"
#include "net/SessionMessages.h"
#include "net/SessionSocket.h"
#include "net/rysDatabuf_v2.h"
#include "net/records/SessionRecords.h"

#include <atomic>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

class CRyNetworkServer;
class CRyNetwork;
class EvMessageContainer;
class KZMessageBase;

// The connection under a session, for a liveness probe.
class CSessionConnectionBase {
public:
    // `number` 0: alive; otherwise the connection is gone. `interrupted` is never set here.
    COzError StatusPoll(int, int, long* number, bool* interrupted);

private:
    friend class CRyNetwork;
    explicit CSessionConnectionBase(CRyNetwork& owner) : owner_(owner) {}
    CRyNetwork& owner_;
};

class CRyNetwork {
public:
    CRyNetwork();
    ~CRyNetwork();
    CRyNetwork(const CRyNetwork&) = delete;
    CRyNetwork& operator=(const CRyNetwork&) = delete;

    // One frame is written at a time (the send turn). A send waits for its turn within its own
    // limit, which counts from its call: a send that cannot begin in time fails with EBUSY,
    // having written nothing. While one of these lives on a thread, that thread's sends also
    // stop waiting for their turn once `giveUp` answers true (asked about every slice of the
    // wait): they fail with ECANCELED, having written nothing.
    class ScopedSendTurnGiveUp {
    public:
        explicit ScopedSendTurnGiveUp(std::function<bool()> giveUp);
        ~ScopedSendTurnGiveUp();
        ScopedSendTurnGiveUp(const ScopedSendTurnGiveUp&) = delete;
        ScopedSendTurnGiveUp& operator=(const ScopedSendTurnGiveUp&) = delete;

    private:
        std::function<bool()> giveUp_;
        const std::function<bool()>* outer_;
    };

    // Drops the connection at once and forgets the peer; the session can attach again. A frame
    // of another thread that is being written is cut; one that keeps the send turn elsewhere is
    // waited for a short limit, after which the connection stays shut (every call on it fails)
    // and its descriptor is closed by the next Reset or attach.
    void Reset();
    bool IsConnected() const;

    // Kept sessions (pools, look-up sessions, clients that send request after request on one
    // session). A request whose reply did not come, came late or came wrong leaves the session
    // out of step: its next request would read the old reply. Such a session is dropped (closed
    // at once, with a log line saying why) and never reused; the owner attaches again.
    void DropOutOfStep(const char* why);
    // The same rule for a session that another thread reads (a receive thread shared by many
    // requesters): logs why and shuts the connection down from any thread, so that every wait
    // on it ends and it reports itself not connected; the thread that reads it then releases it.
    void ShutdownOutOfStep(const char* why);
    // What a kept session holds before a request goes out on it, looked at without reading,
    // waiting or changing anything (the one check every road makes before a request):
    enum class RequestState {
        Ready,         // connected, nothing unread, the stream goes on
        UnreadBytes,   // the peer sent what no request is waiting for (an answer twice or late)
        Ended,         // the peer closed or half-closed the stream, or the connection failed
        NotConnected,  // never attached, or dropped already
    };
    RequestState CheckBeforeRequest();
    // Before a request goes out on a kept session: true when CheckBeforeRequest finds it Ready.
    // Otherwise false, and a connected session is dropped (with a log line saying why): unread
    // bytes would be read as the new request's answer, and an ended stream answers nothing.
    bool ReadyForRequest();
    // The same check for a kept session whose peer may write a notice `noticeId` at any time
    // (a heartbeat, which a reply wait reads and passes over): whole binary notices waiting
    // before the request are read and passed over in the same way, one cut in two waiting up to
    // kNoticeRestMs of the clock for its rest. Only other bytes leave the session out of step;
    // so do more than kMaxPassedNotices notices in one check (a peer that never stops sending).
    static constexpr int kMaxPassedNotices = 64;
    static constexpr int64_t kNoticeRestMs = 5000;
    bool ReadyForRequestPassing(uint32_t noticeId);
    // A session lent for one exchange at a time (a pool's): the pool opens the exchange as it
    // lends the session, and the holder closes it once the reply it asked for came whole and
    // was the one asked for. A session given back with its exchange still open (a reply wait
    // that ran out, a reply of another class, a failed send or receive) is dropped, not kept:
    // what is still on its way would answer the next holder's request.
    void OpenExchange() { exchangeOpen_ = true; }
    void CloseExchange() { exchangeOpen_ = false; }
    bool ExchangeOpen() const { return exchangeOpen_; }
    // Before a request on a kept session: when the start of a frame has come without its rest
    // (a reply that the network cut in two), waits up to `clockMs` on the platform clock for
    // the rest. True when a whole frame is then waiting to be read.
    bool AwaitPartFrame(int64_t clockMs);
    // Shuts the connection down from any thread: every wait on it ends, the peer sees it
    // closed, and the session reports itself not connected. The owner still calls Reset.
    void Shutdown();
    // Waits up to `clockMs` on the platform clock until a message can be read without waiting
    // (or the connection ended); true then. For the one thread that receives on the session.
    bool WaitReadable(int clockMs);
    // For the one thread that receives on the session: bytes received since it was connected,
    // and whether the start of a frame has come without its rest. A reader that sees the count
    // stand still for long while a frame is part-read knows the stream has stalled.
    size_t BytesReceived() const { return socket_.bytesReceived(); }
    bool HasPartFrame() const { return socket_.partFrameBuffered(); }

    // A bound for the calls given no time limit (-1) that send, and for file transfers in either
    // direction: such a call fails (ETIMEDOUT, `aborted` set) once no byte has moved for
    // `clockMs` of the platform clock; the peer stopped reading, or stopped in the middle of a
    // file, while it keeps the connection. A peer that keeps moving bytes, however slowly, is
    // served however long the call takes. The stream is then out of step: the owner drops the
    // session. < 0 (the start): no bound. Reply waits keep the limits their callers give.
    void SetStallLimitMs(int64_t clockMs) { stallLimitMs_.store(clockMs); }
    int64_t StallLimitMs() const { return stallLimitMs_.load(); }

    // Attaches. `host` is a host or client name of the host table, or a mangled name.
    COzError Attach_RemoteDLL(const char* host, const rysExecuteRemoteDllType& library, const char* requester,
                              int timeoutSec, bool* aborted = nullptr);
    COzError Attach_RemoteService(const char* host, const char* service, const char* requester, int timeoutSec,
                                  bool* aborted = nullptr);
    COzError Attach_RemotePort(const char* host, const CSessionPort& port, const char* requester, int timeoutSec,
                               bool* aborted = nullptr);
    // The remote command as the XML text of its message (class tag 0x09000111); the started
    // program stays on this session.
    COzError Attach_RemoteCommandText(const char* host, const std::string& commandXml, const char* header,
                                      const char* requester, int timeoutSec, bool* aborted = nullptr);
    // The remote command message (KZSession::rysExecuteRemoteCommandType) as the XML message.
    COzError Attach_RemoteCommand(const char* host, KZMessageBase* command, const char* header, const char* requester,
                                  int timeoutSec, bool* aborted = nullptr);
    // Any attach; `service` picks a separate endpoint of the host table when one is registered.
    COzError Attach(const char* host, const char* service, const rywire::AttachRequest& request, int timeoutSec,
                    bool* aborted = nullptr);

    // What the peer told in its attach reply.
    COzError GetProtocolVersion(unsigned int& version) const;
    COzError GetRemoteServicePackVersion(unsigned int& servicePack) const;

    // Binary messages. The record lies under `buffer` (setExternalBuffer) with its size.
    COzError SendXDRMessage(unsigned long messageId, rysDatabuf_v2& buffer, int flags, int timeoutSec,
                            bool* aborted = nullptr);
    // Receives the next binary message, decoding it into the buffer's record (or a record the
    // buffer makes). `messageId` gets the id received; a session-control message gives its id
    // with nothing decoded; an unknown id is returned undecoded. An XML message met instead is
    // consumed and refused (EPROTO, its class tag in `messageId`): only a binary frame answers
    // as a binary reply. `header` is not used.
    COzError ReceiveXDRMessage(unsigned long* messageId, rysDatabuf_v2& buffer, void* header, int flags,
                               int timeoutSec, bool* aborted = nullptr);
    // The same, but an XML message met instead is handed over as its text in `xmlText` (its
    // tag in `messageId`), so that one loop can serve both kinds.
    COzError ReceiveAnyMessage(unsigned long* messageId, rysDatabuf_v2& buffer, std::string& xmlText,
                               int timeoutSec, bool* aborted = nullptr);
    // Waits for the next message and tells its id (a binary or control message id, or an XML
    // class tag) and whether it is XML, leaving it to the next receive.
    COzError PeekMessage(uint32_t& id, bool& isXml, int timeoutSec, bool* aborted = nullptr);
    // Releases what the last receive into `buffer` allocated.
    COzError FreeReceivedMessage(unsigned long messageId, rysDatabuf_v2& buffer);

    // XML messages. The message goes out as its XML text in a frame carrying its class tag.
    COzError SendXMLMessage(KZMessageBase* message, int flags, int timeoutSec, bool* aborted = nullptr);
    // Receives the next XML message as an object of the class its tag names (the caller deletes
    // it); null on any failure, and null with success when the peer sent an empty XML frame
    // (a reply without a message). `tag` gets the class tag, or the id of a binary or control
    // message met instead (consumed, and an error). `header` is not used.
    COzError ReceiveXMLMessage(unsigned long* tag, KZMessageBase** message, void* header, int flags, int timeoutSec,
                               bool* aborted = nullptr);
    // The same, offering each text first to `reader`, which gives the message or null to leave
    // the text to the general XML reader (a faster reader for the messages a caller receives
    // most); the reader reads the text where it was received, without a copy. `textBytes`,
    // when given, gets the size of the message's text (what keeping it costs, roughly).
    using XmlTextReader = KZMessageBase* (*)(uint32_t tag, std::string_view text);
    COzError ReceiveXMLMessageWith(XmlTextReader reader, unsigned long* tag, KZMessageBase** message, int timeoutSec,
                                   bool* aborted = nullptr, size_t* textBytes = nullptr);
    // The same as text frames.
    COzError SendXMLText(uint32_t tag, const std::string& text, int timeoutSec, bool* aborted = nullptr);
    // A send with a time limit in milliseconds on the platform clock (< 0 none), for a session
    // that many threads share, where a send must not outlast the waits of the others. A send
    // that runs out before its first byte leaves the session usable; one that runs out after
    // part of the frame went out leaves it not connected (the stream is unusable).
    // With `stallMs` >= 0 the limit is on progress: the first byte within `timeoutMs`, each
    // later one within `stallMs` of the one before.
    COzError SendXMLTextWithin(uint32_t tag, const std::string& text, int64_t timeoutMs, bool* aborted = nullptr,
                               int64_t stallMs = -1);
    // Text frames, each of its own class, in one write and in order, under the limits of
    // SendXMLTextWithin: a frame over the frame limit fails the call before anything is sent.
    // `wholeFrames`, when given, learns how many of the frames, from the first, went out whole,
    // also when the call fails: those the peer receives; the rest were cut or never begun.
    COzError SendXMLFramesWithin(const std::vector<std::pair<uint32_t, const std::string*>>& frames, int64_t timeoutMs,
                                 bool* aborted, int64_t stallMs, size_t* wholeFrames = nullptr);
    // Several text frames of one class in one write, in order: a peer reading them wakes once
    // for messages that belong together (the last part of an answer and its end).
    COzError SendXMLTexts(uint32_t tag, const std::vector<std::string>& texts, int timeoutSec,
                          bool* aborted = nullptr);
    // A binary or control frame met here is consumed and reported as an error, with its id in `tag`.
    COzError ReceiveXMLText(uint32_t& tag, std::string& text, int timeoutSec, bool* aborted = nullptr);
    // The same without a copy: `text` views the frame where it was received, valid until the
    // next receive on this session.
    COzError ReceiveXMLTextView(uint32_t& tag, std::string_view& text, int timeoutSec, bool* aborted = nullptr);

    // Orderly end: asks the peer to disconnect, waits for its reply (or its close), closes.
    COzError Disconnect(int timeoutSec, bool* aborted = nullptr);
    // Answers the peer's disconnect request and closes.
    COzError ReplyDisconnect(int timeoutSec, bool* aborted = nullptr);
    // Tells the peer the session is aborted with `status`, waits for its answer, closes.
    COzError AbortConnection(const rysStatus& status, int timeoutSec, bool* aborted = nullptr);
    // Sends a binary frame whose body the caller encoded: the simulated peers' way to send what
    // the encoder refuses to make.
    COzError SendEncodedBody(uint32_t messageId, const void* body, size_t length, int timeoutSec);
    // Sends the header of an XML frame that announces `announcedLength` body bytes, and no body:
    // the simulated peers' frame that stalls.
    COzError SendStalledFrameHeader(uint32_t tag, uint32_t announcedLength, int timeoutSec);
    // Sends an XML frame in two writes: its header and the first `firstBytes` of its text, then
    // (once `between` has run) the rest: the simulated peers' frame that the network cut in two.
    COzError SendXMLTextInTwoWrites(uint32_t tag, const std::string& text, size_t firstBytes,
                                    const std::function<void()>& between, int timeoutSec);
    // Ends the sending side only; the peer reads the end of the stream and this side reads on:
    // the simulated peers' close of an idle session.
    void ShutdownSending();
    // Waits up to `timeoutSec` of the clock until the other end has acknowledged all that was
    // sent, so that it waits there to be read: a simulated peer's script that must know its
    // writes reached the client before the client looks.
    bool WaitSentAcknowledged(int timeoutSec);
    // Sends a bare session-control message (the simulated peers' scripts use it).
    COzError SendControl(uint32_t controlId, const rysStatus* status, int timeoutSec, bool* aborted = nullptr);

    // Sends localFolder/request.fileName into the peer's request.remoteFolder and waits for the
    // peer's acknowledgment.
    COzError PutFileRequest(const char* localFolder, rysFilexferRequest& request, int timeoutSec,
                            bool* aborted = nullptr);
    COzError PutFile(const char* localFolder, rysFilexferRequest& request, uint32_t extraValue, int timeoutSec,
                     bool* aborted = nullptr);
    // Sends the open file `fd` (taken over and closed; `shownPath` names it in errors) under the
    // name request.fileName.
    COzError PutOpenFile(int fd, const std::string& shownPath, rysFilexferRequest& request, uint32_t extraValue,
                         int timeoutSec, bool* aborted = nullptr);
    // Sends the file at `localPath` under the name request.fileName.
    COzError PutFileFrom(const std::string& localPath, rysFilexferRequest& request, uint32_t extraValue,
                         int timeoutSec, bool* aborted = nullptr);
    // Receives one file the peer puts. The peer names a plain file name and a folder: the
    // caller's request.remoteFolder when set, else the peer's (absolute, without ".."), else a
    // folder below the receive root when one is set. When the caller sets request.fileName, a
    // file of any other name is refused and nothing is written. On success request.fileName and
    // request.remoteFolder tell where the file was written, request.size1 its size and
    // request.word3 the sender's extra value.
    COzError PutFileResponse(bool, rysFilexferRequest& request, const char* localPathOrClient, int timeoutSec,
                             bool* aborted = nullptr);
    // Receives one file the peer puts, accepted only straight into `folder`: the peer's folder
    // must be empty or `folder` itself, its name a plain one, and no link may stand in the
    // file's place. An empty `folder` refuses every file. A refused file is still read to its
    // end and answered with a refusal, so the session stays in step. On success as above.
    COzError PutFileResponseInto(const std::string& folder, rysFilexferRequest& request, int timeoutSec,
                                 bool* aborted = nullptr);
    // A received file kept without a name: when the file that comes carries one of `names`, it
    // is not given its name; `fd` (the caller's to close) reads it from its start.
    struct HeldFile {
        std::vector<std::string> names;
        int fd = -1;
    };
    // Receives one file into the open folder `folderFd` (`shownFolder` names it in the request
    // and in errors) that must carry one of `names`: a file of any other name is refused before
    // anything is written, and no file already in the folder is touched. A file named in
    // `held` is handed over as a descriptor instead. On success as above.
    COzError PutFileResponseNamed(int folderFd, const std::string& shownFolder, const std::vector<std::string>& names,
                                  rysFilexferRequest& request, int timeoutSec, bool* aborted = nullptr,
                                  HeldFile* held = nullptr);
    // Files received on this session land below `root` (peer folders are taken relative to it).
    void SetReceiveRoot(const std::string& root) { receiveRoot_ = root; }

    // Liveness probe of the connection.
    COzError GetSessionConnLock(CSessionConnectionBase** connection);
    COzError ReleaseSessionConn();

    // Event ids of the session's last failure, one per kind (the platform's catalogue).
    static constexpr int kEvAttachRefused = 0x09000301;
    static constexpr int kEvSessionFailed = 0x09000302;
    static constexpr int kEvTimedOut = 0x09000303;
    // The session's last event: the id of its last failure's kind with the error text as its
    // argument; id 0 and no argument when nothing failed yet.
    COzError GetLastEvMsgContainer(EvMessageContainer& container) const;

    // The last failure's errno and text. A sending and a receiving thread may both fail at
    // once, so these are kept under a lock of their own and handed out as copies.
    long GetLastErrorNumber() const;
    std::string GetLastErrorText() const;
    // "name (what)" of the peer, for log lines.
    const std::string& GetConnectionText() const { return connectionText_; }
    // On a server-side session: what the peer attached with.
    const rywire::AttachRequest& GetPeerAttach() const { return peerAttach_; }

private:
    friend class CRyNetworkServer;
    friend class CSessionConnectionBase;

    // ReadyForRequest's answer for a state the check found (a dropped session when not ready).
    bool ReadyIn(RequestState state);
    // Server side: reads the attach of the connection adopted by socket().
    COzError acceptAttach(int timeoutSec, rywire::AttachRequest& request);
    // Server side: answers the attach; the session is attached when the status is 0.
    COzError answerAttach(const rywire::AttachReply& reply, const std::string& serverName);
    rynet::SessionSocket& socket() { return socket_; }

    COzError note(COzError err);
    // The limit of a call given `timeoutSec`: as given, or the stall limit for a call given none.
    rynet::Deadline limitFor(int timeoutSec) const;
    void logOutOfStep(const char* why, const char* what);
    // Sends the frame built in sendBuf_ (header first, then the body), and `tail`, the rest of
    // the body, from where it lies.
    COzError sendBuilt(rywire::FrameKind kind, uint32_t id, const rynet::Deadline& deadline, bool* aborted,
                       std::string_view tail = {});
    // The frame limit of `kind` checked for a body of `body` bytes (an error when over it).
    COzError checkBody(rywire::FrameKind kind, size_t body);
    // Takes the send turn for a frame that must begin by `deadline` (see ScopedSendTurnGiveUp).
    // Reset: false when the send turn did not come within its limit (the connection is shut,
    // not closed).
    bool dropConnection();
    COzError takeSendTurn(std::unique_lock<RySteadyTimedMutex>& turn, const rynet::Deadline& deadline, bool* aborted);
    // Sends what sendBuf_ holds, then `tail`, whole, by `deadline`; `sentBytes` as in
    // SessionSocket::sendAll.
    COzError sendBuffer(const rynet::Deadline& deadline, bool* aborted, std::string_view tail = {},
                        size_t* sentBytes = nullptr);
    // One text frame within `deadline` (SendXMLText, SendXMLTextWithin).
    COzError sendXmlText(uint32_t tag, const std::string& text, const rynet::Deadline& deadline, bool* aborted);
    // Text frames, each of its own class, built into the send buffer and written at once.
    COzError sendXmlFrames(const std::vector<std::pair<uint32_t, const std::string*>>& frames,
                           const rynet::Deadline& deadline, bool* aborted, size_t* wholeFrames = nullptr);
    COzError readFrame(rywire::FrameView& view, const rynet::Deadline& deadline, bool* aborted,
                       const rywire::FrameKind* only = nullptr);
    COzError decodeInto(const rywire::FrameView& frame, rysDatabuf_v2& buffer);
    // ReceiveAnyMessage, telling whether the message was an XML one.
    COzError receiveMessage(unsigned long* messageId, rysDatabuf_v2& buffer, std::string& xmlText, bool& isXml,
                            int timeoutSec, bool* aborted);
    // Waits for the peer's answer to a disconnect or abort, then closes.
    COzError closeAfterAnswer(uint32_t answerId, int timeoutSec, bool* aborted);
    // Where a received file may go. `confined`: the only folder it may land in (see
    // PutFileResponseInto); `folderFd`: an open folder it lands in; `names`: the names it may
    // carry; `held`: see HeldFile. With none set, the caller's folder or the receive root.
    struct ReceiveTarget {
        const std::string* confined = nullptr;
        const std::vector<std::string>* names = nullptr;
        int folderFd = -1;
        HeldFile* held = nullptr;
    };
    COzError receiveFileBody(const rywire::FileBegin& begin, rysFilexferRequest& request, int timeoutSec,
                             bool* aborted, const ReceiveTarget& target);
    COzError readFileBegin(rywire::FileBegin& begin, int timeoutSec, bool* aborted);

    // XML texts shorter than this are copied behind their header and sent in one piece; longer
    // ones are sent from where they lie.
    static constexpr size_t kCopiedXmlText = size_t(256) << 10;

    rynet::SessionSocket socket_;
    RySteadyTimedMutex sendMutex_;   // the send turn
    rywire::ByteBuffer sendBuf_;
    uint32_t protocolVersion_ = 0;
    uint32_t servicePack_ = 0;
    bool attached_ = false;
    bool exchangeOpen_ = false;
    mutable std::mutex errMutex_;   // guards lastErrNo_ and lastErrText_
    long lastErrNo_ = 0;
    std::string lastErrText_;
    std::string connectionText_;
    std::string receiveRoot_;
    std::atomic<int64_t> stallLimitMs_{-1};
    rywire::AttachRequest peerAttach_;
    CSessionConnectionBase connection_;
};
