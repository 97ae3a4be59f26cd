// IndexingConnection: construction and destruction, the stream id, the version-2 setters and
// the record buffer's release.
#include "daverudifc/IndexingConnection.h"

#include "daverudifc/UpdateIndexState.h"
#include "site/I2LoggingClient.h"

#include <pthread.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>

// The sequence number keeps ids apart when one thread asks twice for the same name and job, where
// the other parts repeat. Name "idx", job 7, process 1200, thread 140 and sequence 3 give
// "idx_7_1200_140_3".
std::string generateStreamId(const std::string& name, long long jobId) {
    unsigned long long sequence = streamIdSequenceNumber.getSequenceNumber();
    return name + "_" + std::to_string(jobId) + "_" + std::to_string(getpid()) + "_" +
           std::to_string(static_cast<unsigned long long>(pthread_self())) + "_" + std::to_string(sequence);
}

IndexingConnection::IndexingConnection()
    : indexingV2(false), initialized(false), backupDoneCalled(false), entryRefused(false), incrDirChangeActive(false),
      incrFileLost(false), directConnection(false), multiplexing(true), unixMode(true), lastOffset(0), records(nullptr),
      recordCapacity(0), recordCount(0), allOffsetsValid(false), allValidPending(false), cacheType(TCacheTape),
      initFlag(false), metaDataHelper(new IndexMetaDataHelper()), dirChangeStream(nullptr), appType(0),
      orbGridId(0) {
    setProgramName("IndexDaverud");
    setDebugPrefix("IDXCONNECT");
}

IndexingConnection::~IndexingConnection() {
    // Ending the backup comes before the releases below because backupDone works on this object's
    // members. Its result is dropped, so a failed end shows only in the log.
    if (initialized && !backupDoneCalled) {
        debug(1, "destructor automatically calling backupDone for incomplete backup\n");
        backupDone(0);
    }
    incrBuffer.reset();
    metaDataHelper.reset();
    loggingClient.reset(); // virtual destructor: destroyed as the kind that was made
    freeBuffers(true);
    // A bracket still open (its end failed, or nothing ended it) leaves its file closed, not
    // uploaded. The texts, uiConnection (releasing its UIConnection) and the metadata queues go
    // with the members.
    if (dirChangeStream) std::fclose(dirChangeStream);
}

void IndexingConnection::setStreamJobId(unsigned long jobId) {
    if (!indexingV2 || !loggingClient) return;
    loggingClient->SetStreamJobId(static_cast<long long>(jobId));
    setJobId(static_cast<long long>(jobId));
}

void IndexingConnection::setSkipPushForPlayback(bool skip) {
    if (!indexingV2 || !loggingClient) return;
    loggingClient->SetSkipPushForPlayback(skip);
}

// A slot's texts and metadata values come from malloc and its metadata array from new[], so each
// needs its own release. emptyMetaData is a member that slots may point to, and must never be
// deleted here.
void IndexingConnection::releaseSlot(FSIUpdateIndexItem10& slot) {
    if (slot.metaData && slot.metaData != &emptyMetaData) {
        for (uint32_t i = 0; i < slot.metaDataCount; ++i) {
            std::free(slot.metaData[i].value);
            slot.metaData[i].value = nullptr;
        }
        if (slot.metaDataCount != 0) delete[] slot.metaData;
    }
    // Cleared pointers make a second release of the same slot harmless and leave it ready for
    // refilling.
    slot.metaData = nullptr;
    slot.metaDataCount = 0;
    std::free(slot.path);
    std::free(slot.link);
    std::free(slot.optHdr3);
    slot.path = slot.link = slot.optHdr3 = nullptr;
}

void IndexingConnection::freeBuffers(bool releaseArray) {
    if (records) {
        // Only counted slots are released: with 5 records in 32 slots, slots 0 to 4. Whoever fills
        // a slot not yet counted must release it on failure.
        for (uint32_t i = 0; i < recordCount && i < recordCapacity; ++i) releaseSlot(records[i]);
    }
    recordCount = 0;
    // Without releaseArray the array and its capacity stay for the next records.
    if (releaseArray) {
        delete[] records;
        records = nullptr;
        recordCapacity = 0;
    }
}

bool IndexingConnection::allocateRecords() {
    // Records still buffered are released here, not sent.
    freeBuffers(true);
    records = new (std::nothrow) FSIUpdateIndexItem10[kRecordSlots];
    if (!records) {
        debug(1, "out of memory - cannot allocate buffer of size %d", int(kRecordSlots * sizeof(FSIUpdateIndexItem10)));
        recordCapacity = 0;
        return false;
    }
    // releaseSlot tests and frees the pointers it finds, so a slot never filled must hold nulls,
    // not leftover memory.
    std::memset(static_cast<void*>(records), 0, kRecordSlots * sizeof(FSIUpdateIndexItem10));
    recordCapacity = kRecordSlots;
    recordCount = 0;
    afile = ArchiveFileId_t();
    allOffsetsValid = false;
    return true;
}
