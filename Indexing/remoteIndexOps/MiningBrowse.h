// The content-mining route's tests and launch, shared by the browse and the mining route of
// the browse client; not exported.
#pragma once

#include "base/COzError.h"
#include "net/CRyNetwork.h"
#include "xml/databrowse.h"

#include <string>

namespace idxmining {

// A request is a mining browse when its advanced configuration holds a mining configuration
// (plain: 11 -> 6 -> 13; secured: inner request 10 -> 6 -> 6 -> 13). Null is none.
bool IsMiningBrowse(const databrowse::BrowseRequest* request);
bool IsMiningBrowse(const databrowse::SecuredBrowseRequest* request);

// Launches `serviceName` on the machine `mangledHost` and attaches `session` to it. A refused
// launch is submitted once more when the machine is a power-managed virtual machine now online.
COzError ConnectToMiningService(std::string mangledHost, CRyNetwork& session, std::string serviceName);

} // namespace idxmining
