// A media server's services around its index caches, on a PeerServer: the remote index
// library "sLNIDXSN" that starts "IndexingService_cleanup" on a launch request, that cleanup
// service, and the on-demand services "LogManager" and "RyStatAnalysis". Every XML request
// they receive is kept for the test; the answers are scripted.
#pragma once

#include "sim/PeerServer.h"

#include <cstdint>
#include <mutex>
#include <string>
#include <vector>

namespace sim {

class IndexCacheServices {
public:
    explicit IndexCacheServices(PeerServer& peer);
    // Ends the sessions that run its scripts before its members go (see PeerServer::stop).
    ~IndexCacheServices();

    // The status of the launch reply (0 started); `withStatus` false leaves field 1 unset.
    void setLaunchStatus(int64_t status, bool withStatus = true);
    // Error text of the metrics replies (empty: a reply without error).
    void setMetricsError(const std::string& text);
    // The statistics-analysis service takes its requests and never answers.
    void setStatAnalysisSilent(bool silent);

    std::vector<KZMessageBase> requests(uint32_t tag = 0) const;

private:
    // Reads XML requests until the client goes; answers each through `answer`.
    void serve(PeerSession& s, const std::function<void(PeerSession&, const KZMessageBase&)>& answer);
    void keep(const KZMessageBase& request);

    PeerServer& peer_;
    mutable std::mutex mutex_;
    int64_t launchStatus_ = 0;
    bool launchWithStatus_ = true;
    std::string metricsError_;
    bool statAnalysisSilent_ = false;
    std::vector<KZMessageBase> requests_;
};

} // namespace sim
