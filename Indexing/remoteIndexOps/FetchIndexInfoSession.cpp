// The look-up session's life: construction, configuration, the initialisations, upkeep
// (probe and age) and the end request.
#include "remoteIndexOps/FetchIndexInfo.h"

#include "base/RyClock.h"
#include "config/RYPlatformInfo.h"
#include "icommon/jobToken.h"
#include "net/ReplyGuard.h"
#include "remoteIndexOps/MediaServerChoice.h"
#include "remoteIndexOps/BrowseLocalName.h"
#include "remoteIndexOps/RemoteIndexLibrary.h"
#include "site/ArMgrClientAPI.h"
#include "site/ERAppId.h"
#include "site/I2Utils.h"
#include "xml/Common.h"
#include "xml/IdxMetadata.h"
#include "xml/databrowse.h"

#include <algorithm>
#include <memory>

namespace {

// setTimeout picks its branch by comparing its argument with these two names. Any other key is
// still looked up there but changes no field.
const char* const kReceiveKey = "nFIINFORECVOBJTIMEOUTSEC";
const char* const kAgeKey = "nFETCHINDEXINFOTIMEOUTMIN";
// The largest signed 32-bit number, passed as the upper time bound so that the search for an
// application's last archive file is in practice not cut off by time.
const uint64_t kLastAfileTimeBound = 0x7FFFFFFF;
const uint64_t kLastAfileType = 2;
const int kDisconnectSec = 1;

// A look-up's acknowledgement has no fixed place among its replies: one that a media server
// sends after the last batch is left on the session, where the look-up no longer reads. Before
// the next request such whole acknowledgements of code 0 are read and dropped; one that the
// network cut in two gets a short wait for its rest. Whatever else waits (a failed
// acknowledgement, a batch, part of a message that does not come whole) leaves the session out
// of step for the readiness check that follows. A peer that keeps sending acknowledgements
// is not read for ever: they count against the request's bound (LookupAckBound.h), whose wait
// starts again here, and past it the session is dropped. A job told to quit is not held here
// either: the quit flag is asked before each wait, as the look-up asks it before each of its own.
constexpr int64_t kPartFrameWaitMs = 5000;

// False when the job was told to quit (the session is then dropped).
bool dropTrailingAcks(CRyNetwork& session, LookupAckBound& acks, int waitSec, const std::function<bool()>& quitAsked,
                      ScopedLog& log) {
    acks.restartWait(waitSec);
    for (;;) {
        // Worked out afresh on each turn, so the wait bounds the whole loop and not each
        // acknowledgement. A session that sends one every second still runs out of time.
        const int64_t left = acks.leftMs();
        if (left <= 0) {
            session.DropOutOfStep("acknowledgements keep coming after the last batch of a look-up");
            // True although the session was dropped: false is kept for a job told to quit.
            // checkConnection goes on to its readiness check and decides there whether to
            // initialise again.
            return true;
        }
        // A wait of 0 just asks what has already arrived. No whole message and no part of one
        // means nothing is left to drop, which is the normal way out of the loop.
        if (!session.AwaitPartFrame(0)) {
            if (!session.HasPartFrame()) return true;
            if (quitAsked && quitAsked()) {
                log.debug(3, "Job status is not running. Not waiting for the rest of an acknowledgement");
                session.DropOutOfStep("a job told to quit while an acknowledgement was arriving");
                return false;
            }
            // The shorter wait wins: with 2000 ms left of the bound this waits 2000 ms, with 60000
            // ms left it waits 5000. If the rest does not come, the part stays where it is for the
            // readiness check to find.
            if (!session.AwaitPartFrame(std::min(left, kPartFrameWaitMs))) return true;
        }
        uint32_t id = 0;
        bool isXml = false;
        // Peeking leaves the message on the session. Anything but an acknowledgement must stay
        // unread, or the readiness check in checkConnection would miss that the session is out of
        // step.
        if (session.PeekMessage(id, isXml, 0).IsError() || !isXml || id != Common::Tag_Ack) return true;
        unsigned long tag = 0;
        KZMessageBase* received = nullptr;
        COzError err = session.ReceiveXMLMessage(&tag, &received, nullptr, 0, 0);
        // Ownership is taken before the error is looked at, so a message handed over together with
        // an error is freed too.
        std::unique_ptr<KZMessageBase> ack(received);
        uint32_t code = 0;
        std::string text;
        if (!err.IsError() && ack) readAck(*ack, code, text);
        // The error and the null message are tested on their own because code is still 0 when
        // nothing could be read, and 0 alone would pass for success.
        if (err.IsError() || !ack || code != 0) {
            session.DropOutOfStep("a failed acknowledgement after the last batch of a look-up");
            return true;
        }
        if (!acks.take()) {
            session.DropOutOfStep("acknowledgements keep coming after the last batch of a look-up");
            return true;
        }
        log.debug(3, "Got the acknowledgement for the lookup request");
    }
}

} // namespace

