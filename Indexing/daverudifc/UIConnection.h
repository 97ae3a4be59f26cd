// The update-index connection: the channel through which one backup stream (or, on the legacy
// road, several streams of a process) reaches the indexing side of a media server, and
// UIConnectionPtr, the owning pointer through which a stream holds it.
//
// Roads, chosen by initialize: Unix mode with the service switch on (the default) attaches the
// connection's own session to the media server's remote index library and carries one stream;
// Unix mode off shares an indexing service through session pools; "nDisableIndexingService"
// switches to a legacy update-index process shared by streams (UIConnectionLegacy.cpp). The
// service road is kept in ServicePools.cpp (the process-wide service map, its pools and job
// bookkeeping) and ServiceChoice.cpp (which service a stream joins, and starting one).
//
// Results: initialize and backupDone give 0 or a negative code; send gives true when the
// message was NOT delivered. A failed send makes every later send fail at once (sticky).
//
// Threads: one stream uses its connection from one thread. globalLock guards the legacy list,
// the busy flags and the references of listed connections, and is taken before a connection's
// refCs (its job map). In Unix mode nothing is shared between streams. On the service road,
// serviceSetupLock serialises the streams' set-ups (a service's launch may wait 120 s per
// attach and 300 s for its started message); the XML done round trip of an incomplete job runs
// under no lock, its job marked ending meanwhile, and only a set-up of that job waits for its
// end (outside the lock). m_lock guards the service map only for the moments it is read or
// changed, never across a network wait, and a send checks its job under failedJobsLock alone:
// no stream's send waits for another stream's set-up or end.
#pragma once

#include "daverudifc/UpdateIndexTypes.h"
#include "icommon/TDebuggable.h"
#include "idxport/ZBCritSect.h"
#include "net/CRyNetwork.h"
#include "site/RYBkpLevel.h"

#include <atomic>
#include <cstdint>
#include <map>
#include <string>

