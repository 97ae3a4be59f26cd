/*
 * Asks a media server for index cache content, one request and one reply per call. The constructor
 * makes the router, checks the arguments and the connection, and only then stores the values that
 * later requests carry. The three list methods differ only in the ids they pass to listLevel,
 * which builds the request and hands it to getRemoteIcdFolderContent for the send, the receive and
 * the copy. All of them share m_nStatus: once it is not 0, the list methods refuse to send.
 */
#include "remoteIndexOps/GetRemoteIcdFolderContent.h"

#include "icommon/TDebuggable.h"
#include "msgRouter/CXmlMsgRouter.h"

#include <memory>
#include <new>

namespace {

// Sets prefix and job id on construction, so a method needs one local object for its log lines to
// carry both.
struct JobLog : TDebuggable {
    JobLog(const char* prefix, long long job) {
        setDebugPrefix(prefix);
        setJobId(job);
    }
};

} // namespace

GetRemoteIcdFolderContent::GetRemoteIcdFolderContent(const std::string& spoolNodeName, long long jobId,
                                                     const std::string& clientFocusName, unsigned long cacheType,
                                                     bool flag) {
    // Takes the job id from the parameter because m_nJobId is filled only at the end of a
    // successful construction.
    JobLog log("GetRemoteIcdFolderContent::initialize", jobId);
    // The nothrow form returns null instead of throwing, which is what makes the test below
    // meaningful.
    m_pRouter = new (std::nothrow) CXmlMsgRouter(&spoolNodeName);
    if (!m_pRouter) {
        log.debug(1, "Failed to allocate router object\n");
        m_nStatus = -3;
        return;
    }
    // Collected rather than returned at once, so that a call with both arguments wrong logs both
    // errors.
    bool bad = false;
    if (clientFocusName.empty()) {
        log.debug(1, "ERROR: Client focus name is not set.\n");
        bad = true;
    }
    if (cacheType == 0 || cacheType > 2) {
        log.debug(1, "ERROR: Cache type is not set.\n");
        bad = true;
    }
    if (bad) {
        m_nStatus = -1;
        return;
    }
    if (!m_pRouter->isConnected()) {
        log.debug(1, "Failed to connect to SN '%s'\n", spoolNodeName.c_str());
        m_nStatus = -1;
        return;
    }
    // The cast comes before the minus because negating an unsigned long would wrap. Cache type 2
    // with the flag set becomes -2.
    m_nCacheType = flag ? -static_cast<int>(cacheType) : static_cast<int>(cacheType);
    m_bFlag = flag;
    m_sClientFocusName = clientFocusName;
    m_nJobId = jobId;
    m_sSpoolNodeName = spoolNodeName;
}

GetRemoteIcdFolderContent::~GetRemoteIcdFolderContent() { delete m_pRouter; }

bool GetRemoteIcdFolderContent::isInitialized() const {
    return m_nStatus == 0 && m_pRouter && m_pRouter->isConnected();
}

// Zero for both ids asks for the top level; getTimestampList fills in the application, getFileList
// also the time stamp.
int GetRemoteIcdFolderContent::getFlnList(Indexing::IcdFolderContentResp& resp) { return listLevel(0, 0, resp); }

int GetRemoteIcdFolderContent::getTimestampList(unsigned long appId, Indexing::IcdFolderContentResp& resp) {
    return listLevel(appId, 0, resp);
}

int GetRemoteIcdFolderContent::getFileList(unsigned long appId, unsigned long timeStamp,
                                           Indexing::IcdFolderContentResp& resp) {
    return listLevel(appId, timeStamp, resp);
}

int GetRemoteIcdFolderContent::listLevel(unsigned long appId, unsigned long timeStamp,
                                         Indexing::IcdFolderContentResp& resp) {
    // After a failed exchange getStatus() gives -1 until the next list call, which ends here and
    // changes it to -2.
    if (!isInitialized()) {
        m_nStatus = -2;
        return -2;
    }
    Indexing::IcdFolderContentReq request;
    request.setint64(1, m_nCacheType);
    request.setint64(2, static_cast<long long>(appId));
    request.setint64(7, static_cast<long long>(timeStamp));
    request.setint64(9, 0);
    request.setstring(10, m_sClientFocusName);
    request.setint64(14, m_nJobId);
    return getRemoteIcdFolderContent(request, resp);
}

int GetRemoteIcdFolderContent::getRemoteIcdFolderContent(const Indexing::IcdFolderContentReq& req,
                                                         Indexing::IcdFolderContentResp& resp) {
    JobLog log("getRemoteIcdFolderContent", m_nJobId);
    if (!m_pRouter || !m_pRouter->isConnected()) {
        log.debug(1, "Object is not initialized\n");
        m_nStatus = -2;
        return -2;
    }
    Indexing::IcdFolderContentReq request(req);   // the send stamps the thread id into it
    if (m_pRouter->sendObject(&request, true) != 0) {
        log.debug(1, "Failed to send request to SN '%s'\n", m_sSpoolNodeName.c_str());
        m_nStatus = -1;
        return -1;
    }
    // Starts as null so that a receive that reports success but delivers no object is caught by
    // the test on reply.
    KZMessageBase* received = nullptr;
    if (m_pRouter->receiveObject(&received, true, kReplyTimeoutMs, nullptr) != 0) {
        log.debug(1, "Failed to receive response from SN '%s'\n", m_sSpoolNodeName.c_str());
        m_nStatus = -1;
        return -1;
    }
    std::unique_ptr<KZMessageBase> reply(received);   // released once copied
    if (!reply) {
        log.debug(1, "Failed to receive response object from SN '%s'\n", m_sSpoolNodeName.c_str());
        m_nStatus = -1;
        return -1;
    }
    // The tag must be checked before the fields are read, since field numbers have a meaning only
    // within one message type.
    if (reply->getTagID() != Indexing::IcdFolderContentResp::Tag) {
        log.debug(1, "Wrong response object was received from SN '%s'\n", m_sSpoolNodeName.c_str());
        m_nStatus = -1;
        return -1;
    }
    // Mirrors the reply, absence included, so a reused response object does not keep field 2 of an
    // earlier answer.
    if (reply->isset(2))
        resp.setint64(2, reply->getint64(2));
    else
        resp.removefield(2);
    const std::vector<Indexing::IcdFileFolderItem>* items = reply->getlist<Indexing::IcdFileFolderItem>(1, false);
    // The caller's list is left as it was and m_nStatus stays 0, so the object can go on being
    // used.
    if (!items) return 1;
    std::vector<Indexing::IcdFileFolderItem>* out = resp.getlist<Indexing::IcdFileFolderItem>(1, true);
    *out = *items;
    return 0;
}
