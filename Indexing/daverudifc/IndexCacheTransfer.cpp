/*
 * Serves three separate index-cache jobs that share no state. The reopen talks to the media server
 * on a session of its own: attach, one request, one reply, disconnect. The download is handed to
 * GetIndexFiles, and the upload to an IndexingConnection, which has to be initialised before it is
 * asked to send. Details of a failure reach only the log; callers see 0 from the reopen and -1
 * from the other two.
 */
#include "daverudifc/IndexCacheTransfer.h"

#include "daverudifc/IndexingConnection.h"
#include "daverudifc/UIConnection.h"
#include "net/CRyNetwork.h"
#include "net/HostTable.h"
#include "net/WireMessageIds.h"
#include "net/records/IndexCacheRecords.h"
#include "remoteIndexOps/IndexCacheRequests.h"
#include "remoteIndexOps/RemoteIndexLibrary.h"

namespace {
constexpr int kReopenWaitSec = 120;

// Disconnects and gives the reopen's failure result.
int endReopen(CRyNetwork& session) {
    bool aborted = false;
    session.Disconnect(kReopenWaitSec, &aborted);
    return 0;
}
} // namespace

// Stops at the first step that fails. Once the attach has been tried, failures up to the check of
// the reply leave through endReopen, so the session is disconnected on those paths as well.
int PutIndexCacheIntoWritableStateClient(const char* spoolNode, unsigned long a2, unsigned long a3, unsigned long a4,
                                         unsigned long long a5, unsigned long a6, unsigned long a7,
                                         unsigned long long a8, unsigned long a9, const char* clientName) {
    ScopedLog log("ReOpenICClient");
    if (!spoolNode) {
        log.debug(1, "spoolNode==NULL\n");
        return 0;
    }
    if (!clientName) {
        log.debug(1, "clientName==NULL\n");
        return 0;
    }
    std::string host, client;
    int port1 = 0, port2 = 0;
    DemangleHostName(spoolNode, host, client, port1, port2);
    CRyNetwork session;
    bool aborted = false;
    COzError err = session.Attach_RemotePort(spoolNode, CSessionPort(port1, port1),
                                             UIConnection::requesterName().c_str(), kReopenWaitSec, &aborted);
    if (err.IsError()) {
        log.debug(1, "spoolNodeAttach to '%s' failed, code '%s'\n", spoolNode, err.AsString().c_str());
        return endReopen(session);
    }
    FSUIReopenIndexCacheSNReq request;
    request.arg2 = uint32_t(a2), request.arg3 = uint32_t(a3), request.arg4 = uint32_t(a4), request.arg5 = a5;
    request.arg6 = uint32_t(a6), request.arg7 = uint32_t(a7), request.arg8 = a8, request.arg9 = uint32_t(a9);
    // The request holds the caller's pointer, not a copy, so the string must stay valid until the
    // send is done; the cast only fits the field's type.
    request.clientName = const_cast<char*>(clientName);
    rysDatabuf_v2 out;
    out.setExternalBuffer(&request, sizeof request);
    err = session.SendXDRMessage(rymsg::CacheReopenForWriting, out, 0, -1, &aborted);
    if (err.IsError()) {
        log.debug(1, "send FSI_MSG_UI_REOPEN_INDEXCACHE_SN_REQ to '%s' failed,  '%s'\n",
                  session.GetConnectionText().c_str(), err.AsString().c_str());
        return endReopen(session);
    }
    FSUIReopenIndexCacheSNResp reply;
    rysDatabuf_v2 in;
    in.setExternalBuffer(&reply, sizeof reply);
    // The id goes in as the expected reply number and is compared again after the receive, because
    // a receive without error may still have brought another message.
    unsigned long id = rymsg::CacheReopenForWritingReply;
    err = session.ReceiveXDRMessage(&id, in, nullptr, 0, -1, &aborted);
    if (err.IsError()) {
        log.debug(1, "receive of FSI_MSG_UI_REOPEN_INDEXCACHE_SN_RESP to '%s' failed, error '%s'\n",
                  session.GetConnectionText().c_str(), err.AsString().c_str());
        return endReopen(session);
    }
    if (id != rymsg::CacheReopenForWritingReply) {
        log.debug(1, "wrong message '%ld:%ld' received instead of FSI_ID:FSI_MSG_UI_REOPEN_INDEXCACHE_SN_RESP from '%s'\n",
                  0x0E000000L, long(id), session.GetConnectionText().c_str());
        session.FreeReceivedMessage(id, in);
        return endReopen(session);
    }
    // Both numbers are taken out before FreeReceivedMessage; the reply is not read after that
    // call.
    int32_t error = reply.error;
    int32_t result = reply.result;
    session.FreeReceivedMessage(id, in);
    if (error != 0) {
        log.debug(1, "error #%d received from '%s'\n", error, session.GetConnectionText().c_str());
        return endReopen(session);
    }
    // A failed disconnect also gives 0, although the server has already answered without an error.
    // A result of 0 therefore does not prove that the cache was left as it was.
    err = session.Disconnect(kReopenWaitSec, &aborted);
    if (err.IsError()) {
        log.debug(1, "disconnect failed. error:[%s] string:[%s]\n", std::to_string(err.GetErrorCode()).c_str(),
                  err.AsString().c_str());
        return 0;
    }
    return result;
}

