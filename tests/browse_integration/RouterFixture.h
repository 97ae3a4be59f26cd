// A simulated central server whose "BrowseRouter" initialises browse requests, named as this
// installation's central server, so that clients initialise without naming it.
#pragma once

#include "config/ConfigStore.h"
#include "remoteIndexOps/IdxBrowseClient.h"
#include "sim/BrowseRouterPeer.h"
#include "sim/PeerServer.h"

#include <gtest/gtest.h>

#include <memory>

namespace browsetest {

inline sim::IndexServerTarget targetOn(const sim::PeerServer& mediaServer) {
    return sim::IndexServerTarget::of(mediaServer);
}

class RouterTest : public ::testing::Test {
protected:
    RouterTest()
        : sn("simsn"), hq("simhq"), router(hq, targetOn(sn)), hostName("Platform4", "sHelmkeeperHostName", "simhq"),
          clientName("Platform4", "sHelmkeeperClientName", "simhq") {
        hq.registerService("BrowseRouter");
        sn.setProtocolVersion(0x1002);   // new enough for every browse
    }
    // The peers' scripts run on the servers' threads: those end before the peers go.
    ~RouterTest() override {
        hq.server().Stop();
        sn.server().Stop();
    }

    // A request as a restore caller fills it.
    static databrowse::BrowseRequest callerRequest(int paths = 1) {
        databrowse::BrowseRequest request;
        request.setint64(1, 2);
        for (int i = 0; i < paths; ++i) {
            databrowse::BrowsePath path;
            path.setstring(1, "/data/dir" + std::to_string(i));
            request.getlist<databrowse::BrowsePath>(4)->push_back(path);
        }
        return request;
    }

    // The last request the router received, as a plain request.
    std::shared_ptr<KZMessageBase> lastRouterRequest() {
        auto all = router.requests();
        return all.empty() ? nullptr : all.back();
    }

    sim::PeerServer sn;   // the media server the router names
    sim::PeerServer hq;
    sim::BrowseRouterPeer router;
    ryconfig::ScopedValue hostName;
    ryconfig::ScopedValue clientName;
};

// Codes of the errors a response holds, in order.
inline std::vector<int64_t> errorCodes(const databrowse::BrowseResponse* response) {
    std::vector<int64_t> codes;
    if (!response) return codes;
    const KZObjectList* errors = response->findobjectlist(7);
    for (size_t i = 0; errors && i < errors->size(); ++i) codes.push_back(errors->at(i).getint64(1));
    return codes;
}

} // namespace browsetest
