// The end-of-backup directory-change submission: sendDirChange hands a job's directory-change
// file (and optional files) to the index side of the media server. One SendDirChange object
// per call chooses the road: index version 2 sends nothing; the media server's indexing service
// takes the files by copy into the job's index-cache folder and reports when it has processed
// them; the legacy index builder "createIndex.exe", chosen by "nDisableIndexingService" of
// "EventManager", is started by remote command on a thread of its own, gets the files by file
// put and reports its progress in one-letter status messages.
//
// Results: 1 the index side reported success; 0 index version 2 (nothing sent); -1 any other
// failure; -2 the start failed with the whole job to fail, or the directory-change file could
// not be sent; -3 a heartbeat time-out, or an optional file could not be sent. Failures that a
// job must show are recorded as pending causes naming the media server.
//
// Threads: the caller's, apart from the legacy start thread, which works on its own copies of
// what it sends and has ended (or been shut out of the session and joined) before start returns.
#pragma once

#include "daverudifc/UpdateIndexTypes.h"
#include "icommon/TDebuggable.h"
#include "net/CRyNetwork.h"
#include "net/records/CreateIndexRecords.h"
#include "xml/Indexing.h"

#include <list>
#include <map>
#include <memory>
#include <string>
#include <utility>
#include <vector>

class RySemaphoreH;
class RyThread;

// The caller's cancellation hook: derive and override checkIfShouldQuit.
class CheckIfShouldQuit {
public:
    virtual ~CheckIfShouldQuit() = default;
    virtual bool checkIfShouldQuit() { return false; }
    // Asks the hook; a yes is remembered (toldToQuit never forgets it).
    bool shouldQuit() {
        bool quit = checkIfShouldQuit();
        if (quit) toldToQuit_ = true;
        return quit;
    }
    bool toldToQuit() const { return toldToQuit_; }

private:
    bool toldToQuit_ = false;
};

// The options of one submission. The caller owns the lists, the map, the texts and the hook.
struct SendDirChangeOptions {
    bool incrImageMode = false;
    bool finalize = false;
    bool sendGuiOverrideUpdate = true;
    bool guiOverrideUpdateFlag = true;
    CheckIfShouldQuit* quitHook = nullptr;
    bool spoolNodeFlag = false;
    unsigned int heartbeatTimeout = 240;   // seconds; the configuration can raise it
    int jobOptions = 0;
    std::list<std::string>* optionalFiles = nullptr;
    bool legacyOption2 = false;
    unsigned int pruningTime = 0;
    const char* clientName = nullptr;
    std::map<std::string, std::list<std::string>>* optionalFilesSub = nullptr;
    long long snapJobId = 0;
    bool legacyOption80 = false;
    bool legacyOption100 = false;
    Indexing::CreateIndexExtendedParameters* extendedParameters = nullptr;
};

// The arguments of a component directory change; the caller owns everything it points to.
struct _SendDirChangeInfo {
    unsigned int orbGridId = 0;
    unsigned int appId = 0;
    int backupType = 0;
    const char* jobToken = nullptr;
    long long snapJobId = 0;
    const char* spoolNodeName = nullptr;
    const char* dirChangeFile = nullptr;
    char delimiter = '/';
    bool incrImageMode = false;
    bool finalize = false;
    bool sendGuiOverrideUpdate = true;
    bool guiOverrideUpdateFlag = true;
    CheckIfShouldQuit* quitHook = nullptr;
    bool spoolNodeFlag = false;
    unsigned int heartbeatTimeout = 240;
    int jobOptions = 0;
    std::list<std::string>* optionalFiles = nullptr;
    const char* clientName = nullptr;
    std::list<std::string>* components = nullptr;
    std::map<std::string, std::list<std::string>>* optionalFilesSub = nullptr;

    // Logs the record at level 3.
    void Dump() const;
};

// Optional files as (local path, name announced to the builder).
using OptionalFileList = std::vector<std::pair<std::string, std::string>>;

// The semaphore of the legacy start.
class RySemaphore {
public:
    explicit RySemaphore(long initialCount);
    ~RySemaphore();
    RySemaphore(const RySemaphore&) = delete;
    RySemaphore& operator=(const RySemaphore&) = delete;
    bool wait(unsigned long milliseconds);
    void release(long count);

private:
    RySemaphoreH* handle_;
};

