// The shared roads on loopback: the update-index side of the simulated media server serves the
// remote index library, the legacy "updateIndex.exe" command and, through the indexing-service
// peer, "IndexingService_N" launched by command. The process-wide service map and legacy list
// start and end empty.
#pragma once

#include "support/UIConnectionProbe.h"
#include "UpdateIndexFixture.h"
#include "net/WireMessageIds.h"
#include "sim/IndexingServicePeer.h"

#include <functional>
#include <memory>
#include <set>
#include <string>

namespace uitest {

class SharedRoadsTest : public UpdateIndexTest {
protected:
    SharedRoadsTest() : services(server, peer) {
        UIConnectionProbe::resetProcessState();
        peer.serveUpdateIndexCommand();
    }
    ~SharedRoadsTest() override {
        UIConnectionProbe::resetProcessState(); // closes the pools' sessions
        server.server().Stop();                 // their threads end before the peers they serve
    }

    // A new stream (its connection held by a UIConnectionPtr) initialised for `token`.
    struct Stream {
        std::unique_ptr<UIConnectionPtr> ptr = std::make_unique<UIConnectionPtr>();
        UIConnection* connection = nullptr;
        long long job = 0;
    };
    Stream open(long long job, bool unixMode, int& result, bool multiplexed = false) {
        Stream s;
        s.job = job;
        s.connection = new UIConnection;
        s.connection->setJobId(job);
        s.ptr->set(s.connection);
        s.connection->setUnixMode(unixMode);
        std::string token = std::to_string(job) + ":1:1";
        std::string mangled = server.mangledName();
        result = s.connection->initialize("uisn", 2, 3, 4, 1, token.c_str(), mangled.c_str(), false, multiplexed,
                                          10800, false, TCacheTape, false);
        return s;
    }
    static bool sendRecords(Stream& s, int arrays) {
        for (int i = 0; i < arrays; ++i) {
            FSIUpdateIndexItem10 item;
            item.jobId = uint64_t(s.job);
            UIMessageArray10 array(&item, 1);
            if (s.connection->send(&array, false)) return false;
        }
        return true;
    }
    // The peer sessions on which init messages arrived, with the number of inits on each.
    std::map<long long, int> initSessions(const std::string& attachPrefix) {
        std::map<long long, int> out;
        for (const auto& e : server.log().entries())
            if (e.kind == 'B' && e.id == rymsg::UiInit80 && e.attach.rfind(attachPrefix, 0) == 0) ++out[e.session];
        return out;
    }

    // Whether `done` holds within 5 real seconds, looking again after each clock pause: for what
    // the peer's threads do after the client has moved on (messages without acknowledgment).
    bool eventually(const std::function<bool()>& done) {
        for (int i = 0; i < 50000; ++i) {
            if (done()) return true;
            clock.sleepMs(100);
        }
        return done();
    }

    sim::IndexingServicePeer services;
};

} // namespace uitest