FetchIndexInfo::FetchIndexInfo() = default;

FetchIndexInfo::FetchIndexInfo(GETINDEXARCHINFO_FLAGS flags) { setInitFlags(flags); }

// A constructor has no return value, so the outcome of the initialisation is kept in initStatus.
// Whoever builds the object this way has to look there before using the session.
FetchIndexInfo::FetchIndexInfo(long long jobId, int orbGrid, unsigned flags) {
    setInitFlags(flags);
    initStatus = initByJobId(orbGrid, jobId);
}

FetchIndexInfo::~FetchIndexInfo() {
    ScopedLog log("FetchIndexInfo::~FetchIndexInfo()");
    // Called whether or not an initialisation ever succeeded. A failure is just logged, since a
    // destructor has nobody to report it to.
    if (end() != 0) log.debug(3, "end request not sent at destruction");
}

// Reads the setting anew at each call: init does so for the reply timeout and checkConnection for
// the session age, so a changed setting takes effect at the next of these calls. A null key leaves
// both fields as they were.
void FetchIndexInfo::setTimeout(const char* key) {
    ScopedLog log("FetchIndexInfo::setReceiveObjectTimeoutSeconds()");
    if (!key) {
        log.debug(1, "key is null.");
        return;
    }
    std::string name = key;
    RYPlatformInfo info;
    int value = 0;
    // found is kept apart from value, because a configured 0 and a missing setting are treated
    // differently below.
    bool found = info.getNumber("~Ryd", key, &value) != 0;
    if (name == kReceiveKey) {
        if (!found) {
            receiveObjectTimeoutSeconds = kDefaultReceiveSec;
        } else if (value < kMinReceiveSec) {
            // A configured value under the minimum, 0 and negative numbers included, is raised to
            // the minimum. A missing setting gets the default instead.
            receiveObjectTimeoutSeconds = kMinReceiveSec;
            log.debug(3, "FETCHINDEXINFO timeout is configured less than 30 minutes. Choosing 30 minutes which is "
                         "default");
        } else {
            receiveObjectTimeoutSeconds = value;
            log.debug(3, "FETCHINDEXINFO timeout overridden by registry to %d seconds", receiveObjectTimeoutSeconds);
        }
        // A send or file transfer that moves no byte for as long as a reply may take ends there
        // (the media server stopped reading while it keeps the session).
        session.SetStallLimitMs(int64_t(receiveObjectTimeoutSeconds) * 1000);
    } else if (name == kAgeKey) {
        // A configured 0 is stored as it is and switches off the age check in checkConnection. The
        // default applies just when the setting is missing.
        fetchIndexInfoTimeoutMin = found ? value : kDefaultSessionAgeMin;
    }
}

