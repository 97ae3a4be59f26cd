// Job clients of the central server's job manager, and pending causes of a job.
#pragma once

#include "site/RYJobClient.h"

// A new job client bound to the job at the central management server, or null. The caller
// owns it and gives it back with destroyJobClientObject.
RYJobClient* getJobClientObject(long long jobId, int platformType);
// True when a client was deleted; the caller's pointer is then null.
bool destroyJobClientObject(RYJobClient** client);
// Records a pending cause without arguments through a client made for the call; true when
// the job manager accepted it.
bool NoParamSetPendingCause(long long jobId, int platformType, int cause);
// Records a pending cause through the caller's client (not null); the result is not kept.
void setPendingCause(RYJobClient* client, int cause, EvMessageType type);
