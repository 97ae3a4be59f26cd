// A scripted peer on loopback for the job tests: a session server whose one session runs the
// script the test gives, and the client session attached to it.
#pragma once

#include "base/RyClock.h"
#include "net/CRyNetworkServer.h"
#include "net/HostTable.h"

#include <chrono>
#include <condition_variable>
#include <functional>
#include <gtest/gtest.h>
#include <mutex>
#include <thread>

namespace jobtest {

// A clock that runs a thousand times as fast as the real one, so that a one-second protocol
// wait ends after a millisecond; for waits that must expire without anybody advancing a fake.
class FastClock : public ryclock::Clock {
public:
    int64_t nowMs() override { return elapsedUs(); }
    time_t wallSeconds() override { return static_cast<time_t>(1000000 + elapsedUs() / 1000000); }
    void sleepMs(int64_t ms) override { std::this_thread::sleep_for(std::chrono::microseconds(ms)); }

private:
    int64_t elapsedUs() const {
        return std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::steady_clock::now() - start_)
            .count();
    }
    std::chrono::steady_clock::time_point start_ = std::chrono::steady_clock::now();
};

class LoopbackPeer {
public:
    using Script = std::function<void(CRyNetwork& peer)>;

    // Starts the server; the script runs on the peer's side of the session once attached and
    // the session stays open until release() (or the end of the object).
    explicit LoopbackPeer(Script script) : script_(std::move(script)) {
        server_.SetAttachHandler([this](const rywire::AttachRequest&, rywire::AttachReply& reply,
                                        CRyNetworkServer::SessionBody& body) {
            reply.status = 0;
            body = [this](long long handle, CRyNetwork& peer) {
                {
                    std::lock_guard<std::mutex> lock(mutex_);
                    handle_ = handle;
                }
                changed_.notify_all();
                if (script_) script_(peer);
                std::unique_lock<std::mutex> lock(mutex_);
                changed_.wait(lock, [this] { return released_; });
            };
        });
        EXPECT_FALSE(server_.Listen().IsError());
        rynet::registerHost("jobpeer", "127.0.0.1", server_.GetPort());
        COzError err = client_.Attach_RemoteService("jobpeer", "JobPeer", "jobtest", 10);
        EXPECT_FALSE(err.IsError()) << err.AsString();
        std::unique_lock<std::mutex> lock(mutex_);
        changed_.wait(lock, [this] { return handle_ != 0; });
    }
    ~LoopbackPeer() {
        release();
        server_.Stop();
        rynet::unregisterHost("jobpeer");
    }

    // Lets the peer's session end.
    void release() {
        {
            std::lock_guard<std::mutex> lock(mutex_);
            released_ = true;
        }
        changed_.notify_all();
    }

    CRyNetworkServer& server() { return server_; }
    long long handle() const { return handle_; }
    CRyNetwork& client() { return client_; }

private:
    Script script_;
    CRyNetworkServer server_;
    CRyNetwork client_;
    std::mutex mutex_;
    std::condition_variable changed_;
    long long handle_ = 0;
    bool released_ = false;
};

} // namespace jobtest