class KZMessageBase;
class RYBkpJobClient;
class RyNetworkPool;
class rysDatabuf_v2;
struct OwedAnswer;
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

    // --- synthetic-full verification (a connection initialised in that mode) ---
    // The collector: writes every path the indexing side streams as one line of `collectName`
    // (created or emptied) until the stream ends, then disconnects. 0, or -1 when there is no
    // session, the file cannot be made, written or closed, or a receive failed.
    int verifySyntheticFull(const char* collectName);
    // The relay: forwards the stream unchanged to `client` over the pooled session kept by the
    // init (service mode only). 0 when the stream ended, -1 when it could not start or a
    // receive failed.
    int verifySyntheticFull(CRyNetwork* client);

    // --- the legacy update-index road ---
    // 0 set up (joined or started), -1 failure, 1 the connection to join is busy (try again).
    int initializeCheckBusy(const char* host, unsigned long domainId, unsigned long appId, unsigned long appType,
                            RYBkpLevel level, const char* jobToken, const char* hostMangled, bool direct,
                            bool multiplexed);
    // On a listed candidate, under globalLock: whether the stream of `jobId` should use it.
    bool shouldJobJoin(long long jobId, unsigned int updateIndexCount, UIConnection* minRef, unsigned int pass);
    // Starts "updateIndex.exe" (or, in Unix mode, attaches the remote library) and sends the
    // init on the own session; 0 / -1.
    int startUpdateIndex(const char* host, unsigned long domainId, unsigned long appId, unsigned long appType,
                         RYBkpLevel level, const char* jobToken, const char* hostMangled);

    // --- the indexing-service road ---
    // 0 = start service `serviceId`, non-zero = join it (Unix mode: always 0); reads the map
    // under m_lock.
    int shouldJobJoinService(long long jobId, int& serviceId);
    // Joins the job's stream to a running service or starts one; 0 or the failing step's code.
    int connectToIndexingService(const char* host, long long jobId);
    // 0 when the service answers (or was relaunched) and the stream is counted on it, -1
    // otherwise. The caller holds serviceSetupLock; the map is touched under m_lock.
    int checkIfIndexingServiceIsRunning(const char* host, long long jobId, int serviceId);
    // Caller holds m_lock: one more stream of the job on the service.
    void addNewConnection(long long jobId, int serviceId);
    // A session of the service's pool (11 tries, 5 s after each failure); null on failure.
    bool getSessionFromPool(CRyNetwork*& pooled);
    // Sends `request` and, when `reply` is given, receives the reply into *reply (the caller
    // deletes it). A reply that does not come in time is no failure: true with *reply null.
    // With `keepSession` the session used is handed out and the caller gives it back.
    // Both helpers: a session whose exchange did not end in step (send failed, reply missing
    // or of another id) is dropped before it is handed out or given back, and a failure marks
    // the connection failed; neither helper ever clears an earlier failure (sendFailed is
    // sticky).
    // Progress notices (see isProgressNotice) are read past to the final reply, at most
    // kMaxProgressNotices of them; with `replyTag` a reply of another class is out of step too.
    bool sendXMLMessageToIndexingService(KZMessageBase* request, KZMessageBase** reply, CRyNetwork** keepSession,
                                         uint32_t replyTag = 0);
    // A processing answer that says the work goes on: its final reply is still to come.
    static bool isProgressNotice(const KZMessageBase& reply);
    static constexpr int kMaxProgressNotices = 4096;
    // The same for a binary message (the record under `request`); a reply is awaited only
    // when `replyId` is non-zero and `reply` is given. A time-out or another id is a failure.
    bool sendXDRMessageToIndexingService(rysDatabuf_v2* request, unsigned long messageId, unsigned long unused,
                                         unsigned long replyId, rysDatabuf_v2* reply, CRyNetwork** keepSession);
    void markJobAsFailed(const char* serviceName, long long jobId);
    bool isJobFailed(long long jobId);
    // A stream of the job could not deliver its done message: its service ends the job.
    bool streamIncomplete(long long jobId);
    // Undoes the stream's bookkeeping on its service; always true.
    bool releaseConnection(long long jobId, bool unused);
    // 0 / -1; takes m_lock for the bookkeeping and, for the last stream of an incomplete job,
    // serviceSetupLock to mark the job ending before its done exchange (run under no lock).
    int deleteConnection(long long jobId);
    // Gives the pool back to the service entry that owns it; true for a null pool.
    static bool releaseSessionPool(RyNetworkPool* pool);

    // Once-per-process reads forgotten, so that the next use reads them again (tests).
    static void resetServiceSettings();
    // The reply waits of the two request helpers (seconds; read on first use).
    static int xmlReplyTimeoutSec();
    static int xdrReplyTimeoutSec();

    // What a test may look at.
    bool isConnected() const { return connected; }
    bool hasSendFailed() const { return sendFailed; }
    int references() const { return numReferences; }
    int getLocalPlatformType() const { return localPlatformType; }
    CRyNetwork& ownSession() { return session; }
    // Unix mode off and the service switch kept: the indexing-service road.
    bool getUnixMode() const { return unixMode; }

    // The requesting client name of attaches: the central server's when bit 0 of the
    // platform type is set, else this machine's.
    static std::string requesterName();

    // Process-wide state (defined with the other process-wide objects).
    static ZBCritSect globalLock;
    static std::map<int, IndexingServiceInfo> m_connectionlst;
    static uint32_t maxUpdateIndexes;
    static uint32_t maxPerUpdateIndex;

