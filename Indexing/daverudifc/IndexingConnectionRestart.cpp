// IndexingConnection: restart points (offset reports and their hand-over to the job), image
// boundaries, pending causes and the end of the backup.
#include "daverudifc/IndexingConnection.h"

#include "daverudifc/RecordStreamTables.h"
#include "daverudifc/UIMessage.h"
#include "icommon/jobClient.h"
#include "site/I2LoggingClient.h"
#include "site/RYJobClient.h"

#include <cstring>

using namespace recordstream;

namespace {
// Offset reports name themselves so in every log line, whichever form was called.
const char* const kReport = "updateRestartInfo";
} // namespace

// The common start of the offset reports and image boundaries: it makes sure everything queued
// earlier has left before the caller's own message. The bracket ends before the records are
// flushed; opening a bracket flushed the records before it, and sendFileInfo ends a bracket before
// it adds one, so the order given is kept. endLine and flushLine are printf formats and must each
// hold exactly one %s, filled with `what`.
int IndexingConnection::prepareToSend(const char* what, const char* endLine, const char* flushLine) {
    if (!initialized) {
        debug(1, "%s: no child\n", what);
        return -1;
    }
    if (endIncrDirChange() < 0) {
        debug(1, endLine, what);
        return -1;
    }
    if (flushBuffer() != 0) {
        debug(1, flushLine, what);
        return -1;
    }
    return 0;
}

// The record borrows restartTag instead of copying it, so the caller's text must outlive the use
// of the record. A null tag becomes an empty string, and the record's pointer is never null here.
void IndexingConnection::fillOffset(FSIUpdateIndexOffset90& record, unsigned long long offset, const char* restartTag,
                                    unsigned long long restartValue) {
    record.afile[0] = afile.orbGridId;
    record.afile[1] = afile.aGroupNumber;
    record.afile[2] = afile.aFileNumber;
    record.validThrough = offset;
    record.jobId = uint64_t(uiConnection.getJobId());
    record.callerValue = restartValue;
    record.reserved = 0;
    record.restartTag = const_cast<char*>(restartTag ? restartTag : "");
}

int IndexingConnection::updateRestartInfoDataMoverOnly(unsigned long long offset) {
    return updateRestartInfoDataMoverOnly(offset, "", 0);
}

// Checks an offset, then reports it: as a message over the version-1 connection or as a commit to
// the version-2 log. Within one archive file offsets may repeat but not fall. After 100, another
// 100 passes and 80 is refused, while 80 with the invalid-offset tag passes and leaves lastOffset
// at 100. Unlike updateRestartInfo, this form does not hand the restart XML to the job.
int IndexingConnection::updateRestartInfoDataMoverOnly(unsigned long long offset, const char* restartTag,
                                                       unsigned long long restartValue) {
    if (prepareToSend(kReport, "%s: endIncrDirChange() failed\n", "%s: flushBuffer() failed\n") != 0) return -1;
    // Once an archive file was declared valid as a whole, a partial offset would contradict that,
    // so only kAllOffsetsValid is accepted until sendAfileInfo starts the next file.
    if (allOffsetsValid && offset != kAllOffsetsValid) {
        debug(1, "%s: entire afile has been declared valid but offset is %llu", kReport, offset);
        return -1;
    }
    // A report with this tag withdraws validity instead of extending it, so it skips the check
    // against lastOffset and does not move it.
    const bool validity = !(restartTag && std::strcmp(restartTag, kInvalidAfileOffsetTag) == 0);
    if (validity) {
        if (offset < lastOffset) {
            debug(1, "%s: offset decreased from %llu to %llu", kReport, (unsigned long long)lastOffset, offset);
            return -1;
        }
        // The mark rises before the report is sent, so a retry after a failed send has to carry
        // the same offset or a higher one.
        lastOffset = offset;
        if (offset == kAllOffsetsValid)
            debug(1, "entire afile (%u,%u,%u) is valid", afile.orbGridId, afile.aGroupNumber, afile.aFileNumber);
        else
            debug(1, "afile (%u,%u,%u) is valid through offset %llu", afile.orbGridId, afile.aGroupNumber,
                  afile.aFileNumber, offset);
    }
    FSIUpdateIndexOffset90 record;
    fillOffset(record, offset, restartTag, restartValue);

    if (!indexingV2) {
        UIMessageOffset message(&record);
        if (sendToIndexer(message) != 0) return -1;
        // The sent message hands back the index's restart point as XML. It is kept in restartXml,
        // where updateRestartInfo picks it up for the job.
        restartXml = message.getIndexRestartPointXml();
        debug(3, "Setting XML restart string to [%s]", restartXml.c_str());
        return 0;
    }
    // Version 2 logs no withdrawal: the call succeeds without a commit.
    if (!validity) return 0;
    COzError error = loggingClient->CommitArchiveFile(record, 0, 0, 0);
    if (error.IsError()) {
        debug(-1, "Failed to log Afile update, err [%s]", error.AsString().c_str());
        return -1;
    }
    return 0;
}

int IndexingConnection::updateRestartInfo(unsigned long long offset) { return updateRestartInfo(offset, "", 0); }

