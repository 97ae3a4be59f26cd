// The base of the update-index messages: sending a payload record and waiting for its
// acknowledgment.
#include "daverudifc/UIMessage.h"

#include "net/CRyNetwork.h"
#include "net/WireMessageIds.h"

#include <atomic>
#include <climits>
#include <memory>

namespace {

// 0 until the first acknowledgment wait of the process reads the configuration.
std::atomic<int> g_ackTimeoutSec{0};

// The value is read once and cached for the process. Two threads arriving together may both read
// it, which costs only a second lookup. Without a configured value the default is cached.
int readAckTimeout(TDebuggable& log) {
    int known = g_ackTimeoutSec.load();
    if (known != 0) return known;
    unsigned long value = 0;
    int timeout = UIMessage::kDefaultAckTimeoutSec;
    if (log.getRegistryNumber("nINDEXINGBUSYTIMEOUT", &value, "Ryd") == 0) {
        // Anything up to the minimum, 0 included, is raised to the minimum. The value is compared
        // as unsigned, so a number above INT_MAX is capped before the conversion could turn it
        // negative.
        if (value <= unsigned(UIMessage::kMinAckTimeoutSec))
            timeout = UIMessage::kMinAckTimeoutSec;
        else
            timeout = value > unsigned(INT_MAX) ? INT_MAX : int(value); // never a negative (endless) wait
    }
    g_ackTimeoutSec.store(timeout);
    if (timeout != UIMessage::kDefaultAckTimeoutSec)
        log.debug(1, "Receive timeout is overridden by registry key Ryd\\nINDEXINGBUSYTIMEOUT to %d seconds", timeout);
    return timeout;
}

} // namespace

// Only the pointer is kept, so the payload record must live as long as the message is used;
// startUpdateIndex declares its record just before the message for that reason.
UIMessage::UIMessage(void* payload, uint64_t payloadSize)
    : ack(kNoAck), payloadSize(payloadSize), payload(payload) {
    setDebugPrefix("UIMESSAGE");
}

UIMessage::~UIMessage() = default;

int UIMessage::ackTimeoutSec() {
    TDebuggable log;
    log.setDebugPrefix("UIMESSAGE");
    return readAckTimeout(log);
}

// Zero marks the cache as unread, so the next wait looks the configuration up again.
void UIMessage::resetAckTimeout() { g_ackTimeoutSec.store(0); }

// Sends the record without waiting for an answer. texts.sendFailure serves as a format that takes
// one string, the cause.
int UIMessage::sendRecord(CRyNetwork* session, uint32_t id, void* record, uint64_t size, const Texts& texts) {
    if (!session || !record) {
        debug(1, texts.sendFailure, !session ? "no session" : "no payload");
        return 1;
    }
    rysDatabuf_v2 buffer;
    buffer.setExternalBuffer(record, size);
    bool aborted = false;
    COzError err = session->SendXDRMessage(id, buffer, 0, -1, &aborted);
    if (err.IsError()) {
        debug(1, texts.sendFailure, err.AsString().c_str());
        return 1;
    }
    return 0;
}

// Returns 0 only if the record went out and receiveAck accepted the answer; a failed send skips
// the wait, as no answer could follow.
int UIMessage::sendAcknowledged(CRyNetwork* session, uint32_t id, void* record, uint64_t size, long long jobId,
                                const Texts& texts) {
    if (sendRecord(session, id, record, size, texts)) return 1;
    debug(3, "%s", texts.receiving);
    if (receiveAck(session, jobId)) {
        debug(1, "%s", texts.ackFailure);
        return 1;
    }
    debug(3, "%s", texts.received);
    return 0;
}

// Waits until an acknowledgment of either form arrives, then judges its status and job. A message
// that needs no acknowledgment succeeds at once without touching the session.
int UIMessage::receiveAck(CRyNetwork* session, long long expectedJobId) {
    if (!ackRequired()) return 0;
    // Clears the code of an earlier exchange, so that a wait ending in a timeout or error does not
    // leave an old status behind.
    ack = kNoAck;
    std::unique_ptr<char[]> area(new char[kAckBufferBytes]());
    uint64_t receivedJobId = 0;
    const int timeout = readAckTimeout(*this);

    for (;;) {
        rysDatabuf_v2 buffer;
        buffer.setExternalBuffer(area.get(), kAckBufferBytes);
        unsigned long id = 0;
        bool aborted = false;
        COzError err = session->ReceiveXDRMessage(&id, buffer, nullptr, 0, timeout, &aborted);
        // Looked at before the error, so a wait that ran out is logged as a timeout and not as a
        // general receive failure.
        if (aborted) {
            debug(1, "Receive timeout occurred while waiting for acknowledgment from Update Index.");
            return 1;
        }
        if (err.IsError()) {
            debug(1, "receive for ack returned error, code '%s' (data %sreceived)", err.AsString().c_str(), "");
            return 1;
        }
        if (id == rymsg::UiAck80) {
            const auto* record = reinterpret_cast<const FSIUpdateIndexAck80*>(area.get());
            ack = record->status;
            receivedJobId = record->jobId;
            debug(3, "Received Ack with no XML restart point");
            session->FreeReceivedMessage(id, buffer);
            break;
        }
        if (id == rymsg::UiAck90) {
            const auto* record = reinterpret_cast<const FSIUpdateIndexAck90*>(area.get());
            ack = record->status;
            receivedJobId = record->jobId;
            // Copied into the message's own string before FreeReceivedMessage releases what was
            // received; a null restart point becomes an empty string.
            restartPointXml = record->restartPointXml ? record->restartPointXml : "";
            debug(3, "Received Ack with XML restart point [%s]", restartPointXml.c_str());
            session->FreeReceivedMessage(id, buffer);
            break;
        }
        // Each heartbeat starts a full new wait. With a timeout of 600 seconds, one arriving after
        // 500 allows the answer until second 1100, so there is no upper bound while heartbeats
        // keep coming.
        if (id == rymsg::CreateIndexStatus) {
            debug(1, "Received UpdateIndex heartbeat message. Extend timeout for another %d seconds", timeout);
            session->FreeReceivedMessage(id, buffer);
            continue;
        }
        debug(1, "unexpected msg type 0x%lX instead of FSI_MSG_UI_ACK80\n", id);
        session->FreeReceivedMessage(id, buffer);
        return 1;
    }

    if (ack != 0) {
        debug(1, "ack indicated a failure, code %d\n", ack);
        return 1;
    }
    // Guards against taking another job's answer on a shared session: expecting 7 and receiving 9
    // fails even with status 0. An expected id of 0 turns the check off.
    if (expectedJobId != 0 && uint64_t(expectedJobId) != receivedJobId) {
        debug(1, "ack job id %llu does not match expected %llu", (unsigned long long)receivedJobId,
              (unsigned long long)expectedJobId);
        return 1;
    }
    debug(3, "ack received, all OK");
    return 0;
}
