// The common runtime: logging base, identity, job helpers and the free helpers.
#pragma once

#include "icommon/TDebuggable.h"
#include "icommon/PathHelpers.h"
#include "icommon/TextSort.h"
#include "icommon/FileAccessTest.h"
#include "icommon/OrbGridMapper.h"
#include "icommon/identity.h"
#include "icommon/jobToken.h"
#include "icommon/valueHelpers.h"
#include "icommon/versionsPath.h"
#include "icommon/jobClient.h"
#include "icommon/idxDisconnect.h"
#include "icommon/TMonitorJob.h"
#include "icommon/ShellConsole.h"
