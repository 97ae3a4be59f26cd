// The hand-over of an index-version-2 stream's log to its media server. The platform's logging
// client writes what a stream logs and the media server plays it into the index; here the
// logged calls travel as XML messages on a session to the media server's log keeper service,
// which answers every message with a result, in order. A media server without a keeper in the
// host table is not shipped to: the client then only keeps its call log.
//
// Records travel in batches, one message for many: a record joins the batch being built, and
// the batch goes out once it holds as many records as the stream has sent so far divided by
// kBatchGrowth (at least one, at most kBatchRecords, and at most kBatchBytes of texts). A batch
// is also bounded by what it puts in the frame (the most its records' entries can take in the
// message's text, empty values included): a record that would take it past kBatchFrameBytes
// sends the batch built so far first and starts the next one, so a batch of several records
// always fits a frame, and only a record that is alone in its batch can be too large for one. So the
// first records of a stream travel one by one and a refusal of the keeper is heard while the
// stream is still at its start, and a long stream pays one round trip for a hundred records.
//
// A batch does not wait for its answer: the answer is read when the next batch goes out, so
// that the stream builds its next records while the keeper takes the last ones. A refused
// record is therefore reported by the call that sends the batch after it. A call of another
// kind first sends the batch being built and reads every answer still due, then waits for its
// own, so a restart point or the end of the backup is confirmed only once everything before it
// was taken; a refusal among them is that call's error and the call itself is not sent. The
// keeper takes nothing of a stream after a refusal: the records after the refused one in its
// batch and every later batch are not kept. A record whose message would not fit a frame is
// refused alone by its own call (EMSGSIZE), never sent; the records around it are. Closing the shipper sends the batch being built and
// reads every answer; a refusal then has no one left to hear it and the keeper keeps the stream
// unfinished.
//
// An answer is the answer class carrying its code (field 1). When none comes within kWaitSec, or
// something else comes, the session is dropped: an answer still on its way would otherwise be
// read as a later call's. Every later call of the stream then fails. The same holds when a
// message is about to go out while no answer is due and something already waits on the session
// (an answer sent twice) or the keeper ended it: the message is not sent and its call fails.
//
// Threads: one shipper serves one logging client, on that client's thread.
#pragma once

#include "base/COzError.h"
#include "net/CRyNetwork.h"
#include "net/records/UpdateIndexRecords.h"
#include "xml/KZMessageBase.h"

#include <array>
#include <cstdint>
#include <deque>
#include <memory>
#include <string>
#include <vector>

namespace I2 {

// The messages of the hand-over. A call: 1 operation name, 2 the stream's job id, 3 the call's
// arguments as texts. Records ("LogRecord") carry no arguments but one list entry a record, in
// the order logged: 4 path, 5 directory (0/1), 6 mode, 7 flags, 8 size, 9 mtime, 10 the archive
// file (three numbers a record), 11 the metadata types and 12 their value texts (all records'
// one after the other), 16 how many metadata types each record has, 13 the link target, 14 the
// data offset in the archive file, 15 symbolic link (0/1).
// The answer: 1 a result code (0 taken), 2 a text.
constexpr int kLogShipSubsystem = 14;
constexpr int kLogShipCallClass = 3901;
constexpr int kLogShipAnswerClass = 3902;

namespace logship {
constexpr int kOp = 1, kJobId = 2, kArgs = 3;
constexpr int kPath = 4, kDirectory = 5, kMode = 6, kFlags = 7, kSize = 8, kMtime = 9, kArchiveFile = 10,
              kMetadataTypes = 11, kMetadataValues = 12, kLink = 13, kOffset = 14, kSymlink = 15,
              kMetadataCounts = 16;
constexpr int kAnswerCode = 1, kAnswerText = 2;
constexpr const char* kRecordOp = "LogRecord";
} // namespace logship

class LogShipper {
public:
    static constexpr const char* kService = "IdxLogKeeper";
    static constexpr int kWaitSec = 120;

    // A shipper to the keeper of the media server `snMangledHostName`, or null when the host
    // table names none there (or the attach fails, which is logged by the caller's error).
    static std::unique_ptr<LogShipper> open(const std::string& snMangledHostName, COzError& error);

    // The growth of a batch with the stream (see above) and its bounds. A batch small against
    // the records between two calls of another kind (restart points come every thousand or so)
    // keeps the keeper busy while the stream builds the rest: those calls wait for everything.
    static constexpr uint64_t kBatchGrowth = 8;
    static constexpr size_t kBatchRecords = 128;
    static constexpr size_t kBatchBytes = 256u << 10;
    // What a batch's records may take in the message's text, leaving room for the rest of it.
    static constexpr size_t kBatchFrameBytes = rywire::kMaxFrameBody - (64u << 10);
    // Messages whose answers may still be due while the stream goes on.
    static constexpr size_t kMessagesInFlight = 1;

    // Logs one call; an answer other than 0 is an error of its code (see above for when a
    // record's answer is read). A record's texts are copied: the caller may free it at once.
    COzError ship(const std::string& op, long long jobId, const std::vector<std::string>& args,
                  const FSIUpdateIndexItem10* record = nullptr);
    ~LogShipper();

private:
    LogShipper() = default;
    // Where the batch being built stands: its records, bytes and the length of each list.
    struct BatchMark {
        size_t records = 0;
        size_t bytes = 0;
        size_t frameBytes = 0;
        std::array<size_t, 3> strings{};
        std::array<size_t, 10> numbers{};
    };
    BatchMark markBatch();
    // Cuts the batch back to a mark (an empty mark empties it).
    void cutBatch(const BatchMark& mark);
    // Adds `record`, which takes `frameBytes` in the message's text (frameBytesOf).
    void addToBatch(long long jobId, const FSIUpdateIndexItem10& record, size_t frameBytes);
    // Sends the batch being built (if any) and empties it; one too large for a frame stays as
    // it is, with its error.
    COzError sendBatch();
    // Sends the batch being built; one too large for a frame is dropped with its error.
    COzError sendAll();
    // Sends the batch that `record` just joined at `mark` (see I2LogShipper.cpp) and reads the
    // answers beyond those that may stay in flight.
    COzError sendRecordBatch(long long jobId, const FSIUpdateIndexItem10& record, size_t frameBytes,
                             const BatchMark& mark);
    // Reads answers until at most `due` are still due; the first refusal among them.
    COzError readAnswers(size_t due);
    // Before a message goes out: when no answer is due, the session must hold nothing unread
    // and go on (see above). While answers are due, what waits is theirs.
    COzError checkInStep();

    CRyNetwork session_;
    std::deque<std::string> due_; // the operations whose answers are still to be read, in order
    std::unique_ptr<KZMessageBase> batch_; // the records not sent yet (batchRecords_ of them)
    size_t batchRecords_ = 0;
    size_t batchBytes_ = 0;
    size_t batchFrameBytes_ = 0; // the most the batch's records take in the message's text
    uint64_t recordsSent_ = 0;
};

} // namespace I2
