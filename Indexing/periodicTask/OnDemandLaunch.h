// Starting an on-demand service for the periodic tasks.
#pragma once

#include "base/COzErrorText.h"
#include "log/EvEvent.h"
#include "net/CRyNetwork.h"
#include "net/RYOnDemandSvcClient.h"
#include "xml/KZSession.h"

#include <string>

namespace periodictask {

// Launches `service` on `host` and attaches `session` to it. On failure logs the matching text
// (each formats the error's message) and gives false.
inline bool launchAndAttach(EvEvent& log, const std::string& host, const char* service, CRyNetwork& session,
                            const char* submitFailure, const char* attachFailure) {
    KZSession::LaunchOnDemandServiceReq launch;
    launch.setstring(1, host);
    launch.setstring(5, service);
    KZSession::LaunchOnDemandServiceDetails details;
    RYOnDemandSvcClient onDemand;
    COzError err = onDemand.SubmitTask(launch, details);
    if (err.IsError()) {
        log.debug(submitFailure, errorMessage(err));
        return false;
    }
    err = onDemand.Attach(details, session);
    if (err.IsError()) {
        log.debug(attachFailure, errorMessage(err));
        return false;
    }
    return true;
}

} // namespace periodictask
