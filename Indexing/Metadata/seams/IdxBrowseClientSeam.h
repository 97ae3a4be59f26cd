// The index browse client as job metadata uses it: the calls the index-class reader makes on
// one browse session. Until the browse client can run a browse, the reader makes its sessions
// through one hook; the callback interface is the browse client's own.
#pragma once

#include "remoteIndexOps/IdxBrowseClient.h"
#include "xml/databrowse.h"

#include "Indexing/Metadata/seams/SeamHook.h"

#include <functional>
#include <memory>
#include <string>

namespace mdseam {

class IdxBrowseClient {
public:
    virtual ~IdxBrowseClient() = default;
    // 0 when an answer was handled (isInitFailed tells whether it was an error), -1 else.
    virtual int Initialize(databrowse::BrowseRequest request, IdxBrowseClientResp* callback, int unused,
                           const char* centralServer, IdxBrowseClientInterrupt* interrupt) = 0;
    virtual bool isInitFailed() const = 0;
    virtual bool isIndexingV2BrowseRequest() const = 0;
    virtual void setWorkerId(std::string workerId) = 0;
    virtual void setViewId(std::string viewId) = 0;
    virtual std::string serializeRequest() = 0;
    // Runs the browse, handing each reply to the callback: 0 ended normally, -1 error, 2 stopped.
    virtual int Browse(KZMessageBase* request, databrowse::BrowseResponseList* responses) = 0;
};

using IdxBrowseClientMaker = SeamHook<IdxBrowseClient>::Maker;
// Installs the maker (an empty one removes it); returns the previous one.
IdxBrowseClientMaker SetIdxBrowseClientMaker(IdxBrowseClientMaker maker);
// A new session, or null when none can be made.
std::unique_ptr<IdxBrowseClient> NewIdxBrowseClient();

} // namespace mdseam
