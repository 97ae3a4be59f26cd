// Public interface of job metadata stores: a job's tree of named containers (key/value bag,
// recorded files, children), written to the medium of a metadata class.
#pragma once

#include "JobInfoMetadataConstants.h"
#include "Indexing/Metadata/JobInfoMetadataContainer.h"
#include "base/CBag.h"
