// Helpers of the session tests: a clock that runs a thousand times as fast as real time, and
// a few record builders.
#pragma once

#include "base/RyClock.h"
#include "net/CRyNetwork.h"
#include "sim/PeerServer.h"

#include <gtest/gtest.h>

#include <chrono>
#include <thread>

namespace nettest {

// Clock seconds pass `scale` times as fast as real ones, so protocol time-outs stay as written.
class ScaledClock : public ryclock::Clock {
public:
    explicit ScaledClock(int64_t scale) : scale_(scale), start_(std::chrono::steady_clock::now()) {}
    int64_t nowMs() override {
        auto real = std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::steady_clock::now() - start_);
        return real.count() * scale_ / 1000;
    }
    time_t wallSeconds() override { return time_t(1000000 + nowMs() / 1000); }
    void sleepMs(int64_t ms) override {
        if (ms > 0) std::this_thread::sleep_for(std::chrono::microseconds(ms * 1000 / scale_));
    }

private:
    int64_t scale_;
    std::chrono::steady_clock::time_point start_;
};

// A simulated peer and the client's session. At the end the client lets go, and every session
// the peer ran must have ended with its script fulfilled.
class PeerTest : public ::testing::Test {
protected:
    explicit PeerTest(const char* hostName, uint32_t version = 14) : peer(hostName, version) {}
    void TearDown() override {
        session.Reset();
        EXPECT_TRUE(peer.waitSessionsEnded(expectedSessions));
        EXPECT_TRUE(peer.failures().empty()) << ::testing::PrintToString(peer.failures());
    }

    sim::PeerServer peer;
    CRyNetwork session;
    size_t expectedSessions = 1;
};

inline int64_t realMsSince(std::chrono::steady_clock::time_point start) {
    return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start).count();
}

} // namespace nettest
