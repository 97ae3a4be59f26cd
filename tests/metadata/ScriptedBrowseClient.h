// A scripted browse client for the job-metadata reader tests. It keeps each request it is
// given, writes worker and view ids where the browse client does, and answers from a fake
// index built from what a recording update-index connection received: operation 0 lists the
// entries directly below a path, operation 1 gives the one entry at a path. Repeated
// delimiters in a path count as one. It can fail Initialize, answer an index-version-1
// request, or end Browse with -1 or 2.
#pragma once

#include "Indexing/Metadata/seams/IdxBrowseClientSeam.h"
#include "tests/metadata/RecordingConnection.h"

#include <map>
#include <memory>
#include <string>
#include <vector>

namespace mdtest {

class FakeIndex {
public:
    void add(const std::vector<RecordedEntry>& entries);
    // The reply of a browse of path (op 0: children; op 1: the entry).
    databrowse::BrowseResponse reply(const std::string& path, int op, char delimiter) const;
    static std::string collapse(const std::string& path, char delimiter);

private:
    std::map<std::string, RecordedEntry> entries_; // by collapsed path
};

struct BrowseScript {
    FakeIndex index;
    bool failInit = false;
    bool versionOne = false;
    int browseResult = 0;
    std::vector<databrowse::BrowseRequest> requests; // as they stood after the ids were set
    std::vector<std::string> serialized;
    int clientsMade = 0;
    int browses = 0;
};

class ScriptedBrowseClient : public mdseam::IdxBrowseClient {
public:
    explicit ScriptedBrowseClient(std::shared_ptr<BrowseScript> script) : script_(std::move(script)) {}
    int Initialize(databrowse::BrowseRequest request, IdxBrowseClientResp* callback, int unused,
                   const char* centralServer, IdxBrowseClientInterrupt* interrupt) override;
    bool isInitFailed() const override { return initFailed_; }
    bool isIndexingV2BrowseRequest() const override { return initialized_ && !script_->versionOne; }
    void setWorkerId(std::string workerId) override;
    void setViewId(std::string viewId) override;
    std::string serializeRequest() override;
    int Browse(KZMessageBase* request, databrowse::BrowseResponseList* responses) override;

private:
    std::shared_ptr<BrowseScript> script_;
    databrowse::BrowseRequest request_;
    IdxBrowseClientResp* callback_ = nullptr;
    bool initialized_ = false;
    bool initFailed_ = false;
};

class ScopedBrowseClients {
public:
    ScopedBrowseClients();
    ~ScopedBrowseClients();
    std::shared_ptr<BrowseScript> script;

private:
    mdseam::IdxBrowseClientMaker previous_;
};

// The worker and view ids a request carries.
std::string workerIdOf(databrowse::BrowseRequest& request);
std::string viewIdOf(databrowse::BrowseRequest& request);

} // namespace mdtest
