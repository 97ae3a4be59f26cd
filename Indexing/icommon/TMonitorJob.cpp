#include "icommon/TMonitorJob.h"

#include "base/RyClock.h"
#include "config/RYPlatformInfo.h"
#include "net/CRyNetworkServer.h"
#include "net/records/UpdateIndexRecords.h"
#include "site/RYJobClient.h"
#include "xml/Indexing.h"

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <string>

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

namespace {

// One period of the input: how it is named in the configuration and in the log lines.
struct PeriodSetting {
    const char* name;    // the configuration value
    const char* what;    // "heartbeat period", "job quit check period"
    const char* lasting; // "5 minutes", "1 minute"
    int64_t byDefault;
};

const PeriodSetting kHeartbeat{"heartBeatPeriod", "heartbeat period", "5 minutes", kDefaultHeartbeatPeriod};
const PeriodSetting kQuitCheck{"JMQuitCheckPeriod", "job quit check period", "1 minute", kDefaultQuitCheckPeriod};

// Settles a period: the caller's when positive, else the configured one, else the default. A
// negative period, or a configured one that is negative or past a signed 64-bit count, would
// make every call send and ask: it is refused with a line and the default is used.
void settlePeriod(TDebuggable& log, int64_t& period, const PeriodSetting& setting) {
    if (period > 0) return;
    if (period < 0)
        log.debug(1, "The %s %lld given is not a period in seconds, using the configured one", setting.what,
                  static_cast<long long>(period));
    period = setting.byDefault;
    unsigned long value = 0;
    if (log.getRegistryNumber(setting.name, &value) == 0) {
        if (value > 0 && value <= static_cast<unsigned long>(INT64_MAX)) {
            period = static_cast<int64_t>(value);
            log.debug(1, "Registry key SpoolNode\\%s is present, %s set to %lld", setting.name, setting.what,
                      static_cast<long long>(period));
            return;
        }
        if (value > 0) {
            log.debug(1, "Registry key SpoolNode\\%s is not a period in seconds (%lu), defaulting to %s", setting.name,
                      value, setting.lasting);
            return;
        }
    } else {
        std::string text; // present but not a number of its type
        if (RYPlatformInfo().getString("SpoolNode", setting.name, text)) {
            log.debug(1, "Registry key SpoolNode\\%s is not a period in seconds ('%s'), defaulting to %s",
                      setting.name, text.c_str(), setting.lasting);
            return;
        }
    }
    log.debug(1, "Registry key SpoolNode\\%s is not present, defaulting to %s", setting.name, setting.lasting);
}

} // namespace

TMonitorJob::TMonitorJob(TMonitorJobInput* input)
    : input(input), lastHeartbeat(0), lastQuitCheck(0), quitRequested(false) {
    log.setDebugPrefix("TMonitorJob:");
    if (!input) {
        log.debug(1, "Error TMonitorJobInput is NULL");
        return;
    }
    if (input->jobId != 0) log.setJobId(input->jobId);
    settlePeriod(log, input->heartbeatPeriod, kHeartbeat);
    settlePeriod(log, input->quitCheckPeriod, kQuitCheck);
}

bool TMonitorJob::shouldQuit() {
    if (quitRequested) return true;
    if (!input) {
        log.debug(1, "TMonitorJob is not initialized, input param is NULL");
        return quitRequested = true;
    }
    if (interrupted()) return true;

    const time_t now = ryclock::now();
    if (quitFlagRaised(now)) return true;
    if (now - lastHeartbeat > input->heartbeatPeriod) {
        lastHeartbeat = now;
        if (input->heartbeatType != 0 && input->sessionHandle != 0 && input->sessionServer)
            if (!sendHeartbeat()) quitRequested = true;
    }
    return quitRequested;
}

bool TMonitorJob::interrupted() {
    // The caller writes the byte from its own thread.
    if (!input->interruptFlag || __atomic_load_n(input->interruptFlag, __ATOMIC_RELAXED) == 0) return false;
    log.debug(1, "Job interrupt flag is set");
    return quitRequested = true;
}

bool TMonitorJob::quitFlagRaised(time_t now) {
    if (now - lastQuitCheck <= input->quitCheckPeriod) return false;
    lastQuitCheck = now;
    if (!input->jobCtrlClient || input->jobCtrlClient->checkQuitFlag() == 0) return false;
    log.debug(1, "Got quit flag from JobManager");
    return quitRequested = true;
}

bool TMonitorJob::sendHeartbeat() {
    CRyNetwork* session = nullptr;
    // Someone else may hold the session, or be writing a frame on it: the waits for the session
    // and for the send turn share the send's own limit, and the interrupt flag and the job
    // manager's quit flag end them as they end the job.
    const int64_t endMs = ryclock::nowMs() + int64_t(kSendTimeoutSec) * 1000;
    auto giveUp = [this] { return interrupted() || quitFlagRaised(ryclock::now()); };
    COzError err = input->sessionServer->AcquireSession(input->sessionHandle, &session, kSendTimeoutSec, giveUp);
    if (err.IsError() && quitRequested) return false; // the wait was given up: the reason is logged
    if (err.IsError() && FXErrorUtil::IsErrNo(err, EDEADLK)) {
        // The calling thread holds the session itself (and so keeps it busy): nothing to wait for.
        log.debug(1, "Heartbeat skipped until its next period: the session of handle %lld is held by this thread",
                  static_cast<long long>(input->sessionHandle));
        return true;
    }
    if (err.IsError()) {
        log.debug(1,
                  "Unable to acquire session object for handle: %lld with error: %s while trying to send heartbeat "
                  "message",
                  static_cast<long long>(input->sessionHandle), err.AsString().c_str());
        return false;
    }

    bool ok = true;
    bool aborted = false; // the send's own time-out flag is not examined
    const int sendSec = int(std::max<int64_t>(1, (endMs - ryclock::nowMs() + 999) / 1000));
    CRyNetwork::ScopedSendTurnGiveUp turnGiveUp(giveUp);
    if (input->heartbeatType == 1) {
        log.debug(1, "Sending XDR heartbeat to keep connection alive");
        rysDatabuf_v2 buffer;
        FSICreateIndexStatus status;
        buffer.setExternalBuffer(&status, sizeof status);
        status.statusText = const_cast<char*>("h");
        err = session->SendXDRMessage(kHeartbeatMessage, buffer, 0, sendSec, &aborted);
    } else if (input->heartbeatType == 2) {
        // The peer waiting for this reply takes it, with the field set, as a heartbeat.
        Indexing::ProcessFilesResp reply;
        reply.setint64(kInProgressOrdinal, kInProgressField, Indexing::ProcessFilesResp::Tag, kInProgressHash, 1);
        log.debug(1, "Sending XML heartbeat to keep connection alive");
        err = session->SendXMLMessage(&reply, 0, sendSec, &aborted);
    }
    if (input->heartbeatType == 1 || input->heartbeatType == 2) {
        if (err.IsError() && quitRequested) {
            ok = false; // the wait for the send turn was given up: the reason is logged
        } else if (err.IsError() && FXErrorUtil::IsErrNo(err, EBUSY)) {
            // Another frame kept the send turn past the limit: nothing of the heartbeat went out,
            // and the session is busy carrying that frame.
            log.debug(1, "Heartbeat skipped until its next period: another frame on the session of handle %lld "
                         "kept the send turn for %d s",
                      static_cast<long long>(input->sessionHandle), kSendTimeoutSec);
        } else if (err.IsError()) {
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
