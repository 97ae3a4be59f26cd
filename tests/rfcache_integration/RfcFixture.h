// A media server running the remote file cache service (sim::RemoteFileCacheServer on a
// sim::PeerServer), the central server's stored procedures answering the job's details, and
// helpers to build the details reply and initialise a client against them.
#pragma once

#include "RyRemoteFileCacheClient.h"
#include "base/RyClock.h"
#include "sim/PeerServer.h"
#include "sim/RemoteFileCacheServer.h"
#include "sim/StoredProcedures.h"
#include "support/ScaledClock.h"
#include "support/TestSupport.h"

#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <thread>

namespace rfctest {

constexpr uint32_t kDomain = 2;
constexpr uint64_t kJob = 57;
constexpr const char* kGuid = "abc";

// Clock seconds pass a thousand times as fast as real ones, so 300-second reply waits stay as
// written and still end within a test's run.
class FastClock : public idxtest::ScaledClock {
public:
    FastClock() : ScaledClock(1000) {}
};

inline std::string errorText(const COzError& err) { return err.details() ? err.details()->message : ""; }

class RfcTest : public ::testing::Test {
protected:
    RfcTest() : peer("rfcsn"), server(peer, store.path()) { peer.setServicePack(30); }

    // The central server's details of job 57 of domain 2, kept on this media server.
    App::GetRFCDetailsResp details(uint32_t earlierAfile = 0, bool withEarlier = true) const {
        App::GetRFCDetailsResp r = sim::RemoteFileCacheServer::detailsNaming(peer);
        r.setint64(1, int64_t(kJob));
        r.setint64(2, 0);
        r.setstring(20, "guid-from-hq");
        r.setint64(24, kDomain);
        if (withEarlier) {
            KZMessageBase earlier(30, 2323);
            earlier.setint64(1, earlierAfile);
            earlier.setint64(3, kDomain);
            earlier.setint64(4, 40);
            r.setobject(18, &earlier);
        }
        return r;
    }

    COzError initialize(RyRemoteFileCacheClient& client, Indexing::RFCOpenMode mode = Indexing::RFCOpenMode_WriteWithInitParams) {
        Indexing::RFCInitParams params;
        return client.Initialize("", kGuid, kDomain, kJob, Indexing::RFCServerType_IndexCache, mode, params);
    }

    void TearDown() override { EXPECT_TRUE(peer.failures().empty()) << ::testing::PrintToString(peer.failures()); }

    // Runs the rest of the test on the fast clock.
    void useFastClock() { fastScope_ = std::make_unique<ryclock::ScopedClock>(&fast_); }

    FastClock fast_;   // first: the peer's sessions may still sleep on it until the server stops them
    idxtest::TempDir store, local;
    sim::PeerServer peer;
    sim::RemoteFileCacheServer server;
    sim::StoredProcedures procedures;
    std::unique_ptr<ryclock::ScopedClock> fastScope_;
};

} // namespace rfctest
