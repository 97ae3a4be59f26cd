// The session side of the remote file cache client: Initialize with the central server's
// details of the job, the connection to the service, the init and cleanup requests, the
// service-pack check and the archive-file check.
#include "RyRemoteFileCacheClient.h"
#include "RyRemoteFileCacheClient/ClientText.h"

#include "codecs/C7zip.h"
#include "net/HostTable.h"
#include "site/App_ExecuteSP.h"
#include "xml/KZSession.h"

#include <cerrno>

using rfcclient::kLevelAlways;

namespace {

// Opens a job's session and keeps requests and replies in step on it. Initialize gets the job's
// details from a stored procedure, settles ids and host, connects, and sends the init request;
// only an accepted opening sets initialized. After that exchange carries the requests: it has
// attachedForCall check the session, sends, waits, and drops the session when a late reply could
// pass for the next one. A dropped session is reopened by attachAgain from the saved initRequest.
// The details, job-option and archive-file look-ups go through runStoredProcedure and need no
// session.
constexpr int kSendTimeoutSec = 120;
constexpr int kInitReplySec = 120;
// Used by SendReceiveInitReq when the init request names an archive file, of this job or of an
// earlier one.
constexpr int kInitReplyWithAfileSec = 300;
constexpr const char* kServiceName = "RemoteFileCacheServer";
constexpr const char* kRequestKind = "RFC_AFILE";
// Job options that hold the job's media-server choice.
constexpr int64_t kJobOptionSnSelection[] = {85, 82};

// The text goes in as an argument of "%s", so a percent sign in it is printed and not taken as a
// format.
COzError invalid(const FXCodeLocation& at, const std::string& text) {
    return FXErrorUtil::ErrorErrNo(at, EINVAL, "%s", text.c_str());
}

} // namespace

// Defaulted here and not in the header, which only declares C7zip: destroying the unique_ptr to it
// needs the complete type that this file includes.
RyRemoteFileCacheClient::RyRemoteFileCacheClient() = default;
RyRemoteFileCacheClient::~RyRemoteFileCacheClient() = default;

// The reply must not be null; callers deal with silence first. The class has to be checked before
// a field is read, since the same field number can mean something else in another message.
COzError RyRemoteFileCacheClient::expectClass(const FXCodeLocation& at, const KZMessageBase* reply, uint32_t tag) {
    if (reply->getTagID() == tag) return COzError::Success();
    session.DropOutOfStep("reply of another class");
    return FXErrorUtil::ErrorErrNo(at, EINVAL, "Received incorrect response message, expected [%d], received [%lu].",
                                   int(tag), (unsigned long)reply->getTagID());
}

// On success the reply may still be null, and on failure it is null, so a caller tests the error
// first and the pointer second. Whatever the caller's pointer held before is released at the
// start.
COzError RyRemoteFileCacheClient::exchange(const char* fn, KZMessageBase& request, std::unique_ptr<KZMessageBase>& reply,
                                           int replySec, const char* sendFailure, const char* receiveFailure,
                                           const std::string& subject, bool logJobId) {
    reply.reset();
    // Serves both failure texts. The format must take exactly two strings, the subject and the
    // error. A wait that was aborted without an error is logged as "timed out" and returned as a
    // new ETIMEDOUT error, because passing on the empty error would read as success.
    auto fail = [&](const char* format, COzError err, bool aborted, const char* what) {
        int64_t job = logJobId ? int64_t(jobId) : 0;
        logger.DebugJob(kLevelAlways, fn, job, format, subject.c_str(), aborted ? "timed out" : errorMessage(err));
        return err.IsError() ? err.Push(FX_HERE) : FXErrorUtil::ErrorErrNo(FX_HERE, ETIMEDOUT, "%s timed out", what);
    };
    // A session that cannot be attached is reported with the send text, since for the caller the
    // request never went out.
    COzError attached = attachedForCall();
    if (attached.IsError()) return fail(sendFailure, attached, false, "send");
    bool aborted = false;
    COzError err = session.SendXMLMessage(&request, 0, kSendTimeoutSec, &aborted);
    if (err.IsError() || aborted) return fail(sendFailure, err, aborted, "send");
    KZMessageBase* received = nullptr;
    err = session.ReceiveXMLMessage(nullptr, &received, nullptr, 0, replySec, &aborted);
    // Takes ownership before the result is looked at, so a message handed over together with an
    // error is freed as well.
    reply.reset(received);
    if (err.IsError() || aborted) {
        reply.reset();
        // A reply that comes after its wait would answer the next request.
        session.DropOutOfStep(aborted ? "reply wait ran out" : "no reply");
        return fail(receiveFailure, err, aborted, "receive");
    }
    return COzError::Success();
}

