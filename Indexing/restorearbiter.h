// The restore arbiter: keeps two restores of one backup on one machine from rebuilding the
// same index cache folder at once.
#pragma once

#include "restorearbiter/RestoreArbiter.h"
