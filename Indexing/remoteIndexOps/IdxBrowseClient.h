// The browse client: one browse of a backup index from its initialisation at the central
// server's "BrowseRouter" to the last response handed to the caller.
//
// A caller constructs a client, calls Initialize (the central server answers with the
// initialised request, of index version 1 or 2, plain or secured, or with an error response),
// adjusts the request through the accessors and browses. Failures reach the caller as data: an
// error response of type 3 with one databrowse::BrowseError (SendError).
//
// Threads: a client has no lock and serves one thread at a time; another thread may only set
// the caller's stop switch. Ownership: the client owns its current request, its stored error
// response and its internal data; the callback and the stop switch stay the caller's.
#pragma once

#include "icommon/TDebuggable.h"
#include "log/EvMessageContainer.h"
#include "net/CRyNetwork.h"
#include "net/RyNetworkPoP.h"
#include "remoteIndexOps/BrowseValues.h"
#include "remoteIndexOps/CRyNetworkPooledSession.h"
#include "remoteIndexOps/IdxBrowseClientReq.h"
#include "remoteIndexOps/IdxBrowseClientRunState.h"
#include "xml/Indexing.h"
#include "xml/RyEntities.h"
#include "xml/databrowse.h"

#include <string>
#include <vector>

class CStopWatch;

// The callback of a running browse: called once for each response delivered, and once with an
// error response when a browse fails. The message stays the client's and lives for the call.
// false: the callee could not process it. Implementations are destroyed through their own type.
class IdxBrowseClientResp {
public:
    virtual bool processResp(KZMessageBase* response) = 0;

protected:
    IdxBrowseClientResp() = default;
};

// The stop switch of a running browse. The client asks shouldQuit() before every receive, so a
// derived class may answer it from a source of its own; shouldWaitForCompletion() decides
// whether a stop waits for the media server's confirmation.
class IdxBrowseClientInterrupt {
public:
    IdxBrowseClientInterrupt() = default;

    virtual void setQuitFlag() { quit_ = true; }
    virtual bool shouldQuit() { return quit_; }

    void setWaitForCompletionFlag(bool wait) { waitForCompletion_ = wait; }
    bool shouldWaitForCompletion() const { return waitForCompletion_; }

protected:
    bool quit_ = false;
    bool waitForCompletion_ = false;
};

// What the client keeps beside its request: the central server's name and the plain copy of a
// secured request (made on first need, dropped when an initialisation ends).
class IdxBrowseClientInternalData {
public:
    IdxBrowseClientInternalData() = default;
    ~IdxBrowseClientInternalData() {
        delete plainCopy;
        plainCopy = nullptr;
    }
    IdxBrowseClientInternalData(const IdxBrowseClientInternalData&) = delete;
    IdxBrowseClientInternalData& operator=(const IdxBrowseClientInternalData&) = delete;

    void dropPlainCopy() {
        delete plainCopy;
        plainCopy = nullptr;
    }

    std::string centralServerName;
    databrowse::BrowseRequest* plainCopy = nullptr;
};

// The service name of mining browses, "LiveBrowseServer" unless a program sets another. Read
// once per browse; writers must keep the text alive.
extern const char* RYAPPMINING_APPNAME;

// The process-wide pool of sessions to the central server, built at library load.
extern RyNetworkPoP IdxBrowseClient_hqCallsPool;

class IdxBrowseClient {
public:
    IdxBrowseClient();
    ~IdxBrowseClient();
    IdxBrowseClient(const IdxBrowseClient&) = delete;
    IdxBrowseClient& operator=(const IdxBrowseClient&) = delete;