// Say the reply to the second of five names in DownloadFiles is lost. The third name finds the
// session dropped and attaches again. If the fourth loses it once more, the fifth fails here
// without sending. The next public call starts with a fresh allowance.
COzError RyRemoteFileCacheClient::attachedForCall() {
    // A call whose re-attach failed sends nothing more, whatever state that attempt left.
    if (reattachTried && !reattachFailure.empty())
        return FXErrorUtil::ErrorErrNo(FX_HERE, EINVAL, "Session to [%s] could not be attached again: [%s]",
                                       snName.c_str(), reattachFailure.c_str());
    // Bytes already waiting are the reply of an earlier request (a service that answered
    // twice): the session is dropped. A dropped session is attached again, once per call.
    if (!initialized || session.ReadyForRequest()) return COzError::Success();
    if (reattachTried)
        return FXErrorUtil::ErrorErrNo(FX_HERE, EINVAL,
                                       "Session to [%s] was lost again; it is attached again only once per call",
                                       snName.c_str());
    // Set before the attempt, so that a failed one uses up the call's allowance too.
    reattachTried = true;
    COzError again = attachAgain();
    if (!again.IsError()) return again;
    // The text doubles as the mark of a failed attempt: the first test of this method looks at
    // whether it is empty.
    reattachFailure = errorMessage(again);
    // A session the service attached but did not open for the job (its init refused, or its
    // answer lost or of another class) is never used: the next call attaches again.
    session.DropOutOfStep("attached again without an accepted init");
    return again;
}

// The request's tag id selects the procedure. Success means only that it ran and its output could
// be parsed; an error the procedure reports inside the reply is left for the caller to check.
COzError RyRemoteFileCacheClient::runStoredProcedure(const KZMessageBase& request, KZMessageBase& reply,
                                                     const char* parseFailure, int logLevel) {
    static const char* fn = "RyRemoteFileCacheClient::runStoredProcedure";
    std::string in, out;
    if (request.serialize(in) != 0) return FXErrorUtil::ErrorErrNo(FX_HERE, EINVAL, "Failed to serialize xml message.");
    logger.DebugLvl(fn, logLevel, "Input of SP [%s]", in.c_str());
    App_ExecuteSP runner;
    if (runner.executeStoredProcedure(request.getTagID(), in, out) != 0) {
        // Written again at the level that is always logged, because the line above may have been
        // suppressed by the caller's level and the input is needed to understand the failure.
        logger.DebugLvl(fn, kLevelAlways, "Input of SP [%s]", in.c_str());
        return FXErrorUtil::ErrorErrNo(FX_HERE, EINVAL, "Failed to execute stored procedure. outXml=[%s]", out.c_str());
    }
    logger.DebugLvl(fn, logLevel, "Result of SP [%s]", out.c_str());
    if (reply.unserialize(out) != 0) {
        logger.DebugLvl(fn, kLevelAlways, "Input of SP [%s]", in.c_str());
        return FXErrorUtil::ErrorErrNo(FX_HERE, EINVAL, "%s", parseFailure);
    }
    return COzError::Success();
}

