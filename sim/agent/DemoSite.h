// The simulated site a whole backup-and-restore road runs against: the central server "idxhq"
// (its browse router and the index-version answer) and the media server "idxsn", whose index
// keeper keeps what backup streams publish in index tables under a folder of its own and
// answers browses and look-ups (its remote index library) from them. One file-system subclient of client "idxclient" backs up to it.
//
// Entering the site's entities (client, subclient, archive files of the jobs) touches the
// process-wide site tables; one DemoSite at a time.
#pragma once

#include "config/ConfigStore.h"
#include "sim/BrowseRouterPeer.h"
#include "sim/IndexKeeper.h"
#include "sim/KeeperLookups.h"
#include "sim/PeerServer.h"
#include "sim/RemoteIndexLibraryPeer.h"
#include "sim/UpdateIndexPeer.h"
#include "sim/StoredProcedures.h"

#include <cstdint>
#include <string>

namespace sim {

class DemoSite {
public:
    static constexpr unsigned long kOrbGridId = 2;
    static constexpr unsigned long kAppType = 33; // a file-system agent
    static constexpr uint32_t kArchiveGroup = 5;

    // The site whose subclient is on `indexVersion` (1 or 2), in `folder` (made when missing):
    // the keeper's tables in "index", the processes' temporary files in "tmp".
    DemoSite(const std::string& folder, int indexVersion);
    ~DemoSite();
    DemoSite(const DemoSite&) = delete;
    DemoSite& operator=(const DemoSite&) = delete;

    int indexVersion() const { return version_; }
    unsigned long appId() const { return appId_; }
    std::string mediaServerName() const { return mediaServer_.mangledName(); }
    std::string mediaServerClient() const { return mediaServer_.hostName(); }
    // A folder of the site for files on their way.
    std::string scratch() const { return folder_ + "/tmp"; }
    // Job `jobId`'s token, and its archive files 1..count entered at the archive manager.
    std::string jobToken(long long jobId) const;
    void enterJob(long long jobId, uint32_t firstArchiveFile, uint32_t archiveFiles, time_t created);

    IndexKeeper& keeper() { return keeper_; }
    PeerServer& mediaServer() { return mediaServer_; }
    PeerServer& centralServer() { return central_; }

private:
    static std::string prepared(const std::string& folder);

    const int version_;
    const unsigned long appId_;
    const std::string folder_;
    ryconfig::ScopedValue tempFolder_;
    StoredProcedures procedures_;
    PeerServer mediaServer_{"idxsn"};
    IndexKeeper keeper_;
    UpdateIndexPeer updateIndex_{mediaServer_};
    RemoteIndexLibraryPeer library_{mediaServer_};
    KeeperLookups lookups_{library_, keeper_};
    PeerServer central_{"idxhq"};
    BrowseRouterPeer router_;
    ryconfig::ScopedValue centralHost_{"Platform4", "sHelmkeeperHostName", "idxhq"};
    ryconfig::ScopedValue centralClient_{"Platform4", "sHelmkeeperClientName", "idxhq"};
};

} // namespace sim
