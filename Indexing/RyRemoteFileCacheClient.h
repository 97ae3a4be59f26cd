// Client of a media server's remote file cache service (the on-demand service
// "RemoteFileCacheServer"), which keeps small per-job files beside the job's index. One object
// serves one job of one application on one media server over one session, used by one thread
// at a time; it takes no lock and starts no thread.
//
// Life: construct, Initialize (asks the central server for the job's details, connects,
// sends the init request), then UploadFiles, or ListAllFiles and DownloadFiles; the
// destructor closes the session and sends nothing. InitiateCleanup, AFileExistsForJob and
// GetSpoolNodeName need no Initialize. Every operation returns its failures as COzError
// values (errno kind 22 unless its comment says otherwise) and never throws.
//
// Files from the service land only inside the destination folder a caller names: names with
// absolute paths, empty, "." or ".." components or NUL are refused, the transfer is placed by
// this client (not by the peer), and archives are unpacked to plain files below the folder.
#pragma once

#include "base/COzError.h"
#include "log/EvEvent.h"
#include "net/CRyNetwork.h"
#include "net/RYOnDemandSvcClient.h"
#include "xml/App.h"
#include "xml/Indexing.h"

#include <cstdint>
#include <list>
#include <memory>
#include <string>
#include <vector>

class C7zip;

// The client's log channel.
class RFCLogger : public EvDebug {
public:
    RFCLogger() = default;
};

class RyRemoteFileCacheClient {
public:
    // One file to upload.
    class RFCFile {
    public:
        RFCFile(std::string filePath, bool shouldBackup, bool shouldCompress)
            : filePath(std::move(filePath)), shouldBackup(shouldBackup), shouldCompress(shouldCompress) {}
        RFCFile(const RFCFile&) = default;
        RFCFile(RFCFile&&) = default;
        RFCFile& operator=(const RFCFile&) = default;
        RFCFile& operator=(RFCFile&&) = default;
        ~RFCFile() = default;

        const std::string& getFilePath() const { return filePath; }
        void setFilePath(const std::string& path) { filePath = path; }
        bool getShouldBackup() const { return shouldBackup; }
        bool getShouldCompress() const { return shouldCompress; }
        void setShouldCompress(bool on) { shouldCompress = on; }

    private:
        std::string filePath;
        bool shouldBackup;
        bool shouldCompress;
    };

    RyRemoteFileCacheClient();
    ~RyRemoteFileCacheClient();
    RyRemoteFileCacheClient(const RyRemoteFileCacheClient&) = delete;
    RyRemoteFileCacheClient& operator=(const RyRemoteFileCacheClient&) = delete;

    // ---- session
    // `snName` is not used: the media server comes from the central server (or, read-only, from
    // initParams field 5). initParams field 2 is replaced by the earlier job's archive-file
    // reference the central server gave (modes other than 101).
    COzError Initialize(const std::string& snName, const std::string& appGuid, uint32_t orbGridId, uint64_t jobId,
                        Indexing::RFCServerType serverType, Indexing::RFCOpenMode openMode,
                        Indexing::RFCInitParams& initParams);
    COzError GetDetailsFromHQ(App::GetRFCDetailsReq& request, App::GetRFCDetailsResp& reply);
    // Launches the service on the media server `snName` (the field snName when empty) and
    // attaches the session; on failure with `dropSelection` set, removes the job's media-server
    // choice at the central server (only logged when that fails).
    COzError ConnectToRFCServer(const std::string& snName, bool dropSelection);
    COzError RemoveSNSelectionInJMJobJoboptions();
    COzError SendReceiveInitReq(Indexing::RFCInitReq& request, bool waitForReply);
    // Asks the service on `snName` to clean up (open mode 105); sends without reading a reply.
    COzError InitiateCleanup(Indexing::RFCServerType serverType, const std::string& snName, bool emergency);
    // Integer-kind -1 when the media server's service pack is unknown, not positive or older.
    COzError IsServicePackCompatible();
    COzError AFileExistsForJob(int64_t jobId, bool& exists);
    // The media server's client name; empty before Initialize chose one.
    std::string GetSpoolNodeName();

    // ---- upload and compression
    COzError UploadFiles(std::list<RFCFile> files, std::list<std::string>& failedFiles, const std::string& subFolder);
    // The clock seconds an upload of `files` files may take within its limits (request and
    // transfer of each).
    static int64_t uploadLimitSec(size_t files);
    COzError InitializeZipper();
    // Compresses `path` into GetZipFilePath(path).
    COzError ZipFile(const std::string& path);
    COzError UnzipFile(const std::string& archivePath, std::string& folder);
    static std::string GetZipFilePath(const std::string& path) { return path + ".rfczip"; }
    // True when the name steps up to a parent folder ("../" or "..\").
    static bool isFileNameInvalid(const std::string& name);
    // True when the name holds a '/' or '\' (a folder with folders inside).
    static bool isFolderNameInvalid(const std::string& name);

