// The job monitor: the cancellation test that long operations call between steps. While
// answering it, it asks the job manager for the job's quit flag at most once per quit-check
// period and keeps the job's network session alive with a heartbeat once per heartbeat period.
#pragma once

#include "icommon/TDebuggable.h"

#include <cstdint>
#include <ctime>

class CRyNetworkServer;
class RYJobCtrlClient;

// Filled and owned by the caller; it must outlive the monitor.
struct TMonitorJobInput {
    uint32_t heartbeatType = 0;     // 0 none, 1 binary status message, 2 XML reply
    int64_t heartbeatPeriod = 0;    // seconds; 0: the configured value (written back)
    int64_t quitCheckPeriod = 0;    // seconds; 0: the configured value (written back)
    CRyNetworkServer* sessionServer = nullptr; // lends the job's session for each heartbeat
    int64_t sessionHandle = 0;
    char* interruptFlag = nullptr;  // the caller sets the byte non-zero to stop the job
    RYJobCtrlClient* jobCtrlClient = nullptr;
    int64_t jobId = 0;              // for the log lines; 0 leaves them without a job id
};

class TMonitorJob {
public:
    explicit TMonitorJob(TMonitorJobInput* input);

    // True when the operation should stop; once true, always true.
    bool shouldQuit();

private:
    // Sends one heartbeat on the lent session; false when any step failed (or the wait for the
    // session was given up for one of the reasons to quit).
    bool sendHeartbeat();
    // The interrupt flag is set (logged, and quitRequested set).
    bool interrupted();
    // The quit check is due at `now` and the job manager's quit flag is up (logged, quitRequested set).
    bool quitFlagRaised(time_t now);

    TMonitorJobInput* input;
    TDebuggable log;
    time_t lastHeartbeat;
    time_t lastQuitCheck;
    bool quitRequested;
};
