// A media server's index cache on loopback: the simulated library answers through the test's
// handler, and a RemoteIndexCache is made against it.
#pragma once

#include "base/RyClock.h"
#include "daverudifc/RemoteIndexCache.h"
#include "log/RyLogBackend.h"
#include "net/NetTestSupport.h"
#include "net/WireMessageIds.h"
#include "sim/IndexCachePeer.h"
#include "support/TestSupport.h"

#include <gtest/gtest.h>

#include <memory>

namespace indexcachetest {

using sim::IndexCachePeer;
using sim::PeerSession;
using sim::Received;

class IndexCacheTest : public ::testing::Test {
protected:
    explicit IndexCacheTest(uint32_t version = 0x1002) : server("simic", version), peer(server) {}
    void TearDown() override {
        EXPECT_TRUE(server.failures().empty()) << ::testing::PrintToString(server.failures());
    }
    void setVersion(uint32_t version) { server.setProtocolVersion(version); }
    // Attached on the real clock: the attach is no part of the waits that a fast clock speeds up,
    // and its 120 seconds must not run out on a loaded machine.
    std::unique_ptr<RemoteIndexCache> cache(bool filter = false, const char* client = "sn7",
                                            TCacheTypeEnum type = TCacheTape) {
        ryclock::ScopedClock realClock(nullptr);
        return std::make_unique<RemoteIndexCache>(server.mangledName().c_str(), filter, 1, client, type);
    }
    // Answers every request with `id` and `record`.
    template <typename T>
    void answerAll(uint32_t id, const T& record) {
        peer.onRequest([id, record](PeerSession& s, const Received&) { s.send(id, record); });
    }
    std::shared_ptr<Received> lastRequest() {
        auto all = peer.requests();
        return all.empty() ? nullptr : all.back();
    }

    // Runs the rest of the test on a fast clock, kept until the server's threads have ended: a
    // 600-second wait takes 300 ms.
    ryclock::Clock& useFastClock() {
        clock_ = std::make_unique<nettest::ScaledClock>(2000);
        scoped_ = std::make_unique<ryclock::ScopedClock>(clock_.get());
        return *clock_;
    }

    std::unique_ptr<ryclock::Clock> clock_;   // first: it outlives the server's threads
    sim::PeerServer server;
    IndexCachePeer peer;
    rylog::Capture capture;
    idxtest::TempDir dir;
    std::unique_ptr<ryclock::ScopedClock> scoped_;
};

} // namespace indexcachetest