    // ---- download, list and backup
    COzError DownloadFiles(std::list<std::string> names, std::string destination, std::list<std::string>& failedNames,
                           std::string subFolder);
    COzError ListAllFiles(std::list<std::string>& names, std::string subFolder);
    COzError DownloadAllFiles(std::string destination, std::list<std::string>& names,
                              std::list<std::string>& failedNames, std::string subFolder);
    COzError PerformBackup(std::string backupName, Indexing::RFCBackupReq& request);

    // Where a download of `name` lands: without a subfolder argument a sub-path in the name
    // becomes the subfolder and is joined to the destination. False when the base name or the
    // subfolder is invalid or not a plain relative name (the download is then refused).
    static bool downloadTarget(const std::string& name, const std::string& destination,
                               const std::string& subFolderArg, std::string& destPath, std::string& subFolder,
                               std::string& baseName);

private:
    // Compresses `path` into `archivePath`.
    COzError zipInto(const std::string& path, const std::string& archivePath);
    // Runs a stored procedure: serialise, run, log, parse into `reply`.
    COzError runStoredProcedure(const KZMessageBase& request, KZMessageBase& reply, const char* parseFailure,
                                int logLevel);
    // One name of DownloadFiles; the error that fails it.
    COzError downloadOne(const std::string& name, const std::string& destination, const std::string& subFolder);
    // Sends `request` (120 s) and waits `replySec` for the reply, which stays null when the peer
    // sent none. A failure or time-out is logged (always) with the operation's texts, each
    // taking `subject` and the error text, and returned.
    COzError exchange(const char* fn, KZMessageBase& request, std::unique_ptr<KZMessageBase>& reply, int replySec,
                      const char* sendFailure, const char* receiveFailure, const std::string& subject,
                      bool logJobId);
    // Checks a reply's class; "Received incorrect response message ..." otherwise, and the
    // session is dropped: the reply asked for may still come and would answer the next request.
    COzError expectClass(const FXCodeLocation& at, const KZMessageBase* reply, uint32_t tag);
    // A session dropped after a lost or wrong reply, or closed by the service, is attached
    // again before the next request of an initialised client, at most once per call: when
    // that fails, or the session is lost again, the call's later requests fail at once with
    // the error. It is opened with the init request Initialize sent, without the carry-over of
    // the earlier job's files, which the first opening did.
    COzError attachAgain();
    // Before the first request of a call (the upload's service-pack check included): the
    // call's one re-attach when the session was dropped; an error when that failed, now or
    // earlier in the call (the session is then dropped again, so the next call attaches anew).
    COzError attachedForCall();
    // Held by each public call that sends requests; the outermost one starts the call's
    // allowance of one re-attach.
    class CallScope {
    public:
        explicit CallScope(RyRemoteFileCacheClient& client) : client_(client) {
            if (client_.callDepth++ == 0) {
                client_.reattachTried = false;
                client_.reattachFailure.clear();
            }
        }
        ~CallScope() { --client_.callDepth; }
        CallScope(const CallScope&) = delete;
        CallScope& operator=(const CallScope&) = delete;

    private:
        RyRemoteFileCacheClient& client_;
    };
    // Unpacks the file `name` from the archive open at `archiveFd` into the open folder.
    COzError unzipHeld(int archiveFd, const std::string& shownArchive, int folderFd, const std::string& name);

    RYOnDemandSvcClient onDemandClient;
    CRyNetwork session;
    std::string clientName;
    uint64_t jobId = 0;
    std::string appGuid;
    uint32_t orbGridId = 0;
    std::string remoteFolder;
    uint32_t afileId = 0;
    uint32_t detailsRefId = 0;
    std::string snName;
    std::string jobFolderKey;
    Indexing::RFCServerType serverType = Indexing::RFCServerType_IndexCache;
    Indexing::RFCOpenMode openMode = Indexing::RFCOpenMode_ReadOnly;
    int32_t appType = 0;
    bool initialized = false;
    RFCLogger logger;
    std::unique_ptr<C7zip> zipper;
    bool zipperReady = false;
    uint64_t sourceJobId = 0;
    int32_t copyPrecedence = 0;
    Indexing::RFCInitReq initRequest;   // as Initialize sent it, for attachAgain
    int callDepth = 0;                  // public calls under way (DownloadAllFiles lists and downloads)
    bool reattachTried = false;         // in the outermost call under way
    std::string reattachFailure;        // why that re-attach failed; empty when it did not
};
