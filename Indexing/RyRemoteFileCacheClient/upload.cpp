// Upload of a job's files to the remote file cache service, with optional 7z compression
// into ".rfczip" archives, and the name checks that upload and download share.
#include "RyRemoteFileCacheClient.h"
#include "RyRemoteFileCacheClient/ClientText.h"

#include "base/COzFile.h"
#include "base/ConfinedOpen.h"
#include "codecs/C7zip.h"
#include "config/RYPlatformInfo.h"

#include <cerrno>
#include <cstring>
#include <map>
#include <unistd.h>

using rfcclient::kLevelAlways;

namespace {

// Bounds one request and reply with the service. It is passed to exchange and counted once per
// file in uploadLimitSec, so changing it also moves that limit.
constexpr int kRequestTimeoutSec = 120;
constexpr int kTransferTimeoutSec = 3600;
constexpr int kCompressionLevel = 7;
constexpr uint32_t kUploadFirstFlag = 1;
constexpr uint32_t kUploadThirdFlag = 16;

// Copies a name into a record field; false when it does not fit with its terminating zero.
bool putName(char (&field)[kFilexferNameBytes], const std::string& text) {
    // The >= leaves room for the terminating zero, so the longest text that fits has
    // kFilexferNameBytes - 1 bytes. An embedded zero is refused because a reader of the field as a
    // C string would stop there and see a shorter name. On false the field is left untouched.
    if (text.size() >= kFilexferNameBytes || text.find('\0') != std::string::npos) return false;
    std::memcpy(field, text.c_str(), text.size() + 1);
    return true;
}

// A fresh private file beside `path` for its archive (confined::createPrivateIn): no file of the
// caller's (such as an existing name.rfczip) is overwritten, and what a process killed mid-upload
// left in that folder goes at this process's first make there, once its maker has ended. Empty,
// with errno set, when none can be made.
std::string privateArchiveBeside(const std::string& path) {
    const std::string folder = COzPath::GetParent(path);
    const int dir = confined::openFolder(folder, "", false);
    if (dir < 0) return "";
    std::string name;
    const int fd = confined::createPrivateIn(dir, name, 0600);
    // Saved before the close, which may overwrite errno. UploadFiles reads errno when it gets an
    // empty path, so the cause has to survive until then.
    const int err = errno;
    ::close(dir);
    if (fd < 0) {
        errno = err;
        return "";
    }
    ::close(fd);
    // The file stays on disk, empty and closed, and only its path is returned. Whoever receives
    // the path must delete it.
    return COzPath::Append(folder, name);
}

} // namespace

// Separators are allowed because whole paths are checked here. The match is plain text anywhere in
// the name, so "/data/a../b" is refused too, although "a.." is not a parent step.
bool RyRemoteFileCacheClient::isFileNameInvalid(const std::string& name) {
    return name.find("../") != std::string::npos || name.find("..\\") != std::string::npos;
}

// Stricter than isFileNameInvalid: a single separator of either kind is enough, so "a/b" is
// refused. An empty name passes, which lets an upload go without a subfolder.
bool RyRemoteFileCacheClient::isFolderNameInvalid(const std::string& name) {
    return name.find_first_of("/\\") != std::string::npos;
}

// Builds the zipper at its first use and keeps it for later calls. zipperReady is set only after
// Initialize succeeds, so after a failure the next call replaces the object and tries again.
COzError RyRemoteFileCacheClient::InitializeZipper() {
    if (zipperReady) return COzError::Success();
    zipper.reset(new C7zip(RYPI_Base::getHomeDirectory(), C7zip::kFormat7z));
    zipper->SetCompressionLevel(kCompressionLevel);
    zipper->SetMultiThreading(true);
    zipper->SetCompressSharedFiles(true);
    COzError err = zipper->Initialize();
    if (err.IsError()) return err.Push(FX_HERE);
    zipperReady = true;
    return COzError::Success();
}

COzError RyRemoteFileCacheClient::zipInto(const std::string& path, const std::string& archivePath) {
    COzError err = InitializeZipper();
    if (err.IsError()) return err.Push(FX_HERE);
    std::map<std::wstring, std::wstring> failures;
    err = zipper->AddFilesToArchive(archivePath, {path}, failures);
    // Per-file failures are looked at before err, because their text names the cause and because
    // they count as an error even when the call itself reported success. Only the first one in map
    // order is returned.
    if (!failures.empty())
        return FXErrorUtil::ErrorErrNo(FX_HERE, EINVAL, "Zipping failed for file [%s]. Error [%s]", path.c_str(),
                                       fromWideText(failures.begin()->second).c_str());
    return err;
}

// Writes to the fixed name from GetZipFilePath, unlike UploadFiles, which hands zipInto a private
// temporary so that an archive already under that name survives.
COzError RyRemoteFileCacheClient::ZipFile(const std::string& path) { return zipInto(path, GetZipFilePath(path)); }