// The shorter forms of init pass 0 for the numbered fields they lack and an empty token. The
// numbers are all plain unsigned, so the count of arguments alone selects the form: one argument
// left out compiles and shifts the meaning of the others.
int FetchIndexInfo::init(std::string& name, unsigned orbGrid, unsigned app, unsigned stamp, unsigned type) {
    return init(name, orbGrid, app, 0, 0, stamp, type, std::string());
}

int FetchIndexInfo::init(std::string& name, unsigned orbGrid, unsigned app, unsigned field9, unsigned stamp,
                         unsigned type) {
    return init(name, orbGrid, app, 0, field9, stamp, type, std::string());
}

int FetchIndexInfo::init(std::string& name, unsigned orbGrid, unsigned app, unsigned field3, unsigned field9,
                         unsigned stamp, unsigned type) {
    return init(name, orbGrid, app, field3, field9, stamp, type, std::string());
}

// The form that does the work: it checks the request, stores its values for reinit, attaches to
// the media server, sends one request and waits for one acknowledgement. It returns 0 on success,
// -1 when the server answers with a nonzero code, -2 for invalid input, -3 for attach, send or
// receive trouble and -4 when a value could not be looked up.
int FetchIndexInfo::init(std::string& name, unsigned orbGrid, unsigned app, unsigned field3, unsigned field9,
                         unsigned stamp, unsigned type, std::string token) {
    // Held through the network wait as well. checkConnection already holds this lock when it gets
    // here through reinit, so the same thread must be able to take it twice.
    RyCriticalSectionLock held(&lock);
    ScopedLog log("FetchIndexInfo::init()");
    // These run again at every reinit, so they have to bear repetition.
    databrowse::RegisterSubsystem();
    Indexing::RegisterSubsystem();
    IdxMetadata::RegisterSubsystem();
    Common::RegisterSubsystem();

    // A caller's timestamp counts just with ExactIndex or LastInCycle. It is cleared before the
    // TidewellToTime step, which may then put in a time of its own.
    if (!(initFlags & (ExactIndex | LastInCycle))) stamp = 0;
    log.debug(1, "Inputs:SpoolNode %s OrbgridId %lu appId %lu timeStamp %lu appType %lu", name.c_str(),
              (unsigned long)orbGrid, (unsigned long)app, (unsigned long)stamp, (unsigned long)type);
    bool valid = true;
    if (orbGrid == 0 || app == 0 || type == 0) {
        log.debug(1, "Invalid input arguments");
        valid = false;
    }
    // This time replaces whatever was passed in. reinit hands back the stored timestamp, but under
    // this flag it is worked out again, so a reopened session may ask for a later time than the
    // first one did.
    if (initFlags & TidewellToTime) {
        RYPlatformInfo info;
        unsigned long minutes = 0;
        if (info.getNumber("EventManager", "TIDEWELL_TO_TIME_IN_MINUTES", &minutes)) {
            log.debug(1, "Tidewell agent to-time is set to [%lu] mins from registry", minutes);
            // Minutes become seconds and are taken from the current time: with the clock at
            // 1700000000 and 90 minutes configured, the stamp is 1700000000 - 5400 = 1699994600.
            // The DR backup time is asked for just when this setting is missing.
            stamp = uint32_t(ryclock::now()) - uint32_t(minutes * 60);
        } else {
            long long drJob = 0, drStart = 0;
            std::string why;
            if (ERAppId::getDRBackupTimeForDelayStubbing(app, drJob, drStart, why, 0, nullptr) < 0) {
                log.debug(1, "Failed to get last DR backup time with error [%s]", why.c_str());
                // Leaves at once instead of clearing valid, since without this time there is no
                // timestamp to send.
                return -4;
            }
            log.debug(1, "Timestamp will be set to last DR Backup Job [%lld] DR Backup start time [%lu]", drJob,
                      (unsigned long)uint32_t(drStart));
            stamp = uint32_t(drStart);
        }
    }

    // Every rule is checked, so the log names every fault of the request.
    if ((initFlags & ExactIndex) && (initFlags & LastInCycle)) {
        log.debug(1, "Validation failed: ExactIndex received with LastInCycle");
        valid = false;
    }
    if (initFlags & UseCurrentBackup) {
        if (initFlags & (ExactIndex | LastInCycle)) {
            log.debug(1, "Validation failed: UseCurrentBackup received with either ExactIndex or LastInCycle");
            valid = false;
        }
        if (stamp != 0 && !(initFlags & TidewellToTime)) {
            log.debug(1, "Validation failed: UseCurrentBackup received with exact timestamp");
            valid = false;
        }
        long long jobId = 0;
        unsigned long phase = 0, attempt = 0, counter = 0;
        // UseCurrentBackup identifies the backup by the token, so the token must parse and must
        // carry a job id other than 0. The forms of init without a token parameter are therefore
        // no use with this flag.
        if (!parseJobToken(token.c_str(), jobId, phase, attempt, counter)) {
            log.debug(1, "Validation failed: Unable to parse the job token [%s]", token.c_str());
            valid = false;
        } else if (jobId == 0) {
            log.debug(1, "Validation failed:JobId is 0 during parse the job token [%s]", token.c_str());
            valid = false;
        }
        jobIdFromToken = jobId;
    }
    // Each flag test is turned into 0 or 1 before adding, so the sum counts the options chosen and
    // not their bit values. LatestBackup with ByJobId gives 2 and is refused; none of the three
    // gives 0 and is accepted.
    if (int(bool(initFlags & LatestBackup)) + int(bool(initFlags & LatestBackupPIT)) + int(bool(initFlags & ByJobId)) >
        1) {
        log.debug(1, "Validation failed: More than one option received: LatestBackup, LatestBackupPIT, ByJobId");
        valid = false;
    }
    if ((initFlags & AllVersions) && (initFlags & AllVersionsPIT)) {
        log.debug(1, "Validation failed: More than one option received: AllVersions, AllVersionsPIT");
        valid = false;
    }
    if (!valid) {
        log.debug(1, "Validation failed. Abort the request");
        return -2;
    }

    // A name the object already holds wins over the argument. An empty argument is thus accepted
    // once a name is known, which initByAfileId and initBySubclientInternal rely on when their
    // look-up brings none.
    if (spoolNodeName.empty()) spoolNodeName = name;
    if (spoolNodeName.empty()) {
        log.debug(1, "spoolNodeName is empty");
        return -2;
    }
    // Must come before the request is started, as the acknowledgement bound and receiveReply both
    // use the timeout set here.
    setTimeout(kReceiveKey);
    // Stored before the attach, so that reinit can repeat the same request even if the attach or
    // the send below fails.
    orbGridId = orbGrid;
    appId = app;
    timeStamp = stamp;
    initField9Value = field9;
    appType = type;
    initField3Value = field3;
    jobToken = token;

    // A copy is handed over, so spoolNodeName keeps the name as given and a reinit starts from the
    // same text.
    std::string mangled = spoolNodeName, clientName;
    if (GetMangledHostName(mangled, clientName) != 0) {
        log.debug(1, "Failed to fetch host name for spoolnode %s", spoolNodeName.c_str());
        return -4;
    }
    log.debug(3, "Mangled spoolnode name %s, clientFocusName %s", mangled.c_str(), clientName.c_str());
    std::string ownName = idxbrowse::localClientName();
    bool aborted = false;
    COzError err = I2::Utils::PowerOn_And_AttachToRemoteDLL(session, remoteIndexLibrary(), mangled.c_str(),
                                                            ownName.c_str(), &aborted, kRemoteIndexAttachSec);
    if (err.IsError()) {
        log.debug(1, "attach to '%s' failed, code '%s'\n", mangled.c_str(), errorMessage(err));
        return -3;
    }

    // The first argument of each setter is the field's number in the message, and the receiver has
    // to agree on it. cacheType, pageSize and initField18Value are not parameters of init: they
    // come from the object and must be set before the call.
    Indexing::FetchIndexInfoInitReq request;
    request.setint64(1, orbGridId);
    request.setint64(2, appId);
    request.setint64(3, field3);
    request.setint64(8, timeStamp);
    request.setint64(9, initField9Value);
    request.setint64(10, cacheType);
    request.setint64(11, appType);
    request.setint64(12, initFlags);
    request.setstring(13, clientName);
    request.setint64(17, pageSize);
    request.setint64(18, initField18Value);
    if (initFlags & UseCurrentBackup) request.setstring(19, token);
    log.debug(3, "Initflags:%lu, Pagesize:%lu", (unsigned long)initFlags, (unsigned long)pageSize);
    // Set up before the send, so each early return below (send failed, no reply, wrong kind of
    // message) leaves the request marked as not answered.
    ReplyGuard inStep(&session, "init request not answered");
    // The same acks_ is later given to dropTrailingAcks, so acknowledgements read there count
    // against the bound started here.
    acks_.startRequest(receiveObjectTimeoutSeconds);
    err = session.SendXMLMessage(&request, 0, -1);
    if (err.IsError()) {
        log.debug(1, "Failed to send XML object with error '%s'", errorMessage(err));
        return -3;
    }

    std::unique_ptr<KZMessageBase> reply = receiveReply(log);
    if (!reply) return -3;
    // The session's age is counted from this moment. Each reinit that gets a reply sets it again,
    // which keeps checkConnection from finding the new session too old.
    sessionStartTime = (long long)ryclock::now();
    if (reply->getTagID() != Common::Tag_Ack) {
        log.debug(1, "Received Unexpected message");
        return -3;
    }
    // Released before the code is read: a refusal is still a complete answer, and the session
    // stays in step after it.
    inStep.answered();
    uint32_t code = 0;
    std::string text;
    readAck(*reply, code, text);
    log.debug(code ? 1 : 3, "FetchIndexInfoInitReq %s : errorCode=%u, error='%s'", code ? "FAILED" : "Finished successfully",
              code, text.c_str());
    // Every nonzero code becomes -1. The code and its text are found in the log and nowhere else.
    return code ? -1 : 0;
}