// Adds the second layer of checking to runStoredProcedure: field 25 of the reply is an error
// object, whose field 1 is the code and field 2 the text. A missing object or a zero code means
// success.
COzError RyRemoteFileCacheClient::GetDetailsFromHQ(App::GetRFCDetailsReq& request, App::GetRFCDetailsResp& reply) {
    COzError err = runStoredProcedure(request, reply, "Failed to unserialize xml message.", 1);
    if (err.IsError()) return err.Push(FX_HERE);
    const KZMessageBase* error = reply.findobject(25);
    if (error && error->getint64(1) != 0) {
        // Serialised a second time because the text that was sent existed only inside
        // runStoredProcedure.
        std::string in;
        request.serialize(in);
        logger.DebugLvl("RyRemoteFileCacheClient::GetDetailsFromHQ", kLevelAlways, "Input of SP [%s]", in.c_str());
        return FXErrorUtil::ErrorErrNo(FX_HERE, EINVAL, "Stored procedure failed due to error: [%s]",
                                       error->getstring(2).c_str());
    }
    return COzError::Success();
}

// A failed attempt leaves initialized false, so another may follow, but the members it had already
// set keep their values until then. GetSpoolNodeName can therefore have an answer even after a
// failure.
COzError RyRemoteFileCacheClient::Initialize(const std::string&, const std::string& guidArg, uint32_t orbGridArg,
                                             uint64_t jobArg, Indexing::RFCServerType serverTypeArg,
                                             Indexing::RFCOpenMode openModeArg, Indexing::RFCInitParams& initParams) {
    static const char* fn = "RyRemoteFileCacheClient::Initialize";
    if (initialized)
        return FXErrorUtil::ErrorErrNo(FX_HERE, EINVAL,
                                       "Error: Client already initialized for orbGridId:[%d] appGUID:[%s] jobId:[%d]",
                                       int(orbGridArg), guidArg.c_str(), int(jobArg));
    serverType = serverTypeArg;
    // The carry-over mode is handled as WriteWithInitParams until the reply shows whether an
    // earlier archive file exists. The argument keeps the original mode for that later decision.
    openMode = openModeArg == Indexing::RFCOpenMode_WriteCarryOver ? Indexing::RFCOpenMode_WriteWithInitParams
                                                                     : openModeArg;
    orbGridId = orbGridArg;
    jobId = jobArg;
    copyPrecedence = int32_t(initParams.getint64(10));
    // A job id is enough to ask with, as the reply can supply a missing OrbGrid id or GUID.
    // Without a job id both of them are required.
    if (jobArg == 0) {
        if (orbGridArg == 0) return invalid(FX_HERE, "Error: OrbGrid Id is zero!");
        if (guidArg.empty()) return invalid(FX_HERE, "Error: AppGUID is empty!");
    }

    App::GetRFCDetailsReq request;
    request.setstring(5, guidArg);
    request.setint64(9, orbGridArg);
    request.setint64(10, int64_t(jobArg));
    request.setint64(11, serverType);
    request.setstring(13, kRequestKind);
    request.setint64(22, copyPrecedence);
    request.setint64(25, initParams.getint64(11) != 0 ? 1 : 0);
    bool carryOver = initParams.isset(1) && initParams.getint64(1) != 0;
    if (carryOver) {
        request.setint64(19, int64_t(jobArg));
        request.setint64(17, 1);
        const KZMessageBase* earlier = initParams.findobject(2);
        // An earlier job is passed on only if its reference holds a non-zero field 4. For job 50
        // with 40 in that field, field 19 stays 50 and field 23 becomes 40; in WriteWithInitParams
        // mode field 10 becomes 40 too, so the look-up is then made for the earlier job.
        if (earlier && earlier->isset(4) && earlier->getint64(4) != 0) {
            request.setint64(23, earlier->getint64(4));
            request.setint64(24, earlier->getint64(3));
            if (openMode == Indexing::RFCOpenMode_WriteWithInitParams) request.setint64(10, earlier->getint64(4));
        }
    } else {
        request.setint64(17, 0);
    }
    // Marks an opening that writes or carries files over. For others the field stays unset instead
    // of being sent as 0.
    if (initParams.getint64(1) != 0 || openMode == Indexing::RFCOpenMode_WriteWithInitParams ||
        openMode == Indexing::RFCOpenMode_Write)
        request.setint64(20, 1);

    App::GetRFCDetailsResp reply;
    COzError err = GetDetailsFromHQ(request, reply);
    if (err.IsError()) return err.Push(FX_HERE);

    // The two ids follow different rules: the caller's OrbGrid id wins and the reply only fills a
    // zero, while a non-zero job id in the reply replaces the caller's.
    if (orbGridArg == 0) orbGridId = uint32_t(reply.getint64(24));
    if (reply.getint64(1) != 0) jobId = uint64_t(reply.getint64(1));
    if (reply.getint64(28) != 0) sourceJobId = uint64_t(reply.getint64(28));
    else if (initParams.getint64(9) != 0) sourceJobId = uint64_t(initParams.getint64(9));
    else sourceJobId = jobId;
    appGuid = guidArg.empty() ? reply.getstring(20) : guidArg;
    afileId = uint32_t(reply.getint64(2));
    detailsRefId = uint32_t(reply.getint64(3));
    remoteFolder = reply.getstring(4);
    appType = int32_t(reply.getint64(19));
    // Built after the reply has filled the missing ids: OrbGrid 2, GUID "G" and job 50 give
    // "2/G/50/". Listing and backup use it as the subject of their messages.
    jobFolderKey = std::to_string(orbGridId) + "/" + appGuid + "/" + std::to_string(jobId) + "/";

    // The caller's host counts only in read-only mode; in a writing mode it is ignored and the
    // host comes from the reply.
    const std::string& forced = initParams.getstring(5);
    if (!forced.empty() && openMode == Indexing::RFCOpenMode_ReadOnly) {
        snName = forced;
        logger.DebugLvl(fn, 3, "Forcing RFC SN to [%s]", snName.c_str());
    } else {
        // Packs two names and two ports into one string, which GetSpoolNodeName later takes apart
        // again with DemangleHostName.
        snName = MangleHostName(reply.getstring(12).c_str(), reply.getstring(8).c_str(), reply.getint64(16),
                                reply.getint64(17));
    }
    // Checks the final values, since the reply may have left gaps too. This comes before the
    // connection, so no service is launched for a job that is not fully identified.
    if (jobId == 0) return invalid(FX_HERE, "Error: JobId is zero! Job might be aged");
    if (orbGridId == 0) return invalid(FX_HERE, "Error: OrbGrid Id is zero!");
    if (appGuid.empty()) return invalid(FX_HERE, "Error: AppGUID is empty!");

    // Points into the reply, which therefore has to live until the init request has been filled
    // below.
    const KZMessageBase* earlierAfile = reply.findobject(18);
    if (!earlierAfile || earlierAfile->getint64(1) == 0) {
        // With nothing to carry over, the carry-over mode becomes a plain write and goes on to
        // connect.
        if (openModeArg == Indexing::RFCOpenMode_WriteCarryOver) {
            openMode = Indexing::RFCOpenMode_Write;
        } else if (initParams.getint64(1) != 0) {
            logger.DebugLvl(fn, 0,
                            "Skipped copying from previous RFC operation since previous backup did not upload any "
                            "remote file cache files");
            // Success without a session: initialized stays false, so a later DownloadFiles returns
            // its "Initialization not done" error.
            return COzError::Success();
        }
    }

    // Field 27 of the reply decides whether a failed connection also removes the job's stored
    // media-server choice.
    err = ConnectToRFCServer(snName, reply.getint64(27) != 0);
    if (err.IsError()) return err.Push(FX_HERE);

    Indexing::RFCInitReq init;
    init.setint64(1, serverType);
    init.setint64(2, openMode);
    init.setint64(3, int64_t(jobId));
    init.setstring(4, appGuid);
    init.setint64(12, afileId);
    init.setint64(13, detailsRefId);
    init.setint64(14, orbGridId);
    init.setint64(16, appType);
    // Points into the init message, so what is set through it below becomes part of that message.
    Indexing::RFCInitParams* params = init.getobject<Indexing::RFCInitParams>(15);
    if (openMode != Indexing::RFCOpenMode_Write) {
        params->setint64(1, request.getint64(17) != 0 ? 1 : 0);
        // This message is used as it stands when the reply named no earlier archive file, so field
        // 2 is set in the request and in the caller's parameters either way.
        KZMessageBase earlier(30, 2323);
        if (earlierAfile) earlier = *earlierAfile;
        params->setobject(2, &earlier);
        initParams.setobject(2, &earlier);
    }
    init.setint64(18, reply.getint64(28));
    params->setint64(10, copyPrecedence);

    // Copied once the last field is set and before sending, so attachAgain can repeat the complete
    // request. If the init then fails, initialized stays false and the copy is not used.
    initRequest = init;
    err = SendReceiveInitReq(init, true);
    if (err.IsError()) return err.Push(FX_HERE);
    // Comes last because attachedForCall attaches a dropped session again only for an initialised
    // client.
    initialized = true;
    return COzError::Success();
}

