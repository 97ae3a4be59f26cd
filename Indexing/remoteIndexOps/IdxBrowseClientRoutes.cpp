// The routes of virtual-machine-centric clients and mining configurations: not taken by this
// build of the client yet.
#include "remoteIndexOps/IdxBrowseClient.h"

bool IdxBrowseClient::IsVMCentricKestrelClient() { return false; }

int IdxBrowseClient::BrowseKestrelV2Parent(IdxBrowseClientReq*, databrowse::BrowseResponseList*) { return -1; }

bool IdxBrowseClient::IsMiningBrowse(KZMessageBase*) { return false; }

int IdxBrowseClient::HandleMiningRequest(KZMessageBase*, databrowse::BrowseAdvancedConfig*, long long, long long,
                                         databrowse::BrowseResponseList*) {
    return -1;
}
