// The process-wide state of the update-index client, made when the library is loaded (in the
// order below) and destroyed in reverse order when it is unloaded.
#pragma once

#include "base/RyCriticalSection.h"
#include "daverudifc/AppPropsCache.h"
#include "daverudifc/IDXServiceConnection.h"
#include "site/I2Utils.h"

#include <cstdint>
#include <map>
#include <memory>

// The next number of every index-version-2 stream id.
extern I2::Utils::SequenceNumber streamIdSequenceNumber;

namespace I2 {
// Guards mapAppPropsCache and the properties of its entries; an entry's own lock serialises its
// loads, and a load puts its result in place under this lock (taken after the entry's).
extern RyCriticalSection mapAppPropsCacheCriticalSection;
// The subclient property cache, keyed by application id alone.
extern std::map<uint32_t, std::unique_ptr<LibDaverudCacheAppPropsInternal>> mapAppPropsCache;
} // namespace I2

// Serialises the set-up of the indexing-service road's streams (the choice of a service and
// its start, relaunch or check), network waits included; taken before m_lock. Sends and the
// bookkeeping of running streams never take it.
extern RyCriticalSection serviceSetupLock;
// Guards UIConnection::m_connectionlst and the job entries in it; taken before failedJobsLock
// and poolLock, and never held across a network wait.
extern RyCriticalSection m_lock;
// Guards the failedJobs of every service entry, so that a send checks its job without m_lock.
extern RyCriticalSection failedJobsLock;
// Guards the session pools of the indexing-service entries.
extern RyCriticalSection poolLock;
