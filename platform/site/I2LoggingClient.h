// The index-version-2 logging client of the platform, as far as the library uses it: a stream
// on index version 2 hands its archive files, records and commands to one of three kinds of
// client instead of the update-index messages. Here each client records every call with its
// arguments in one process-wide log (LoggingCalls; up to a bound), and a test may
// script an error per operation; what a stream logs after InitLogging also goes to the log
// keeper of the media server it names, when there is one (I2LogShipper.h), whose refusal is
// the error of that call or, for a record, of a later one.
//
// Threads: a client serves one stream from one thread; the call log and the scripted errors
// are shared and locked.
#pragma once

#include "base/COzError.h"
#include "net/records/UpdateIndexRecords.h"
#include "xml/IdxMetadata.h"
#include "xml/Indexing.h"

#include <boost/shared_ptr.hpp>

#include <memory>

#include <cstdint>
#include <ctime>
#include <map>
#include <string>
#include <vector>

namespace I2 {

class LogShipper;

// One call on a logging client: the client's kind and serial number (1, 2, ... per process),
// the operation and its arguments as texts (numbers in decimal, flags 0/1, records by their
// key fields).
struct LoggingCall {
    std::string kind;
    uint64_t client = 0;
    std::string op;
    std::vector<std::string> args;
};

class LoggingCalls {
public:
    // Record calls past this many since the last clear() are not kept, nor other calls past
    // kKeptCalls: a long stream would otherwise grow the log by every record it sends, and a
    // process that streams all day by every stream.
    static constexpr size_t kKeptRecords = 10000;
    static constexpr size_t kKeptCalls = 10000;

    static std::vector<LoggingCall> all();
    // The calls of one operation, in order.
    static std::vector<LoggingCall> of(const std::string& op);
    static void clear();
    // Every later call of `op` answers `error` (a success lifts it); clear() lifts all.
    static void failWith(const std::string& op, const COzError& error);

    static void record(LoggingCall call);
    static COzError scripted(const std::string& op);
};

class IdxLoggingClient {
public:
    IdxLoggingClient();
    virtual ~IdxLoggingClient();
    IdxLoggingClient(const IdxLoggingClient&) = delete;
    IdxLoggingClient& operator=(const IdxLoggingClient&) = delete;

    // Starts the stream's logging. Keeps the domain id (field 19) and the backup type (field 3)
    // in the client's indexing message and the client name.
    virtual COzError InitLogging(long long jobId, int reserved, std::string streamId, std::string subclientGuid,
                                 unsigned long orbGridNumber, uint32_t orbGridId, unsigned long idxAppType,
                                 int idxBkpType, std::string snMangledHostName, std::string snClientName,
                                 std::string backupSetGuid, bool inlineLogging, bool flag1, bool flag2,
                                 bool optionFlag, bool flag3);
    virtual COzError CommitArchiveFileForApp(FSIUpdateIndexOffset90& record, int one, time_t time,
                                             std::string subclientGuid, std::string backupSetGuid,
                                             std::string clientGuid, uint64_t callerValue, unsigned long idxAppType,
                                             int idxBkpType, uint64_t callerFlags);
    virtual COzError CommitArchiveFile(FSIUpdateIndexOffset90& record, uint64_t number, time_t time,
                                       uint64_t callerFlags);
    virtual COzError LogRecord(FSIUpdateIndexItem10& record);
    virtual COzError LogCommand(IdxMetadata::IdxDbInfo& dbInfo, Indexing::IdxCommand& command);
    virtual COzError SetStreamJobId(long long jobId);
    virtual COzError FinishLogging(bool completed);

    // The backup time the client set at InitLogging (0 before).
    long long GetBackupTime();
    unsigned int GetCommitedLogFileCount(IdxMetadata::IdxDbInfo& dbInfo);
    COzError SetCommitedLogFileCount(IdxMetadata::IdxDbInfo& dbInfo, unsigned int count);
    void SetSkipPushForPlayback(bool skip);

    void SetAppId(int appId);
    // The low 32 bits of integer field 19 of the client's indexing message.
    unsigned int GetOrbGridId() const { return uint32_t(indexingMessage_.getint64(19)); }
    // Integer field 3 of the same message.
    int GetBkpType() const { return int(indexingMessage_.getint64(3)); }
    std::string getClientName() const { return clientName_; }

    // Which kind of client this is (the class made), for the call log.
    const char* kind() const { return kind_; }
    uint64_t serial() const { return serial_; }

protected:
    explicit IdxLoggingClient(const char* kind);

    // Records the call and answers its scripted error (success when none); else hands it to
    // the media server's log keeper when the stream has one.
    COzError called(const char* op, std::vector<std::string> args, const FSIUpdateIndexItem10* record = nullptr);

private:
    Indexing::RYSNBaseMsg indexingMessage_;
    std::string clientName_;
    int appId_ = 0;
    long long backupTime_ = 0;
    bool skipPush_ = false;
    std::map<std::string, unsigned int> committedLogFiles_;
    const char* kind_;
    uint64_t serial_;
    long long jobId_ = 0;
    std::unique_ptr<LogShipper> shipper_;
};

// The client of live-crawl streams.
class IdxLiveCrawlLogClient : public IdxLoggingClient {
public:
    IdxLiveCrawlLogClient();
    ~IdxLiveCrawlLogClient() override;
};

// The client of application type 106: it shares logging clients by name between its parts.
class IdxKestrelLogger : public IdxLoggingClient {
public:
    IdxKestrelLogger();
    // Releases its two texts and its map of shared clients, then the IdxLoggingClient part.
    ~IdxKestrelLogger() override;

private:
    std::string text1_;
    std::string text2_;
    std::map<std::string, boost::shared_ptr<IdxLoggingClient>> clients_;
};

} // namespace I2
