// The private sessions that the router's peer asks for (AttachToMe / DetachFromMe) and the
// identity this machine attaches with. Used by the receive thread only.
#include "msgRouter/ChannelData.h"

#include "config/RYPlatformInfo.h"

int getLocalPlatformType() {
    int type = RYPlatformInfo::getRYPlatformType();
    if (type & 1) return 1;
    if (type & 4) return 4;
    if (type & 2) return 2;
    routerLog("getLocalPlatformType", 1, "WARNING: Failed to define local platform. Assuming it is client!\n");
    return 4;
}

std::string routerLocalClientName() {
    if (RYPlatformInfo::getRYPlatformType() & 1) {
        char central[256] = {};
        RYPlatformInfo().getHelmkeeperClientName(central, sizeof central);
        return central;
    }
    std::string name = RYPlatformInfo::getPhysicalMachine();
    if (name.size() > 255) name.resize(255);
    return name;
}

std::shared_ptr<CRyNetwork> CChannelData::getPrivateSession(const std::string& serviceId) {
    auto it = privateSessions_.find(serviceId);
    return it == privateSessions_.end() ? nullptr : it->second;
}

int CChannelData::newPrivateSession(const std::string& serviceId) {
    const char* prefix = "CChannelData::newPrivateSession";
    if (serviceId.size() >= kMaxServiceIdChars) {
        routerLog(prefix, 1, "ERROR: ServiceId '%s' is more than %d chars\n", serviceId.c_str(),
                  int(kMaxServiceIdChars));
        return -1;
    }
    if (privateSessions_.count(serviceId)) {
        routerLog(prefix, 1, "ERROR: Session to ServiceId '%s' is already exists.\n", serviceId.c_str());
        return -1;
    }
    auto made = std::make_shared<CRyNetwork>();
    std::string requester = routerLocalClientName();
    bool aborted = false;
    COzError err = made->Attach_RemoteService(targetMachine.c_str(), serviceId.c_str(), requester.c_str(), 120, &aborted);
    if (err.IsError()) {
        routerLog(prefix, 1, "ERROR: Failed to attach() to machine='%s', serviceId='%s' with error=%s\n",
                  targetMachine.c_str(), serviceId.c_str(), err.AsString().c_str());
        return -1;
    }
    routerLog(prefix, 3, "connection to machine='%s', service='%s' is established.\n", targetMachine.c_str(),
              serviceId.c_str());
    privateSessions_.emplace(serviceId, std::move(made));
    return 0;
}

int CChannelData::deletePrivateSession(const std::string& serviceId) {
    auto it = privateSessions_.find(serviceId);
    if (it == privateSessions_.end()) {
        routerLog("CChannelData::deletePrivateSession", 1, "ServiceId[%s] was not found\n", serviceId.c_str());
        return -1;
    }
    // The session closes as it is destroyed; one whose pushed files a worker still receives
    // goes once the worker has received them, as the peer announced them before letting go.
    privateSessions_.erase(it);
    return 0;
}
