// A central server and a media server for browse tests: the router initialises requests that
// name the media server, whose index server (and log manager) stream the answers.
#pragma once

#include "RouterFixture.h"
#include "sim/BrowseServicePeer.h"

#include <memory>

namespace browsetest {

// Items in a response's result.
inline size_t itemsOf(const KZMessageBase& response) {
    const KZMessageBase* result = response.findobject(9);
    const KZObjectList* items = result ? result->findobjectlist(6) : nullptr;
    return items ? items->size() : 0;
}

class BrowseTest : public RouterTest {
protected:
    BrowseTest() : indexServer(sn, "IdxServer"), logManager(sn, "LogManager") {}

    // A client initialised with the router's default answer, changed by `adjust`.
    void initialise(IdxBrowseClient& client, IdxBrowseClientResp* callback = nullptr,
                    std::function<void(databrowse::BrowseRequest&)> adjust = nullptr,
                    IdxBrowseClientInterrupt* interrupt = nullptr) {
        router.push([this, adjust](const KZMessageBase& q) {
            databrowse::BrowseRequest answer = router.initialisedV2(q);
            if (adjust) adjust(answer);
            return sim::BrowseRouterPeer::Answer{std::shared_ptr<KZMessageBase>(answer.clone())};
        });
        ASSERT_EQ(client.Initialize(callerRequest(), callback, 2000, nullptr, interrupt), 0);
    }

    sim::BrowseServicePeer indexServer;
    sim::BrowseServicePeer logManager;
};

} // namespace browsetest
