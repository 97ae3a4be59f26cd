/*
 * Registers four scripted services on the peer server and runs them all through one read loop.
 * That loop stores each request and then calls the service's own answer function, which builds the
 * reply from settings the test can change at any time. The settings and the stored requests are
 * guarded by one mutex. Because the registered callbacks hold a pointer to this object, the
 * destructor stops the server before the members go.
 */
#include "sim/IndexCacheServices.h"

#include "xml/Indexing.h"
#include "xml/RyStatAnalysis.h"

#include <memory>

namespace sim {

namespace {
constexpr int kWaitSec = 3600;
}

IndexCacheServices::IndexCacheServices(PeerServer& peer) : peer_(peer) {
    peer.onLibrary("sLNIDXSN", [this](PeerSession& s) {
        serve(s, [this](PeerSession& s, const KZMessageBase& r) {
            // A request of another class stays unanswered, but it has already been stored by then.
            if (r.getTagID() != Indexing::Tag_LaunchIndexingServiceReq) return;
            Indexing::LaunchIndexingServiceResp reply;
            // The mutex is not recursive: the read loop has released it before calling this, and
            // nothing called under it here may use keep() or requests().
            std::lock_guard<std::mutex> lock(mutex_);
            if (launchWithStatus_) reply.setint64(1, launchStatus_);
            s.sendMessage(reply);
        });
    });
    // With no answer function the loop stores what arrives and sends nothing back.
    peer.onService("IndexingService_cleanup", [this](PeerSession& s) { serve(s, nullptr); });
    peer.onOnDemand("LogManager", [this](PeerSession& s) {
        serve(s, [this](PeerSession& s, const KZMessageBase& r) {
            if (r.getTagID() != Indexing::Tag_CalculateLoadMetricsReq) return;
            Indexing::CalculateLoadMetricsResp reply;
            std::lock_guard<std::mutex> lock(mutex_);
            if (!metricsError_.empty()) reply.setstring(1, metricsError_);
            s.sendMessage(reply);
        });
    });
    peer.onOnDemand("RyStatAnalysis", [this](PeerSession& s) {
        serve(s, [this](PeerSession& s, const KZMessageBase& r) {
            {
                std::lock_guard<std::mutex> lock(mutex_);
                // The session stays open and goes on reading, so the client sees a service that is
                // connected but mute.
                if (statAnalysisSilent_) return;
            }
            // Only the forecast request gets the forecast reply; every other class is answered as
            // anomaly detection. The reply is a bare message with no fields set here.
            KZMessageBase reply(r.getTagID() == RyStatAnalysis::Tag_CloudDBForecastReq
                                    ? RyStatAnalysis::Tag_CloudDBForecastResp
                                    : RyStatAnalysis::Tag_CloudDBAnomalyDetectResp);
            s.sendMessage(reply);
        });
    });
}

IndexCacheServices::~IndexCacheServices() { peer_.stop(); }

// Both values change under one lock, so a reply never mixes an old status with a new flag. They
// are read when a launch request is answered, so replies already sent are unaffected.
void IndexCacheServices::setLaunchStatus(int64_t status, bool withStatus) {
    std::lock_guard<std::mutex> lock(mutex_);
    launchStatus_ = status;
    launchWithStatus_ = withStatus;
}

void IndexCacheServices::setMetricsError(const std::string& text) {
    std::lock_guard<std::mutex> lock(mutex_);
    metricsError_ = text;
}

void IndexCacheServices::setStatAnalysisSilent(bool silent) {
    std::lock_guard<std::mutex> lock(mutex_);
    statAnalysisSilent_ = silent;
}

// Returns copies in the order they were stored, with the sessions of all four services mixed
// together.
std::vector<KZMessageBase> IndexCacheServices::requests(uint32_t tag) const {
    std::lock_guard<std::mutex> lock(mutex_);
    std::vector<KZMessageBase> out;
    for (const KZMessageBase& m : requests_)
        if (!tag || m.getTagID() == tag) out.push_back(m);
    return out;
}

void IndexCacheServices::keep(const KZMessageBase& request) {
    std::lock_guard<std::mutex> lock(mutex_);
    requests_.push_back(request);
}

void IndexCacheServices::serve(PeerSession& s, const std::function<void(PeerSession&, const KZMessageBase&)>& answer) {
    std::unique_ptr<KZMessageBase> request;
    while (s.nextRequest(request, kWaitSec)) {
        // Stored before it is answered, so a client that has its reply can count on finding the
        // request in requests().
        keep(*request);
        if (answer) answer(s, *request);
    }
}

} // namespace sim
