// The job's session for the job tests: a simulated peer of the site (sim::PeerServer) serving
// one service, and the client session attached to it. The peer runs the test's script and then
// keeps the session open until release(), so that a monitor can borrow it by its handle.
//
// The peer is made and attached before a test installs its fast or fake clock, and outlives it.
#pragma once

#include "base/RyClock.h"
#include "sim/PeerServer.h"
#include "support/ScaledClock.h"

#include <chrono>
#include <condition_variable>
#include <functional>
#include <gtest/gtest.h>
#include <mutex>
#include <thread>

namespace jobtest {

// A clock that runs a thousand times as fast as the real one, so that a one-second protocol
// wait ends after a millisecond; for waits that must expire without anybody advancing a fake.
class FastClock : public idxtest::ScaledClock {
public:
    FastClock() : ScaledClock(1000) {}
};

class LoopbackPeer {
public:
    using Script = sim::PeerServer::Script;

    explicit LoopbackPeer(Script script = nullptr) : peer_("jobpeer") {
        peer_.onService("JobPeer", [this, script](sim::PeerSession& session) {
            {
                std::lock_guard<std::mutex> lock(mutex_);
                handle_ = session.handle();
            }
            changed_.notify_all();
            if (script) script(session);
            std::unique_lock<std::mutex> lock(mutex_);
            changed_.wait(lock, [this] { return released_; });
        });
        COzError err = client_.Attach_RemoteService("jobpeer", "JobPeer", "jobtest", 30);
        EXPECT_FALSE(err.IsError()) << err.AsString();
        std::unique_lock<std::mutex> lock(mutex_);
        changed_.wait(lock, [this] { return handle_ != 0; });
    }
    ~LoopbackPeer() {
        release();
        client_.Reset();
        peer_.stop();   // the session's script waits on members that go before the peer
    }

    // Lets the peer's session end once its script is done.
    void release() {
        {
            std::lock_guard<std::mutex> lock(mutex_);
            released_ = true;
        }
        changed_.notify_all();
    }

    CRyNetworkServer& server() { return peer_.server(); }
    sim::PeerServer& peer() { return peer_; }
    long long handle() const { return handle_; }
    CRyNetwork& client() { return client_; }

private:
    sim::PeerServer peer_;
    CRyNetwork client_;
    std::mutex mutex_;
    std::condition_variable changed_;
    long long handle_ = 0;
    bool released_ = false;
};

} // namespace jobtest
