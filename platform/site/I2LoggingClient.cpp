/*
 * Client operations funnel through IdxLoggingClient::called, which looks up a scripted error,
 * appends the call to a process-wide log and forwards stream operations to the client's shipper.
 * InitLogging comes first in a stream, because it opens the shipper and sets the job id that later
 * shipments carry. FinishLogging drops the shipper, after which calls are still recorded but go
 * nowhere else. The log and the scripted errors share one mutex, while a client's own fields have
 * no lock.
 */
#include "site/I2LoggingClient.h"

#include "base/RyClock.h"
#include "site/I2LogShipper.h"

#include <atomic>
#include <deque>
#include <mutex>

namespace I2 {

namespace {

// The bound on calls is kept through the two counters and not through its size, so a flood of
// records cannot use up the room of the other calls.
struct Log {
    std::mutex mutex;
    std::deque<LoggingCall> calls; // grows by a call a record: never moved
    size_t records = 0;            // record calls since the last clear, kept or not
    size_t others = 0;             // other calls since the last clear, kept or not
    std::map<std::string, COzError> errors;
};

const char* const kRecordCall = "LogRecord";

Log& log() {
    static Log* l = new Log; // outlives clients destroyed during exit
    return *l;
}

// Incremented before use, so the first client gets 1; atomic because clients may be made on
// several threads at once.
std::atomic<uint64_t> nextSerial{0};

// What the stream logs; the rest are questions to the client itself.
bool logged(const std::string& op) {
    // InitLogging is absent because it ships itself, with a shorter argument list. A name here
    // must match the text its method passes to called(), or that operation is recorded but not
    // shipped.
    static const char* const ops[] = {"CommitArchiveFileForApp", "CommitArchiveFile", "LogRecord", "LogCommand",
                                      "SetStreamJobId", "SetSkipPushForPlayback", "FinishLogging"};
    for (const char* o : ops)
        if (op == o) return true;
    return false;
}

std::string flag(bool on) { return on ? "1" : "0"; }

// For example, afile {7, 8, 9} with validThrough 100 gives "(7,8,9)@100".
std::string offsetText(const FSIUpdateIndexOffset90& r) {
    return "(" + std::to_string(r.afile[0]) + "," + std::to_string(r.afile[1]) + "," + std::to_string(r.afile[2]) +
           ")@" + std::to_string(r.validThrough);
}

} // namespace

std::vector<LoggingCall> LoggingCalls::all() {
    std::lock_guard<std::mutex> lock(log().mutex);
    return std::vector<LoggingCall>(log().calls.begin(), log().calls.end());
}

std::vector<LoggingCall> LoggingCalls::of(const std::string& op) {
    std::vector<LoggingCall> out;
    // all() takes the lock and returns a copy, so the filter runs unlocked. Holding the mutex here
    // as well would deadlock, since std::mutex is not recursive.
    for (auto& call : all())
        if (call.op == op) out.push_back(call);
    return out;
}

void LoggingCalls::clear() {
    std::lock_guard<std::mutex> lock(log().mutex);
    log().calls.clear();
    // The counters must go back with the calls: left at their bounds, they would make record()
    // drop everything that follows.
    log().records = 0;
    log().others = 0;
    log().errors.clear();
}

void LoggingCalls::failWith(const std::string& op, const COzError& error) {
    std::lock_guard<std::mutex> lock(log().mutex);
    if (error.IsError()) log().errors[op] = error;
    else log().errors.erase(op);
}

void LoggingCalls::record(LoggingCall call) {
    std::lock_guard<std::mutex> lock(log().mutex);
    // The counter moves even for a call that is dropped. With a bound of 10000, record number
    // 10000 is kept and number 10001 is only counted.
    if (call.op == kRecordCall ? ++log().records > kKeptRecords : ++log().others > kKeptCalls) return;
    log().calls.push_back(std::move(call));
}

COzError LoggingCalls::scripted(const std::string& op) {
    std::lock_guard<std::mutex> lock(log().mutex);
    auto it = log().errors.find(op);
    return it == log().errors.end() ? COzError::Success() : it->second;
}

IdxLoggingClient::IdxLoggingClient() : IdxLoggingClient("IdxLoggingClient") {}

// Only the pointer to the kind is kept, so the text must outlive the client; the constructors here
// pass string literals.
IdxLoggingClient::IdxLoggingClient(const char* kind) : kind_(kind), serial_(++nextSerial) {}

// Recorded directly and not through called(), so it is neither scripted nor shipped. kind_ is a
// plain field of the base, so it still names the derived class although that part is already gone.
IdxLoggingClient::~IdxLoggingClient() { LoggingCalls::record({kind(), serial_, "destroy", {}}); }

// The call is recorded before it is shipped, so the log shows it even when the shipper refuses it.
// A scripted error is returned without shipping.
COzError IdxLoggingClient::called(const char* op, std::vector<std::string> args, const FSIUpdateIndexItem10* record) {
    COzError result = LoggingCalls::scripted(op);
    // shipper_ is null before InitLogging, after FinishLogging, and when open() found no log
    // keeper; such calls are only recorded.
    const bool ships = !result.IsError() && shipper_ && logged(op);
    // A record is shipped by its fields: its argument texts then only go to the call log.
    if (!ships || record) {
        LoggingCalls::record({kind(), serial_, op, std::move(args)});
        return ships ? shipper_->ship(op, jobId_, {}, record) : result;
    }
    // The texts are copied here, not moved, because the shipment below still needs them.
    LoggingCalls::record({kind(), serial_, op, args});
    return shipper_->ship(op, jobId_, args, record);
}

COzError IdxLoggingClient::InitLogging(long long jobId, int reserved, std::string streamId,
                                       std::string subclientGuid, unsigned long orbGridNumber, uint32_t orbGridId,
                                       unsigned long idxAppType, int idxBkpType, std::string snMangledHostName,
                                       std::string snClientName, std::string backupSetGuid, bool inlineLogging,
                                       bool flag1, bool flag2, bool optionFlag, bool flag3) {
    // All sixteen arguments are recorded before any field changes, so a scripted error leaves the
    // client as it was.
    COzError result = called("InitLogging",
                             {std::to_string(jobId), std::to_string(reserved), streamId, subclientGuid,
                              std::to_string(orbGridNumber), std::to_string(orbGridId), std::to_string(idxAppType),
                              std::to_string(idxBkpType), snMangledHostName, snClientName, backupSetGuid,
                              flag(inlineLogging), flag(flag1), flag(flag2), flag(optionFlag), flag(flag3)});
    if (result.IsError()) return result;
    jobId_ = jobId;
    // A failure comes back through result. A null shipper without an error is a valid outcome: the
    // stream goes on with the call log alone.
    shipper_ = LogShipper::open(snMangledHostName, result);
    if (result.IsError()) return result.Push(FX_HERE);
    if (shipper_) {
        result = shipper_->ship("InitLogging", jobId, {std::to_string(jobId), streamId, subclientGuid,
                                                       std::to_string(orbGridId), std::to_string(idxAppType),
                                                       std::to_string(idxBkpType), snClientName});
        if (result.IsError()) {
            // A refused start must not leave a shipper behind, or later calls would be shipped to
            // a log that was not begun.
            shipper_.reset();
            return result.Push(FX_HERE);
        }
    }
    // Reached only on success, so after a failure the domain id, backup type, client name and
    // backup time keep their earlier values.
    indexingMessage_.setint64(19, int64_t(orbGridId));
    indexingMessage_.setint64(3, idxBkpType);
    clientName_ = snClientName;
    backupTime_ = static_cast<long long>(ryclock::now());
    return result;
}

COzError IdxLoggingClient::CommitArchiveFileForApp(FSIUpdateIndexOffset90& record, int one, time_t time,
                                                   std::string subclientGuid, std::string backupSetGuid,
                                                   std::string clientGuid, uint64_t callerValue,
                                                   unsigned long idxAppType, int idxBkpType, uint64_t callerFlags) {
    return called("CommitArchiveFileForApp",
                  {offsetText(record), std::to_string(one), std::to_string(time), subclientGuid, backupSetGuid,
                   clientGuid, std::to_string(callerValue), std::to_string(idxAppType), std::to_string(idxBkpType),
                   std::to_string(callerFlags)});
}

COzError IdxLoggingClient::CommitArchiveFile(FSIUpdateIndexOffset90& record, uint64_t number, time_t time,
                                             uint64_t callerFlags) {
    return called("CommitArchiveFile",
                  {offsetText(record), std::to_string(number), std::to_string(time), std::to_string(callerFlags)});
}

COzError IdxLoggingClient::LogRecord(FSIUpdateIndexItem10& record) {
    // A null path is logged as empty text. Passing the record itself makes called() ship its
    // fields instead of these three texts.
    return called(kRecordCall,
                  {record.path ? record.path : "", std::to_string(record.metaDataCount), std::to_string(record.flags)},
                  &record);
}

COzError IdxLoggingClient::LogCommand(IdxMetadata::IdxDbInfo& dbInfo, Indexing::IdxCommand& command) {
    std::string db, cmd;
    dbInfo.serialize(db);
    command.serialize(cmd);
    return called("LogCommand", {db, cmd});
}

COzError IdxLoggingClient::SetStreamJobId(long long jobId) { return called("SetStreamJobId", {std::to_string(jobId)}); }

COzError IdxLoggingClient::FinishLogging(bool completed) {
    // This call must come before the reset, since it is itself shipped. The shipper is dropped
    // even if the shipment fails.
    COzError result = called("FinishLogging", {flag(completed)});
    shipper_.reset(); // the stream's log is complete
    return result;
}

long long IdxLoggingClient::GetBackupTime() {
    // The result is dropped: a scripted error appears neither here nor in GetCommitedLogFileCount,
    // which both return a plain number.
    called("GetBackupTime", {});
    return backupTime_;
}

unsigned int IdxLoggingClient::GetCommitedLogFileCount(IdxMetadata::IdxDbInfo& dbInfo) {
    // Counts are kept by string field 9 of the database info; a name that was not set counts as 0.
    std::string name = dbInfo.getstring(9);
    called("GetCommitedLogFileCount", {name});
    auto it = committedLogFiles_.find(name);
    return it == committedLogFiles_.end() ? 0 : it->second;
}

COzError IdxLoggingClient::SetCommitedLogFileCount(IdxMetadata::IdxDbInfo& dbInfo, unsigned int count) {
    std::string name = dbInfo.getstring(9);
    COzError result = called("SetCommitedLogFileCount", {name, std::to_string(count)});
    // A scripted failure leaves the earlier count in place, so the getter keeps answering the last
    // accepted value.
    if (!result.IsError()) committedLogFiles_[name] = count;
    return result;
}

void IdxLoggingClient::SetSkipPushForPlayback(bool skip) {
    skipPush_ = skip;
    // This operation is shipped, unlike SetAppId below, which only reaches the call log.
    called("SetSkipPushForPlayback", {flag(skip)});
}

void IdxLoggingClient::SetAppId(int appId) {
    appId_ = appId;
    called("SetAppId", {std::to_string(appId)});
}

IdxLiveCrawlLogClient::IdxLiveCrawlLogClient() : IdxLoggingClient("IdxLiveCrawlLogClient") {}
IdxLiveCrawlLogClient::~IdxLiveCrawlLogClient() = default;

IdxKestrelLogger::IdxKestrelLogger() : IdxLoggingClient("IdxKestrelLogger") {}

// Runs before the base destructor, so a shared client whose last reference is dropped here logs
// its "destroy" ahead of this logger's own.
IdxKestrelLogger::~IdxKestrelLogger() {
    text1_.clear();
    text2_.clear();
    clients_.clear();
}

} // namespace I2
