// The orderly close of a network session: pending binary messages are drained, the peer's
// disconnect is answered, and otherwise the session is disconnected from this side.
#pragma once

class CRyNetwork;

// waitForPeer: the peer is expected to end the session (waits 60 s for it and never
// disconnects actively). disconnectEvents: the event channel of the call is disconnected too.
void idxDisconnect(CRyNetwork& session, bool waitForPeer, bool disconnectEvents);
