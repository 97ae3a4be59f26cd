// Look-ups in the management database that the remote index sessions and look-ups share.
#include "remoteIndexOps/MediaServerChoice.h"

#include "icommon/TDebuggable.h"
#include "net/HostTable.h"
#include "site/ApplicationId.h"
#include "site/RYClient.h"

// Resolves the application first, then its client, then its type; each step runs only if the one
// before it succeeded. Both results are zeroed at the start, but clientId may already be filled
// when the type look-up fails, so callers must go by the return value.
int getClientApptype_daverud(unsigned long orbGridId, unsigned long appId, unsigned long& clientId,
                             unsigned long& appType) {
    TDebuggable log;
    log.setDebugPrefix("GETCLIENTAPPTYPE");
    clientId = 0;
    appType = 0;
    ApplicationId application(static_cast<unsigned int>(orbGridId), static_cast<unsigned int>(appId));
    int rc = application.getApplicationId();
    if (rc != 0) {
        log.debug(1, "getApplicationId failed for orbGrid %lu app %lu, code %d\n", orbGridId, appId, rc);
        return -1;
    }
    std::unique_ptr<RYClient> client = application.getClient();
    if (!client) {
        log.debug(1, "getClient failed for orbGrid %lu app %lu\n", orbGridId, appId);
        return -1;
    }
    if (client->getClientId(clientId, nullptr) != 0) {
        log.debug(1, "getClientId failed for orbGrid %lu app %lu\n", orbGridId, appId);
        return -1;
    }
    std::unique_ptr<RYIdEntity> type = application.getApplicationType();
    if (!type) {
        log.debug(1, "getApplicationType failed for orbGrid %lu app %lu\n", orbGridId, appId);
        return -1;
    }
    appType = type->getId();
    return 0;
}

namespace {
// The client part of a mangled name; empty when the name is not mangled.
std::string clientOf(const std::string& name) {
    // The return value of DemangleHostName is not used; an empty client is the sign of a plain
    // name. For "srv*cl1*10*20" the result is "cl1".
    std::string host, client;
    int port1 = 0, port2 = 0;
    DemangleHostName(name.c_str(), host, client, port1, port2);
    return client;
}
} // namespace

// host is both input and output. A name that is already mangled stays as it is and only clientName
// is set, without a look-up; a plain name is replaced by its mangled form.
int GetMangledHostName(std::string& host, std::string& clientName) {
    TDebuggable log;
    log.setDebugPrefix("GETMANGLEDHOSTNAME");
    std::string client = clientOf(host);
    if (!client.empty()) {
        clientName = client;
        return 0;
    }
    std::string mangled;
    int rc = RYClient(host.c_str(), true, 0).getNetworkHostnameMangled(mangled);
    if (rc != 0) {
        log.debug(1, "RYClient::getNetworkHostnameMangled has failed to get mangled host name for '%s', errno=%d",
                  host.c_str(), rc);
        return -1;
    }
    // Replaced before the new name is checked, so the last failure return leaves the looked-up
    // text in host and clientName unchanged.
    host = mangled;
    log.debug(1, "AppMgr returned mangled host '%s'", host.c_str());
    client = clientOf(host);
    if (client.empty()) {
        log.debug(1, "supposedly mangled '%s' is not mangled", host.c_str());
        return -1;
    }
    clientName = client;
    return 0;
}
