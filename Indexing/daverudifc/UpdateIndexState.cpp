// The ten process-wide objects of the update-index client, in the order they are made; and
// the values that start at zero without code (the legacy list head and its two limits).
#include "daverudifc/UpdateIndexState.h"

#include "daverudifc/UIConnection.h"

I2::Utils::SequenceNumber streamIdSequenceNumber;
RyCriticalSection I2::mapAppPropsCacheCriticalSection;
std::map<uint32_t, std::unique_ptr<I2::LibDaverudCacheAppPropsInternal>> I2::mapAppPropsCache;
ZBCritSect UIConnection::globalLock;
std::map<int, IndexingServiceInfo> UIConnection::m_connectionlst;
RyCriticalSection serviceSetupLock;
RyCriticalSection m_lock;
RyCriticalSection failedJobsLock;
RyCriticalSection poolLock;
RyCriticalSection IDXServiceConnection::idxServiceCs;

uint32_t UIConnection::maxUpdateIndexes;
uint32_t UIConnection::maxPerUpdateIndex;
UIConnection* firstUIConnection;
