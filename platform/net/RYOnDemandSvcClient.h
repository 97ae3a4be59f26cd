// Starts an on-demand service on a machine and attaches sessions to it. The launch request
// travels as the XML text of the launch message; the machine's daemon accepts or refuses it.
#pragma once

#include "base/COzError.h"
#include "net/CRyNetwork.h"

#include <string>

// Where a launched service runs (what the launch details carry).
struct RyOnDemandTarget {
    std::string host;
    std::string service;
};

class RYOnDemandSvcClient {
public:
    RYOnDemandSvcClient() = default;

    // Asks `host` to launch `service` with the launch request's XML text; fills the target.
    COzError SubmitTask(const char* host, const char* service, const std::string& requestXml,
                        const char* requester, RyOnDemandTarget& target);
    // Attaches the session to the launched service.
    COzError Attach(const RyOnDemandTarget& target, CRyNetwork& session, const char* requester = "");
};