    // ---- Initialisation at the central server.
    // Has the request initialised at the central server (`centralServer` null: this
    // installation's). 0: answered with an initialised request, or with an error response
    // (isInitFailed() then true); -1: no session, not sent, no answer, or an answer of no
    // expected kind, with the error in the stored error response. The integer has no effect.
    int Initialize(databrowse::BrowseRequest request, IdxBrowseClientResp* callback, int unused,
                   const char* centralServer = nullptr, IdxBrowseClientInterrupt* interrupt = nullptr);
    // A version-1 request is adopted as it is, a plain version-2 request initialised; -1 when
    // the client already holds a request. The message must not be null.
    int Initialize(KZMessageBase* request, IdxBrowseClientResp* callback, int unused);
    // A session to the central server's "BrowseRouter" from IdxBrowseClient_hqCallsPool.
    COzError connectToCentralServer(CRyNetworkPooledSession& holder);
    // Turns a failure into an error response (type 3, one error with the code and the event
    // text) for the list, else appends the error to the response, else hands it to the callback.
    void SendError(databrowse::BrowseErrorCode code, EvMessageContainer& event, databrowse::BrowseResponseList* list,
                   databrowse::BrowseResponse* response);

    // ---- Browse. Runs the initialised request with the per-call values (null: none) and hands
    // every response to the callback, else into the list (emptied first), where responses with
    // the same result key merge. 0 at the end response, -1 on failure (an error response was
    // delivered first in most cases), 2 when stopped through the stop switch, 720904 when the
    // filled list cannot be written as XML; the live, virtual-machine and mining routes pass
    // their own results on. With pathInExtents the per-call path goes into the path's details.
    int Browse(IdxBrowseClientReq* request, databrowse::BrowseResponseList* list);
    int Browse(IdxBrowseClientReq* request, databrowse::BrowseResponseList* list, bool pathInExtents);
    // Handles one received message of a running browse; true when the browse must end at once
    // with state.result. The message stays the caller's; what is delivered may be moved out.
    bool processBrowseMessage(IdxBrowseClientRunState& state, KZMessageBase* message);
    // Converts the logical media of the response's prediction data at the central server; false
    // when the central server could not be reached, sent to or heard from.
    bool GetPhysicalMedia(databrowse::BrowseResponse& response);

    // ---- The media server. Attaches the media-server session to "IndexingService_0", starting
    // it through the remote index library when needed: 0, -100 when the media server is too
    // old, -1 otherwise (each failure reported to the list, else the callback).
    int connectToSN(std::string mangledName, databrowse::BrowseResponseList* list);
    // Sends the stop request of a running browse; waits for the end response (at most
    // kStopWaitLimitSec) when the stop switch asks for it.
    void handleQuitFlag();
    // The media-server session is kept from browse to browse. Before a request goes out on it,
    // bytes already waiting (an end sent twice, a reply that came late) mean it is out of step:
    // it is dropped, and the request opens a new one.
    void checkSnSessionInStep();
    // A browse or update that ended before its last reply: its rest must not answer the next.
    void dropSnSession(const char* why);
    void cleanUpConfigurationOnHQ();
    static constexpr int kStopWaitLimitSec = 120;

    // ---- Routes of live machines, virtual-machine-centric clients and mining configurations.
    // Stores the callback and marks the caller's request as a live browse (option 10); 0.
    int InitializeLiveBrowse(databrowse::BrowseRequest& request, IdxBrowseClientResp* callback);
    // A plain request whose option 52 asks for the live machine.
    bool isMachineBrowse();
    // Whether a virtual-machine browse is at the root: the per-call path, else the request's
    // first path, is one slash or one backslash.
    bool IsKestrelV2BrowseFromHQ(IdxBrowseClientReq* request);
    // The current request when it is a plain version-2 request (the client keeps it), else null.
    databrowse::BrowseRequest* GetInitializedBrowseReq();
    // Launches "LiveBrowseServer" on the machine the request names and attaches to it; 0 or -1.
    int ConnectToLiveBrowseMachine();
    bool IsVMCentricKestrelClient();
    int BrowseLiveMachine(IdxBrowseClientReq& request, databrowse::BrowseResponseList* list);
    // The virtual-machine browse: the list from the central server at the root (option 80), else
    // a request the central server initialises (option 81) browsed on its index server.
    int BrowseKestrelV2Parent(IdxBrowseClientReq* request, databrowse::BrowseResponseList* list);
    // Hands one virtual-machine browse response to the callback, else a copy to the list.
    COzError processKestrelResponse(KZMessageBase* message, databrowse::BrowseResponseList* list);
    // The mining route of a version-2 browse, called with the current request: 0 sent (the
    // answers follow on the media-server session), 1 answered from the request into the list
    // (without a list, to the callback), -1 failed.
    int HandleMiningRequest(KZMessageBase* request, databrowse::BrowseAdvancedConfig* config, int entityClientId,
                            int objectClientId, databrowse::BrowseResponseList* list);
    // Before a cached client browses a new request: the new request's mining configuration,
    // completed with the stored mining server and scope ids, replaces the stored one. Nothing
    // happens unless the current request is a mining browse.
    void AddMiningRequestParams(databrowse::BrowseRequest& newRequest);

