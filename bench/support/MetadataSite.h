// The simulated site of the job-metadata benchmarks: a media server with the index keeper and
// the remote file cache service, a central server whose router sends browses there and whose
// procedures answer index version 2 and the cache details; application 2:3 of type 11, with
// archive files of the jobs named. Files live in a temporary folder of the run.
#pragma once

#include "config/ConfigStore.h"
#include "sim/BrowseRouterPeer.h"
#include "sim/IndexKeeper.h"
#include "sim/PeerServer.h"
#include "sim/RemoteFileCacheServer.h"
#include "sim/StoredProcedures.h"
#include "site/ArchiveDatabase.h"
#include "support/MetadataApplication.h"
#include "xml/App.h"
#include "xml/Indexing.h"

#include <cstdlib>
#include <fstream>
#include <initializer_list>
#include <random>
#include <string>

namespace idxbench {

class MetadataSite {
    std::string dir_; // first: the peers below keep their files in it

public:
    // dirTemplate: a mkdtemp template ("/tmp/idxbench-xyz.XXXXXX").
    MetadataSite(std::string dirTemplate, std::initializer_list<int> jobs)
        : dir_(makeDir(std::move(dirTemplate))), keeper(mediaServer, dir_ + "/index"), router(central, target()),
          cache(mediaServer, dir_ + "/cache"), host("Platform4", "sHelmkeeperHostName", "benchmdhq"),
          client("Platform4", "sHelmkeeperClientName", "benchmdhq"), temp("Base", "sTempDirectory", dir_ + "/tmp") {
        mediaServer.setProtocolVersion(0x1002);
        mediaServer.setServicePack(30);
        central.registerService("BrowseRouter");
        Indexing::GetIndexingVersionResp version;
        version.setint64(1, 2);
        procedures.answer(Indexing::GetIndexingVersionReq::Tag, version);
        procedures.answer(App::Tag_GetRFCDetailsReq, sim::RemoteFileCacheServer::detailsNaming(mediaServer));
        describeMetadataApplication();
        std::string afiles;
        for (int job : jobs)
            afiles += "afile id=" + std::to_string(job) + " orbGrid=2 group=5 app=3 type=34 created=1000 flags=1 job=" +
                      std::to_string(job) + " level=1\nsnaphost job=" + std::to_string(job) + " name=ms\n";
        rysite::ArchiveDatabase::instance().load(afiles);
    }
    ~MetadataSite() {
        central.server().Stop();
        mediaServer.server().Stop();
    }
    const std::string& dir() const { return dir_; }
    std::string ms() const { return mediaServer.mangledName(); }
    // A file of the run's folder with these bytes; its path.
    std::string writeFile(const std::string& name, const std::string& bytes) const {
        std::string path = dir_ + "/" + name;
        std::ofstream(path, std::ios::binary) << bytes;
        return path;
    }

    sim::StoredProcedures procedures;
    sim::PeerServer mediaServer{"benchmdsn"};
    sim::PeerServer central{"benchmdhq"};
    sim::IndexKeeper keeper;
    sim::BrowseRouterPeer router;
    sim::RemoteFileCacheServer cache;

private:
    static std::string makeDir(std::string tmpl) { return std::string(mkdtemp(&tmpl[0])); }
    sim::IndexServerTarget target() const {
        sim::IndexServerTarget t;
        t.snMangledName = mediaServer.mangledName();
        t.snClientName = mediaServer.hostName();
        return t;
    }
    ryconfig::ScopedValue host, client, temp;
};

// Bytes of a fixed pseudo-random sequence.
inline std::string randomBytes(size_t size, unsigned seed = 9) {
    std::mt19937 gen(seed);
    std::string s(size, '\0');
    for (char& c : s) c = static_cast<char>(gen());
    return s;
}

} // namespace idxbench
