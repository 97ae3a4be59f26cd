// A simulated central server, named as this installation's, whose "BrowseRouter" sends every
// browse to the index server of a simulated media server; both peers on loopback. The caller
// gives the index server its script.
#pragma once

#include "config/ConfigStore.h"
#include "sim/BrowseRouterPeer.h"
#include "sim/BrowseServicePeer.h"
#include "sim/PeerServer.h"

#include <cstddef>

namespace idxbench {

class BrowseSite {
public:
    BrowseSite()
        : sn_("benchsn"), hq_("benchhq"), router_(hq_, target()), server_(sn_, "IdxServer"),
          host_("Platform4", "sHelmkeeperHostName", "benchhq"), client_("Platform4", "sHelmkeeperClientName", "benchhq") {
        hq_.registerService("BrowseRouter");
    }
    ~BrowseSite() { stop(); }

    // The peers' scripts run on the servers' threads: those end before the peers go.
    void stop() {
        hq_.server().Stop();
        sn_.server().Stop();
    }
    sim::BrowseServicePeer& indexServer() { return server_; }
    size_t roundTrips() { return router_.requests().size(); }

private:
    sim::IndexServerTarget target() {
        sim::IndexServerTarget t;
        t.snMangledName = sn_.mangledName();
        return t;
    }

    sim::PeerServer sn_;
    sim::PeerServer hq_;
    sim::BrowseRouterPeer router_;
    sim::BrowseServicePeer server_;
    ryconfig::ScopedValue host_, client_;
};

} // namespace idxbench