// Waits for one message, for at most receiveObjectTimeoutSeconds, and hands it to the caller, who
// owns it. Null means that there is nothing to read, and the reason has been logged by then.
std::unique_ptr<KZMessageBase> FetchIndexInfo::receiveReply(TDebuggable& log) {
    unsigned long tag = 0;
    KZMessageBase* received = nullptr;
    bool aborted = false;
    COzError err = session.ReceiveXMLMessage(&tag, &received, nullptr, 0, receiveObjectTimeoutSeconds, &aborted);
    std::unique_ptr<KZMessageBase> reply(received);
    // An aborted wait is not treated as a receive error. It falls through to the null test, so the
    // caller still gets null if no message came.
    if (err.IsError() && !aborted) {
        log.debug(1, "Failed to receive XML object with error '%s'", errorMessage(err));
        return nullptr;
    }
    if (!reply) log.debug(1, "ERROR - receiveObject() received unexpected(NULL) message");
    return reply;
}

// Turns a job id into an archive file id by taking the last entry of the job's file list, then
// carries on as initByAfileId.
int FetchIndexInfo::initByJobId(int orbGrid, long long jobId) {
    ScopedLog log("FetchIndexInfo::initByJobId()");
    log.debug(3, "inputs: orbGridId %d,jobId %lld", orbGrid, jobId);
    ArMgrClientAPI arMgr;
    GetArchFileListForJobArgsCC_t args;
    args.orbGridId = uint64_t(orbGrid);
    args.jobId = uint64_t(jobId);
    std::vector<GetArchFileListForJobRetCC_t> list;
    int rc = arMgr.getArchFileListForJob(&args, &list);
    // A failed question ends here too: going on would ask about archive file 0.
    if (rc != 0 || list.empty()) {
        log.debug(1, "arMgr.getArchFileListForJob failed");
        return -4;
    }
    uint32_t aFile = uint32_t(list.back().aFileId);   // archive-file ids are 32-bit numbers
    // Set before the next call because initByAfileId passes the flags on to getSNByAFile, and init
    // keeps the backup end time just under ExactIndex or LastInCycle.
    setInitFlags(ExactIndex);
    rc = initByAfileId(orbGrid, aFile);
    if (rc != 0) log.debug(1, "Failed to send init message for jobid %lld", jobId);
    return rc;
}

