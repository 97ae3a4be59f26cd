#include "icommon/TMonitorJob.h"

#include "base/RyClock.h"
#include "net/CRyNetworkServer.h"
#include "net/records/UpdateIndexRecords.h"
#include "site/RYJobClient.h"
#include "xml/Indexing.h"

namespace {

const unsigned long kHeartbeatMessage = 0x0E000902;
// The "in progress" field of the XML heartbeat: ordinal 3, field 6, its name hash.
const int kInProgressOrdinal = 3;
const int kInProgressField = 6;
const uint32_t kInProgressHash = 0xeae51c;
const int kSendTimeoutSec = 120;
const int64_t kDefaultHeartbeatPeriod = 300;
const int64_t kDefaultQuitCheckPeriod = 60;

} // namespace

TMonitorJob::TMonitorJob(TMonitorJobInput* input)
    : input(input), lastHeartbeat(0), lastQuitCheck(0), quitRequested(false) {
    log.setDebugPrefix("TMonitorJob:");
    if (!input) {
        log.debug(1, "Error TMonitorJobInput is NULL");
        return;
    }
    if (input->jobId != 0) log.setJobId(input->jobId);
    if (input->heartbeatPeriod == 0) {
        unsigned long value = 0;
        if (log.getRegistryNumber("heartBeatPeriod", &value) == 0 && value != 0) {
            input->heartbeatPeriod = static_cast<int64_t>(value);
            log.debug(1, "Registry key SpoolNode\\heartBeatPeriod is present, heartbeat period set to %d",
                      static_cast<int>(value));
        } else {
            log.debug(1, "Registry key SpoolNode\\heartBeatPeriod is not present, defaulting to 5 minutes");
            input->heartbeatPeriod = kDefaultHeartbeatPeriod;
        }
    }
    if (input->quitCheckPeriod == 0) {
        unsigned long value = 0;
        if (log.getRegistryNumber("JMQuitCheckPeriod", &value) == 0 && value != 0) {
            input->quitCheckPeriod = static_cast<int64_t>(value);
            log.debug(1,
                      "Registry key SpoolNode\\JMQuitCheckPeriod is present, job quit check period set to %d",
                      static_cast<int>(value));
        } else {
            log.debug(1, "Registry key SpoolNode\\JMQuitCheckPeriod is not present, defaulting to 1 minute");
            input->quitCheckPeriod = kDefaultQuitCheckPeriod;
        }
    }
}

bool TMonitorJob::shouldQuit() {
    if (quitRequested) return true;
    if (!input) {
        log.debug(1, "TMonitorJob is not initialized, input param is NULL");
        return quitRequested = true;
    }
    // The caller writes the byte from its own thread.
    if (input->interruptFlag && __atomic_load_n(input->interruptFlag, __ATOMIC_RELAXED) != 0) {
        log.debug(1, "Job interrupt flag is set");
        return quitRequested = true;
    }

    const time_t now = ryclock::now();
    if (now - lastQuitCheck > input->quitCheckPeriod) {
        lastQuitCheck = now;
        if (input->jobCtrlClient && input->jobCtrlClient->checkQuitFlag() != 0) {
            log.debug(1, "Got quit flag from JobManager");
            return quitRequested = true;
        }
    }
    if (now - lastHeartbeat > input->heartbeatPeriod) {
        lastHeartbeat = now;
        if (input->heartbeatType != 0 && input->sessionHandle != 0 && input->sessionServer)
            if (!sendHeartbeat()) quitRequested = true;
    }
    return quitRequested;
}

bool TMonitorJob::sendHeartbeat() {
    CRyNetwork* session = nullptr;
    COzError err = input->sessionServer->AcquireSession(input->sessionHandle, &session);
    if (err.IsError()) {
        log.debug(1,
                  "Unable to acquire session object for handle: %lld with error: %s while trying to send heartbeat "
                  "message",
                  static_cast<long long>(input->sessionHandle), err.AsString().c_str());
        return false;
    }

    bool ok = true;
    bool aborted = false; // the send's own time-out flag is not examined
    if (input->heartbeatType == 1) {
        log.debug(1, "Sending XDR heartbeat to keep connection alive");
        rysDatabuf_v2 buffer;
        FSICreateIndexStatus status;
        buffer.setExternalBuffer(&status, sizeof status);
        status.statusText = const_cast<char*>("h");
        err = session->SendXDRMessage(kHeartbeatMessage, buffer, 0, kSendTimeoutSec, &aborted);
    } else if (input->heartbeatType == 2) {
        // The peer waiting for this reply takes it, with the field set, as a heartbeat.
        Indexing::ProcessFilesResp reply;
        reply.setint64(kInProgressOrdinal, kInProgressField, Indexing::ProcessFilesResp::Tag, kInProgressHash, 1);
        log.debug(1, "Sending XML heartbeat to keep connection alive");
        err = session->SendXMLMessage(&reply, 0, kSendTimeoutSec, &aborted);
    }
    if (input->heartbeatType == 1 || input->heartbeatType == 2) {
        if (err.IsError()) {
            log.debug(1, "Failed to send heartBeat message with error [%s]", err.AsString().c_str());
            ok = false;
        }
    }

    err = input->sessionServer->ReleaseSession(input->sessionHandle);
    if (err.IsError()) {
        log.debug(1, "Failed to release session handle %lld with error [%s]",
                  static_cast<long long>(input->sessionHandle), err.AsString().c_str());
        ok = false;
    }
    return ok;
}
