// Remote index operations: the restore side's questions to a media server's index. One header
// per concern under remoteIndexOps/; this header gathers them for the product's other programs.
#pragma once

#include "remoteIndexOps/FetchIndexInfo.h"
#include "remoteIndexOps/MediaServerChoice.h"
#include "remoteIndexOps/RemoteIndexSessions.h"
#include "remoteIndexOps/IndexCacheRequests.h"
