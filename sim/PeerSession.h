// The script side of one simulated peer session: blocking helpers that a test's script calls
// on the peer's thread (expect a message, answer, send a heartbeat, ask for a disconnect,
// abort, drop the connection, take or push a file). Every message received is logged. A step
// whose expectation fails throws ScriptError, which the peer server records as a failure.
#pragma once

#include "base/RyClock.h"
#include "net/CRyNetwork.h"
#include "net/WireMessageIds.h"
#include "sim/PeerLog.h"
#include "xml/KZMessageBase.h"

#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>

namespace sim {

class ScriptError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// A test's wait on a peer's state: on `changed`, with `lock` held, until `done` holds; false when
// `timeoutSec` clock seconds ran out first. The bound is real time at the clock's scale: the
// sessions move on their own clock-driven waits.
template <class Done>
bool waitClockSeconds(std::condition_variable& changed, std::unique_lock<std::mutex>& lock, int timeoutSec, Done done) {
    return changed.wait_for(lock, std::chrono::milliseconds(ryclock::realMs(int64_t(timeoutSec) * 1000)), done);
}

// One received binary or control message and its decoded record (owned), or an XML message
// met on the same session (its class tag as id, its text in xml()).
class Received {
public:
    Received() : buffer_(std::make_unique<rysDatabuf_v2>()) {}
    uint32_t id() const { return id_; }
    bool isXml() const { return isXml_; }
    const std::string& xml() const { return xml_; }
    const void* record() const { return buffer_->getBuffer(); }
    template <typename T>
    const T& as() const {
        if (buffer_->getSize() < sizeof(T) || !record()) throw ScriptError("message 0x" + hexId() + " has no such record");
        return *static_cast<const T*>(record());
    }
    std::string hexId() const;

private:
    friend class PeerSession;
    uint32_t id_ = 0;
    bool isXml_ = false;
    std::string xml_;
    std::unique_ptr<rysDatabuf_v2> buffer_;
};

class PeerSession {
public:
    // Waits this long (clock seconds) when a step names no time-out.
    static constexpr int kDefaultWaitSec = 60;
    // A send, and a step that expects the client's next message, wait this long when they name
    // no time-out: such a wait only guards against a client that hangs or stops draining its
    // socket, so a machine's load must not make the peer give up first (a protocol minute is a
    // few real milliseconds on a fast test clock). Stopping the server still ends it at once.
    static constexpr int kGuardWaitSec = 3600;

    PeerSession(CRyNetwork& network, long long handle, PeerLog& log);

    const rywire::AttachRequest& attach() const { return network_.GetPeerAttach(); }
    long long handle() const { return handle_; }
    CRyNetwork& network() { return network_; }

    // The next binary, session-control or XML message.
    Received receive(int timeoutSec = kGuardWaitSec);
    // The next message, or false when the client closed the connection.
    bool receiveUnlessGone(Received& out, int timeoutSec = kGuardWaitSec);
    // The next message, which must be `id`.
    Received expect(uint32_t id, int timeoutSec = kGuardWaitSec);
    // The next XML message, which must carry `tag`; its text.
    std::string expectXml(uint32_t tag, int timeoutSec = kGuardWaitSec);
    // The same, as a message of its class.
    std::unique_ptr<KZMessageBase> expectMessage(uint32_t tag, int timeoutSec = kGuardWaitSec);
    // The next XML message of any class, logged; null when the client closed the connection
    // (closed() then true; a disconnect request is answered), the wait ran out or something
    // other than an XML message came.
    std::unique_ptr<KZMessageBase> receiveMessageUnlessGone(int timeoutSec = kDefaultWaitSec);
    // The same without a time-out: waits through any number of them (so a fast test clock does
    // not end the wait). `otherId` gets the id of a binary or control message met instead.
    std::unique_ptr<KZMessageBase> receiveMessageUntilGone(uint32_t* otherId = nullptr);

    // The next XML request of a service's loop, parsed (and logged). False when the client
    // disconnected or aborted (both answered), closed the connection, or the wait ran out;
    // binary frames and texts that do not parse are skipped.
    bool nextRequest(std::unique_ptr<KZMessageBase>& request, int timeoutSec = kDefaultWaitSec);

    void send(uint32_t id, const void* record, size_t size);
    template <typename T>
    void send(uint32_t id, const T& record) {
        send(id, &record, sizeof record);
    }
    // 0x0E000902 with the status text ("h" heartbeat, "g" ready, ...).
    void heartbeat(const char* letter = "h");
    // 0x0E000807.
    void ack(int32_t status, uint64_t jobId);
    // A peer that never falls silent: a heartbeat every `everyMs` clock milliseconds until the
    // client is gone; a disconnect request met between two is answered. The heartbeats sent.
    int heartbeatUntilGone(int64_t everyMs);
    // 0x0E00080F; the restart text may be null.
    void ackWithRestart(int32_t status, uint64_t jobId, const char* restartXml);
    void sendXml(uint32_t tag, const std::string& text);
    // Several messages of one class in one write.
    void sendXml(uint32_t tag, const std::vector<std::string>& texts);
    void sendMessage(const KZMessageBase& message);
    // The message in two writes, its frame header and the first half of its text, then (after
    // `between`, a pause or a signal of the script) the rest: a frame the network cut in two.
    void sendMessageInTwoWrites(const KZMessageBase& message, const std::function<void()>& between);

    // Asks the client to disconnect (0x09000102) and waits for its reply; true when it came.
    bool requestDisconnect(int timeoutSec = kDefaultWaitSec);
    // Aborts the session (0x09000103 with the status) and closes it.
    void abort(const rysStatus& status = rysStatus());
    // Drops the connection without a word.
    void drop();
    // Ends the sending side only, as a server that closes an idle session: the client reads the
    // end of the stream, and what it still sends is read here.
    void halfClose() { network_.ShutdownSending(); }
    // Returns once the client's end has acknowledged every byte written: all of it then waits
    // at the client, where a look sees it (a send returns before its bytes arrive on a loaded
    // machine). Fails the script when that takes longer than `timeoutSec` of the clock.
    void awaitDelivered(int timeoutSec = kGuardWaitSec);
    bool closed() const { return closed_; }
    // Runs `answer` (sends to the client): false when a send failed because the client had
    // dropped the session, which ends the session rather than failing the script (a client
    // drops a session whose reply came late, twice or wrong, or whose transfer it refused).
    bool answerUnlessDropped(const std::function<void()>& answer);
    // Whether received messages go to the peer's log (a sink turns it off).
    void setLogging(bool on) { logging_ = on; }

    // Takes one file the client puts, below `root`; the path written.
    std::string receiveFile(const std::string& root, int timeoutSec = kGuardWaitSec);
    // Puts localFolder/name into the client's `remoteFolder`.
    void sendFile(const std::string& localFolder, const std::string& name, const std::string& remoteFolder,
                  int timeoutSec = kDefaultWaitSec);

    // After the script: answers a disconnect or abort of the client, logs anything else, and
    // returns when the client is gone (or after the wait).
    void finish(int timeoutSec = kDefaultWaitSec);

private:
    void logMessage(char kind, uint32_t id, const void* record, const std::string& detail);
    [[noreturn]] void fail(const std::string& what, const COzError& err) const;

    CRyNetwork& network_;
    long long handle_;
    PeerLog& log_;
    std::string attachText_;
    bool closed_ = false;
    bool logging_ = true;
};

} // namespace sim
