// The index-cache folder of a simulated media server's indexing side, shared by the peers that
// take uploads (the remote index library on the default road, the indexing service, the index
// module of a directory-change submission). It answers GetIndexCacheDir with its folder (a
// sandbox of the test), takes the files a client copies over file-copy sessions (plain names,
// straight into the folder; anything else is refused and recorded), and answers ProcessFiles
// as scripted: progress notices (field 3 set), spaced on the platform clock, then the final
// reply with its error code and text, or nothing. Every request is kept for the test.
#pragma once

#include "sim/PeerServer.h"
#include "xml/KZMessageBase.h"

#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace sim {

class IndexCacheUploads {
public:
    // How the next ProcessFiles is answered.
    struct Processing {
        int notices = 0;                    // progress notices before the final reply
        int64_t gapMs = 0;                  // clock time before each notice and the final reply
        bool finalReply = true;             // false: nothing after the notices
        std::optional<int64_t> errorCode;   // unset: the final reply has no field 1
        std::string errorText;
        bool otherClass = false;            // the final reply is a message of another class
    };
    // How GetIndexCacheDir is answered.
    struct FolderReply {
        std::optional<std::string> folder;  // unset: the sandbox; "" : field 1 empty
        bool otherClass = false;
    };
    // One file that arrived (or was refused).
    struct Copy {
        std::string name;
        std::string path;       // where it was written; empty when refused
        uint32_t word1 = 0, transferFlags = 0, extraValue = 0;
        std::string refused;
    };

    // Serves the file-copy endpoint of `server` into `sandbox` (which must exist).
    IndexCacheUploads(PeerServer& server, std::string sandbox);
    // Ends the sessions that run its scripts before its members go (see PeerServer::stop).
    ~IndexCacheUploads();

    void setProcessing(const Processing& processing);
    void setFolderReply(const FolderReply& reply);

    // Answers an XML request of the upload; false (nothing sent) for any other request.
    bool answer(PeerSession& session, const KZMessageBase& request);

    const std::string& sandbox() const { return sandbox_; }
    // Requests of class `tag` (all classes for 0), in arrival order.
    std::vector<std::shared_ptr<KZMessageBase>> requests(uint32_t tag = 0) const;
    // The client learns that a file arrived before it is recorded here: a test that expects
    // copies waits for them (clock seconds) before it reads them.
    std::vector<Copy> copies() const;
    bool waitCopies(size_t n, int timeoutSec = PeerSession::kDefaultWaitSec);
    // Waits (clock seconds) until `n` requests of class `tag` have arrived; false when the wait ran out.
    bool waitRequests(uint32_t tag, size_t n, int timeoutSec = PeerSession::kDefaultWaitSec);
    size_t copySessions() const;

private:
    void takeFiles(PeerSession& session);

    PeerServer& server_;
    std::string sandbox_;
    mutable std::mutex mutex_;
    std::condition_variable arrived_;
    Processing processing_;
    FolderReply folderReply_;
    std::vector<std::shared_ptr<KZMessageBase>> requests_;
    std::vector<Copy> copies_;
    size_t copySessions_ = 0;
};

} // namespace sim
