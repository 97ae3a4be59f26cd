// The portability layer: files, folders, locks, processes.
#pragma once

#include "idxport/ZBCritSect.h"
#include "idxport/ZBDirectory.h"
#include "idxport/ZBFile.h"