// Extracts every entry of the archive, whatever it is called, beneath the folder (see
// C7zip::ExtractFilesFromArchive). The download's rule that an archive yields only the file it
// was asked for is the download's (unzipHeld).
COzError RyRemoteFileCacheClient::UnzipFile(const std::string& archivePath, std::string& folder) {
    COzError err = InitializeZipper();
    if (err.IsError()) return err.Push(FX_HERE);
    return zipper->ExtractFilesFromArchive(archivePath, folder);
}

COzError RyRemoteFileCacheClient::unzipHeld(int archiveFd, const std::string& shownArchive, int folderFd,
                                            const std::string& name) {
    COzError err = InitializeZipper();
    if (err.IsError()) return err.Push(FX_HERE);
    return zipper->ExtractFileFromArchive(archiveFd, shownArchive, folderFd, name);
}

// Longest time the waits of an upload may add up to, one request and one transfer per file: 2
// files give 2 * (120 + 3600) = 7440 seconds. Time spent compressing is not included.
int64_t RyRemoteFileCacheClient::uploadLimitSec(size_t files) {
    return int64_t(files) * (kRequestTimeoutSec + kTransferTimeoutSec);
}

// Sends the files one after another, and a file that fails does not stop the ones after it.
// Success means that every file went through. An error may also come from the checks before the
// loop, when no file was tried, so the returned error must be looked at as well as failedFiles.
COzError RyRemoteFileCacheClient::UploadFiles(std::list<RFCFile> files, std::list<std::string>& failedFiles,
                                              const std::string& subFolder) {
    static const char* fn = "RyRemoteFileCacheClient::UploadFiles";
    CallScope call(*this);
    if (!initialized) return FXErrorUtil::ErrorErrNo(FX_HERE, EINVAL, "Initialization not done");
    if (openMode == Indexing::RFCOpenMode_ReadOnly)
        return FXErrorUtil::ErrorErrNo(FX_HERE, EINVAL, "Upload restricted in Readonly");
    // Cleared only after the two state checks above, so when one of those fails the caller's list
    // keeps its old content.
    failedFiles.clear();
    if (isFolderNameInvalid(subFolder)) {
        logger.DebugJob(kLevelAlways, fn, int64_t(jobId), "SubFolderName [%s] has subfolders.", subFolder.c_str());
        return FXErrorUtil::ErrorErrNo(FX_HERE, EINVAL, "SubFolderName [%s] has subfolders.", subFolder.c_str());
    }
    // The version check reads the session: a dropped one is attached again first.
    COzError err = attachedForCall();
    if (err.IsError()) {
        logger.DebugJob(kLevelAlways, fn, int64_t(jobId), "Session to [%s] is not attached: [%s]", snName.c_str(),
                        errorMessage(err));
        return err.Push(FX_HERE);
    }
    err = IsServicePackCompatible();
    if (err.IsError()) {
        // Keeps the check's kind and value (integer -1).
        return FXErrorUtil::ErrorInt(FX_HERE, FXErrorUtil::GetErrNo(err), "Failed during service pack check - [%s]",
                                     errorMessage(err));
    }

    rysFilexferRequest record;
    for (RFCFile entry : files) {
        record = rysFilexferRequest();
        // Declared outside the lambda so that the removal below sees it whichever return ends the
        // attempt.
        std::string compressedCopy;   // the temporary archive actually sent, when compressed
        std::unique_ptr<KZMessageBase> reply;
        // Each return inside the lambda ends the work on this file only; the result is collected
        // in failure, and the loop carries on after the cleanup.
        COzError failure = [&]() -> COzError {
            const std::string original = entry.getFilePath();
            if (isFileNameInvalid(original))
                return FXErrorUtil::ErrorErrNo(FX_HERE, EINVAL, "File [%s] is invalid", original.c_str());
            if (!COzPath::Exists(original))
                return FXErrorUtil::ErrorErrNo(FX_HERE, EINVAL, "File [%s] is missing in local machine.",
                                               original.c_str());
            // Compression is optional: when no temporary can be made or zipping fails, the
            // original file is sent instead and the upload still counts as good.
            if (entry.getShouldCompress()) {
                std::string temp = privateArchiveBeside(original);
                COzError zipped = temp.empty() ? FXErrorUtil::ErrorErrNo(FX_HERE, errno, "no temporary beside [%s]: %s",
                                                                        original.c_str(), strerror(errno))
                                               : zipInto(original, temp);
                if (zipped.IsError()) {
                    // compressedCopy is still empty here, so the cleanup after the lambda would
                    // not remove this partial archive.
                    if (!temp.empty()) ::unlink(temp.c_str());
                    logger.DebugJob(3, fn, int64_t(jobId), "Warning: Proceeding without compressing file. Reason: %s",
                                    errorMessage(zipped));
                    // Must be cleared before the request is built, since field 28 tells the
                    // service whether the content is compressed.
                    entry.setShouldCompress(false);
                } else {
                    compressedCopy = temp;
                    // Changes only the name the service is told. No file is created under it; the
                    // bytes come from compressedCopy.
                    entry.setFilePath(GetZipFilePath(original));
                }
            }
            const std::string& path = entry.getFilePath();
            std::string baseName = COzPath::GetBaseName(path);
            Indexing::RFCUploadReq request;
            request.setstring(16, baseName);
            request.setstring(24, subFolder);
            request.setint64(10, int64_t(jobId));
            request.setstring(11, appGuid);
            request.setint64(9, orbGridId);
            request.setint64(15, entry.getShouldBackup() ? 1 : 0);
            request.setint64(28, entry.getShouldCompress() ? 1 : 0);
            // Checked before the exchange, so the service is not asked to take a file whose name
            // cannot fit the transfer record.
            if (baseName.size() >= kFilexferNameBytes)
                return FXErrorUtil::ErrorErrNo(FX_HERE, EINVAL, "File name [%s] is too long", baseName.c_str());
            COzError e = exchange(fn, request, reply, kRequestTimeoutSec,
                                  "Failed to send xml message for file [%s] to server, err [%s]",
                                  "Failed to receive FileTransferResp for file [%s] to server, err [%s]", path, false);
            if (e.IsError()) return e;
            if (!reply)
                return FXErrorUtil::ErrorErrNo(FX_HERE, EINVAL,
                                               "Received response message for Indexing::RFCUploadResp is NULL.");
            e = expectClass(FX_HERE, reply.get(), Indexing::Tag_RFCUploadResp);
            if (e.IsError()) return e;
            // A well-formed reply can still be a refusal: 1 in field 1 means failure, with the
            // reason in field 6.
            if (reply->getint64(1) == 1)
                return FXErrorUtil::ErrorErrNo(FX_HERE, EINVAL,
                                               "Error Code: RFCTransferRespType_Failure received for file [%s] with "
                                               "Reason:[%s]",
                                               path.c_str(), reply->getstring(6).c_str());
            record = rysFilexferRequest();
            // The remote folder is the one the service chose in field 2 of its reply, not the
            // subFolder that was sent.
            if (!putName(record.fileName, baseName) || !putName(record.remoteFolder, reply->getstring(2)))
                return FXErrorUtil::ErrorErrNo(FX_HERE, EINVAL, "Remote path [%s] for file [%s] is too long",
                                               reply->getstring(2).c_str(), path.c_str());
            record.word1 = kUploadFirstFlag;
            record.transferFlags = kUploadThirdFlag;
            bool aborted = false;
            // A compressed file goes from its unique temporary, under the name base.rfczip.
            e = compressedCopy.empty()
                    ? session.PutFileRequest(COzPath::GetParent(path).c_str(), record, kTransferTimeoutSec, &aborted)
                    : session.PutFileFrom(compressedCopy, record, 0, kTransferTimeoutSec, &aborted);
            // After a transfer that ran out of time the two ends may disagree on where the stream
            // stands, so the session is dropped rather than used for another request.
            if (aborted) session.DropOutOfStep("file transfer wait ran out");
            // An aborted transfer counts as failed even when e holds no error; ETIMEDOUT is then
            // supplied, so the file cannot pass as uploaded.
            if (e.IsError() || aborted) {
                logger.DebugLvl(fn, kLevelAlways, "Failed to upload file [%s] to server, err [%s]", path.c_str(),
                                errorMessage(e));
                return e.IsError() ? e.Push(FX_HERE) : FXErrorUtil::ErrorErrNo(FX_HERE, ETIMEDOUT, "transfer timed out");
            }
            logger.DebugJob(1, fn, int64_t(jobId), "Uploaded file [%s]", path.c_str());
            return COzError::Success();
        }();
        reply.reset();
        // Runs after success and failure alike. A temporary that cannot be removed is only logged
        // and does not turn a finished upload into a failure.
        if (!compressedCopy.empty()) {
            COzError removed = COzUTFOSAPI::remove(compressedCopy);
            if (removed.IsError())
                logger.DebugLvl(fn, kLevelAlways, "Deletion of file [%s] failed with error :[%s]",
                                compressedCopy.c_str(), errorMessage(removed));
        }
        if (failure.IsError()) {
            failedFiles.push_back(entry.getFilePath());
            logger.DebugJob(kLevelAlways, fn, int64_t(jobId), "Caught error for file [%s]: [%s]",
                            entry.getFilePath().c_str(), errorMessage(failure));
        }
    }
    // The error gives failed over total, for example [2/5] when two of five entries failed. A path
    // listed twice is sent twice and counted twice.
    if (!failedFiles.empty())
        return FXErrorUtil::ErrorErrNo(FX_HERE, EINVAL, "Error: Uploading [%d/%d] files failed", int(failedFiles.size()),
                                       int(files.size()));
    return COzError::Success();
}