private:
    friend class UIConnectionPtr;
    friend struct UIConnectionProbe; // tests set up connection states through it

    // Whether the own session is to be closed now (connected, and the leaving stream is its
    // only reference); a listed connection then leaves the list. Decided under globalLock.
    bool lastReferenceLeaves();
    // Closes the own session when the leaving stream is its last (see lastReferenceLeaves); the
    // answers that came in the close's drain, which no request waited for. `peerEnded` (when
    // given): false when the close was this side's and the drain ran out before the peer ended
    // (an answer may still have been on its way); true otherwise. `owed`: whether an answer is
    // owed, which the drain then waits for as an answer wait (see idxDisconnect).
    int closeWhenLast(bool* peerEnded = nullptr, OwedAnswer* owed = nullptr);
    // After an answered request on this connection's session: notes whether the answer gave
    // doubt that answers run behind their requests (a report answered with the text the report
    // before it carried, as a late copy of that answer would).
    void noteAnswer(UIMessage& message);
    // Caller holds globalLock: unlinks this connection from the legacy list (if in it).
    void leaveList();
    // The connection whose session carries this stream: the delegate, or this one.
    UIConnection* carrier() { return delegate.get() ? delegate.get() : this; }
    // Attaches the own session to the media server's remote index library (six tries, 1 s
    // apart); false (logged) when every try failed.
    bool attachRemoteLibrary(const char* host, const std::string& requester);
    // The service branch of startIndexingService.
    int startServiceBranch(const char* host, long long jobId, int serviceId);
    // The session a request helper uses: the own one in Unix mode, else a pooled one.
    CRyNetwork* requestSession(const char* helper);
    // A request helper's session after the exchange: handed out, or back to the pool.
    void finishRequestSession(CRyNetwork* used, CRyNetwork** keepSession);
    // Resets the own session, attaches it to the media server as the remote command that
    // launches `service` and waits for the started message; false (logged) on failure.
    bool launchService(const char* host, const std::string& service, const std::string& requester, bool nasBackup);
    // Gives a pool the connection still holds back to the entry of `serviceId` (deleted when
    // nobody holds it), then makes and initialises a new pool; null (logged) on failure.
    RyNetworkPool* newSessionPool(const std::string& service, const char* host, const std::string& requester,
                                  int serviceId);
    static void resetServiceChoiceSettings();
    // Caller holds serviceSetupLock: marks the job ending when it is still listed on the
    // connection's service without a counted stream; false when a stream carries it on.
    bool markJobEnding(long long jobId);
    // Whether any service is being told that the job ended (m_lock taken).
    static bool jobEnding(long long jobId);
    // Caller holds serviceSetupLock once: while the job is ending, lets the lock go for a pause
    // and takes it again, so that a new stream of the job is counted only once its service
    // ended it, and other jobs' set-ups go on meanwhile.
    void waitWhileJobEnds(long long jobId);
    // The XML BackupDone of a job that one of its streams left unfinished, and its answer logged.
    void sendBackupDone(long long jobId);
    // Caller holds m_lock: the job leaves the entry and its failed list; the connection's pool
    // goes back when the entry has no job left.
    void forgetJob(IndexingServiceInfo& info, long long jobId);
    // The init payload of the stream.
    void fillInit(FSIUpdateIndexInit80& init, const char* clientName, unsigned long domainId, unsigned long appId,
                  unsigned long appType, RYBkpLevel level, long long job, unsigned long phase, unsigned long attempt,
                  unsigned long counter);
    // Sends the stream's init through send() (the delegate's session when joined) and waits
    // for its acknowledgment; 0, or -1 (logged; the delegate marked failed when nothing came).
    int sendInit(const char* clientName, unsigned long domainId, unsigned long appId, unsigned long appType,
                 RYBkpLevel level, long long job, unsigned long phase, unsigned long attempt, unsigned long counter);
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
    std::atomic<bool> sendFailed; // set by any stream of a shared connection
    bool connected;
    bool busy;
    bool vsfMode;
    CRyNetwork* vsfSession;
    int numReferences;
    int ack;
    CRyNetwork session;
    int serviceId;
    // The entry of serviceId once the stream is counted on it (map entries never move).
    IndexingServiceInfo* serviceEntry;
    ZBCritSect refCs;
    std::map<long long, DaverudJobIdDescriptor> jobs;
    bool singleConnectionMode;
    TCacheTypeEnum cacheType;
    int localPlatformType;
    bool initFlag;
    RYBkpJobClient* bkpJobClient;
    // The stream's job id (TDebuggable keeps the logging job id apart); the job-stream
    // bookkeeping of a shared connection sets it from every stream's thread.
    std::atomic<long long> jobId;
    // The restart text the last answered report carried, and whether an answer on the own
    // session gave doubt that answers run behind (noteAnswer); read by the end of the backup.
    std::string lastReportText;
    bool answersMayRunBehind = false;
};

// Head of the process-wide list of legacy update-index connections.
extern UIConnection* firstUIConnection;
