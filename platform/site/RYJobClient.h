// Job clients of the central server's job manager: RYJobClient records pending causes of a
// job, RYJobCtrlClient reads the job's quit flag. Both speak to the job-manager stand-in.
#pragma once

#include "log/EvEvent.h"

#include <boost/shared_ptr.hpp>

#include <string>

// Type of an event message (platform event catalogue).
using EvMessageType = int;
// Arguments of an event message; callers that have none pass null.
class EvArgList;

class RYJobClient {
public:
    RYJobClient() = default;
    virtual ~RYJobClient();
    RYJobClient(const RYJobClient&) = delete;
    RYJobClient& operator=(const RYJobClient&) = delete;

    // Binds the client to a job at the given central server; false when refused.
    virtual bool init(const char* serverName, long long jobId, int platformType);
    // Records a pending cause of the job; true when the job manager accepted it.
    virtual bool setPendingCause(int cause, EvArgList* arguments, bool flag1, EvMessageType type, int number1,
                                 int number2, int number3, bool flag2, int alertColourLevel, int pendingCauseFlags,
                                 int number4, int number5);

    // Asks the job manager for `count` more data streams of `kind`; true when it took the request.
    virtual bool allocateAdditionalStreams(unsigned int count, int kind, bool flag, int number1, int number2);
    // Waits for the answer to the last allocation: `granted` gets the streams granted; false, or
    // `timedOut` set, when no answer came. `message` (may be null) gets the answer's text.
    virtual bool getStreamAllocationResponse(int& granted, bool& timedOut, char* message, int messageSize,
                                             int timeoutSec);
    // Frees the streams held under a resource-control id; true when they were freed.
    virtual bool freeStreams(unsigned int resourceControlId, bool flag);

    long long getJobId() const { return jobId_; }
    bool initialized() const { return initialized_; }
    // The client's event: text arguments added here go with the next pending cause and are
    // then cleared.
    EvEvent& ev() { return event_; }

protected:
    long long jobId_ = 0;
    bool initialized_ = false;
    EvEvent event_;
};

// The job client of a backup job.
class RYBkpJobClient : public RYJobClient {
public:
    using RYJobClient::init;
    // Binds the client to a job at the given central server with the job's token; the kind,
    // the platform type and the flag belong to the platform's signature and are recorded.
    bool init(const char* serverName, long long jobId, int kind, int platformType, bool flag, const char* jobToken);

    // Keeps the job's indexing restart information until updateInfo sends it.
    virtual void setIndexingInfo(const char* info);
    // Sends what was set to the job manager; false when refused or not bound.
    virtual bool updateInfo(bool flag, void* reserved);
    const std::string& indexingInfo() const { return indexingInfo_; }
    // The job's resource-control id, under which its extra streams are freed.
    void setRCID(unsigned int id) { rcid_ = id; }
    unsigned int getRCID() const { return rcid_; }

private:
    std::string indexingInfo_;
    unsigned int rcid_ = 0;
};

typedef boost::shared_ptr<RYBkpJobClient> RYBkpJobClientPtr;

class RYJobCtrlClient {
public:
    explicit RYJobCtrlClient(int verboseLevel = 0) {}
    RYJobCtrlClient(const RYJobCtrlClient&) = delete;
    RYJobCtrlClient& operator=(const RYJobCtrlClient&) = delete;

    // Binds the client to a job; the further arguments belong to the platform's signature.
    bool Init(long long jobId, const char* serverName, int kind1, int kind2, bool flag1, bool flag2, void* reserved,
              const char* clientName, bool flag3);
    // Non-zero when the job manager wants the job to quit.
    int checkQuitFlag();
    // Tells the job manager this process finished its work for the job without ending; the
    // report waits at most waitMs for the job manager. True when it was taken.
    bool finishedWorkWithoutExit(int waitMs);

    long long getJobId() const { return jobId_; }

private:
    long long jobId_ = 0;
};
