// The path cache: paths to 64-bit values in a bounded in-memory tree, optionally in front of a
// persistent path store.
#pragma once

#include "pathcach/TPathCache.h"
#include "pathcach/TPathStore.h"
