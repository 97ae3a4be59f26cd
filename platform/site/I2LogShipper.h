// The hand-over of an index-version-2 stream's log to its media server. The platform's logging
// client writes what a stream logs and the media server plays it into the index; here each
// logged call travels at once, as one XML message on a session to the media server's log
// keeper service, which answers every message with a result, in order. A media server without
// a keeper in the host table is not shipped to: the client then only keeps its call log.
//
// A record does not wait for its answer: the answer is read when the next call goes out, so
// that the stream builds its next record while the keeper takes the last one. A refused record
// is therefore reported by the call after it; a call of another kind first reads the answer
// still due and then waits for its own, so a restart point or the end of the backup is
// confirmed only once everything before it was taken. The keeper takes nothing of a stream
// after a refusal, so the record sent before the refusal came back is not kept either.
//
// Threads: one shipper serves one logging client, on that client's thread.
#pragma once

#include "base/COzError.h"
#include "net/CRyNetwork.h"
#include "net/records/UpdateIndexRecords.h"

#include <cstdint>
#include <deque>
#include <memory>
#include <string>
#include <vector>

namespace I2 {

// The messages of the hand-over. A call: 1 operation name, 2 the stream's job id, 3 the call's
// arguments as texts; a record also 4 path, 5 directory (0/1), 6 mode, 7 flags, 8 size,
// 9 mtime, 10 the archive file (three numbers), 11 its metadata types, 12 their value texts,
// 13 the link target, 14 the data offset in the archive file, 15 symbolic link (0/1).
// The answer: 1 a result code (0 taken), 2 a text.
constexpr int kLogShipSubsystem = 14;
constexpr int kLogShipCallClass = 3901;
constexpr int kLogShipAnswerClass = 3902;

class LogShipper {
public:
    static constexpr const char* kService = "IdxLogKeeper";
    static constexpr int kWaitSec = 120;

    // A shipper to the keeper of the media server `snMangledHostName`, or null when the host
    // table names none there (or the attach fails, which is logged by the caller's error).
    static std::unique_ptr<LogShipper> open(const std::string& snMangledHostName, COzError& error);

    // Records whose answers may still be due while the stream goes on.
    static constexpr size_t kRecordsInFlight = 1;

    // Sends one call; an answer other than 0 is an error of its code (see above for when a
    // record's answer is read).
    COzError ship(const std::string& op, long long jobId, const std::vector<std::string>& args,
                  const FSIUpdateIndexItem10* record = nullptr);
    ~LogShipper();

private:
    LogShipper() = default;
    // Reads answers until at most `due` are still due; the first refusal among them.
    COzError readAnswers(size_t due);

    CRyNetwork session_;
    std::deque<std::string> due_; // the operations whose answers are still to be read, in order
};

} // namespace I2
