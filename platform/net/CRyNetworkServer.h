// The accepting side of sessions: listens on a local address, reads each connection's attach,
// lets a handler accept or refuse it and runs the accepted session on a thread of its own.
// Session threads take connections off the listening socket themselves and come back for the
// next one when their session ends: a new connection wakes the thread that serves it, with no
// thread start and no hand-over between threads (and that thread's memory is already warm).
// While a session runs it can be lent out by its handle (AcquireSession / ReleaseSession),
// for instance to a job monitor that sends heartbeats on it.
//
// What a peer can make it hold is bounded. At most the configured number of connections are
// served at once (section kConfigSection, value kMaxSessionsName, read at Listen; default
// kDefaultMaxSessions). At the bound, the connection that has waited longest without attaching
// gives way to the new one, so idle connections never lock out a peer that attaches; attached
// sessions are never evicted, and when every place holds one a new connection is closed at once,
// as is one that would need a thread the system refuses to start. Each such run of refusals is
// logged once. A connection that sends no attach is closed at its attach time-out. When accept
// fails for want of descriptors or memory, the loop pauses before the next try (the listening
// socket stays readable, so waiting on it would spin), with one line per run of failures; when a
// connection waits to be taken meanwhile, the one that has waited longest without attaching gives
// way first, so idle connections holding every descriptor lock nobody out either. A thread whose session ended waits
// for the next connection only while fewer than kIdleThreads do; else it ends.
#pragma once

#include "base/COzError.h"
#include "net/CRyNetwork.h"

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <list>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

class CRyNetworkServer {
public:
    // Runs one accepted session; the session is closed when it returns.
    using SessionBody = std::function<void(long long handle, CRyNetwork& session)>;
    // Decides on an attach: fills the reply (status 0 accepts) and, when accepting, the body.
    using AttachHandler = std::function<void(const rywire::AttachRequest& request, rywire::AttachReply& reply,
                                             SessionBody& body)>;

    CRyNetworkServer();
    ~CRyNetworkServer();
    CRyNetworkServer(const CRyNetworkServer&) = delete;
    CRyNetworkServer& operator=(const CRyNetworkServer&) = delete;

    void SetAttachHandler(AttachHandler handler) { handler_ = std::move(handler); }
    // Starts listening (port 0: any free port) and accepting.
    COzError Listen(const char* address = "127.0.0.1", int port = 0);
    int GetPort() const { return port_; }
    // Stops accepting, wakes every session and waits for their threads.
    void Stop();

    // Lends the session of `handle` to the caller until ReleaseSession. While another holder has
    // it, waits at most `timeoutSec` clock seconds (then ETIMEDOUT) and asks `giveUp`, without the
    // server's lock, between short slices (true: ECANCELED). A session that the calling thread
    // holds itself is refused at once (EDEADLK): it cannot come back while that thread waits.
    // An unknown or closing handle: ENOENT.
    COzError AcquireSession(long long handle, CRyNetwork** session, int timeoutSec = kLendWaitSec,
                            const std::function<bool()>& giveUp = nullptr);
    COzError ReleaseSession(long long handle);
    // Waits until at least `count` callers wait for a lent session; false when `timeoutSec`
    // (clock seconds) ran out first.
    bool WaitForBorrowers(size_t count, int timeoutSec);

    static constexpr int kLendWaitSec = 120;
    std::vector<long long> GetSessionHandles() const;

    // Time a new connection has to send its attach.
    void SetAttachTimeout(int seconds) { attachTimeoutSec_ = seconds; }

    static constexpr const char* kConfigSection = "SessionServer";
    static constexpr const char* kMaxSessionsName = "nMaxSessions";
    static constexpr int kDefaultMaxSessions = 512;
    static constexpr size_t kIdleThreads = 2;

    // Waits until at least `count` connections are taken (attached or not); false when
    // `timeoutSec` (clock seconds) ran out first.
    bool WaitForServing(size_t count, int timeoutSec);
    // Waits until at most `count` connections are served (false when the wait ran out).
    bool WaitForServingAtMost(size_t count, int timeoutSec);

