// The failed items a job's backup, or a subclient's backups, could not back up, as the index
// records them: handed one by one, with their error reasons, to the caller's handler.
#pragma once

#include "base/COzError.h"
#include "xml/IdxMetadata.h"

#include <atomic>
#include <string>

typedef IdxMetadata::ErrorReason ErrorInfo;

// The caller's handler: one call per failed item, in the order the index gives them, with the
// item's path and its error reason (null when it has none). An error is logged and the item not
// counted; the walk goes on. Override ProcessItem to process the items; the default fails each.
class CHandleFailedFilesFromIndex {
public:
    virtual ~CHandleFailedFilesFromIndex() = default;
    virtual COzError ProcessItem(const std::string& path, ErrorInfo* reason) {
        (void)path;
        (void)reason;
        return FXErrorUtil::ErrorWin32(
            FXCodeLocation(__FILE__, "COzError CHandleFailedFilesFromIndex::ProcessItem(const string&, ErrorInfo*)",
                           __LINE__),
            50);
    }
};

// The caller's stop switch, polled before every page, response and item.
class CAbortOperationCheck {
public:
    virtual ~CAbortOperationCheck() = default;
    // Asks the running operation to stop.
    virtual void Abort() { aborted_.store(true); }
    // Non-zero: stop now.
    virtual int IsAborted() { return aborted_.load() ? 1 : 0; }

private:
    std::atomic<bool> aborted_{false};
};

// Error codes (Windows numbers): 87 no handler, 995 stopped, 1627 the browse failed.
extern "C" COzError GetFailedFilesForJob(long long jobId, bool flag, CHandleFailedFilesFromIndex* handler,
                                         CAbortOperationCheck* abort);
extern "C" COzError GetFailedFiles(int applicationId, bool flag, CHandleFailedFilesFromIndex* handler,
                                   CAbortOperationCheck* abort);
