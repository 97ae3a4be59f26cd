// Public interface of job metadata readers: an earlier job's tree of containers, read back
// by container path from the medium of a metadata class.
#pragma once

#include "JobInfoMetadataConstants.h"
#include "Indexing/Metadata/JobInfoMetadataContainer.h"
#include "base/CBag.h"
