// Starts an on-demand service on a machine and attaches sessions to it. The launch request
// travels as the XML text of the launch message; the machine's daemon accepts or refuses it.
#pragma once

#include "base/COzError.h"
#include "net/CRyNetwork.h"

#include <string>

namespace KZSession {
class LaunchOnDemandServiceReq;
class LaunchOnDemandServiceDetails;
} // namespace KZSession

// Where a launched service runs (what the launch details carry: field 1 host, 5 service).
struct RyOnDemandTarget {
    std::string host;
    std::string service;
};

class RYOnDemandSvcClient {
public:
    RYOnDemandSvcClient() = default;

    // Launches the service the request names (field 1 host, field 5 service; the whole request
    // travels to the host) and fills the details with where it runs.
    COzError SubmitTask(KZSession::LaunchOnDemandServiceReq& request, KZSession::LaunchOnDemandServiceDetails& details);
    COzError Attach(KZSession::LaunchOnDemandServiceDetails& details, CRyNetwork& session);

    // Asks `host` to launch `service` with the launch request's XML text; fills the target.
    COzError SubmitTask(const char* host, const char* service, const std::string& requestXml,
                        const char* requester, RyOnDemandTarget& target);
    // Attaches the session to the launched service.
    COzError Attach(const RyOnDemandTarget& target, CRyNetwork& session, const char* requester = "");
};
