#include "sim/agent/DemoSite.h"

#include "site/ApplicationId.h"
#include "site/ArchiveDatabase.h"
#include "site/RYClient.h"
#include "site/RYOrbGrid.h"
#include "xml/Indexing.h"

namespace sim {

namespace {

IndexServerTarget targetOn(const PeerServer& mediaServer) {
    IndexServerTarget t;
    t.snMangledName = mediaServer.mangledName();
    t.snClientName = mediaServer.hostName();
    return t;
}

} // namespace

DemoSite::DemoSite(const std::string& folder, int indexVersion)
    // The subclients of the two versions differ, so that the process's cache of version
    // answers never hands one the other's.
    : version_(indexVersion), appId_(indexVersion == 1 ? 4 : 3), keeper_(mediaServer_, folder),
      router_(central_, targetOn(mediaServer_)) {
    rysite::ClientRecord client;
    client.clientId = 42;
    client.platformCode = 3;
    client.guid = "IDXCLIENT-GUID";
    rysite::ClientTable::instance().put("idxclient", client);
    const std::string id = std::to_string(appId_);
    rysite::ApplicationTable::instance().put(unsigned(kOrbGridId), unsigned(appId_),
                                             {"idxclient", "File System", "", "defaultBackupSet", "default",
                                              std::to_string(kAppType), "", "5", "SC-GUID-" + id, "BS-GUID-" + id});
    rysite::OrbGridTable::instance().put(unsigned(kOrbGridId), 7);
    mediaServer_.setProtocolVersion(0x1002);
    central_.registerService("BrowseRouter");
    Indexing::GetIndexingVersionResp reply;
    reply.setint64(1, indexVersion);
    reply.setint64(9, 77);
    procedures_.answer(Indexing::GetIndexingVersionReq::Tag, reply);
}

DemoSite::~DemoSite() {
    central_.server().Stop();
    mediaServer_.server().Stop();
    rysite::ApplicationTable::instance().erase(unsigned(kOrbGridId), unsigned(appId_));
}

std::string DemoSite::jobToken(long long jobId) const { return std::to_string(jobId) + ":1:1"; }

void DemoSite::enterJob(long long jobId, uint32_t firstArchiveFile, uint32_t archiveFiles, time_t created) {
    std::string text;
    for (uint32_t i = 0; i < archiveFiles; ++i)
        text += "afile id=" + std::to_string(firstArchiveFile + i) + " orbGrid=" + std::to_string(kOrbGridId) +
                " group=" + std::to_string(kArchiveGroup) + " app=" + std::to_string(appId_) +
                " type=34 created=" + std::to_string(created) + " flags=0 job=" + std::to_string(jobId) +
                " level=1\n";
    text += "snaphost job=" + std::to_string(jobId) + " name=" + mediaServer_.hostName() + "\n";
    rysite::ArchiveDatabase::instance().load(text);
}

} // namespace sim
