// The path matcher: wildcard patterns over paths, with the next expected component for walks.
#pragma once

#include "pnmatch/TPathMatch.h"
#include "pnmatch/TPathMatchTemplate.h"
