// The central server's job manager as the job-control stand-ins see it: it records every
// request of a job client or job-control client, keeps the quit flags of jobs, and can be
// told to refuse client initialisations and pending causes.
#pragma once

#include <map>
#include <mutex>
#include <string>
#include <vector>

namespace rysite {

struct JobRequest {
    enum Kind { Init, PendingCause, QuitCheck, ClientDeleted, AllocateStreams, StreamAnswer, FreeStreams, FinishedWork, IndexingInfo, InfoUpdate };
    JobRequest(Kind kind, long long jobId) : kind(kind), jobId(jobId) {}

    Kind kind;
    long long jobId;
    std::string server;     // Init
    std::string text;       // IndexingInfo: the job's indexing restart information
    int platformType = 0;   // Init
    std::string token;      // Init of a backup job client
    int cause = 0;          // PendingCause
    int messageType = 0;    // PendingCause
    int waitMs = 0;         // FinishedWork
    // PendingCause: every further argument in call order (argument list present, the flags
    // and numbers); AllocateStreams: count, kind, flag and the two numbers; FreeStreams: the
    // resource-control id and the flag. Lets a test see exactly what was passed.
    // Init of a backup job client: its kind and flag.
    std::vector<long long> arguments;
    // PendingCause: the text arguments of the client's event, in the order added.
    std::vector<std::string> texts;
    // PendingCause: every argument of the client's event as (type, bytes), in the order added
    // (type 11 text, 5 a 32-bit integer in four little-endian bytes).
    std::vector<std::pair<int, std::string>> eventArguments;
};

// How the job manager answers stream reservations of a job client.
struct StreamScript {
    bool acceptAllocation = true;   // allocateAdditionalStreams succeeds
    bool answer = true;             // getStreamAllocationResponse gets an answer (else it fails)
    bool timeOut = false;           // the answer's wait timed out
    int granted = 0;                // streams the answer grants
    bool freeOk = true;             // freeStreams succeeds
};

class JobManager {
public:
    static JobManager& instance();

    void record(const JobRequest& request);
    std::vector<JobRequest> requests() const;
    std::vector<JobRequest> requests(JobRequest::Kind kind) const;

    void raiseQuitFlag(long long jobId);
    bool quitFlag(long long jobId) const;

    void refuseInit(bool on);
    bool initRefused() const;
    void refusePendingCauses(bool on);
    bool pendingCausesRefused() const;

    void scriptStreams(const StreamScript& script);
    StreamScript streamScript() const;

    // Forgets requests, flags, refusals and the stream script.
    void clear();

private:
    mutable std::mutex mutex_;
    std::vector<JobRequest> requests_;
    std::map<long long, bool> quitFlags_;
    bool refuseInit_ = false;
    bool refusePendingCauses_ = false;
    StreamScript streams_;
};

} // namespace rysite
