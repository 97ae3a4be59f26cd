#include "icommon/idxDisconnect.h"

#include "base/RyClock.h"
#include "log/EvEvent.h"
#include "net/CRyNetwork.h"

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstring>

namespace {

const char* const kFunction = "::idxDisconnect";
const unsigned long kPeerDisconnect = 0x09000102;
const unsigned long kPeerReset = 0x09000103;
const size_t kWorkArea = 2400;
const int kLoggedDiscards = 10;
const int kCloseTimeoutSec = 300;

} // namespace

int idxDisconnect(CRyNetwork& session, bool waitForPeer, bool disconnectEvents,
                  const std::function<bool(unsigned long)>& counted, bool* peerEnded, OwedAnswer* owed) {
    if (peerEnded) *peerEnded = false;
    EvEvent events;
    rysDatabuf_v2 buffer;
    char work[kWorkArea];
    int discarded = 0;
    int countedDiscards = 0;
    const int waitSec = waitForPeer ? 60 : 1;
    const int64_t drainEndMs = ryclock::nowMs() + int64_t(waitSec) * 1000 * kIdxDisconnectDrainWaits;

    for (;;) {
        // Each message restarts the wait for an owed answer, as heartbeats restart an answer
        // wait; once it came (or none is owed) the drain's own bound holds.
        const bool answerOwed = owed && owed->owed && owed->waitSec > 0 && countedDiscards == 0;
        const int64_t leftMs = drainEndMs - ryclock::nowMs();
        if (!answerOwed && leftMs <= 0) break; // the drain's bound: what is still coming is not waited for
        const int receiveSec = answerOwed ? owed->waitSec : int(std::min<int64_t>(waitSec, (leftMs + 999) / 1000));
        buffer.setExternalBuffer(work, sizeof work);
        memset(work, 0, sizeof work);
        unsigned long type = 0;
        bool timedOut = false;
        std::string xmlText;   // an XML message is discarded like any other
        COzError err = session.ReceiveAnyMessage(&type, buffer, xmlText, receiveSec, &timedOut);
        if (timedOut) break;
        if (err.IsError()) {
            // The session is broken: nothing left to close. The peer's end of the stream (or its
            // reset) comes after all it sent.
            if (peerEnded) *peerEnded = FXErrorUtil::IsErrNo(err, ECONNRESET);
            return countedDiscards;
        }
        if (peerEnded && (type == kPeerDisconnect || type == kPeerReset)) *peerEnded = true;
        if (type == kPeerDisconnect) {
            session.ReplyDisconnect(kCloseTimeoutSec);
            if (disconnectEvents) events.disconnect();
            return countedDiscards;
        }
        if (type == kPeerReset) {
            session.Reset();
            return countedDiscards;
        }
        if (counted && xmlText.empty() && counted(type)) ++countedDiscards;
        else if (owed && countedDiscards == 0 && owed->working && owed->working(type)) owed->owed = true;
        if (++discarded <= kLoggedDiscards) events.Debug(kFunction, "Discarded message: msgType = %lx", type);
        session.FreeReceivedMessage(type, buffer);
    }

    if (discarded > kLoggedDiscards) events.Debug(kFunction, "Discarded %d messages", discarded);
    if (!waitForPeer) {
        COzError err = session.Disconnect(kCloseTimeoutSec);
        if (err.IsError()) events.Debug(kFunction, "Disconnect failed. Msg %s", err.AsString().c_str());
    }
    if (disconnectEvents) events.disconnect();
    return countedDiscards;
}
