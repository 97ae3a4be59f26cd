// The hand-over of an index-version-2 stream's log to its media server. The platform's logging
// client writes what a stream logs and the media server plays it into the index; here each
// logged call travels at once, as one XML message on a session to the media server's log
// keeper service, which answers every message with a result. A media server without a keeper
// in the host table is not shipped to: the client then only keeps its call log.
//
// Threads: one shipper serves one logging client, on that client's thread.
#pragma once

#include "base/COzError.h"
#include "net/CRyNetwork.h"
#include "net/records/UpdateIndexRecords.h"

#include <cstdint>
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

    // Sends one call and waits for its answer; an answer other than 0 is an error of its code.
    COzError ship(const std::string& op, long long jobId, const std::vector<std::string>& args,
                  const FSIUpdateIndexItem10* record = nullptr);
    ~LogShipper();

private:
    LogShipper() = default;
    CRyNetwork session_;
};

} // namespace I2
