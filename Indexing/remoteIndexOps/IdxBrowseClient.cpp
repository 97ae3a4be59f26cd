// The browse client's life: construction, destruction, the process-wide pool of sessions to
// the central server, the local client name and SendError.
#include "remoteIndexOps/IdxBrowseClient.h"

#include "config/RYPlatformInfo.h"
#include "log/EvEvent.h"
#include "remoteIndexOps/BrowseLocalName.h"

// Sessions to the central server: up to 200, none kept in advance, grown one at a time, idle
// ones closed after 600 s, each attach given 60 s.
RyNetworkPoP IdxBrowseClient_hqCallsPool(200, 0, 1, 600, 60);

std::string idxbrowse::localClientName() {
    if (RYPlatformInfo::getRYPlatformType() & 1) {
        char name[256] = {};
        RYPlatformInfo().getHelmkeeperClientName(name, sizeof name);
        return name;
    }
    return RYPlatformInfo::getPhysicalMachine().substr(0, 255);
}

IdxBrowseClient::IdxBrowseClient() : internal_(new IdxBrowseClientInternalData) {
    debug_.setDebugPrefix("IDXBROWSECL");
}

IdxBrowseClient::~IdxBrowseClient() {
    delete request_;
    delete errorResponse_;
    delete internal_;
}

void IdxBrowseClient::SendError(databrowse::BrowseErrorCode code, EvMessageContainer& event,
                                databrowse::BrowseResponseList* list, databrowse::BrowseResponse* response) {
    EvEvent channel;
    channel << event.GetArguments();
    char text[idxbrowse::kEventTextBytes];
    channel.evPrintf(text, sizeof text, event.GetMessageID(), 0);

    databrowse::BrowseError error;
    error.setint64(1, code);
    error.setstring(2, text);
    databrowse::BrowseResponse errorResponse;
    errorResponse.setint64(1, idxbrowse::kRespError);
    errorResponse.getlist<databrowse::BrowseError>(7)->push_back(error);

    if (list) {
        list->getlist<databrowse::BrowseResponse>(1)->push_back(errorResponse);
    } else if (response) {
        response->getlist<databrowse::BrowseError>(7)->push_back(error);
    } else if (callback_) {
        callback_->processResp(&errorResponse);
    }
}

void IdxBrowseClient::failInit(databrowse::BrowseErrorCode code, int eventId) {
    initFailed_ = true;
    if (!errorResponse_) errorResponse_ = new databrowse::BrowseResponse();
    EvMessageContainer event;
    event.SetMessageID(eventId, true);
    SendError(code, event, nullptr, errorResponse_);
}