int DownLoadFileFromIndexCacheDir(int orbGridId, int appId, std::string spoolNode, std::string fileName,
                                  std::string targetDir) {
    TDebuggable log;
    std::string host, client;
    int port1 = 0, port2 = 0;
    DemangleHostName(spoolNode.c_str(), host, client, port1, port2);
    // The list goes in with the one requested name; after a success its entries are logged as
    // paths.
    std::list<std::string> names{fileName};
    unsigned long code = 0;
    int ret = GetIndexFiles(client, (unsigned long)orbGridId, (unsigned long)appId, 0, 0, 0, 0, targetDir.c_str(),
                            &names, &code);
    if (ret == 0) {
        for (const std::string& n : names) log.debug(1, "path = %s", n.c_str());
        return 0;
    }
    // The return value and the separate code are both logged here, since the caller gets just -1.
    log.debug(1, "Ret error = %d, code = %d", ret, int(code));
    return -1;
}

// Wraps the single file in the request form that uploadFilesToIndexCacheDir reads. That method
// refuses a job id of 0 and a path without a name after its last "/", so both end here as -1.
int UploadFileToIndexCacheDir(int orbGridId, uint32_t jobId, int appId, int appType, RYBkpLevel level,
                              std::string spoolNode, std::string filePath, std::string jobToken) {
    TDebuggable log;
    IndexingConnection connection;
    int ready = connection.initialize((unsigned long)orbGridId, (unsigned long)appId, (unsigned long)appType, level,
                                      jobToken.c_str(), spoolNode.c_str(), nullptr, 0);
    if (ready != 0) {
        log.debug(1, "Failed to initialize indexing connection, %d", ready);
        return -1;
    }
    log.debug(1, "Opened indexing connection to %s", spoolNode.c_str());
    Indexing::SendDirChangeReq request;
    request.setint64(1, jobId);
    std::vector<Indexing::FileList> lists(1);
    std::vector<std::string> paths{filePath};
    // Neither a subdirectory (field 1 of the list) nor a directory-change file (field 2 of the
    // request) is set. For "/t/a.dat" the service is thus asked to process the plain name "a.dat"
    // and nothing else.
    lists[0].setstringlist(2, &paths);
    request.setlist(3, &lists);
    if (connection.uploadFilesToIndexCacheDir(request, spoolNode, nullptr) < 0) {
        log.debug(1, "Upload of %s failed", filePath.c_str());
        return -1;
    }
    log.debug(1, "Finished Uploading {0}");
    return 0;
}
