// The index module behind a simulated media server's remote index library ("sLNIDXSN"), as a
// directory-change submission meets it on the indexing-service road: it decodes the 104-byte
// init, sends the status letters set ("g" unless told otherwise), then answers the upload's
// XML requests on the same session through the IndexCacheUploads given (folder, processing
// with its progress notices) until the client leaves.
#pragma once

#include "sim/IndexCacheUploads.h"

#include <mutex>
#include <string>
#include <vector>

namespace sim {

class IndexModulePeer {
public:
    IndexModulePeer(PeerServer& server, IndexCacheUploads& uploads);
    // Ends the sessions that run its scripts before its members go (see PeerServer::stop).
    ~IndexModulePeer();

    void setStartLetters(std::vector<std::string> letters);
    // The job tokens of the inits received, in order.
    std::vector<std::string> inits() const;

private:
    void serve(PeerSession& session);

    PeerServer& server_;
    IndexCacheUploads& uploads_;
    mutable std::mutex mutex_;
    std::vector<std::string> startLetters_{"g"};
    std::vector<std::string> inits_;
};

} // namespace sim
