// The directory-change submission's transfer on the indexing-service road: over the session that
// the start connected, the service names the job's index-cache folder, the files are copied into
// it, and a processing request (which also tells a broken-off transfer) is sent; the wait then
// reads the service's answers in 10-second receives, taking progress notices as signs of life,
// until the final one. The log-manager transfer is a stub nothing calls.
#include "daverudifc/SendDirChange.h"

#include "base/RyClock.h"
#include "daverudifc/IndexCacheCopy.h"
#include "icommon/PathHelpers.h"
#include "log/EvEvent.h"

#include <memory>
#include <unistd.h>

namespace {
const char* const kTransfer = "SendDirChange::sendFiles";
const char* const kWaitAck = "SendDirChange::wait";
// Longest wait, in seconds, for the folder answer. It is spent in one receive with no retry,
// unlike the loop in waitForAck, so when it runs out the transfer ends.
constexpr int kFolderReplyWaitSec = 300;
} // namespace

// Returns 0 once the processing request has gone out, which says nothing yet about the service's
// result; that comes from waitForAck on the same session. Returns -2 when a file to copy does not
// exist, with failWholeJob set, and -1 for other failures. A quit also gives -1, but with
// interrupted set, so the flag is what tells the two apart.
int SendDirChange::sendFilestoIndexingService(const OptionalFileList& files, const char* dirChangeFile,
                                              const char* spoolNodeName, CheckIfShouldQuit* quitHook) {
    TDebuggable log;
    log.setJobId(jobId);
    // 1. The folder.
    Indexing::GetIndexCacheDir ask;
    ask.setint64(1, jobId);
    bool aborted = false;
    COzError err = session.SendXMLMessage(&ask, 0, -1, &aborted);
    if (err.IsError()) {
        log.debug(1, "Failed to send GetIndexCacheDir with error [%s]", err.AsString().c_str());
        return -1;
    }
    KZMessageBase* received = nullptr;
    err = session.ReceiveXMLMessage(nullptr, &received, nullptr, 0, kFolderReplyWaitSec, &aborted);
    // Takes ownership at once, so that each early return below frees the message.
    std::unique_ptr<KZMessageBase> reply(received);
    // An error with aborted set passes this test and is caught by the next one, together with a
    // receive that brought no message. Both return -1; only the log text differs.
    if (err.IsError() && !aborted) {
        log.debug(1, "Failed to receive idxCacheResponse with error [%s]", err.AsString().c_str());
        return -1;
    }
    if (err.IsError() || !reply) {
        log.debug(1, "Failed to receive idxCacheResponse.");
        return -1;
    }
    // Cleared first so that a folder from an earlier call cannot survive. A wrong tag, a failed
    // cast and an empty field then all end in the single emptiness test below.
    indexCacheDir.clear();
    if (reply->getTagID() != Indexing::GetIndexCacheDirResp::Tag) {
        log.debug(1, "Received unknown response: [%lu],expecting: Tag_GetIndexCacheDirResp",
                  (unsigned long)reply->getTagID());
    } else if (auto* folder = dynamic_cast<Indexing::GetIndexCacheDirResp*>(reply.get())) {
        indexCacheDir = folder->getstring(1);
        if (indexCacheDir.empty()) log.debug(1, "IndexCacheDir is not set in GetIndexCacheDirResp");
    } else {
        log.debug(1, "dynamic_cast to GetIndexCacheDirResp* failed");
    }
    reply.reset();
    if (indexCacheDir.empty()) return -1;

    // Nothing has been copied at this point, so a quit returns without sending ProcessFiles,
    // unlike the quit check after the copy.
    if (quitHook && quitHook->shouldQuit()) {
        interrupted = true;
        log.debug(1, "[%s]: createIndex is cancelled by JMR", kTransfer);
        return -1;
    }

    // 2. The copy records: the optional files (the directory-change file once, whatever the
    // pairs say), then the directory-change file. A file that is not there fails the whole job.
    const std::string dirChange = dirChangeFile ? dirChangeFile : "";
    std::vector<_RYS_FILE_COPY_INFO> copies;
    // Fills the new record in place and returns 0, or a negative code that the caller passes
    // straight on. A record left half filled does no harm, because copies is dropped with that
    // return.
    auto add = [&](const std::string& path, uint32_t extraValue) {
        copies.emplace_back();
        if (!fillIndexCacheCopy(copies.back(), path, indexCacheDir, kDirChangeTransferFlags, extraValue)) {
            log.debug(1, "[%s]: bad optional file '%s'", kTransfer, path.c_str());
            return -1;
        }
        // F_OK tests only that the path exists; a file that exists but cannot be read gets past
        // here.
        if (::access(path.c_str(), F_OK) != 0) {
            log.debug(1, "Fatal error: required file [%s] is missing during upload. Fail the job.", path.c_str());
            failWholeJob = true;
            return -2;
        }
        return 0;
    };
    for (const auto& file : files) {
        if (file.first == dirChange) continue;
        if (int bad = add(file.first, 0)) return bad;
    }
    std::string dirChangeName;
    if (!dirChange.empty()) {
        if (int bad = add(dirChange, kDirChangeFileExtraValue)) return bad;
        // Keeps what follows the last slash: in "/a/b/list" rfind gives 4, so the name starts at
        // offset 5. Without a slash rfind gives npos, and adding 1 wraps to 0, which keeps the
        // whole string.
        dirChangeName = localToUtf(dirChange.c_str() + dirChange.rfind('/') + 1);
    }

    // 3. The copy and the processing request; a failed copy or a quit still sends the request,
    // so that the service learns the transfer broke off.
    bool failed = false;
    COzError copyError;
    IndexCacheCopyStep step = copyToIndexCache(spoolNodeName ? spoolNodeName : "", copies, copyError);
    if (step == IndexCacheCopyStep::Connect) {
        log.debug(1, "[%s]: failed to connect to SN to send dirchange files", kTransfer);
        failed = true;
    } else if (step == IndexCacheCopyStep::Copy) {
        log.debug(1, "[%s]: failed to send dirchange files to IndexingService. Error:[%s]", kTransfer,
                  copyError.AsString().c_str());
        failed = true;
    }
    Indexing::ProcessFiles process;
    process.setint64(1, jobId);
    // Asked again because the copy may have taken long. A quit here marks the transfer as failed
    // even if every file was copied.
    if (quitHook && quitHook->shouldQuit()) {
        interrupted = true;
        log.debug(1, "[%s]: createIndex is cancelled by JMR", kTransfer);
        failed = true;
    }
    // Field 4 is 1 for a broken-off transfer, and then no names are sent. Otherwise it is 0, field
    // 2 carries the second strings of the pairs and field 3 the bare name of the directory-change
    // file.
    if (failed) {
        process.setint64(4, 1);
    } else {
        process.setint64(4, 0);
        std::vector<std::string> names;
        for (const auto& file : files) names.push_back(file.second);
        if (!names.empty()) process.setstringlist(2, &names);
        if (!dirChangeName.empty()) process.setstring(3, dirChangeName);
    }
    err = session.SendXMLMessage(&process, 0, -1, &aborted);
    if (err.IsError()) {
        log.debug(1, "Failed to send processFiles with error [%s]", err.AsString().c_str());
        failed = true;
    }
    if (failed) return -1;
    log.debug(1, "File transfer to IndexingService completed successfully");
    return 0;
}