int FetchIndexInfo::initByCurrentJobId(std::string& name, unsigned orbGrid, unsigned app, unsigned type,
                                       std::string token) {
    ScopedLog log("FetchIndexInfo::initByCurrentJobId()");
    setInitFlags(UseCurrentBackup);
    // The timestamp is 0 here: the token tells which backup is meant. A token that does not parse
    // makes init return -2.
    int rc = init(name, orbGrid, app, 0, 0, 0, type, token);
    if (rc != 0)
        log.debug(1, "Failed to send init message for orbGridId %d, current job token [%s]", int(orbGrid),
                  token.c_str());
    return rc;
}

// Finds the spool node, application and backup end time of the archive file, then the application
// type, and passes them to init with the end time as the timestamp.
int FetchIndexInfo::initByAfileId(int orbGrid, long long aFileId) {
    ScopedLog log("FetchIndexInfo::initByAfileId()");
    log.debug(3, "inputs: orbGridId %d,aFileId %lld", orbGrid, aFileId);
    checkIdxEraseStatusRemoteParams params;
    // Here 0 means failure, the reverse of the arMgr calls in this class. A failure is tolerated
    // when the application, the end time and a node name are known all the same.
    if (getSNByAFile(params, orbGrid, aFileId, initFlags) == 0) {
        bool nameKnown = !params.spoolNodeName.empty() || !spoolNodeName.empty();
        if (params.appId != 0 && params.backupEndTime != 0 && nameKnown) {
            log.debug(3, "Failure in getSNByAFile. But all the required parameters are available");
        } else {
            log.debug(1, "Failed to get the spoolnode name using getSNByAFile(%d,%lld)", orbGrid, aFileId);
            return -4;
        }
    }
    unsigned long clientId = 0, type = 0;
    // init refuses a type of 0, so the type has to be found first. A negative result is the
    // failure here.
    if (getClientApptype_daverud(unsigned(orbGrid), unsigned(params.appId), clientId, type) < 0) {
        log.debug(1, "Failed to get the apptype for orbgridid %d appid %d", orbGrid, params.appId);
        return -4;
    }
    setInitFlags(NoJobControl);
    int rc = init(params.spoolNodeName, unsigned(orbGrid), unsigned(params.appId), uint32_t(params.backupEndTime),
                  unsigned(type));
    if (rc != 0) log.debug(1, "Failed to send init message for orbGridId %d, afileId %lld", orbGrid, aFileId);
    return rc;
}

