// The media server's remote file cache service, as the on-demand service
// "RemoteFileCacheServer" of a PeerServer: it answers init, upload, download, list and backup
// requests over one session and keeps the files below its root, at
// root/<domain>/<GUID>/<job>/<subfolder>/<name>. Uploads are written only where the service
// itself chose (never at a path the client's transfer record names); a compressed upload is
// kept as sent (name.rfczip) and handed back compressed.
//
// A test scripts faults per request class (and, for files, per name) and reads every request
// that arrived. Init requests of the cleanup mode (105) are recorded and never answered.
#pragma once

#include "sim/PeerServer.h"
#include "xml/App.h"

#include <condition_variable>
#include <cstdint>
#include <map>
#include <mutex>
#include <string>
#include <tuple>
#include <utility>
#include <vector>

namespace sim {

class RemoteFileCacheServer {
public:
    static constexpr const char* kServiceName = "RemoteFileCacheServer";

    enum class Fault {
        None,
        Refuse,       // response type 1 with a reason
        WrongClass,   // an App::GenericResp instead of the reply
        NoReply,      // an empty XML frame: a reply without a message
        Drop,         // the connection is dropped instead of a reply
        Slow,         // the reply comes after `slowSeconds` clock seconds
        WrongName,    // a download pushes the file under another name
        FlagOnPlain,  // a download's reply says compressed, but the file comes under its plain name
        WrongClassFirst,   // an App::GenericResp, then after `slowSeconds` the real reply as usual
        Held,         // the reply waits until releaseHeld() (or the server goes)
    };

    RemoteFileCacheServer(PeerServer& peer, std::string root);
    // Ends the sessions that run its scripts before its members go (see PeerServer::stop).
    ~RemoteFileCacheServer();

    const std::string& root() const { return root_; }
    // Where the service keeps a job's files: root/<domain>/<GUID>/<job>[/<subfolder>].
    std::string folderOf(uint64_t domainId, const std::string& guid, uint64_t jobId,
                         const std::string& subfolder = "") const;

    // Fault for every later request of the class `requestTag` (Indexing::Tag_RFC...), or only
    // for the file `name` of an upload (base name as sent) or a download (base name asked).
    void setFault(uint32_t requestTag, Fault fault, const std::string& name = "");
    void clearFaults();
    void setSlowSeconds(int seconds);
    // Lets every reply held by Fault::Held go, and every later one pass.
    void releaseHeld();
    // Every request waits this long on the platform clock before it is served.
    void setDelayMs(int64_t ms);
    // Lists these names for every list request instead of the stored ones.
    void setListing(std::vector<std::string> names);
    // Pushes the file at `path` (as name.rfczip, compressed) for a download of `name`.
    void serveArchive(const std::string& name, const std::string& path);

    // The central server's answer to a job's cache-details request naming `host` as the media
    // server that keeps the cache (cache 9 at "rfc/remote", domain 2, no earlier job).
    static App::GetRFCDetailsResp detailsNaming(const PeerServer& host);

    // Every request received, in order, of one class or of all.
    std::vector<KZMessageBase> requests(uint32_t requestTag = 0) const;
    // Sessions the client opened so far. A session the client drops ends here without a
    // failure, so a run that should keep one session asserts this count.
    size_t sessions() const;

private:
    struct Key {
        uint32_t tag;
        std::string name;
        bool operator<(const Key& o) const { return std::tie(tag, name) < std::tie(o.tag, o.name); }
    };
    void serve(PeerSession& s);
    Fault faultFor(uint32_t requestTag, const std::string& name) const;
    // Acts out a fault: true when it took the place of the normal reply (Slow only waits).
    bool actOut(PeerSession& s, Fault fault, const KZMessageBase& refusal);
    void onUpload(PeerSession& s, const KZMessageBase& request);
    void onDownload(PeerSession& s, const KZMessageBase& request);
    void onList(PeerSession& s, const KZMessageBase& request);
    void onBackup(PeerSession& s, const KZMessageBase& request);

    PeerServer& peer_;
    std::string root_;
    mutable std::mutex mutex_;
    std::map<Key, Fault> faults_;
    int slowSeconds_ = 0;
    bool heldReleased_ = false;
    std::condition_variable heldReleasedChanged_;
    int64_t delayMs_ = 0;
    bool listingSet_ = false;
    std::vector<std::string> listing_;
    std::map<std::string, std::string> archives_;
    std::vector<KZMessageBase> requests_;
    size_t sessions_ = 0;
};

} // namespace sim
