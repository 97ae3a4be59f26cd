// Sets up connection states that only a longer exchange would reach otherwise: a listed legacy
// connection with its references, busy and failed flags, or a service-mode connection holding
// a given pool. Clears the process-wide service map and legacy list between tests.
#pragma once

#include "daverudifc.h"
#include "net/RyNetworkPool.h"

struct UIConnectionProbe {
    // A legacy connection at the head of the process-wide list, carrying `references` streams
    // of `job` (none when job is 0).
    static void list(UIConnection& c, long long job, int references, bool busy = false, bool sendFailed = false) {
        c.unixMode = false;
        c.inConnectionList = true;
        for (int i = 0; i < references && job != 0; ++i) c.jobStreamJoins(job, false);
        c.numReferences = references;
        c.busy = busy;
        c.sendFailed = sendFailed;
        c.nextConnection = firstUIConnection;
        if (firstUIConnection) firstUIConnection->prevConnection = &c;
        firstUIConnection = &c;
    }
    // Service mode with `pool` (not owned) as the connection's pool.
    static void pooled(UIConnection& c, RyNetworkPool* pool, int serviceId = 1) {
        c.unixMode = false;
        c.sessionPool = pool;
        c.serviceId = serviceId;
    }
    static RyNetworkPool* pool(UIConnection& c) { return c.sessionPool; }
    // Marks the road as set up, as a finished initialisation leaves it.
    static void connected(UIConnection& c) { c.connected = true; }
    static UIConnection* next(const UIConnection& c) { return c.nextConnection; }
    static int serviceId(const UIConnection& c) { return c.serviceId; }
    static bool singleConnection(const UIConnection& c) { return c.singleConnectionMode; }

    // Empties the legacy list (its members may be gone: nothing of them is touched) and the
    // service map, deleting the pools nobody holds; the once-per-process reads are forgotten.
    static void resetProcessState() {
        firstUIConnection = nullptr;
        for (auto& entry : UIConnection::m_connectionlst) entry.second.deleteSessionPoolIfPossible(false);
        UIConnection::m_connectionlst.clear();
        UIConnection::maxUpdateIndexes = 0;
        UIConnection::maxPerUpdateIndex = 0;
        UIConnection::resetServiceSettings();
    }
};
