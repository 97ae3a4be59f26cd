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
// kDefaultMaxSessions). Until it attaches, a connection holds no more than an attach's own
// bound: a first frame of another kind is refused at its header. A connection that sends no
// attach is closed at its attach time-out. Connections that have not attached give way to new
// ones, so that neither a peer that concentrates its idle connections nor one spread thin over
// many addresses pushes out an honest attach that comes well within the attach time-out:
// Below the bound every newcomer is served. At the bound:
//  - one address holds at most its share of the bound (AddressShare) in connections not yet
//    attached; a newcomer past it pushes out its own address's oldest;
//  - else the newcomer takes the place of the oldest idle connection taken from an address since
//    it lately left idle connections (they gave way, or, with the server at its bound as they
//    ended, ran out their attach time-out, ended without attaching or waited without a place and
//    sent none; below the bound no address is remembered for its own connections), else of the oldest idle past its protected age (a
//    sixth of the attach time-out), else, on a global pace, of the oldest idle one; a newcomer
//    from an address that lately left idle connections never takes a young one's place, and what
//    it pushes out is paced too. An address is remembered for an attach time-out after the last
//    of these; one whose connections attach promptly is not remembered again.
// A newcomer that finds no place, or whose eviction is paced, holds no place: it waits a second
// for its attach (at most an address's share of such newcomers wait, the oldest giving way to the
// next) and, once its attach came, takes the place of the connection idle longest, so that a
// flood from any number of addresses never keeps out a peer that attaches at once. Where every
// place holds an attached session, no attach could take one: a newcomer is closed at once. The
// accepting thread never waits, and a connection that gives way frees its place as it is shut.
// Attached sessions are never evicted; a connection that would need a thread the system refuses
// to start is closed at once too. Each run of refusals is logged once. When accept fails for want of
// descriptors or memory, the loop pauses before the next try (the listening socket stays
// readable, so waiting on it would spin), with one line per run of failures; when a connection
// waits to be taken meanwhile, an idle connection gives way first (chosen as at the bound), so
// idle connections holding every descriptor lock nobody out either. A thread whose session ended
// waits for the next connection only while fewer than kIdleThreads do; else it ends.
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
#include <unordered_map>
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

    // The most connections not yet attached that one peer address holds (set at Listen).
    size_t AddressShare() const;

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
        bool parked = false;   // came at the bound with no place: holds none until its attach came
        uint32_t peer = 0;     // the peer's address (IPv4, network order)
        std::chrono::steady_clock::time_point taken{}; // when it was accepted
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
    using Clock = std::chrono::steady_clock;
    // Lets through at most `perSecond` on average and `burst` at once.
    struct Pace {
        double perSecond = 0;
        double burst = 0;
        double tokens = 0;
        Clock::time_point at{};
        void reset(double rate, double most, Clock::time_point now);
        bool take(Clock::time_point now);
    };
    // The connection that gives way to a newcomer from `from` (the lock held; see the rule at
    // the top), and the pace its eviction goes on (null: none); null when none may give way.
    // `full`: the server is at its bound. `youngToo`: the newcomer has attached, so even one
    // from an address that lately left idle connections takes the oldest idle one's place.
    std::shared_ptr<Entry> givingWay(uint32_t from, bool full, Clock::time_point now, Pace*& pace,
                                     bool youngToo = false);
    // A parked connection whose attach came takes a place (the lock held): a free one, else one
    // given up as at the bound but on no pace, else the idle longest's; false when every place
    // holds an attached session.
    bool takePlaceOnAttach(Entry& parked);
    // Places taken (the lock held): connections served, but for those that gave way and those
    // parked without a place.
    size_t placesHeld() const { return serving_ - evicted_ - parked_; }
    // A parked connection no longer waits without a place (the lock held).
    void unpark(Entry& parked);
    // Marks `victim` as giving way and shuts it (the lock held); its place is free at once.
    void evict(const std::shared_ptr<Entry>& victim, Clock::time_point now);
    // What is remembered of `address` while it is (it lately left idle connections), else null;
    // and remembering that it did (the lock held).
    struct Remembered;
    const Remembered* leftIdle(uint32_t address, Clock::time_point now) const;
    void rememberIdle(uint32_t address, Clock::time_point now);
    // Whether `e` was taken while its address was remembered (the lock held). Only such a
    // connection gives way ahead of older ones: one of its address taken before keeps its age, so
    // a young connection pushed out on the pace does not hand the rest of its address's (honest
    // peers behind one address) to every newcomer.
    bool takenSinceLeftIdle(const Entry& e, Clock::time_point now) const;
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
    size_t evicted_ = 0;    // connections that gave way, their threads still ending (places free)
    size_t parked_ = 0;     // connections taken at the bound with no place, waiting for their attach
    size_t share_ = kDefaultMaxSessions; // see AddressShare
    bool refusing_ = false; // a run of refusals was logged
    bool displacing_ = false; // a run of connections that gave way was logged
    std::atomic<bool> acceptFailing_{false}; // a run of failed accepts was logged
    std::atomic<int> gaveWayForDescriptor_{0}; // idle connections shut for a descriptor, not yet taken
    // Addresses that lately left idle connections: since when and until when each is remembered.
    struct Remembered {
        Clock::time_point since{};
        Clock::time_point until{};
    };
    std::unordered_map<uint32_t, Remembered> leftIdle_;
    Pace youngPace_;   // evictions of connections within their protected age
    Pace leftIdlePace_; // evictions by addresses that lately left idle connections
    std::vector<std::shared_ptr<Entry>> live_;
    long long nextHandle_ = 1;
};
