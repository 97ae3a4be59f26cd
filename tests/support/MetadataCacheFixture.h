// The site of a remote-file-cache test: the store fixture's application 2:3 (GUID "GUID-3"),
// a media server "rfcsn" running the remote file cache service on loopback, the central
// server answering every job's cache details with that media server, and a fast clock for
// the sessions' waits (the store fixture's fake clock stays at hand for tests of sleeps).
#pragma once

#include "support/MetadataStoreFixture.h"

#include "rfcache_integration/RfcFixture.h"
#include "sim/PeerServer.h"
#include "sim/RemoteFileCacheServer.h"
#include "sim/StoredProcedures.h"
#include "xml/App.h"

#include <map>
#include <string>

namespace mdtest {

class CacheSiteFixture : public StoreFixture {
protected:
    CacheSiteFixture();
    void TearDown() override;
    // The central server names "rfcsn" for every job (the constructor's answer).
    void answerDetails();

    // The service's copy of `name` (relative: "sub/file" or "file") of job `job` of 2:3.
    std::string cached(uint64_t job, const std::string& name) const;
    // Puts a file into job `job`'s cache as if an earlier upload had left it.
    void putCached(uint64_t job, const std::string& name, const std::string& content);
    // Clients that asked the central server for a job's cache details (one per Initialize).
    size_t clientsInitialised() const { return procedures.count(App::Tag_GetRFCDetailsReq); }
    // A key/value file's text of these values, and the values a key/value file holds.
    static std::string bagText(const std::map<std::string, std::string>& values);
    static std::map<std::string, std::string> bagOf(const std::string& text);
    // The details request of each Initialize, in order.
    std::vector<KZMessageBase> detailRequests() const { return procedures.requests(App::Tag_GetRFCDetailsReq); }

    // First: the peer's sessions may still sleep on it until the server stops them. It runs as
    // fast as the store fixture's clock, so a loaded machine does not run the 300-s reply waits out.
    idxtest::ScaledClock fast{100};
    idxtest::TempDir cacheRoot;
    sim::PeerServer peer{"rfcsn"};
    sim::RemoteFileCacheServer server{peer, cacheRoot.path()};
    ryclock::ScopedClock fastScoped{&fast};
};

} // namespace mdtest
