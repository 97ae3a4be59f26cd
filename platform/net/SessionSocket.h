// The TCP side of a session: a socket whose waits run on the platform clock, whole-frame
// reads from a buffer and whole-buffer writes. Sends and receives may run on two threads at
// once; each direction is used by one thread at a time.
//
// A read that finds nothing, where the peer's next frame is due at once (an answer to what was
// just sent, or the first frame of a new connection), looks again for a short real-time bound
// before it sleeps: a loopback round trip then costs no sleep and wake-up of the reading thread.
// A look that runs out turns the looking off for the next few reads of the socket, so a peer
// that answers slowly (or a client that thinks before its next request) costs little; one whose
// frame came just after it does not. A look that finds other threads waiting for the core turns
// the looking off for a while (a time: the machine's state, not the socket's).
#pragma once

#include "base/COzError.h"
#include "net/WireFrame.h"
#include "net/XdrStream.h"

#include <atomic>
#include <chrono>
#include <cstdint>
#include <mutex>
#include <string>

namespace rynet {

// A wait of `timeoutSec` seconds on the platform clock: < 0 none, 0 a single look.
class Deadline {
public:
    explicit Deadline(int timeoutSec);
    // A wait of `clockMs` milliseconds on the platform clock: < 0 none, 0 a single look.
    static Deadline inMs(int64_t clockMs);
    // A limit on progress: the first byte must move within `clockMs`, and each later byte within
    // `stallMs` of the one before (a slow peer that keeps reading is waited for).
    static Deadline onProgress(int64_t clockMs, int64_t stallMs);
    // Bytes moved: a limit on progress starts over.
    void progressed();
    bool unlimited() const { return unlimited_; }
    bool expired() const;
    // Real milliseconds for the next poll slice (short slices follow a scaled or fake clock).
    int sliceMs() const;

private:
    Deadline(bool unlimited, int64_t endMs) : unlimited_(unlimited), endMs_(endMs) {}
    bool unlimited_;
    int64_t endMs_;
    int64_t stallMs_ = -1;   // >= 0: a limit on progress
};

class SessionSocket {
public:
    SessionSocket() = default;
    ~SessionSocket() { close(); }
    SessionSocket(const SessionSocket&) = delete;
    SessionSocket& operator=(const SessionSocket&) = delete;

    // False once shut from any thread (shutdownBoth), until closed and connected again.
    bool isOpen() const { return fd_.load() >= 0 && !broken_.load() && !shut_.load(); }
    // Takes over a connected socket (blocking or not): no delay, blocking, a frame due.
    void adopt(int fd);
    // Shuts the socket (a read another thread waits in returns), waits for that read to leave,
    // then gives back the descriptor and empties the buffers.
    void close();
    // Wakes every wait on the socket (from any thread); later calls fail.
    void shutdownBoth();
    // Ends the sending side only: the peer reads the end of the stream, this side reads on.
    void shutdownSend();
    // Waits until the peer's end has acknowledged every byte sent (what it acknowledged waits
    // there to be read), looking again without sleeping; false when the deadline passed first
    // or the socket is closed.
    bool awaitAcknowledged(const Deadline& deadline);

    COzError connectTo(const std::string& address, int port, const Deadline& deadline, bool& timedOut);
    // Writes every byte (a limit on progress starts over with each write). A time-out after
    // part of the bytes went out leaves the stream unusable, so the socket is then marked broken.
    COzError sendAll(const uint8_t* data, size_t size, const Deadline& deadline, bool& timedOut);
    // The same for a head and a body that lie apart (a frame header and a long text), sent as
    // one stream of bytes without joining them first. `sentBytes`, when given, learns how many
    // bytes went out, also when the call fails: a write that carries several frames tells each
    // its own fate from it.
    COzError sendAll(const uint8_t* head, size_t headSize, const uint8_t* body, size_t bodySize,
                     const Deadline& deadline, bool& timedOut, size_t* sentBytes = nullptr);
    // Waits for the next whole frame (a limit on progress starts over with each read that brings
    // bytes); the view stays valid until the next readFrame. `only`, when
    // given, is the one kind due: another is refused at its header (EPROTO, the socket broken).
    COzError readFrame(rywire::FrameView& view, const Deadline& deadline, bool& timedOut,
                       const rywire::FrameKind* only = nullptr);
    // The same, but the frame stays unread: the next readFrame hands it out again.
    COzError peekFrame(rywire::FrameView& view, const Deadline& deadline, bool& timedOut);
    // Half-closes the sending side and waits for the peer to close (or the deadline).
    void finish(const Deadline& deadline);
    // 0 alive, 1 closed by the peer, or an errno.
    int probe();
    // What waits to be read, looked at without reading or waiting: nothing; bytes that no read
    // has taken yet (in the buffer or on the socket, also when an end follows them); or the end
    // of the stream (the peer closed or half-closed it, the connection failed, or it is closed).
    enum class Waiting { Nothing, Bytes, Ended };
    Waiting waiting();
    // Bytes read off the socket since it was connected, and whether the buffer holds the start
    // of a frame whose rest has not come. For the reading thread only.
    size_t bytesReceived() const { return received_; }
    bool partFrameBuffered() const;
    // The memory the read buffer holds now.
    size_t readBufferBytes() const { return in_.capacity(); }
    // Waits up to `realMs` real milliseconds until a whole frame is buffered or the socket has
    // bytes or an end to read; true then. Only the reading thread may call it.
    bool waitReadable(int realMs);

private:
    enum class Wait { Ready, TimedOut, Failed };
    Wait waitFor(short events, const Deadline& deadline);
    // waiting(), with the errno of a failed connection in `error` (0 for a plain end).
    Waiting look(int& error);
    COzError fail(const FXCodeLocation& at, int err, const char* what);
    // One receive into [to, to + room): first the bounded look described above when a frame is
    // due, then as the deadline asks (blocking when it is unlimited). As recv.
    ssize_t receiveSome(int fd, uint8_t* to, size_t room, const Deadline& deadline);

    std::atomic<int> fd_{-1};
    std::atomic<bool> broken_{false};
    std::atomic<bool> shut_{false};
    // Held while a shut reads the descriptor and uses it, and while close gives it back: a shut
    // from another thread never lands on a number that close freed and the process reused.
    std::mutex closing_;
    // Held by a frame read for the whole of its wait. Close shuts the socket first, so that the
    // read returns at once, and takes this before it gives back the descriptor and empties the
    // buffers the read uses.
    std::mutex reading_;
    rywire::ByteBuffer in_;
    size_t head_ = 0;          // start of unread bytes in in_
    size_t pendingFrame_ = 0;  // bytes of the frame last handed out
    size_t received_ = 0;      // bytes read since connected: what the read room grows by
    std::atomic<bool> frameDue_{false};  // sent since the last frame read, or a new connection
    // The looking's state, used by the reading thread only.
    unsigned lookSkips_ = 0;                                // reads left that do not look again
    std::chrono::steady_clock::time_point missedAt_{};      // end of a look that ran out, until a frame
    std::chrono::steady_clock::time_point quietAfter_{};    // no looks before: the machine was busy
};

} // namespace rynet