// The parameters of one legacy start. The start thread owns a share of the block they live in
// (with the init record and the texts it points to), so nothing it uses can go away under it.
struct SpawnThreadParam {
    static constexpr size_t kNameBytes = 257;

    RySemaphore* semaphore = nullptr;
    CRyNetwork* session = nullptr;
    std::string errorString;
    bool failed = true;
    char spoolNodeName[kNameBytes] = {0};
    char myName[kNameBytes] = {0};
    std::string clientName;
    bool spoolNodeFlag = false;
    std::string commandArgs;
    FSICreateIndexInit init;
    std::string jobToken;            // init.jobToken points here
    std::string extendedParameters;  // init.extendedParametersXml points here
};

// Runs SpawnThread on a thread of its own and lets the caller wait for it on a semaphore.
class TimedSpawn {
public:
    // What the caller and the thread share: the parameters and the semaphore the thread releases.
    struct Block {
        SpawnThreadParam param;
        RySemaphore semaphore{0};
    };
    explicit TimedSpawn(std::shared_ptr<Block> block);
    // Shuts the session under a thread still running, then waits for it.
    ~TimedSpawn();
    TimedSpawn(const TimedSpawn&) = delete;
    TimedSpawn& operator=(const TimedSpawn&) = delete;

    bool wait(unsigned long milliseconds);
    SpawnThreadParam& getParam();

    static std::shared_ptr<Block> makeBlock();

private:
    std::shared_ptr<Block> block_;
    std::unique_ptr<RyThread> thread_;
    bool lastWait_ = false;
};

// The body of the start thread: starts the builder and sends the init.
void SpawnThread(SpawnThreadParam& param);
// Starts `program` on `host` by remote command over `session`; true when it runs.
bool execCreateIndex(const char* host, const char* program, const char* commandArgs, bool spoolNodeFlag,
                     CRyNetwork& session);
// Replaces the two names by the data-path interface pair the archive manager knows; true when
// done or not needed.
bool OverrideSpoolNodeInterfaceName(SpawnThreadParam& param);

// Records a pending cause of the job naming `text` (when not null) through a job client made
// for the call; nothing when none can be made.
void setPendingCause(long long jobId, const char* text, int code);

class SendDirChange {
public:
    static constexpr int kMaxWaitTries = 60480;
    static constexpr int kMinHeartbeatSec = 1800;
    static constexpr int kStatusWaitSec = 10;

    SendDirChange();
    virtual ~SendDirChange();
    SendDirChange(const SendDirChange&) = delete;
    SendDirChange& operator=(const SendDirChange&) = delete;

    // One submission (see the results above); `dirChangeFile` and `options` may be null. A
    // missing directory-change file becomes a one-line one, except on the legacy builder's road
    // the pre-9.0 way (job option 0x20), where none travels.
    int send(unsigned int orbGridId, unsigned int appId, int backupType, const char* jobToken,
             const char* spoolNodeName, const char* dirChangeFile, char delimiter, SendDirChangeOptions* options);

    bool isInterrupted() const { return interrupted; }
    bool getFailWholeJob() const { return failWholeJob; }
    bool getOneLineDchange() const { return oneLineDchange; }
    CRyNetwork* getSessionHandle() { return &session; }
    bool getUseIndexingService() const { return useIndexingService; }

