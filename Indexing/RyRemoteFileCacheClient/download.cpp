// Download, listing and backup of a job's files at the remote file cache service. The names
// come from callers and, through listings, from the service itself, so every file is confined
// to the destination folder: names are checked as plain relative paths, this client names the
// folder each transfer lands in, and only the file asked for (or its ".rfczip") is kept.
#include "RyRemoteFileCacheClient.h"
#include "RyRemoteFileCacheClient/ClientText.h"

#include "base/AutoResources.h"
#include "base/COzFile.h"
#include "base/ConfinedOpen.h"
#include "codecs/C7zip.h"

#include <cerrno>
#include <cstring>
#include <sys/stat.h>
#include <unistd.h>

using rfcclient::kLevelAlways;
using rfcclient::kZipSuffix;
using rfcclient::endsWith;
using rfcclient::unzippedName;

namespace {

// The operations here that send requests open a CallScope, fill a message with the job's identity
// that Initialize stored, and hand it to exchange, which may give back a null reply. A reply that
// did come is checked for its class first and then for field 1 equal to 1, the service's refusal.
// A download goes further: downloadOne settles the folder before it sends, then receives the file
// through that folder's descriptor and unpacks it if it came as an archive. DownloadFiles runs
// this name by name and collects the failures, and DownloadAllFiles feeds it what ListAllFiles
// returned, all within one outer call and its single re-attach.
constexpr int kReplyTimeoutSec = 300;
// A backup may keep the caller waiting twelve times as long as a listing or download request (3600
// against 300 seconds); when the wait runs out, exchange drops the session.
constexpr int kBackupReplyTimeoutSec = 3600;
// Covers the file itself, after the reply: one name may wait 120 s to send, 300 s for the reply
// and 120 s here, 540 s in all, without counting a re-attach.
constexpr int kTransferTimeoutSec = 120;
constexpr uint32_t kDownloadFlag = 1;
// Searched for inside the reason text of a refused backup, so it has to match the service's
// wording letter for letter.
constexpr const char* kNothingUploaded = "No Uploaded files found for backup";
// Sets a backup that had nothing to save apart from the EINVAL failures, so that a caller can tell
// the two by their code.
constexpr long kUnrecoverable = 9934;

// Needed because a wait can end as aborted while its COzError holds no error; returning that value
// would read as success.
COzError timedOut(const FXCodeLocation& at, const char* what) {
    return FXErrorUtil::ErrorErrNo(at, ETIMEDOUT, "%s timed out", what);
}

} // namespace

// With destination "/d" and no subfolder argument, "a/b.txt" gives subfolder "a", base name
// "b.txt" and "a" joined to "/d" as the path. The outputs are written even when the result is
// false, so they mean nothing to a caller then.
bool RyRemoteFileCacheClient::downloadTarget(const std::string& name, const std::string& destination,
                                             const std::string& subFolderArg, std::string& destPath,
                                             std::string& subFolder, std::string& baseName) {
    destPath = destination;
    subFolder = subFolderArg;
    baseName = name;
    // Has to come before the split: "/x.txt" would split into an empty subfolder and the plain
    // name "x.txt", and both would pass the checks below.
    if (!name.empty() && (name[0] == '/' || name[0] == '\\')) return false;   // absolute
    size_t split = name.find_last_of("/\\");
    // With a subfolder argument the name is not split and destPath stays the destination itself:
    // the subfolder then tells the service where to look, not this client where to store.
    if (subFolderArg.empty() && split != std::string::npos) {
        subFolder = name.substr(0, split);
        baseName = name.substr(split + 1);
        destPath = COzPath::Append(destination, subFolder);
    }
    // The folder test also limits a derived subfolder to one level: "a/b/c.txt" yields the
    // subfolder "a/b", which holds a separator and is refused.
    if (isFileNameInvalid(baseName) || isFolderNameInvalid(subFolder)) return false;
    // Beyond the "../" test: every component must be a plain name, so nothing lands outside
    // the destination folder (a derived subfolder ".." or an absolute name would).
    return isPlainRelativePath(baseName) && (subFolder.empty() || isPlainRelativePath(subFolder));
}