COzError RyRemoteFileCacheClient::attachAgain() {
    logger.DebugJob(kLevelAlways, "RyRemoteFileCacheClient::attachAgain", int64_t(jobId),
                    "Session to [%s] was dropped; attaching again", snName.c_str());
    // The job's media-server choice is kept even if this fails; only the connection made by
    // Initialize may remove it.
    COzError err = ConnectToRFCServer(snName, false);
    if (err.IsError()) return err.Push(FX_HERE);
    // The earlier job's files were carried over when the job was first opened; asking again
    // could make the service copy them over files this job has uploaded since. Clearing the
    // carry-over flag is enough: the earlier job's reference still names the opening as it was.
    Indexing::RFCInitReq init(initRequest);
    // The false argument asks for the object only if it is there. The flag is changed only where
    // it was set, so a plain write opening is repeated without gaining a field it never had.
    Indexing::RFCInitParams* params = init.getobject<Indexing::RFCInitParams>(15, false);
    if (params && params->isset(1)) params->setint64(1, 0);
    err = SendReceiveInitReq(init, true);
    return err.IsError() ? err.Push(FX_HERE) : COzError::Success();
}

// Works in two steps: the submitted launch fills the details, and Attach uses them to bind the
// session. A failure of either becomes an EINVAL error that names the host, since the underlying
// text alone may not.
COzError RyRemoteFileCacheClient::ConnectToRFCServer(const std::string& snArg, bool dropSelection) {
    static const char* fn = "RyRemoteFileCacheClient::ConnectToRFCServer";
    // The argument names the host when given: a cleanup launch has no initialised snName.
    const std::string& host = snArg.empty() ? snName : snArg;
    KZSession::LaunchOnDemandServiceReq launch;
    launch.setstring(1, host);
    launch.setstring(5, kServiceName);
    KZSession::LaunchOnDemandServiceDetails details;
    // Stays without an error unless one of the two steps fails, so the test after them covers
    // both.
    COzError failure;
    COzError err = onDemandClient.SubmitTask(launch, details);
    if (err.IsError()) {
        failure = FXErrorUtil::ErrorErrNo(FX_HERE, EINVAL, "Failed to submit task to RYD to lock the server [%s]:[%s]",
                                          host.c_str(), errorMessage(err));
    } else {
        err = onDemandClient.Attach(details, session);
        if (err.IsError())
            failure = FXErrorUtil::ErrorErrNo(FX_HERE, EINVAL, "Failed to attach to Remote Server [%s]:[%s]",
                                              host.c_str(), errorMessage(err));
    }
    if (!failure.IsError()) return COzError::Success();
    // The outcome of the removal is only logged; the caller gets the connection error whether it
    // worked or not.
    if (dropSelection) {
        logger.DebugLvl(fn, kLevelAlways, "Removing RFC Server selection in Job options on connect error to SN [%s]",
                        host.c_str());
        COzError removal = RemoveSNSelectionInJMJobJoboptions();
        if (removal.IsError())
            logger.DebugLvl(fn, kLevelAlways, "Warning : Removing RFC Server selection failed. Reason: [%s]",
                            errorMessage(removal));
    }
    return failure;
}

