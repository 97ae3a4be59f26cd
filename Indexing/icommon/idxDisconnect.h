// The orderly close of a network session: pending binary messages are drained, the peer's
// disconnect is answered, and otherwise the session is disconnected from this side.
#pragma once

#include <functional>

class CRyNetwork;

// A peer that keeps sending cannot hold the close: the drain lasts at most this many of its
// receive waits in all (5 s, or 300 s when waiting for the peer), then ends as after a quiet wait.
constexpr int kIdxDisconnectDrainWaits = 5;

// waitForPeer: the peer is expected to end the session (waits 60 s for it and never
// disconnects actively). disconnectEvents: the event channel of the call is disconnected too.
// Returns how many of the messages drained `counted` (when given) answers true for: what came
// that no request waited for. `peerEnded` (when given) tells whether the peer's end closed the
// drain (its disconnect request, its reset, or its end of the stream): then nothing it sent
// before is still to come. A drain that ran out of time cannot say so.
// `owed` (when given): whether an answer is owed. `owed->owed` set on entry: what came before gave
// doubt that answers run behind their requests; it is also set once a `working` message (a
// heartbeat: the peer still works on a request) comes before any `counted` one. While an answer
// is owed and none came, the drain waits for it as an answer wait would, up to `waitSec` after
// whatever came last, with no overall bound.
struct OwedAnswer {
    int waitSec = 0;
    bool owed = false;
    std::function<bool(unsigned long)> working;
};
int idxDisconnect(CRyNetwork& session, bool waitForPeer, bool disconnectEvents,
                  const std::function<bool(unsigned long)>& counted = nullptr, bool* peerEnded = nullptr,
                  OwedAnswer* owed = nullptr);
