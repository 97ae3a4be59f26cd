// The index file the engine uses.
#include "isam/IndexFile.h"
#include "isam/MemoryIndexFile.h"

namespace isam {

std::unique_ptr<IndexFile> makeIndexFile() { return std::make_unique<MemoryIndexFile>(); }

} // namespace isam