// Both ids must be known, so it can work only after Initialize has settled them. The request lists
// both option ids, so the choice is removed whichever of them holds it.
COzError RyRemoteFileCacheClient::RemoveSNSelectionInJMJobJoboptions() {
    static const char* fn = "RyRemoteFileCacheClient::RemoveSNSelectionInJMJobJoboptions";
    if (jobId == 0 || orbGridId == 0)
        return FXErrorUtil::ErrorErrNo(FX_HERE, EINVAL, "Invalid input parameter: JobID [%lu] OrbGridID [%u]",
                                       (unsigned long)jobId, orbGridId);
    App::DeleteJMJobOptionsReq request;
    request.setint64(2, int64_t(jobId));
    request.setint64(1, orbGridId);
    std::vector<int64_t> options(std::begin(kJobOptionSnSelection), std::end(kJobOptionSnSelection));
    request.setint64list(4, &options);
    logger.DebugLvl(fn, kLevelAlways, "Removing RFC Server selection in Job options");
    App::GenericResp reply;
    COzError err = runStoredProcedure(request, reply, "Failed to unserialize xml message.", 3);
    if (err.IsError()) return err.Push(FX_HERE);
    if (reply.getint64(1) != 0)
        return FXErrorUtil::ErrorErrNo(FX_HERE, EINVAL, "Stored procedure failed due to error: [%s]",
                                       reply.getstring(2).c_str());
    return COzError::Success();
}

