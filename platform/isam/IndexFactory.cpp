// The index file the engine uses: our own B+tree file.
#include "isam/IndexFile.h"
#include "isam/btree/BTreeFile.h"

namespace isam {

std::unique_ptr<IndexFile> makeIndexFile() { return std::make_unique<bt::BTreeFile>(); }

} // namespace isam
