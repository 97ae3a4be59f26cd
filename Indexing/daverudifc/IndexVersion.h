// The index-version decision: whether a subclient's index is kept by index version 1 (binary
// update-index messages) or 2 (the index-version-2 logging client). The central server answers
// through a stored procedure; the answer and the subclient's identity are kept in the
// process-wide property cache (UpdateIndexState.h), keyed by application id alone, so that
// the streams of a process do not each ask.
//
// Threads: any thread. The cache's map lock is held only to find, insert, test, copy out or
// mark an entry stale; an entry's own lock is held for a whole load (the round trip to the
// central server included). The two are never held together.
#pragma once

#include "daverudifc/AppPropsCache.h"
#include "xml/Indexing.h"

// 0 with `useV2` from the subclient's cached properties; 1 with `useV2` false on any failure.
int shouldUseIndexingV2(unsigned long orbGridId, int appId, bool& useV2);

// The version question without the cache, for a caller that knows the identity: 0 (with
// `useV2` and `idxAppType`), or -1 when the reply carries an error code.
int shouldUseIndexingV2ByAppType(unsigned long clientId, unsigned long backupSetId, int appType, bool& useV2,
                                 unsigned long& idxAppType, unsigned long appId);

// Fills `reply` from the laptop client's stored copy of a positive answer or from the central
// server; always 1 (callers judge the reply's fields).
int getV2FlagUsingRegistryCache(Indexing::GetIndexingVersionReq& request, Indexing::GetIndexingVersionResp& reply);

namespace I2 {

// Copies the subclient's cached properties into `props`, loading or refreshing them first when
// the entry is missing or stale. 0; -1; or a management-database look-up's own code. `props`
// keeps what the caller put there on every path that fails, and when the database answers
// application type 0.
int getAppPropsFromCache(unsigned long orbGridId, int appId, LibDaverudCacheAppProps& props);

// Whether an application type has an index version to ask about (37 types).
bool hasIndexVersionQuestion(unsigned long appType);

} // namespace I2
