// The accepting side of sessions: listens on a local address, reads each connection's attach,
// lets a handler accept or refuse it and runs the accepted session on a thread of its own.
// Session threads take connections off the listening socket themselves and come back for the
// next one when their session ends: a new connection wakes the thread that serves it, with no
// thread start and no hand-over between threads (and that thread's memory is already warm).
// While a session runs it can be lent out by its handle (AcquireSession / ReleaseSession),
// for instance to a job monitor that sends heartbeats on it.
#pragma once

#include "base/COzError.h"
#include "net/CRyNetwork.h"

#include <atomic>
#include <condition_variable>
#include <functional>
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

    // Lends the session of `handle` to the caller until ReleaseSession; waits while it is lent.
    COzError AcquireSession(long long handle, CRyNetwork** session);
    COzError ReleaseSession(long long handle);
    std::vector<long long> GetSessionHandles() const;

    // Time a new connection has to send its attach.
    void SetAttachTimeout(int seconds) { attachTimeoutSec_ = seconds; }

private:
    struct Entry {
        CRyNetwork session;
        bool lent = false;
        bool closing = false;
    };
    // A session thread: accepts a connection, serves it, and again, until Stop.
    void serveConnections(int listenFd);
    void runConnection(const std::shared_ptr<Entry>& entry);

    AttachHandler handler_;
    int listenFd_ = -1;
    int port_ = 0;
    int attachTimeoutSec_ = 30;
    std::atomic<bool> stopping_{false};
    mutable std::mutex mutex_;
    std::condition_variable changed_;
    std::map<long long, std::shared_ptr<Entry>> sessions_;
    std::vector<std::thread> threads_;
    size_t accepting_ = 0;  // session threads waiting for a connection
    std::vector<std::shared_ptr<Entry>> live_;
    long long nextHandle_ = 1;
};
