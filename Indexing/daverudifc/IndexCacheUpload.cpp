// IndexingConnection::uploadFilesToIndexCacheDir: the media server's indexing service names the
// job's index-cache folder, the files are copied into it, and the service is asked to process
// them; its final answer decides (progress notices before it are signs of life).
#include "daverudifc/IndexingConnection.h"

#include "daverudifc/IndexCacheCopy.h"
#include "icommon/PathHelpers.h"

#include <memory>

namespace {
const char* const kUpload = "uploadFilesToIndexCacheDir";
} // namespace

// Gives 0 only after the service has answered ProcessFiles with code 0. A failure while asking for
// the folder or gathering the files returns before any ProcessFiles message goes out, so the
// service hears of a broken transfer only when the copy itself failed.
int IndexingConnection::uploadFilesToIndexCacheDir(Indexing::SendDirChangeReq request, std::string mediaServer,
                                                   CheckIfShouldQuit*) {
    const long long jobId = request.getint64(1);
    if (jobId == 0) {
        debug(1, "[%s]: Job is not set", kUpload);
        return -1;
    }
    if (mediaServer.empty()) {
        debug(1, "[%s]:SpoolNode mangledHostName is not set", kUpload);
        return -1;
    }
    debug(1, "[%s]:Uploading files  to SpoolNode [%s],jobId [%lu]", kUpload, mediaServer.c_str(),
          (unsigned long)jobId);
    // A borrowed pointer: uiConnection keeps ownership, and it must have been set up before the
    // upload.
    UIConnection* connection = uiConnection.get();
    if (!connection) {
        debug(1, "[%s]: no update-index connection", kUpload);
        return -1;
    }

    // 1. The folder.
    Indexing::GetIndexCacheDir ask;
    ask.setint64(1, jobId);
    KZMessageBase* received = nullptr;
    bool delivered = connection->sendXMLMessageToIndexingService(&ask, &received, nullptr,
                                                                Indexing::GetIndexCacheDirResp::Tag);
    // Takes ownership before the result is looked at, so a reply that came along with a failed
    // delivery is freed too. Delivery without a reply is possible as well and is checked on its
    // own.
    std::unique_ptr<KZMessageBase> reply(received);
    if (!delivered) {
        debug(1, "[%s]:Failed to get destination directory to transfer files", kUpload);
        return -1;
    }
    if (!reply) {
        debug(1, "[%s]:Failed to receive GetIndexCacheDirResp", kUpload);
        return -1;
    }
    if (reply->getTagID() != Indexing::GetIndexCacheDirResp::Tag) {
        debug(1, "Received unknown response: [%lu],expecting: Tag_GetIndexCacheDirResp", (unsigned long)reply->getTagID());
        return -1;
    }
    auto* folderReply = dynamic_cast<Indexing::GetIndexCacheDirResp*>(reply.get());
    if (!folderReply) {
        debug(1, "Unexpected message [%s] received instead of Response to GetIndexCache request.", reply->getTagName());
        return -1;
    }
    // Copied out of the reply, because the reply is released before the second request while the
    // folder name is still needed for the copy records.
    const std::string folder = folderReply->getstring(1);
    if (folder.empty()) {
        debug(1, "IndexCacheDir is not set in GetIndexCacheDirResp");
        return -1;
    }
    debug(1, "Destination indexCache directory: [%s]", folder.c_str());

    // 2. What goes: the directory-change file first, then the lists in order.
    const std::string dirChange = request.getstring(2);
    std::vector<std::string> paths;
    std::vector<std::string> names;
    // The directory-change file goes into paths but not into names: it is copied like the others,
    // yet reported to the service in a field of its own. With "/t/dc" and one listed file, paths
    // has two entries and names has one.
    if (!dirChange.empty()) paths.push_back(dirChange);
    if (std::vector<Indexing::FileList>* lists = request.getlist<Indexing::FileList>(3, false)) {
        for (Indexing::FileList& list : *lists) {
            const std::string sub = list.getstring(1);
            if (!sub.empty()) debug(3, "SubDirectory [%s]", sub.c_str());
            std::vector<std::string>* listed = list.getstringlist(2, false);
            if (!listed) continue;
            for (const std::string& path : *listed) {
                paths.push_back(path);
                size_t slash = path.rfind('/');
                // Stricter than fillIndexCacheCopy, which accepts a path ending in "/" and would
                // make a record with an empty file name.
                if (slash == std::string::npos || slash + 1 == path.size()) {
                    debug(1, "[%s]: bad optional file '%s'", kUpload, path.c_str());
                    return -1;
                }
                std::string name = localToUtf(path.c_str() + slash + 1);
                // For "/a/x" listed under the subdirectory "s" the service is told "s!x", while
                // the copy record made below keeps the plain name "x".
                if (!sub.empty()) name = sub + "!" + name;
                debug(3, "Optional file [%s]", name.c_str());
                names.push_back(name);
            }
        }
    }
    // All records are built before the connection is opened, so one bad path stops the upload with
    // no file sent. A request without files is not refused: the copy and ProcessFiles still run,
    // with nothing listed.
    std::vector<_RYS_FILE_COPY_INFO> copies(paths.size());
    for (size_t i = 0; i < paths.size(); ++i) {
        if (!fillIndexCacheCopy(copies[i], paths[i], folder, kUploadTransferFlags, 0)) {
            debug(1, "[%s]: bad file '%s'", kUpload, paths[i].c_str());
            return -1;
        }
    }

    // 3. The copy. A failed one ends the upload: the service is told the transfer broke off
    // (transfer-failed flag alone) and nothing is reported as processed.
    COzError error;
    IndexCacheCopyStep failed = copyToIndexCache(mediaServer, copies, error);
    reply.reset();
    Indexing::ProcessFiles process;
    process.setint64(1, jobId);
    if (failed != IndexCacheCopyStep::None) {
        if (failed == IndexCacheCopyStep::Connect)
            debug(1, "[%s]: failed to connect to SN to send dirchange files", kUpload);
        else
            debug(1, "[%s]: RyCopyFiles failed. Error:[%s]", kUpload, error.AsString().c_str());
        process.setint64(4, 1);
        received = nullptr;
        // The answer changes nothing, as the upload has already failed; a reply is taken only to
        // be deleted.
        connection->sendXMLMessageToIndexingService(&process, &received, nullptr, Indexing::ProcessFilesResp::Tag);
        delete received;
        return -1;
    }
    debug(1, "Files transferred to indexCache directory");

    // 4. The processing.
    if (!dirChange.empty()) process.setstring(3, dirChange.substr(dirChange.rfind('/') + 1));
    if (!names.empty()) process.setstringlist(2, &names);
    received = nullptr;
    delivered = connection->sendXMLMessageToIndexingService(&process, &received, nullptr, Indexing::ProcessFilesResp::Tag);
    reply.reset(received);
    if (!delivered) {
        debug(1, "[%s]:IndexingService failed to process dirchange/optional files", kUpload);
        return -1;
    }
    if (!reply) {
        debug(1, "[%s]:Failed to receive ProcessFilesResp", kUpload);
        return -1;
    }
    if (reply->getTagID() != Indexing::ProcessFilesResp::Tag) {
        debug(1, "Received unknown response: [%lu],expecting: Indexing::Tag_ProcessFilesResp",
              (unsigned long)reply->getTagID());
        return -1;
    }
    auto* processed = dynamic_cast<Indexing::ProcessFilesResp*>(reply.get());
    if (!processed) {
        debug(1, "Unexpected message[%s] received instead of Response for file upload.", reply->getTagName());
        return -1;
    }
    // Code 0 means processed. For another code the service's text is logged when there is one,
    // otherwise the number.
    if (int64_t code = processed->getint64(1)) {
        const std::string& text = processed->getstring(2);
        if (!text.empty())
            debug(1, "IndexingService failed to process dirchange/optional files with error [%s]", text.c_str());
        else
            debug(1, "IndexingService failed to process dirchange/optional files with errorCode %llu",
                  (unsigned long long)code);
        return -1;
    }
    debug(1, "[%s] succeeded", kUpload);
    return 0;
}
