// A media server's update-index side on loopback (sim::UpdateIndexPeer) and a clock on which
// a protocol second lasts a real millisecond, so the 300-second acknowledgment wait and the
// one-second pauses between attaches keep their figures. The clock records every sleep.
#pragma once

#include "base/RyClock.h"
#include "config/ConfigStore.h"
#include "daverudifc.h"
#include "log/RyLogBackend.h"
#include "sim/UpdateIndexPeer.h"
#include "support/ScaledClock.h"

#include <gtest/gtest.h>

#include <mutex>
#include <optional>
#include <vector>

namespace uitest {

class FastRecordingClock : public idxtest::ScaledClock {
public:
    FastRecordingClock() : ScaledClock(1000) {}
    void sleepMs(int64_t ms) override {
        {
            std::lock_guard<std::mutex> lock(mutex_);
            sleeps_.push_back(ms);
        }
        ScaledClock::sleepMs(ms);
    }
    std::vector<int64_t> sleeps() {
        std::lock_guard<std::mutex> lock(mutex_);
        return sleeps_;
    }

private:
    std::mutex mutex_;
    std::vector<int64_t> sleeps_;
};

class UpdateIndexTest : public ::testing::Test {
protected:
    static constexpr int kAckTimeoutSec = 300;

    UpdateIndexTest() : useClock(&clock), server("uisn"), peer(server), ackTimeout("Ryd", "nINDEXINGBUSYTIMEOUT", 1) {
        UIMessage::resetAckTimeout(); // the next wait reads the 300 s this test sets
        rylog::setLevel(3);
    }
    ~UpdateIndexTest() override {
        rylog::setLevel(-1);
        UIMessage::resetAckTimeout();
    }
    void TearDown() override { EXPECT_TRUE(server.failures().empty()) << ::testing::PrintToString(server.failures()); }

    // The default stream of job 12 on the Unix road.
    int initialize(UIConnection& connection, const char* token = "12:3:1:70000") {
        std::string mangled = server.mangledName();
        return connection.initialize("uisn", 2, 3, 4, 1, token, mangled.c_str(), false, false, 10800, false,
                                     TCacheTape, false);
    }

    FastRecordingClock clock; // declared first: peer threads may read it until the server stops
    ryclock::ScopedClock useClock;
    sim::PeerServer server;
    sim::UpdateIndexPeer peer;
    ryconfig::ScopedValue ackTimeout;
    rylog::Capture capture;
};

// n heartbeats 200 protocol seconds apart and the answer 200 s after the last: only the
// restarts keep a 300-second wait alive, each with 100 protocol seconds to spare.
inline sim::AckScript afterHeartbeats(int n) {
    sim::AckScript a;
    a.heartbeats = n;
    a.gapMs = 200 * 1000;
    return a;
}

} // namespace uitest