// Talks to the session directly and not through exchange: attachedForCall, with which exchange
// begins, itself reaches this method through attachAgain. Without waitForReply, success means only
// that the request was sent.
COzError RyRemoteFileCacheClient::SendReceiveInitReq(Indexing::RFCInitReq& request, bool waitForReply) {
    static const char* fn = "RyRemoteFileCacheClient::SendReceiveInitReq";
    bool aborted = false;
    COzError err = session.SendXMLMessage(&request, 0, kSendTimeoutSec, &aborted);
    if (err.IsError() || aborted) {
        logger.DebugJob(kLevelAlways, fn, int64_t(jobId), "Failed to send RFCInitReq to server, err [%s]",
                        errorMessage(err));
        return FXErrorUtil::ErrorErrNo(FX_HERE, EINVAL, "SendXMLMessage failed. Error:[%s], Timed out:[%s]",
                                       errorMessage(err), aborted ? "Yes" : "No");
    }
    if (!waitForReply) return COzError::Success();
    const KZMessageBase* params = request.findobject(15);
    const KZMessageBase* earlier = params ? params->findobject(2) : nullptr;
    // Either source is enough for the longer wait: this job's archive file in field 12, or the
    // earlier one inside the init parameters. If the first is 0 and the second 7, the wait is 300
    // s; if both are 0, it is 120 s.
    bool withAfile = (earlier && earlier->getint64(1) != 0) || request.getint64(12) != 0;
    KZMessageBase* reply = nullptr;
    err = session.ReceiveXMLMessage(nullptr, &reply, nullptr, 0, withAfile ? kInitReplyWithAfileSec : kInitReplySec,
                                    &aborted);
    // Owns the message from here on, so every return below frees it, while the plain pointer is
    // still used for reading.
    std::unique_ptr<KZMessageBase> owned(reply);
    if (err.IsError() || aborted) {
        session.DropOutOfStep(aborted ? "init reply wait ran out" : "no init reply");
        logger.DebugJob(kLevelAlways, fn, int64_t(jobId), "Failed to receive RFCInitResp to server, err [%s]",
                        errorMessage(err));
        return FXErrorUtil::ErrorErrNo(FX_HERE, EINVAL, "ReceiveXMLMessage failed. Error:[%s], Timed out:[%s]",
                                       errorMessage(err), aborted ? "Yes" : "No");
    }
    if (!reply) {
        // The service's silence counts as success, as callers have always relied on.
        logger.DebugJob(kLevelAlways, fn, int64_t(jobId), "No reply message to RFCInitReq; taken as success");
        return COzError::Success();
    }
    err = expectClass(FX_HERE, reply, Indexing::Tag_RFCResp);
    if (err.IsError()) return err;
    // A refusal does not drop the session here. During a re-attach, attachedForCall does so
    // afterwards.
    if (reply->getint64(1) == 1)
        return FXErrorUtil::ErrorErrNo(FX_HERE, EINVAL, "Error Code: RFCTransferRespType_Failure received. Error:[%s]",
                                       reply->getstring(2).c_str());
    return COzError::Success();
}