    // ---- Live update of a version-2 index through the media server's log manager: 0 when it
    // answered with the end response (copied into `response`), else -1 with `response` as it was.
    int UpdateIndex(Indexing::IdxLiveUpdateReq& update, databrowse::BrowseResponse& response);
    // For a disk update (type 6) of application type 106: works out the component id of the
    // disk named by the first path and completes the update; false when there is no disk name.
    bool IsUpdateIndexRequestValid(Indexing::IdxLiveUpdateReq& update, databrowse::BrowseRequest* request);

    // ---- Accessors of the current request. Getters of nested objects and lists return
    // pointers into the request (made empty when absent); setters copy, or remove on null.
    // With no request or a version-1 request, getters give their default and setters do nothing.
    std::vector<databrowse::BrowsePath>* getPaths();
    void setPaths(std::vector<databrowse::BrowsePath>* paths);
    std::vector<databrowse::BrowsePath>* getFilterPaths();
    void setFilterPaths(std::vector<databrowse::BrowsePath>* paths);
    databrowse::BrowseTimeRange* getTimeRange();
    void setTimeRange(databrowse::BrowseTimeRange* range);
    databrowse::BrowseOptions* getOptions();
    void setOptions(databrowse::BrowseOptions* options);
    databrowse::BrowseMode* getMode();
    void setMode(databrowse::BrowseMode* mode);
    databrowse::BrowseAdvancedOptions* getAdvOptions();
    void setAdvOptions(databrowse::BrowseAdvancedOptions* options);
    std::vector<databrowse::Query>* getQueries();
    void setQueries(std::vector<databrowse::Query>* queries);
    databrowse::MultiEntityBrowseFlags* getMultiEntityBrowseFlags();
    void setMultiEntityBrowseFlags(databrowse::MultiEntityBrowseFlags* flags);
    databrowse::BrowsePathType getPathType();
    void setPathType(databrowse::BrowsePathType type);

    void setWorkerId(std::string workerId);
    void setViewId(std::string viewId);
    void setJobId(long long jobId);
    void setComponentId(std::string componentId);

    // Identity: read from the plain request, or from the plain copy of a secured one; the
    // setters of a secured request write its inner request (the copy keeps the old values).
    bool getCreateRestorVectorFlag();
    void setCreateRestorVectorFlag(bool on);
    bool getShowItemsMarkedDeletedFlag();
    void setShowItemsMarkedDeletedFlag(bool on);
    bool getSynthFullStreamModeFlag();
    void setSynthFullStreamModeFlag(bool on);
    std::string getUserAccessInfo();
    void setUserAccessInfo(std::string info);
    std::string getExtendedOptions();
    void setExtendedOptions(std::string options);
    std::string getSnMangledName();
    int getIdxAppType();
    int getAppType();
    RyEntities::GenericEntity getEntity();
    databrowse::BrowseRequest getSuperBrowseRequest();

    std::string getSessionId();
    KZMessageBase* getIndexingRequest() { return request_; }
    Indexing::BrowseReq* getV1BrowseReq();
    bool isInitFailed() const { return initFailed_; }
    bool isIndexingV2BrowseRequest() const;
    // The request's text for a log line, user access info left out (see BrowseLogText.h).
    std::string serializeRequest();
    bool isCIRequest();
    void setOperationType(long long bits);

