#include "sim/agent/DemoSite.h"

#include "site/ApplicationId.h"
#include "site/ArchiveDatabase.h"
#include "site/RYClient.h"
#include "site/RYOrbGrid.h"
#include "xml/Indexing.h"

#include <cerrno>
#include <cstring>
#include <sys/stat.h>

namespace sim {

std::string DemoSite::prepared(const std::string& folder) {
    for (const std::string& f : {folder, folder + "/tmp"})
        if (mkdir(f.c_str(), 0700) != 0 && errno != EEXIST)
            throw ScriptError("the site's folder " + f + " cannot be made: " + std::strerror(errno));
    return folder;
}

DemoSite::DemoSite(const std::string& folder, int indexVersion)
    // The subclients of the two versions differ, so that the process's cache of version
    // answers never hands one the other's.
    : version_(indexVersion), appId_(indexVersion == 1 ? 4 : 3), folder_(prepared(folder)),
      tempFolder_("Base", "sTempDirectory", folder_ + "/tmp"), keeper_(mediaServer_, folder_ + "/index"),
      router_(central_, IndexServerTarget::of(mediaServer_)) {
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
    // The remote index library takes version-1 streams and look-ups alike, each session by
    // its first message.
    updateIndex_.keepInto(&keeper_.store());
    // A whole tree goes through the site: its servers keep no copy of every message.
    mediaServer_.setRecording(false);
    central_.setRecording(false);
    mediaServer_.setProtocolVersion(0x1002);
    central_.registerService("BrowseRouter");
    Indexing::GetIndexingVersionResp reply;
    reply.setint64(1, indexVersion);
    reply.setint64(9, 77);
    procedures_.answer(Indexing::GetIndexingVersionReq::Tag, reply);
    // Look-ups by subclient ask the archive manager which media server keeps its index.
    rysite::ArchiveDatabase::instance().load("spoolnode job=0 op=12 level=0 app=" + std::to_string(appId_) +
                                             " type=0 name=" + mediaServer_.mangledName() + "\n");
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
