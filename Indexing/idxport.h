// The portability layer: files, folders, locks, processes.
#pragma once

#include "idxport/ZBCritSect.h"
#include "idxport/ZBDirectory.h"
#include "idxport/ZBFile.h"
#include "idxport/FXNamedMutex.h"
#include "idxport/ZBChildProcess.h"
#include "idxport/ZBFileLock.h"
#include "idxport/ZBLockedMarkerFile.h"
#include "idxport/ZBTempFile.h"
