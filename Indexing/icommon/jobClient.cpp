/*
 * Makes, uses and deletes job client objects that are bound to one job on the central management
 * server. NoParamSetPendingCause goes through the whole cycle for a single call, while
 * setPendingCause works on a client the caller keeps. Both record the cause through one helper, so
 * their fixed arguments stay the same.
 */
#include "icommon/jobClient.h"

#include "icommon/TDebuggable.h"
#include "icommon/identity.h"

#include <new>

namespace {

// The pending-cause call of both forms: no arguments, fixed flags and numbers.
bool recordPendingCause(RYJobClient& client, int cause, EvMessageType type) {
    return client.setPendingCause(cause, nullptr, false, type, 0, 0, 0, false, 0, 0, 0, 0);
}

} // namespace

RYJobClient* getJobClientObject(long long jobId, int platformType) {
    TDebuggable log;
    log.setDebugPrefix("getJobClientObject");
    std::string server = getHelmhost();
    if (server.empty()) return nullptr; // the look-up logged its misses
    RYJobClient* client = new (std::nothrow) RYJobClient;
    if (!client) {
        log.debug(1, "Not enough memory for a RYJobClient object");
        return nullptr;
    }
    // A client whose init fails is deleted here, so the caller gets either an initialised object
    // or null.
    if (!client->init(server.c_str(), jobId, platformType)) {
        log.debug(1, "job object init failed (Helmhost=%s, jobId=%lld)\n", server.c_str(), jobId);
        delete client;
        return nullptr;
    }
    return client;
}

bool destroyJobClientObject(RYJobClient** client) {
    if (!client || !*client) return false;
    delete *client;
    *client = nullptr;
    return true;
}

bool NoParamSetPendingCause(long long jobId, int platformType, int cause) {
    RYJobClient* client = getJobClientObject(jobId, platformType);
    if (!client) return false;
    // Platform type 2 records the cause with message type 150, any other platform type with 300.
    bool accepted = recordPendingCause(*client, cause, platformType == 2 ? 150 : 300);
    destroyJobClientObject(&client);
    return accepted;
}

void setPendingCause(RYJobClient* client, int cause, EvMessageType type) {
    if (client) recordPendingCause(*client, cause, type);
}