// Returns 1 when the service reports success, -1 on failure or quit, -3 when it stays silent too
// long, and 0 when maxTries receives pass without a final answer. Progress notices use up tries
// too, so maxTries limits the whole wait however lively the service is.
int SendDirChange::waitForAck(CheckIfShouldQuit* quitHook, int maxTries, unsigned int heartbeatTimeout) {
    EvEvent ev;
    ev.setJobId(jobId);
    time_t lastSign = ryclock::now();
    int result = 0;
    bool done = false;
    for (int tries = 0; tries < maxTries && !done; ++tries) {
        if (quitHook && quitHook->shouldQuit()) {
            interrupted = true;
            ev.debugLvl(1, "[%s]: createIndex is cancelled by JMR", kWaitAck);
            return -1;
        }
        KZMessageBase* received = nullptr;
        bool aborted = false;
        COzError err = session.ReceiveXMLMessage(nullptr, &received, nullptr, 0, kStatusWaitSec, &aborted);
        std::unique_ptr<KZMessageBase> reply(received);
        if (err.IsError() && !aborted) {
            ev.debugLvl(1, "Failed to receive Indexing::ProcessFilesResp with CRyNetwork error [%s]",
                        err.AsString().c_str());
            return -1;
        }
        if (err.IsError() || !reply) {
            // Looked at only after a receive that brought nothing. With a timeout of 30 and
            // 10-second receives, 30 seconds of silence is not yet over the limit, so the wait
            // ends after the fourth empty receive, at about 40.
            if (ryclock::now() - lastSign > time_t(heartbeatTimeout)) {
                ev.debugLvl(1, "[%s]: createIndex heartbeat timeout", kWaitAck);
                return -3;
            }
            continue;
        }
        if (reply->getTagID() != Indexing::ProcessFilesResp::Tag) {
            ev.debugLvl(1, "Received message [%s] while expecting ProcessFilesResp", reply->getTagName());
            result = -1;
            done = true;
            // With done set, continue leaves the loop through its condition, so the closing
            // failure log is still reached.
            continue;
        }
        lastSign = ryclock::now();
        auto* answer = dynamic_cast<Indexing::ProcessFilesResp*>(reply.get());
        if (!answer) {
            ev.debugLvl(1, "Dynamic cast to ProcessFilesResp failed");
            result = -1;
            done = true;
            continue;
        }
        // Lets the loop receive again; the code and text of such a notice are not read.
        if (answer->getint64(3) != 0) continue;   // a progress notice
        done = true;
        if (int64_t code = answer->getint64(1)) {
            const std::string& text = answer->getstring(2);
            if (!text.empty())
                ev.debugLvl(1, "Failed to process dirchange file with error [%ld = %s]", long(code), text.c_str());
            else
                ev.debugLvl(1, "Failed to process dirchange file with errorCode [%ld]", long(code));
            result = -1;
        } else {
            ev.debugLvl(1, "[%s]: Index Creation completed Successfully", kWaitAck);
            // 1 and not 0, since 0 is what remains when the tries run out.
            result = 1;
        }
    }
    // Reached for a failure the service reported or an unexpected message; the quit, receive-error
    // and timeout paths have already returned with their own log line.
    if (result < 0) ev.debugLvl(1, "[%s]: Dirchange processing failed", kWaitAck);
    return result;
}

// Ignores its arguments and changes no state, so its 0 does not mean that anything was sent.
int SendDirChange::sendFilestoLogManager(unsigned int, OptionalFileList&, int, unsigned long, std::string, int,
                                         const char*, std::string, CheckIfShouldQuit*) {
    return 0;
}