    // The server's threads: those serving a connection and those waiting for one.
    size_t ThreadCount() const;
    // Waits until the server has at most `count` threads and the others have ended; false when
    // `timeoutSec` (clock seconds) ran out first.
    bool WaitForThreads(size_t count, int timeoutSec);

private:
    struct Entry {
        CRyNetwork session;
        bool lent = false;
        bool closing = false;
        bool attached = false; // its attach came: it no longer gives way to new connections
        bool evicted = false;  // gave way to a newer connection; its thread is ending
        uint32_t peer = 0;     // the peer's address (IPv4, network order)
        std::thread::id holder; // the thread it is lent to
    };
    using Threads = std::list<std::thread>;
    // A session thread: accepts a connection, serves it, and again, until Stop or until enough
    // others wait for connections; `self` is its own place in threads_.
    void serveConnections(int listenFd, Threads::iterator self);
    void runConnection(const std::shared_ptr<Entry>& entry);
    // Starts a session thread (the lock held): 0 or the errno of the start.
    int startThread(int listenFd);
    // A connection that is not served: the first of a run of refusals is logged (the lock
    // held: the caller writes the line outside it, when `line` is set, and closes the connection).
    void refuse(const std::string& why, std::string& line);
    // The connection that gives way (the lock held): of the peer address that holds the most
    // connections not yet attached, the one that waited longest; null when none may give way.
    // One address that keeps reopening idle connections thus never pushes out another's.
    // `heldByFrom`, when given, is set to the number of such connections the address `from` holds.
    std::shared_ptr<Entry> givingWay(uint32_t from = 0, size_t* heldByFrom = nullptr) const;
    // Shuts givingWay(), marked as giving way (the lock held); false when none may give way.
    bool shutGivingWay();
    // At the bound, for a connection from `from`: shuts givingWay() and waits (briefly) for its
    // place; false when no connection may give way or the place did not come. An address that
    // holds idle connections itself pushes out at a pace (see kIdleHolderEvictionPaceMs).
    bool evictForNewcomer(std::unique_lock<std::mutex>& lock, uint32_t from);
    // After a failed accept: pauses a little unless the error is passing (the lock not held).
    // Out of descriptors with a connection waiting, the connection idle longest gives way first.
    void pauseAfterAcceptFailure(int listenFd, int err);
    // Joins the threads that ended.
    void joinEnded();
    // Ends the calling session thread (the lock held on entry, released on return).
    void leave(Threads::iterator self, std::unique_lock<std::mutex>& lock);

    AttachHandler handler_;
    int listenFd_ = -1;
    int port_ = 0;
    int attachTimeoutSec_ = 30;
    std::atomic<bool> stopping_{false};
    mutable std::mutex mutex_;
    std::condition_variable changed_;
    std::map<long long, std::shared_ptr<Entry>> sessions_;
    Threads threads_;                  // every session thread not yet ended
    std::vector<std::thread> ended_;   // threads that ended, still to join
    size_t accepting_ = 0;  // session threads waiting for a connection
    size_t serving_ = 0;    // connections taken and not yet closed
    size_t borrowers_ = 0;  // callers waiting for a lent session
    size_t maxSessions_ = kDefaultMaxSessions;
    size_t reserved_ = 0;   // places that displaced connections free for the ones displacing them
    bool refusing_ = false; // a run of refusals was logged
    bool displacing_ = false; // a run of connections that gave way was logged
    std::atomic<bool> acceptFailing_{false}; // a run of failed accepts was logged
    std::atomic<int> gaveWayForDescriptor_{0}; // idle connections shut for a descriptor, not yet taken
    std::chrono::steady_clock::time_point nextPacedEviction_{}; // see evictForNewcomer
    std::vector<std::shared_ptr<Entry>> live_;
    long long nextHandle_ = 1;
};
