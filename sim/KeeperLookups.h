// Index look-ups answered by a simulated media server from what its index keeper holds: the
// remote index library's init, look-up and end requests, whenever no script of the library
// peer is queued for them (scripts still win, so a test can break a keeper-backed session).
//
// Init (Indexing::FetchIndexInfoInitReq) fixes the session's index and point in time: the
// domain (1) and application (2) ids, the time stamp (8) as the latest point, the page size
// (17) as the items per reply batch, and with UseCurrentBackup the running job of the job
// token (19), whose entries count although it has not committed. It is acknowledged with 0,
// or with 22 and a text when the ids or the token are unusable.
//
// A look-up by path answers every path in order with its item (KeeperItems.h): found as of the
// session's point, or as of the job the request names (4); with AllVersions (or its
// point-in-time form) every version the backup cycle holds, newest first; a path the index
// does not hold is answered not valid. Items go in FetchIndexInfoResp batches of the page size, the last one
// with field 2 set (also when no path was asked). Metadata travels only when the session asked
// for it (WithMetadata). Look-ups by metadata find nothing here (one empty last batch); file
// look-ups are refused with 95 once the client's input file is taken (and thrown away).
//
// Threads: the library peer's session threads; the state of each session is locked.
#pragma once

#include "sim/KeeperReads.h"
#include "sim/RemoteIndexLibraryPeer.h"

#include <map>
#include <mutex>
#include <string>

namespace sim {

class KeeperLookups {
public:
    static constexpr int64_t kInvalidRequest = 22;
    static constexpr int64_t kNotSupported = 95;
    // Batch size when the init asks for none, and the most a batch holds.
    static constexpr size_t kDefaultBatch = 1000;
    static constexpr size_t kMaxBatch = 10000;

    // Becomes the library's default answer to init, look-up and end requests. Both must outlive
    // the library's sessions.
    KeeperLookups(RemoteIndexLibraryPeer& library, IndexKeeper& keeper);
    // Removes its scratch folder.
    ~KeeperLookups();
    KeeperLookups(const KeeperLookups&) = delete;
    KeeperLookups& operator=(const KeeperLookups&) = delete;

private:
    struct Session {
        ReadPoint point;
        bool withMetadata = false;
        bool allVersions = false;
        size_t batch = kDefaultBatch;
    };
    bool init(PeerSession& peer, const KZMessageBase& request);
    bool lookup(PeerSession& peer, const KZMessageBase& request);
    void end(PeerSession& peer);

    KeeperReads reads_;
    const std::string scratch_; // where refused file look-ups leave their input for a moment
    std::mutex mutex_;
    std::map<long long, Session> sessions_; // by the peer server's session handle
};

} // namespace sim