// Name, path length and folder are all settled before the request goes out, so a name refused on
// those grounds costs no exchange with the service and leaves the session in step for the next
// name.
COzError RyRemoteFileCacheClient::downloadOne(const std::string& name, const std::string& destination,
                                              const std::string& subFolderArg) {
    static const char* fn = "RyRemoteFileCacheClient::DownloadFiles";
    std::string destPath, subFolder, baseName;
    bool compressed = false;
    if (!downloadTarget(name, destination, subFolderArg, destPath, subFolder, baseName)) {
        logger.DebugLvl(fn, kLevelAlways, "FileName [%s] or SubFolderName [%s] is invalid for job [%llu]", name.c_str(),
                        subFolderArg.c_str(), (unsigned long long)jobId);
        return FXErrorUtil::ErrorErrNo(FX_HERE, EINVAL, "FileName [%s] or SubFolderName [%s] is invalid.", name.c_str(),
                                       subFolderArg.c_str());
    }
    // A path of exactly the limit is refused too, which leaves one byte for a terminator.
    if (destPath.size() >= kFilexferNameBytes)
        return FXErrorUtil::ErrorErrNo(FX_HERE, EINVAL, "Destination [%s] is too long", destPath.c_str());
    // The sub-path's folder is made inside the destination (never through a link), and the
    // file is received and unpacked through this descriptor.
    std::string below = destPath == destination ? std::string() : subFolder;
    std::string why;
    // The relative part is empty when destPath equals the destination, so the destination itself
    // is opened. The folder stays open in this holder until the file has been received and
    // unpacked.
    auto_handle folder(confined::openFolder(destination, below, true, &why));
    if (folder.get() < 0)
        return FXErrorUtil::ErrorErrNo(FX_HERE, errno, "Destination [%s] is not a folder: %s", destPath.c_str(),
                                       why.c_str());

    Indexing::RFCDownloadReq request;
    request.setint64(9, orbGridId);
    request.setint64(10, int64_t(jobId));
    request.setstring(11, appGuid);
    request.setint64(15, afileId);
    request.setint64(16, detailsRefId);
    request.setstring(17, destPath);
    request.setstring(25, baseName);
    request.setstring(29, subFolder);
    request.setint64(33, appType);
    request.setint64(34, copyPrecedence);
    std::unique_ptr<KZMessageBase> reply;
    COzError err = exchange(fn, request, reply, kReplyTimeoutSec, "Failed to send xml message for file [%s] to server, err [%s]",
                            "Failed to receive FileTransferResp for file [%s] to server, err [%s]", name, true);
    if (err.IsError()) return err;
    // Silence is not a refusal: without a reply the flag stays false and the file is still
    // awaited. An archive is then known only by the ".rfczip" name it arrives under.
    if (reply) {
        err = expectClass(FX_HERE, reply.get(), Indexing::Tag_RFCResp);
        if (err.IsError()) return err;
        // A refusal returns before the transfer wait. It is a proper answer to this request, so
        // the session is kept for the next name.
        if (reply->getint64(1) == 1)
            return FXErrorUtil::ErrorErrNo(FX_HERE, EINVAL,
                                           "Error Code: RFCTransferRespType_Failure received for file [%s] with "
                                           "Reason:[%s]",
                                           name.c_str(), reply->getstring(2).c_str());
        compressed = reply->getint64(6) != 0;
    }

    // This client names the folder the file lands in and the names it takes; a file of any
    // other name is refused before it is written, so no file of the caller is touched. An
    // archive never takes its name: it is unpacked from the descriptor the transfer hands over.
    rysFilexferRequest record;
    // Starts from a value-initialised record, so the fields not set below carry no leftover stack
    // contents into the transfer.
    record = rysFilexferRequest();
    record.word1 = kDownloadFlag;
    record.transferFlags = kDownloadFlag;
    const std::string zipName = GetZipFilePath(baseName);
    // Covers a caller who asks for the archive by its own name. For "x.rfczip" without the flag,
    // zipName is "x.rfczip.rfczip", so the base name must be listed as an archive too; what
    // arrives is then unpacked to "x". With the flag set, "x.rfczip" is itself the content and
    // only the doubled name counts as an archive.
    const bool plainArchive = !compressed && endsWith(baseName, kZipSuffix);
    CRyNetwork::HeldFile archive;
    archive.names = {zipName};
    if (plainArchive) archive.names.push_back(baseName);
    bool aborted = false;
    err = session.PutFileResponseNamed(folder.get(), destPath, {baseName, zipName}, record, kTransferTimeoutSec,
                                       &aborted, &archive);
    // Takes over the descriptor before the first return below, so the error paths release it as
    // well.
    auto_handle archiveFd(archive.fd);
    // The rest of the file may still arrive after the wait, and its bytes would be read as the
    // answer to the next request.
    if (aborted) session.DropOutOfStep("file transfer wait ran out");
    if (err.IsError() || aborted) {
        logger.DebugJob(kLevelAlways, fn, int64_t(jobId), "Failed to download file [%s] to server, err [%s]",
                        name.c_str(), errorMessage(err));
        return err.IsError() ? err.Push(FX_HERE) : timedOut(FX_HERE, "transfer");
    }
    // The name field has a fixed size and may be filled to its last byte without a NUL, so the
    // length is bounded by the field.
    std::string received(record.fileName, strnlen(record.fileName, sizeof record.fileName));
    if (plainArchive)
        logger.DebugJob(kLevelAlways, fn, int64_t(jobId),
                        "Downloaded file [%s] doesn't have file compression flag set, but has extension [%s]. Will try "
                        "to uncompress the file anyway",
                        baseName.c_str(), kZipSuffix);
    // With the flag the archive is what came as the ".rfczip" name: a file that came under its
    // plain name is no archive, and no file that was in the folder before is taken for one.
    if (compressed && archiveFd.get() < 0)
        return FXErrorUtil::ErrorErrNo(FX_HERE, EINVAL, "Downloaded Zip File [%s] doesnt exists!",
                                       COzPath::Append(destPath, zipName).c_str());
    // The descriptor decides, not the flag, so an archive that came without the flag is unpacked
    // as well: "a.txt.rfczip" becomes "a.txt" in the same folder.
    if (archiveFd.get() >= 0) {
        // The archive yields the one file it was made for.
        COzError unzipped =
            unzipHeld(archiveFd.get(), COzPath::Append(destPath, received), folder.get(), unzippedName(received));
        if (unzipped.IsError()) return unzipped.Push(FX_HERE);
    }
    logger.DebugJob(1, fn, int64_t(jobId), "Downloaded file [%s] at [%s] for job [%llu]", baseName.c_str(),
                    destPath.c_str(), (unsigned long long)jobId);
    return COzError::Success();
}