    // The start of the index builder on either road and the wait until it is ready: 0, -1, or
    // the negative result of wait.
    int start(unsigned int orbGridId, unsigned int appId, int backupType, const char* jobToken,
              const char* spoolNodeName, char delimiter, SendDirChangeOptions* options);
    // Indexing-service road: attaches the index module and sends the init; 1, or 0 (the
    // job's pending cause recorded).
    int ConnectToIndexingService(const char* spoolNodeName, FSICreateIndexInit& init);
    // Reads status letters until the builder is ready or done: 0, -1 cancelled, -2 session or
    // protocol error, -3 heartbeat time-out or too many tries, -4 the builder failed.
    int wait(CheckIfShouldQuit* quitHook, int maxTries, unsigned int heartbeatTimeout);
    // Legacy road: announces the files, learns the folder, puts the optional files and then the
    // directory-change file: 0, -1, -2 (directory-change file failed), -3 (an optional file).
    int sendFiles(const OptionalFileList& files, const char* dirChangeFile, const char* spoolNodeName);
    // Puts one local file into the builder's folder: 0 (also for null), -1.
    int sendFile(const char* path);
    // Indexing-service road: learns the index-cache folder (indexCacheDir), copies the optional
    // files and the directory-change file into it and asks for their processing (after a
    // failed copy or a quit: the transfer-failed flag alone). 0 when everything was copied and
    // the request sent; -2 a file is missing (failWholeJob set, nothing copied, no request);
    // -1 any other failure, a quit included (interrupted set).
    int sendFilestoIndexingService(const OptionalFileList& files, const char* dirChangeFile,
                                   const char* spoolNodeName, CheckIfShouldQuit* quitHook);
    // Reads the service's answers in at most `maxTries` receives of 10 s: 1 processed, -1
    // failure reported, another message, a receive error or a quit; -3 no sign of life
    // (progress notice or answer) for more than `heartbeatTimeout` seconds; 0 the tries ran out.
    int waitForAck(CheckIfShouldQuit* quitHook, int maxTries, unsigned int heartbeatTimeout);
    // Does nothing with its arguments: 0. Nothing in the library calls it.
    int sendFilestoLogManager(unsigned int, OptionalFileList& files, int, unsigned long, std::string, int,
                              const char*, std::string, CheckIfShouldQuit* quitHook);

private:
    // The one-line directory change in a temporary file; its path, or empty (logged).
    std::string makeOneLineDirChange(char delimiter, bool incrImageMode);
    // Records the pending cause of the indexing-service attach with its four event arguments.
    void connectPendingCause(const char* spoolNodeName);
    int startLegacy(SpawnThreadParam& param, unsigned int heartbeatSec);

    SendDirChangeOptions ownOptions;
    bool interrupted = false;
    bool failWholeJob = false;
    bool oneLineDchange = false;
    CRyNetwork session;
    std::string indexCacheDir;
    bool pre90DirChange = false;
    bool useIndexingService = true;
    long long jobId = 0;
};

// The exported entry points (see the results above).
int sendDirChange(unsigned int orbGridId, unsigned int appId, int backupType, const char* jobToken,
                  const char* spoolNodeName, const char* dirChangeFile, char delimiter, bool incrImageMode,
                  bool finalize, bool sendGuiOverrideUpdate, bool guiOverrideUpdateFlag, CheckIfShouldQuit* quitHook,
                  bool spoolNodeFlag, unsigned int heartbeatTimeout, unsigned int jobOptions,
                  std::list<std::string>* optionalFiles, const char* clientName, long long snapJobId,
                  bool legacyOption100, Indexing::CreateIndexExtendedParameters* extendedParameters);
int sendDirChange(unsigned int orbGridId, unsigned int appId, int backupType, const char* jobToken,
                  const char* spoolNodeName, const char* dirChangeFile, char delimiter, bool incrImageMode,
                  bool finalize, bool sendGuiOverrideUpdate, bool guiOverrideUpdateFlag, CheckIfShouldQuit* quitHook,
                  bool spoolNodeFlag, unsigned int heartbeatTimeout, unsigned int jobOptions,
                  std::list<std::string>* optionalFiles, const char* clientName, long long snapJobId,
                  bool legacyOption100);
int sendDirChange(unsigned int orbGridId, unsigned int appId, int backupType, const char* jobToken,
                  const char* spoolNodeName, const char* dirChangeFile, char delimiter, bool incrImageMode,
                  bool finalize, bool sendGuiOverrideUpdate, bool guiOverrideUpdateFlag, CheckIfShouldQuit* quitHook,
                  bool spoolNodeFlag, unsigned int heartbeatTimeout, unsigned int jobOptions,
                  std::list<std::string>* optionalFiles, const char* clientName, long long snapJobId,
                  bool legacyOption100, Indexing::CreateIndexExtendedParameters* extendedParameters,
                  bool useExtendedParameters);
int sendDirChange(_SendDirChangeInfo& info);