// Reports the offset, then stores the restart XML with the job. Only the report decides the
// result: with no XML, no job id, no connection or no job client the second half is skipped and
// the answer is still 0. In this code the XML is set on the version-1 road alone.
int IndexingConnection::updateRestartInfo(unsigned long long offset, const char* restartTag,
                                          unsigned long long restartValue) {
    int result = updateRestartInfoDataMoverOnly(offset, restartTag, restartValue);
    if (result != 0) return result;
    long long jobId = uiConnection.getJobId();
    UIConnection* connection = uiConnection.get();
    if (restartXml.empty() || jobId == 0 || !connection) return 0;
    if (RYBkpJobClient* jobClient = connection->getRyBkpJobClient(jobId)) {
        jobClient->setIndexingInfo(restartXml.c_str());
        jobClient->updateInfo(true, nullptr);
        debug(1, "Set IndexingRestart info to '%s'", restartXml.c_str());
    }
    return 0;
}

// Image boundaries travel through sendToIndexer and so need the version-1 connection; without one
// the call answers -1, after any open bracket and queued records were dealt with.
int IndexingConnection::beginNewImage(unsigned int imageNumber) {
    if (prepareToSend("beginNewImage", "%s: endIncrDirChange() failed\n", "%s: flushBuffer() failed\n") != 0)
        return -1;
    FSIBeginNewImage record;
    record.imageNumber = imageNumber;
    UIMessageBeginNewImage message(&record);
    return sendToIndexer(message);
}

int IndexingConnection::endImage() {
    if (prepareToSend("endImage", "%s: endIncrDirChange() failed\n", "%s: flushBuffer() failed\n") != 0) return -1;
    FSIEndImage record;
    UIMessageEndImage message(&record);
    return sendToIndexer(message);
}

// Answers 0 when there is no logging client, as after a version-1 initialize.
long long IndexingConnection::getBackupTime() { return loggingClient ? loggingClient->GetBackupTime() : 0; }

// Takes a job client for this one call and gives it back at once. Without a job id, or if no
// client can be had, the cause is dropped silently, so callers must still report their failure by
// their own result.
void IndexingConnection::setPendingCause(int code) {
    long long jobId = uiConnection.getJobId();
    if (jobId == 0) return;
    if (RYJobClient* client = getJobClientObject(jobId, 2)) {
        client->setPendingCause(code, nullptr, false, kPendingCauseMessageType, 0, 0, 0, false, 0, 0, 0, 0);
        destroyJobClientObject(&client);
    }
}

// Ends the backup once. A failure to end the bracket or to flush returns before any state changes,
// so the caller may call again. From the point where the two flags change there is no second try,
// whatever the indexing side answers.
int IndexingConnection::backupDone(int completed) {
    // A backup already ended is named as such: its end also cleared `initialized`.
    if (backupDoneCalled) {
        debug(1, "backupDone already called\n");
        return -1;
    }
    if (!initialized) {
        debug(1, "backupDone: no child\n");
        return -1;
    }
    if (endIncrDirChange() != 0) {
        debug(1, "backupDone: endIncrDirChange() failed");
        setPendingCause(kCauseBackupDoneFailed);
        return -1;
    }
    if (flushBuffer() != 0) {
        debug(1, "backupDone: flushBuffer() failed");
        setPendingCause(kCauseBackupDoneFailed);
        return -1;
    }
    // Both flags change before the end is sent, so sends that test `initialized` are refused from
    // here on even if the end itself fails.
    backupDoneCalled = true;
    initialized = false;
    // A stream that lost an entry never ends as completed: the indexing side hears a suspended
    // end, and the caller a failure (with the cause the refusal recorded, or the end's own).
    const bool entryMissing = entryRefused && completed != 0;
    // A caller who passes completed = 0 asks for a suspended end anyway: entryMissing is then
    // false, and a refused entry adds no failure of its own.
    if (entryMissing) {
        debug(1, "backupDone: an entry of the stream was refused, the backup ends suspended");
        completed = 0;
    }

    if (!indexingV2) {
        long long jobId = uiConnection.getJobId();
        debug(3, "UI_DEBUG backupDone calls UI.backupDone");
        int result = uiConnection.backupDone(completed != 0, jobId);
        // A refused entry turns even a successful end into -1. Without one, a result of zero or
        // more goes back to the caller as it came.
        if (result < 0 || entryMissing) {
            setPendingCause(kCauseBackupDoneFailed);
            result = -1;
        }
        debug(3, "UI_DEBUG backupDone calls UI.freeConnection");
        // The connection is released whether the end succeeded or not, and after the pending cause
        // was recorded.
        uiConnection.freeConnection(jobId, true);
        return result;
    }
    COzError error = loggingClient->FinishLogging(completed != 0);
    if (error.IsError()) {
        debug(1, "error while finish logging [%s]", error.AsString().c_str());
        setPendingCause(kCauseFinishLoggingFailed);
        return -1;
    }
    // Unlike version 1, a missing entry alone records no further cause here; the failure is told
    // by the result.
    return entryMissing ? -1 : 0;
}