// One failed name does not stop the others: with 3 of 10 failing, seven files are in place, the
// three names are in failedNames and the error says "[3/10]". An empty list is a success.
COzError RyRemoteFileCacheClient::DownloadFiles(std::list<std::string> names, std::string destination,
                                                std::list<std::string>& failedNames, std::string subFolder) {
    static const char* fn = "RyRemoteFileCacheClient::DownloadFiles";
    CallScope call(*this);
    if (!initialized) return FXErrorUtil::ErrorErrNo(FX_HERE, EINVAL, "Initialization not done");
    // The names were passed by value, so clearing this list cannot empty them even if the caller
    // gave the same list for both. Without an initialised session the list is left as it was.
    failedNames.clear();
    for (const std::string& name : names) {
        COzError err = downloadOne(name, destination, subFolder);
        if (err.IsError()) {
            failedNames.push_back(name);
            logger.DebugJob(kLevelAlways, fn, int64_t(jobId), "Caught error for file [%s]: [%s]", name.c_str(),
                            errorMessage(err));
        }
    }
    if (!failedNames.empty())
        return FXErrorUtil::ErrorErrNo(FX_HERE, EINVAL, "Error: Downloading [%d/%d] files failed",
                                       int(failedNames.size()), int(names.size()));
    return COzError::Success();
}

