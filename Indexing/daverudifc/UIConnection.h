// The update-index connection: the channel through which one backup stream (or, on the legacy
// road, several streams of a process) reaches the indexing side of a media server, and
// UIConnectionPtr, the owning pointer through which a stream holds it.
//
// Roads, chosen by initialize: Unix mode with the service switch on (the default) attaches the
// connection's own session to the media server's remote index library and carries one stream;
// Unix mode off shares an indexing service through session pools; "nDisableIndexingService"
// switches to a legacy update-index process shared by streams. This build carries the Unix
// road; the other two answer with -1 (or "not delivered") and a log line.
//
// Results: initialize and backupDone give 0 or a negative code; send gives true when the
// message was NOT delivered. A failed send makes every later send fail at once (sticky).
//
// Threads: one stream uses its connection from one thread. globalLock guards the legacy list,
// the busy flags and the references of listed connections, and is taken before a connection's
// refCs (its job map). In Unix mode nothing is shared between streams.
#pragma once

#include "daverudifc/UpdateIndexTypes.h"
#include "icommon/TDebuggable.h"
#include "idxport/ZBCritSect.h"
#include "net/CRyNetwork.h"
#include "site/RYBkpLevel.h"

#include <cstdint>
#include <map>

class RYBkpJobClient;
class RyNetworkPool;
class UIConnection;
class UIMessage;

class UIConnectionPtr : public TDebuggable {
public:
    UIConnectionPtr();
    // Sends a suspended done message first when the connection's legacy init timed out.
    ~UIConnectionPtr() override;
    UIConnectionPtr(const UIConnectionPtr&) = delete;
    UIConnectionPtr& operator=(const UIConnectionPtr&) = delete;

    UIConnection* get() const { return connection; }
    // Frees a connection already held, then keeps the new one.
    void set(UIConnection* newConnection);
    // Drops the pointer without freeing the connection.
    void forget() { connection = nullptr; }
    // Frees the connection for the stream of `jobId` (deleting it unless still shared).
    void freeConnection(long long jobId, bool lock);
    // The connection's job id, or this object's logging job id when empty.
    long long getJobId();
    void disconnect();
    int backupDone(bool completed, long long jobId);

private:
    UIConnection* connection;
};

class UIConnection : public TDebuggable {
public:
    static constexpr int kNoAck = -777777;
    // Remote-library attaches of the Unix road: tries, pause between them, time-out of each.
    static constexpr int kAttachTries = 6;
    static constexpr int kAttachPauseMs = 1000;
    static constexpr int kAttachTimeoutSec = 120;
    static constexpr unsigned long kMaxWriteOpenCounter = 65535;

    UIConnection();
    ~UIConnection() override;
    UIConnection(const UIConnection&) = delete;
    UIConnection& operator=(const UIConnection&) = delete;

    // 0 on success, negative on failure. `host` is the media server's client name (not null),
    // `hostMangled` its mangled network name; `timeout` counts the one-second tries of the
    // legacy busy wait (negative: no limit).
    int initialize(const char* host, unsigned long domainId, unsigned long appId, unsigned long appType,
                   RYBkpLevel level, const char* jobToken, const char* hostMangled, bool direct, bool multiplexed,
                   int timeout, bool verifySyntheticFull, TCacheTypeEnum cacheType, bool initFlag);
    int LaunchOrJoinIndexingService(const char* host, unsigned long domainId, unsigned long appId,
                                    unsigned long appType, RYBkpLevel level, const char* jobToken,
                                    const char* hostMangled, bool direct, bool multiplexed);
    // Unix mode: attaches the own session to the remote index library (six tries); 0 / -1.
    int startIndexingService(const char* host, long long jobId, int serviceId);

    // True when the message was not delivered, or a send on this connection failed before.
    bool send(UIMessage* message, bool keepLock);
    void countedLock();
    void countedUnlock();

    bool setBusy(bool lock);
    void clearBusy(bool lock);
    bool waitToSetBusy(long long jobId, int tries, bool lock);
    bool releaseSessionToPool(CRyNetwork*& pooled);

    int backupDone(bool completed, long long jobId);
    void disconnect();
    // True when the connection that carried the stream may be disposed of.
    bool freeConnection(long long jobId, bool lock);

    // Stores the stream's job id; it becomes the logging job id when none is set.
    void setJobId(long long id);
    void setLoggingJobId(long long id) { TDebuggable::setJobId(id); }
    long long getJobId() const { return jobId; }
    void setAck(int code) { ack = code; }
    int getAck() const { return ack; }
    void setUnixMode(bool on) { unixMode = on; }