// This and initBCDIndexBySubclient differ just in the values that go into the getSpoolNode
// question. With LastAfileOfApp set, that question is not asked and these values play no part.
int FetchIndexInfo::initBySubclient(unsigned orbGrid, unsigned app) {
    return initBySubclientInternal(orbGrid, app, 0, 12, 0, 0);
}

int FetchIndexInfo::initBCDIndexBySubclient(unsigned orbGrid, unsigned app, unsigned long long jobId,
                                            unsigned long long backupLevel) {
    return initBySubclientInternal(orbGrid, app, 6, 59, jobId, backupLevel);
}

int FetchIndexInfo::initBySubClientWithWebDb(unsigned, unsigned, unsigned) { return -1; }

// Two ways to the session: with LastAfileOfApp it finds the application's last archive file and
// continues by its id; otherwise it asks for the spool node and opens the session with no
// timestamp.
int FetchIndexInfo::initBySubclientInternal(unsigned orbGrid, unsigned app, unsigned aFileType, unsigned opCode,
                                            unsigned long long jobId, unsigned long long backupLevel) {
    ScopedLog log("FetchIndexInfo::initBySubclientInternal()");
    ArMgrClientAPI arMgr;
    if (initFlags & LastAfileOfApp) {
        GetLastAfileByAppArgs_t args;
        args.appId = app;
        args.orbGridId = orbGrid;
        args.upperTimeBound = kLastAfileTimeBound;
        args.aFileType = kLastAfileType;
        args.flags = 1;
        GetLastAfileByAppRet_t last;
        int rc = arMgr.getLastAfileByApp(&args, &last);
        // The call can succeed and still bring archive file id 0, which means no file was found
        // and is handled as a failure.
        if (rc == 0 && last.aFileId != 0) {
            log.debug(5,
                      "ArchiveManagerHQ::getArchFileByTime() returned  afile id [%d], copy id [%d], create time [%d] "
                      "for app id [%d]",
                      int(last.aFileId), int(last.copyId), int(last.createTime), int(app));
            // The orbGridId of the answer is used from here on, not the one the caller passed.
            return initByAfileId(int(last.orbGridId), (long long)last.aFileId);
        }
        log.debug(-1, "Failed to find archive file for the given appid [%d] - error num [%d], afile=[%d]", int(app),
                  rc, int(last.aFileId));
        return -1;
    }
    log.debug(3, "inputs: orbGridId %lu,appid %lu", (unsigned long)orbGrid, (unsigned long)app);
    GetSpoolNodeArgs_t args;
    args.jobId = jobId;
    args.opCode = opCode;
    args.backupLevel = backupLevel;
    args.appId = app;
    args.aFileType = aFileType;
    GetSpoolNodeRet_t found;
    // A failed question does not matter if a node name came back anyway or the object holds one
    // from before; init then uses the held name first.
    if (arMgr.getSpoolNode(&args, &found) != 0) {
        if (found.spoolNodeName.empty() && spoolNodeName.empty()) {
            log.debug(1, "Failed to get the spoolnode name for orbgridid %lu appid %lu", (unsigned long)orbGrid,
                      (unsigned long)app);
            return -4;
        }
        log.debug(3, "Failure in arMgr.getSpoolNode. But the spoolnode name is available");
    }
    unsigned long clientId = 0, type = 0;
    if (getClientApptype_daverud(orbGrid, app, clientId, type) < 0) {
        log.debug(1, "Failed to get the apptype for orbgridid %lu appid %lu", (unsigned long)orbGrid,
                  (unsigned long)app);
        return -4;
    }
    // This form takes the timestamp before the type, so the 0 is the timestamp.
    int rc = init(found.spoolNodeName, orbGrid, app, 0, unsigned(type));
    if (rc != 0)
        log.debug(1, "Failed to send init message for orbGridId %lu, appId %lu", (unsigned long)orbGrid,
                  (unsigned long)app);
    return rc;
}

