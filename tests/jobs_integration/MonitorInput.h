// The job monitor's input for the job tests: job 4711 with its job-control client, an XDR
// heartbeat every 300 s and a quit check every 60 s on the loopback peer's session.
#pragma once

#include "LoopbackPeer.h"
#include "icommon.h"
#include "site/JobManager.h"

namespace jobtest {

inline void fillMonitorInput(TMonitorJobInput& input, LoopbackPeer& peer, RYJobCtrlClient& jobControl) {
    rysite::JobManager::instance().clear();
    jobControl.Init(4711, "cs.example.net", 7, 4, true, false, nullptr, "client7", false);
    input.heartbeatType = 1;
    input.heartbeatPeriod = 300;
    input.quitCheckPeriod = 60;
    input.sessionServer = &peer.server();
    input.sessionHandle = peer.handle();
    input.jobCtrlClient = &jobControl;
    input.jobId = 4711;
}

} // namespace jobtest
