/*
 * Turns the calls of job clients into JobRequest records and takes the answers from JobManager.
 * The methods record first and decide the result afterwards, so refused calls show up among the
 * requests too. An init call sets the job id that later requests carry, so it has to come first.
 * The stream calls answer from the script alone, whether or not init succeeded.
 */
#include "site/RYJobClient.h"

#include "site/JobManager.h"

using rysite::JobManager;
using rysite::JobRequest;

RYJobClient::~RYJobClient() {
    JobRequest request(JobRequest::ClientDeleted, jobId_);
    JobManager::instance().record(request);
}

bool RYJobClient::init(const char* serverName, long long jobId, int platformType) {
    JobRequest request(JobRequest::Init, jobId);
    request.server = serverName ? serverName : "";
    request.platformType = platformType;
    JobManager::instance().record(request);
    // Kept even when the initialisation is refused, so later requests, including the one from the
    // destructor, still name this job.
    jobId_ = jobId;
    initialized_ = !request.server.empty() && !JobManager::instance().initRefused();
    return initialized_;
}

bool RYJobClient::setPendingCause(int cause, EvArgList* arguments, bool flag1, EvMessageType type, int number1,
                                  int number2, int number3, bool flag2, int alertColourLevel, int pendingCauseFlags,
                                  int number4, int number5) {
    JobRequest request(JobRequest::PendingCause, jobId_);
    request.cause = cause;
    request.messageType = type;
    // Tests read these values by position, so the order is fixed. The argument list itself is not
    // kept, only whether one was passed, as 1 or 0.
    request.arguments = {arguments != nullptr, flag1, number1, number2, number3, flag2,
                         alertColourLevel, pendingCauseFlags, number4, number5};
    for (const auto& argument : event_.arguments())
        if (argument.first == 11) request.texts.push_back(argument.second);
    request.eventArguments = event_.arguments();
    // The event's arguments belong to one pending cause. They are dropped after the copy, even if
    // the cause is refused, so the next call starts with none.
    event_.clearArguments();
    JobManager::instance().record(request);
    return initialized_ && !JobManager::instance().pendingCausesRefused();
}

bool RYBkpJobClient::init(const char* serverName, long long jobId, int kind, int platformType, bool flag,
                          const char* jobToken) {
    JobRequest request(JobRequest::Init, jobId);
    request.server = serverName ? serverName : "";
    request.platformType = platformType;
    request.token = jobToken ? jobToken : "";
    request.arguments = {kind, flag};
    JobManager::instance().record(request);
    jobId_ = jobId;
    initialized_ = !request.server.empty() && !JobManager::instance().initRefused();
    return initialized_;
}

bool RYJobClient::allocateAdditionalStreams(unsigned int count, int kind, bool flag, int number1, int number2) {
    JobRequest request(JobRequest::AllocateStreams, jobId_);
    request.arguments = {(long long)count, kind, flag, number1, number2};
    JobManager::instance().record(request);
    // Says only whether the reservation was accepted; the number of streams granted comes from
    // getStreamAllocationResponse().
    return JobManager::instance().streamScript().acceptAllocation;
}

bool RYJobClient::getStreamAllocationResponse(int& granted, bool& timedOut, char* message, int messageSize, int) {
    JobManager::instance().record(JobRequest(JobRequest::StreamAnswer, jobId_));
    // One copy of the script serves the whole answer, so its fields match even if a test replaces
    // the script meanwhile.
    rysite::StreamScript script = JobManager::instance().streamScript();
    if (message && messageSize > 0) message[0] = '\0';
    timedOut = script.timeOut;
    // On failure granted keeps the caller's value, while timedOut is already set and tells a
    // timeout from a missing answer.
    if (!script.answer || script.timeOut) return false;
    granted = script.granted;
    return true;
}

bool RYJobClient::freeStreams(unsigned int resourceControlId, bool flag) {
    JobRequest request(JobRequest::FreeStreams, jobId_);
    request.arguments = {(long long)resourceControlId, flag};
    JobManager::instance().record(request);
    return JobManager::instance().streamScript().freeOk;
}

bool RYJobCtrlClient::Init(long long jobId, const char* serverName, int, int, bool, bool, void*, const char*, bool) {
    JobRequest request(JobRequest::Init, jobId);
    request.server = serverName ? serverName : "";
    JobManager::instance().record(request);
    jobId_ = jobId;
    return !request.server.empty() && !JobManager::instance().initRefused();
}

int RYJobCtrlClient::checkQuitFlag() {
    JobRequest request(JobRequest::QuitCheck, jobId_);
    JobManager::instance().record(request);
    // Asking does not lower the flag: once raised for the job, each check answers 1 until
    // JobManager::clear().
    return JobManager::instance().quitFlag(jobId_) ? 1 : 0;
}

bool RYJobCtrlClient::finishedWorkWithoutExit(int waitMs) {
    JobRequest request(JobRequest::FinishedWork, jobId_);
    request.waitMs = waitMs;
    JobManager::instance().record(request);
    return true;
}

void RYBkpJobClient::setIndexingInfo(const char* info) {
    // Kept as well as recorded, since updateInfo() sends the same text again; null is stored as an
    // empty text.
    indexingInfo_ = info ? info : "";
    JobRequest request(JobRequest::IndexingInfo, jobId_);
    request.text = indexingInfo_;
    JobManager::instance().record(request);
}

bool RYBkpJobClient::updateInfo(bool, void*) {
    JobRequest request(JobRequest::InfoUpdate, jobId_);
    request.text = indexingInfo_;
    JobManager::instance().record(request);
    // The request is recorded in either case; the result only repeats whether init succeeded.
    return initialized_;
}