    bool getServiceFlag() const { return useIndexingService && !unixMode; }
    void setSingleConnectionMode(bool on) { singleConnectionMode = on; }
    // The init-timed-out flag: set only when the legacy busy wait of initialize gives up.
    bool isInitialized() const { return initTimedOut; }

    // Streams per job on this connection (guarded by refCs).
    void jobStreamJoins(long long jobId, bool clearExisting);
    void jobStreamLeaves(long long jobId);
    unsigned int getNumJobs();
    // Job id 0: the connection's references; otherwise the job's streams, -1 for an unknown job.
    int getNumReferences(long long jobId, bool lock);
    ZBCritSect& getRefCs() { return refCs; }
    void logInfo(long long jobId, unsigned int minJobs, bool lock);
    // Marks the delegate (the shared legacy connection) failed; nothing without a delegate.
    void delegateFailed(long long jobId, bool unused);
    void detectLocalPlatformType();
    // Made once per connection and kept; null when it cannot be made.
    RYBkpJobClient* getRyBkpJobClient(long long jobId);

    // The road of the indexing services and of the legacy update-index process (their own
    // code is not part of this build: outside Unix mode they fail with a log line).
    int shouldJobJoinService(long long jobId, int& serviceId);
    int checkIfIndexingServiceIsRunning(const char* host, long long jobId, int serviceId);
    bool isJobFailed(long long jobId);
    bool getSessionFromPool(CRyNetwork*& pooled);
    void markJobAsFailed(const char* serviceName, long long jobId);
    bool streamIncomplete(long long jobId);
    bool releaseConnection(long long jobId, bool lock);
    int initializeCheckBusy(const char* host, unsigned long domainId, unsigned long appId, unsigned long appType,
                            RYBkpLevel level, const char* jobToken, const char* hostMangled, bool direct,
                            bool multiplexed);

    // What a test may look at.
    bool isConnected() const { return connected; }
    bool hasSendFailed() const { return sendFailed; }
    int references() const { return numReferences; }
    int getLocalPlatformType() const { return localPlatformType; }
    CRyNetwork& ownSession() { return session; }
    // Unix mode off and the service switch kept: the indexing-service road.
    bool getUnixMode() const { return unixMode; }

    // Process-wide state (defined with the other process-wide objects).
    static ZBCritSect globalLock;
    static std::map<int, IndexingServiceInfo> m_connectionlst;
    static uint32_t maxUpdateIndexes;
    static uint32_t maxPerUpdateIndex;

private:
    friend class UIConnectionPtr;

    // The connection whose session carries this stream: the delegate, or this one.
    UIConnection* carrier() { return delegate.get() ? delegate.get() : this; }
    // The requesting client name of attaches: the central server's when bit 0 of the
    // platform type is set, else this machine's.
    static std::string requesterName();
    // The service branch of startIndexingService.
    int startServiceBranch(const char* host, long long jobId, int serviceId);
    // The init payload of the stream.
    void fillInit(FSIUpdateIndexInit80& init, const char* clientName, unsigned long domainId, unsigned long appId,
                  unsigned long appType, RYBkpLevel level, long long job, unsigned long phase, unsigned long attempt,
                  unsigned long counter);
    // The write-open counter as the init payload carries it (logged when cut).
    unsigned long cappedCounter(unsigned long counter);

    bool useIndexingService;
    bool initTimedOut;
    UIConnection* nextConnection;
    UIConnection* prevConnection;
    UIConnectionPtr delegate;
    ZBCritSect sendCs;
    RyNetworkPool* sessionPool;
    bool inConnectionList;
    int lockCount;
    bool unixMode;
    bool sendFailed;
    bool connected;
    bool busy;
    bool vsfMode;
    CRyNetwork* vsfSession;
    int numReferences;
    int ack;
    CRyNetwork session;
    int serviceId;
    ZBCritSect refCs;
    std::map<long long, DaverudJobIdDescriptor> jobs;
    bool singleConnectionMode;
    TCacheTypeEnum cacheType;
    int localPlatformType;
    bool initFlag;
    RYBkpJobClient* bkpJobClient;
    long long jobId;   // the stream's job id (TDebuggable keeps the logging job id apart)
};

// Head of the process-wide list of legacy update-index connections.
extern UIConnection* firstUIConnection;