// An empty subfolder passes the check, since only a separator makes it invalid. The error and log
// texts name the job's folder key, not the subfolder.
COzError RyRemoteFileCacheClient::ListAllFiles(std::list<std::string>& names, std::string subFolder) {
    static const char* fn = "RyRemoteFileCacheClient::ListAllFiles";
    CallScope call(*this);
    if (isFolderNameInvalid(subFolder)) {
        logger.DebugJob(kLevelAlways, fn, int64_t(jobId), "SubFolderName [%s] has subfolders.", subFolder.c_str());
        return FXErrorUtil::ErrorErrNo(FX_HERE, EINVAL, "SubFolderName [%s] has subfolders.", subFolder.c_str());
    }
    Indexing::RFCListReq request;
    request.setint64(5, orbGridId);
    request.setint64(6, int64_t(jobId));
    request.setstring(7, appGuid);
    request.setint64(11, afileId);
    request.setint64(12, detailsRefId);
    request.setstring(17, subFolder);
    request.setint64(21, appType);
    request.setint64(22, copyPrecedence);
    std::unique_ptr<KZMessageBase> reply;
    COzError err = exchange(fn, request, reply, kReplyTimeoutSec,
                            "Failed to send xml message for folder [%s] to server, err [%s]",
                            "Failed to receive FileTransferResp for folder [%s] to server, err [%s]", jobFolderKey, true);
    if (err.IsError()) return err;
    // A reply without a message is a success that leaves the names as they were; a caller that
    // must tell it from an empty listing (the metadata store's merge) marks its list first.
    if (!reply) return COzError::Success();
    err = expectClass(FX_HERE, reply.get(), Indexing::Tag_RFCListResp);
    if (err.IsError()) return err;
    if (reply->getint64(1) == 1)
        return FXErrorUtil::ErrorErrNo(FX_HERE, EINVAL,
                                       "Error Code: RFCTransferRespType_Failure received for folder [%s] with "
                                       "Reason:[%s]",
                                       jobFolderKey.c_str(), reply->getstring(3).c_str());
    // Emptied only once the reply is accepted, so a failed listing leaves the caller's names
    // intact. When field 2 yields no list, the result is an empty listing.
    names.clear();
    if (const std::vector<std::string>* listed = reply->getstringlist(2, false))
        names.assign(listed->begin(), listed->end());
    return COzError::Success();
}

// The list is both the result of the listing and the input of the download. It keeps its names
// after failed downloads, so it has to be read together with failedNames.
COzError RyRemoteFileCacheClient::DownloadAllFiles(std::string destination, std::list<std::string>& names,
                                                   std::list<std::string>& failedNames, std::string subFolder) {
    static const char* fn = "RyRemoteFileCacheClient::DownloadAllFiles";
    CallScope call(*this);
    if (isFolderNameInvalid(subFolder)) {
        logger.DebugLvl(fn, kLevelAlways, "SubFolderName [%s] has subfolders for job [%llu]", subFolder.c_str(),
                        (unsigned long long)jobId);
        return FXErrorUtil::ErrorErrNo(FX_HERE, EINVAL, "SubFolderName [%s] has subfolders.", subFolder.c_str());
    }
    COzError err = ListAllFiles(names, subFolder);
    if (err.IsError()) return err.Push(FX_HERE);
    // DownloadFiles, which clears failedNames, is not reached on this path, so that list keeps
    // whatever the caller had in it.
    if (names.empty()) {
        logger.DebugLvl(fn, kLevelAlways, "No files available for download from subFolder [%s] for job [%llu]",
                        subFolder.c_str(), (unsigned long long)jobId);
        return COzError::Success();
    }
    // The subfolder goes along as an argument, so "a.txt" listed in "s" lands directly in the
    // destination and not in a folder "s" below it.
    err = DownloadFiles(names, destination, failedNames, subFolder);
    if (err.IsError()) return err.Push(FX_HERE);
    logger.DebugLvl(fn, 1, "Downloaded [%d/%d] files from subFolder [%s] to [%s] for job [%llu] ",
                    int(names.size() - failedNames.size()), int(names.size()), subFolder.c_str(), destination.c_str(),
                    (unsigned long long)jobId);
    return COzError::Success();
}