// The request names no job: it holds only the server type, the cleanup mode and the emergency
// flag. The host is passed on for the launch and is not stored in snName.
COzError RyRemoteFileCacheClient::InitiateCleanup(Indexing::RFCServerType serverTypeArg, const std::string& snArg,
                                                  bool emergency) {
    COzError err = ConnectToRFCServer(snArg, false);
    if (err.IsError()) return err.Push(FX_HERE);
    Indexing::RFCInitReq request;
    request.setint64(2, Indexing::RFCOpenMode_Cleanup);
    request.setint64(1, serverTypeArg);
    request.setint64(19, emergency ? 1 : 0);
    err = SendReceiveInitReq(request, false);
    if (err.IsError()) return err.Push(FX_HERE);
    return COzError::Success();
}

// Needs an attached session, because the remote version is asked for over it. A remote side that
// is equal or newer passes: local 20 accepts 20 and 24 and refuses 16.
COzError RyRemoteFileCacheClient::IsServicePackCompatible() {
    static const char* fn = "RyRemoteFileCacheClient::IsServicePackCompatible";
    int local = EvDebug::getServicePackVersion();
    unsigned int remote = 0;
    COzError err = session.GetRemoteServicePackVersion(remote);
    // Compared as a signed number, so a reported 0 counts as unknown just like a failed query.
    if (err.IsError() || int(remote) <= 0) {
        logger.DebugLvl(fn, kLevelAlways,
                        "Service pack check failed: Remote SN [%s] Service Pack[%d]. Upload is not supported. Error "
                        "message [%s]",
                        snName.c_str(), int(remote), errorMessage(err));
        return FXErrorUtil::ErrorInt(FX_HERE, -1,
                                     "Service pack check failed: Remote SN [%s] Service Pack[%d]. Upload is not "
                                     "supported. Error message [%s]",
                                     snName.c_str(), int(remote), errorMessage(err));
    }
    if (local > int(remote)) {
        logger.DebugLvl(fn, kLevelAlways,
                        "Local machine service pack [%d] is greater than remote machine service pack [%d]. Upload is "
                        "not supported",
                        local, int(remote));
        return FXErrorUtil::ErrorInt(FX_HERE, -1,
                                     "Local machine service pack [%d] is greater than remote machine service pack "
                                     "[%d]. Upload is not supported",
                                     local, int(remote));
    }
    return COzError::Success();
}

// The job asked about may differ from this client's own, while the GUID, OrbGrid id and server
// type are the client's. When the look-up cannot be run or parsed, exists is not written, so a
// caller sets it beforehand as PerformBackup does.
COzError RyRemoteFileCacheClient::AFileExistsForJob(int64_t jobArg, bool& exists) {
    static const char* fn = "RyRemoteFileCacheClient::AFileExistsForJob";
    App::GetRFCDetailsReq request;
    request.setstring(1, clientName);
    request.setstring(5, appGuid);
    request.setint64(9, orbGridId);
    request.setint64(10, jobArg);
    request.setint64(11, serverType);
    request.setstring(13, kRequestKind);
    App::GetRFCDetailsResp reply;
    COzError err = runStoredProcedure(
        request, reply,
        "Failed to unserialize xml message. Possibly Remote File Cache Server not configured on specified Index Server",
        1);
    if (err.IsError()) return err.Push(FX_HERE);
    const KZMessageBase* error = reply.findobject(25);
    if (error && error->getint64(1) != 0)
        // Not an error here, as callers expect; the look-up then reads as "no archive file".
        logger.DebugLvl(fn, kLevelAlways, "Stored procedure reported [%s]; taken as no archive file",
                        error->getstring(2).c_str());
    exists = reply.getint64(2) != 0;
    if (exists)
        logger.DebugLvl(fn, 0, "Afile id [%lu] already exists for job [%lld].", (unsigned long)reply.getint64(2),
                        (long long)reply.getint64(1));
    return COzError::Success();
}

// An empty result stands both for no server chosen yet and for a stored name that cannot be taken
// apart. The host and ports are unpacked only because the call demands them.
std::string RyRemoteFileCacheClient::GetSpoolNodeName() {
    if (snName.empty()) return "";
    std::string host, client;
    int port1 = 0, port2 = 0;
    if (!DemangleHostName(snName.c_str(), host, client, port1, port2)) return "";
    return client;
}