    // The error response kept by the last failed initialisation (null when none); for
    // diagnostics, owned by the client.
    const databrowse::BrowseResponse* storedErrorResponse() const { return errorResponse_; }

private:
    int InitializeInternal(databrowse::BrowseRequest& request, IdxBrowseClientResp* callback, int unused,
                           const char* centralServer, IdxBrowseClientInterrupt* interrupt);
    void applyDelayStubbingBypass(databrowse::BrowseRequest& request);
    // Stores an error made by the client in the stored error response (made when absent).
    void failInit(databrowse::BrowseErrorCode code, int eventId);
    // SendError with an event message of one text argument (none when empty), to the list.
    void reportToCaller(databrowse::BrowseErrorCode code, int eventId, const std::string& argument,
                        databrowse::BrowseResponseList* list);
    KZMessageBase* makeStopRequest(std::string& snClient);
    int browseVmList(databrowse::BrowseResponseList* list);

    int deliverStoredError(databrowse::BrowseResponseList* list);
    int checkTarget(const std::string& mangledName, databrowse::BrowseResponseList* list);
    COzError openV2Session(bool logManager, const std::string& mangledName, const databrowse::IndexLocation& location);
    int reportSendFailure(const std::string& mangledName, const COzError& err, databrowse::BrowseResponseList* list);
    int browseV2(IdxBrowseClientReq* perCall, databrowse::BrowseResponseList* list, bool pathInExtents,
                 CStopWatch& watch);
    int receiveV2(int64_t operation, const std::string& mangledName, databrowse::BrowseRequest* plain,
                  databrowse::SecuredBrowseRequest* secured, databrowse::BrowseResponseList* list, CStopWatch& watch);
    int browseV1(IdxBrowseClientReq* perCall, databrowse::BrowseResponseList* list, CStopWatch& watch);
    int receiveLoop(IdxBrowseClientRunState& state, int timeout, CStopWatch& watch);

    void appendToList(IdxBrowseClientRunState& state, databrowse::BrowseResponse&& response);
    void mergeIntoList(IdxBrowseClientRunState& state, databrowse::BrowseResponse& response);
    void deliver(IdxBrowseClientRunState& state, databrowse::BrowseResponse& response);
    void uploadRequestedFile(const KZMessageBase& request);
    bool acceptDownload();
    void markRetry(IdxBrowseClientRunState& state, const databrowse::BrowseResponse& response);
    void endOfBrowse(IdxBrowseClientRunState& state, databrowse::BrowseResponse& response);

    // Kind of the current request.
    bool holdsPlain() const { return request_ && request_->getTagID() == databrowse::Tag_BrowseRequest; }
    bool holdsSecured() const { return request_ && request_->getTagID() == databrowse::Tag_SecuredBrowseRequest; }
    databrowse::BrowseRequest* plainRequest() { return holdsPlain() ? static_cast<databrowse::BrowseRequest*>(request_) : nullptr; }
    // The inner request of a secured request, made when absent; null for other kinds.
    databrowse::SecuredRequestBody* securedBody();
    // The plain request, or the plain copy of a secured one (made on first need); else null.
    databrowse::BrowseRequest* identitySource();
    template <class T>
    T* objectField(int plainField, int securedField);
    template <class T>
    void setObjectField(int plainField, int securedField, const T* value);
    template <class T>
    std::vector<T>* listField(int plainField, int securedField);
    template <class T>
    void setListField(int plainField, int securedField, const std::vector<T>* value);
    bool readRequestFlag(int flagField);
    void writeRequestFlag(int flagField, int securedField, bool on);
    std::string readContextText(int contextField);
    void writeContextText(int contextField, int securedField, const std::string& value);

    TDebuggable debug_;
    CRyNetwork snSession_;
    bool snConnected_ = false;
    KZMessageBase* request_ = nullptr;
    IdxBrowseClientResp* callback_ = nullptr;
    IdxBrowseClientInterrupt* interrupt_ = nullptr;
    IdxBrowseClientInternalData* internal_ = nullptr;
    bool initFailed_ = false;
    databrowse::BrowseResponse* errorResponse_ = nullptr;
    bool initAnswered_ = false;
    bool receiving_ = false;
};
