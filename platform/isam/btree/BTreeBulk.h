// State of a bulk build in progress (inside the index file only).
#pragma once

#include "isam/btree/BTreeFile.h"

#include <vector>

namespace isam::bt {

struct BTreeFile::BulkState {
    size_t index = 0;
    Page leaf;                 // the leaf being filled
    std::vector<Page> levels;  // the internal node being filled, per level above the leaves
    std::vector<uint8_t> last; // the previous key
    bool any = false;
    uint32_t leafFill = 0;     // entries per leaf, short of full so that later adds split less
    uint32_t innerFill = 0;
};

} // namespace isam::bt
