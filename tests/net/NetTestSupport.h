// Helpers of the session tests: the fast test clock, and a few record builders.
#pragma once

#include "base/RyClock.h"
#include "net/CRyNetwork.h"
#include "sim/PeerServer.h"
#include "support/ScaledClock.h"

#include <gtest/gtest.h>

#include <chrono>
#include <thread>

namespace nettest {

using ScaledClock = idxtest::ScaledClock;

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
