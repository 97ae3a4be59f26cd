/*
 * Sends requests to an indexing service and starts that service first when it is not running. A
 * named mutex tells which case applies: if it can be locked, the service is launched by a remote
 * command and then attached to; if it is held elsewhere, the running instance is attached to
 * directly. One session serves both the launch command and the service, so it is released from the
 * first before it is attached to the second.
 */
#include "daverudifc/IDXServiceConnection.h"

#include "base/CNamedMutex.h"
#include "config/RYPlatformInfo.h"
#include "daverudifc/ServiceLaunch.h"
#include "daverudifc/UIConnection.h"

#include <cstring>

IDXServiceConnection::IDXServiceConnection() = default;

IDXServiceConnection::~IDXServiceConnection() {
    if (session.IsConnected()) {
        bool aborted = false;
        session.Disconnect(idxservice::kSessionTimeoutSec, &aborted);
    }
    session.Reset();
}

COzError IDXServiceConnection::attachToService(const char* serviceName, const char* host, const std::string& ownName) {
    // Drops what an earlier attach left in the session before it is used again.
    session.Reset();
    bool aborted = false;
    return session.Attach_RemoteService(host, serviceName, ownName.c_str(), idxservice::kSessionTimeoutSec, &aborted);
}

bool IDXServiceConnection::launchIndexingService(const char* serviceName, const char* host) {
    const std::string ownName = UIConnection::requesterName();
    // Held through probe, launch and attach, so that threads sharing this lock cannot launch the
    // service twice.
    RyCriticalSectionLock hold(&idxServiceCs);
    // The name goes into a buffer of 32 characters: a longer one would be cut to another name.
    if (!serviceName || std::strlen(serviceName) > kMaxServiceName) {
        debug(1, "LaunchIndexingService: service name [%s] is longer than %zu characters",
              serviceName ? serviceName : "", kMaxServiceName);
        return false;
    }
    // The focus name is part of the mutex name, so a service "idx" under focus "A" uses "idx-A"
    // and does not collide with another focus.
    CNamedMutex mutex((std::string(serviceName) + "-" + RYPI_Focus::getFocus()).c_str());
    if (mutex.getErrorCode() != 0) {
        debug(1, "LaunchIndexingService: failed to initialize indexing service mutex, error [%s]",
              mutex.getErrorText().c_str());
        return false;
    }
    bool result = true;
    // The lock is only a probe and is given back before the launch, leaving the mutex free for the
    // service.
    if (mutex.lock(kMutexWaitMs)) {
        // Nobody holds it: the service is not running.
        mutex.unlock();
        COzError err = idxservice::attachLaunchCommand(session, host, serviceName, ownName, false);
        if (err.IsError()) {
            debug(1, "LaunchIndexingService: failed to launch indexing service. Error:[%s]", err.AsString().c_str());
            result = false;
        }
        if (!idxservice::waitForStarted(session, *this, serviceName, 3)) {
            // Not left attached to the command: the next request launches again.
            session.Reset();
            return false;
        }
        bool aborted = false;
        // Ends the launch command's session, which has done its work once the service reports that
        // it started.
        session.Disconnect(idxservice::kSessionTimeoutSec, &aborted);
        if (attachToService(serviceName, host, ownName).IsError())
            debug(1, "LaunchIndexingService:Failed to connect to [%s] after launching service successfully ",
                  serviceName);
    } else if (mutex.getErrorCode() == CNamedMutex::kHeldElsewhere) {
        debug(3, "LaunchIndexingService:connecting to existing instance of indexing service");
        COzError err = attachToService(serviceName, host, ownName);
        if (err.IsError())
            debug(1, "LaunchIndexingService:Failed to connect to [%s]. Error:[%s]", serviceName, err.AsString().c_str());
    } else {
        debug(1, "LaunchIndexingService:failed to acquire lock on indexing service mutex, error [%s]",
              mutex.getErrorText().c_str());
        return false;
    }
    return result;
}

bool IDXServiceConnection::sendRequest(KZMessageBase* request, const char* serviceName, const char* host) {
    // A connected session is used as it stands; the host matters only when a launch or attach is
    // needed.
    if (!session.IsConnected() && !launchIndexingService(serviceName, host)) return false;
    COzError err = session.SendXMLMessage(request, 0, -1);
    if (err.IsError()) {
        debug(1, "Failed to send request to [%s] with error [%s]", serviceName ? serviceName : "",
              err.AsString().c_str());
        return false;
    }
    return true;
}