COzError RyRemoteFileCacheClient::PerformBackup(std::string backupName, Indexing::RFCBackupReq& callerRequest) {
    static const char* fn = "RyRemoteFileCacheClient::PerformBackup";
    CallScope call(*this);
    // This look-up only chooses a log line. Neither its failure nor an archive file found stops
    // the backup or changes what is sent.
    int64_t earlierJob = callerRequest.getint64(21);
    if (callerRequest.isset(21) && earlierJob != 0 && uint32_t(earlierJob) != uint64_t(callerRequest.getint64(6))) {
        bool exists = false;
        COzError err = AFileExistsForJob(int64_t(uint32_t(earlierJob)), exists);
        if (err.IsError())
            logger.DebugLvl(fn, kLevelAlways,
                            "Unable to check if an RFC afile already exists for this job - error [%s], perform backup "
                            "again.",
                            errorMessage(err));
        else if (exists)
            logger.DebugJob(3, fn, int64_t(jobId),
                            "Overwriting previous backup since remote cache files have already been backed up.");
    } else if (afileId != 0) {
        logger.DebugJob(3, fn, int64_t(jobId),
                        "Overwriting previous backup since remote cache files have already been backed up.");
    }
    // Works on a copy, so the caller's message stays as it was while its other fields still
    // travel. The identity fields are overwritten, which ties the backup to the job this client
    // was initialised for.
    Indexing::RFCBackupReq request(callerRequest);
    request.setint64(5, orbGridId);
    request.setint64(6, int64_t(jobId));
    request.setstring(7, appGuid);
    request.setstring(11, remoteFolder);
    request.setstring(15, backupName);
    request.setint64(28, appType);
    std::unique_ptr<KZMessageBase> reply;
    COzError err = exchange(fn, request, reply, kBackupReplyTimeoutSec,
                            "Failed to send xml message for backup of [%s], err [%s]",
                            "Failed to receive backup response from server for [%s], err [%s]", jobFolderKey, true);
    if (err.IsError()) return err;
    // Without a reply message the backup counts as done, so success here does not prove that the
    // service confirmed it.
    if (!reply) return COzError::Success();
    err = expectClass(FX_HERE, reply.get(), Indexing::Tag_RFCResp);
    if (err.IsError()) return err;
    if (reply->getint64(1) == 1) {
        const std::string& reason = reply->getstring(2);
        // Looks for the text anywhere in the reason, so words around it do not matter. The reason
        // is a reference into the reply and is used only while that is alive.
        if (reason.find(kNothingUploaded) != std::string::npos)
            return FXErrorUtil::ErrorErrNo(FX_HERE, kUnrecoverable,
                                           "Error Code: Unrecoverable Error. RFCTransferRespType_Failure received for "
                                           "backup of [%s] with Reason: [%s]",
                                           jobFolderKey.c_str(), reason.c_str());
        return FXErrorUtil::ErrorErrNo(FX_HERE, EINVAL,
                                       "Error Code: RFCTransferRespType_Failure received for backup of [%s] with "
                                       "Reason: [%s]",
                                       jobFolderKey.c_str(), reason.c_str());
    }
    return COzError::Success();
}