// Repeats the last accepted request from the stored fields. The flags, cache type and page size
// are not passed, as init reads them from the object; a change made to them since then goes into
// the new request.
int FetchIndexInfo::reinit() {
    std::string name = spoolNodeName;
    return init(name, orbGridId, appId, initField3Value, initField9Value, timeStamp, appType, jobToken);
}

int FetchIndexInfo::checkConnection() { return checkConnection(nullptr); }

// To be called before a request on the session. It polls the connection, drops trailing
// acknowledgements, checks that nothing unread is left and last looks at the age. It returns 0
// when the session is usable or was opened again, -5 when it was closed and NoReinit forbids a new
// one, kQuitBeforeRequest for a job told to quit, and otherwise the code of the failed init.
int FetchIndexInfo::checkConnection(const std::function<bool()>& quitAsked) {
    RyCriticalSectionLock held(&lock);
    ScopedLog log("FetchIndexInfo::checkConnection()");
    bool alive = false;
    CSessionConnectionBase* connection = nullptr;
    COzError err = session.GetSessionConnLock(&connection);
    if (err.IsError() || !connection) {
        log.debug(3, "Failed to get socket connection. Error:[%s]", errorMessage(err));
    } else {
        long number = 0;
        bool interrupted = false;
        err = connection->StatusPoll(0, 0, &number, &interrupted);
        // Given back right after the poll, before the session is read again below.
        session.ReleaseSessionConn();
        // An interrupted poll says nothing about the connection, so it counts as alive. Otherwise
        // the poll must have no error and number must be 0.
        if (interrupted || (!err.IsError() && number == 0)) alive = true;
        else log.debug(3, "Lost RYSession connection. Error:[%s]", errorMessage(err));
    }
    // Bytes already waiting before a request are replies of an earlier one (a look-up that
    // ended early, a peer that answered twice): the session is out of step, not alive.
    if (alive && !dropTrailingAcks(session, acks_, receiveObjectTimeoutSeconds, quitAsked, log))
        return kQuitBeforeRequest;
    // Asked after the trailing acknowledgements are gone, so that a late but harmless one does not
    // cost a new connection.
    if (alive && !session.ReadyForRequest()) {
        log.debug(3, "Unread replies of an earlier request on the session.");
        alive = false;
    }
    if (!alive) {
        // No end request is sent on this path, because the connection is lost or out of step. It
        // is closed first, as init attaches again on the same session object.
        session.Disconnect(kDisconnectSec);
        if (initFlags & NoReinit) return -5;
        log.debug(3, "Lost RYSession connection. Sending init message..");
        int rc = reinit();
        if (rc != 0) {
            log.debug(1, "Failed to send init message");
            return rc;
        }
    }
    setTimeout(kAgeKey);
    uint64_t now = uint64_t((long long)ryclock::now());
    uint64_t start = uint64_t(sessionStartTime);
    // The test now >= start protects the unsigned subtraction: if the clock was set back, start
    // 1000 and now 990 would give a huge age and close a good session. With a limit of 30 minutes
    // the session is renewed from an age of 1800 seconds on, not yet at 1799.
    if (fetchIndexInfoTimeoutMin != 0 && now >= start &&
        now - start >= uint64_t(fetchIndexInfoTimeoutMin) * 60) {
        log.debug(3,
                  "Time out for the fetchindexinfo is %lu min, it is passed. Closing existing and opening new "
                  "connection with the SN",
                  (unsigned long)fetchIndexInfoTimeoutMin);
        // Unlike the lost connection above, this session still works, so the server is told first.
        // The result is ignored because the disconnect follows either way.
        end();
        session.Disconnect(kDisconnectSec);
        if (initFlags & NoReinit) return -5;
        int rc = reinit();
        if (rc != 0) {
            log.debug(1, "Failed to send init message");
            return rc;
        }
    }
    return 0;
}

// Sends the end request and waits for no reply. It does not disconnect after a successful send;
// checkConnection does that itself when it replaces an aged session.
int FetchIndexInfo::end() {
    RyCriticalSectionLock held(&lock);
    ScopedLog log("FetchIndexInfo::end()");
    Indexing::FetchIndexInfoEndReq request;
    COzError err = session.SendXMLMessage(&request, 0, -1);
    if (err.IsError()) {
        log.debug(1, "ERROR - sendObject() failed for FetchIndexInfoEndReq. Error:[%s]", errorMessage(err));
        // The message may have gone out in part, and anything sent after it would be read as its
        // remainder, so the session must not be used further.
        session.DropOutOfStep("end request not sent whole");
        return -3;
    }
    log.debug(3, "FetchIndexInfoEndReq was sent.");
    return 0;
}
