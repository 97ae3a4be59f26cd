// The route of mining configurations: not taken by this build of the client yet.
#include "remoteIndexOps/IdxBrowseClient.h"

bool IdxBrowseClient::IsMiningBrowse(KZMessageBase*) { return false; }

int IdxBrowseClient::HandleMiningRequest(KZMessageBase*, databrowse::BrowseAdvancedConfig*, long long, long long,
                                         databrowse::BrowseResponseList*) {
    return -1;
}
