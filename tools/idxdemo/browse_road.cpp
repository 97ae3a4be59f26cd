// The browse road: a restore browse of a folder on the simulated site. The central server's
// BrowseRouter initialises the request, the media server's index server streams the items,
// and the client hands them over in list mode and in callback mode.
#include "config/ConfigStore.h"
#include "log/CStopWatch.h"
#include "remoteIndexOps/IdxBrowseClient.h"
#include "sim/BrowseRouterPeer.h"
#include "sim/BrowseServicePeer.h"

#include <cstdio>

namespace {

// Receives the responses in callback mode and only counts them, so it adds little work of its own
// to the measured rate.
struct ItemCounter : IdxBrowseClientResp {
    bool processResp(KZMessageBase* response) override {
        ++responses;
        const KZMessageBase* result = response->findobject(9);
        // Either level can be absent; such a response counts as a response with no items.
        const KZObjectList* found = result ? result->findobjectlist(6) : nullptr;
        items += found ? found->size() : 0;
        return true;
    }
    size_t responses = 0, items = 0;
};

} // namespace

void browseRoad() {
    std::printf("== browse\n");
    const size_t kItems = 20000, kResponses = 20;
    // Declared ahead of the router and index server peers that are built on them, so they are
    // destroyed after those.
    sim::PeerServer mediaServer("demosn"), centralServer("demohq");
    sim::IndexServerTarget target;
    target.snMangledName = mediaServer.mangledName();
    sim::BrowseRouterPeer router(centralServer, target);
    centralServer.registerService("BrowseRouter");
    sim::BrowseServicePeer indexServer(mediaServer, "IdxServer");
    // The responses are serialized once, before any timing, so the rates leave out the cost of
    // building them; both scripts share the one vector.
    auto texts = std::make_shared<std::vector<std::string>>();
    for (const auto& r : sim::BrowseServicePeer::resultStream(kItems, kResponses, {"folder"})) {
        texts->emplace_back();
        r.serialize(texts->back(), false);
    }
    // One script for each of the two Browse calls below, list mode first.
    indexServer.pushScript({sim::BrowseServicePeer::streamEachRequest(texts)});
    indexServer.pushScript({sim::BrowseServicePeer::streamEachRequest(texts)});
    ryconfig::ScopedValue host("Platform4", "sHelmkeeperHostName", "demohq");
    ryconfig::ScopedValue client("Platform4", "sHelmkeeperClientName", "demohq");

    databrowse::BrowseRequest request;
    databrowse::BrowsePath path;
    path.setstring(1, "/data/folder");
    request.getlist<databrowse::BrowsePath>(4)->push_back(path);

    IdxBrowseClient listClient;
    CStopWatch watch;
    // A null receiver here goes with list mode, where Browse fills the list it is given;
    // callbackClient below passes a receiver and gives Browse no list.
    int result = listClient.Initialize(request, nullptr, 2000);
    std::printf("initialised at the central server: result %d, session [%s], media server [%s]\n", result,
                listClient.getSessionId().c_str(), listClient.getSnMangledName().c_str());
    databrowse::BrowseResponseList list;
    // Started after Initialize, so the rate covers the streaming alone and not the exchange with
    // the central server.
    watch.Start();
    result = listClient.Browse(nullptr, &list);
    double seconds = watch.GetTime();
    const auto* responses = list.getlist<databrowse::BrowseResponse>(1);
    // Summed over all responses in the list, so the figure does not depend on how the items are
    // spread among them.
    size_t merged = 0;
    for (const auto& r : *responses) {
        const KZMessageBase* found = r.findobject(9);
        merged += found && found->findobjectlist(6) ? found->findobjectlist(6)->size() : 0;
    }
    std::printf("list mode: result %d, %zu responses in the list, %zu items merged under one key, %.0f items/s\n",
                result, responses->size(), merged, seconds > 0 ? double(merged) / seconds : 0.0);

    ItemCounter counter;
    IdxBrowseClient callbackClient;
    callbackClient.Initialize(request, &counter, 2000);
    watch.Reset();
    watch.Start();
    result = callbackClient.Browse(nullptr, nullptr);
    seconds = watch.GetTime();
    // A run too short for the watch to measure prints a rate of 0 rather than dividing by zero.
    std::printf("callback mode: result %d, %zu responses, %zu items, %.0f items/s\n", result, counter.responses,
                counter.items, seconds > 0 ? double(counter.items) / seconds : 0.0);
    centralServer.server().Stop();   // the peers' scripts end before the peers go
    mediaServer.server().Stop();
}
