// State of a bulk build in progress (inside the index file only).
#pragma once

#include "isam/btree/BTreeFile.h"

#include <vector>

namespace isam::bt {

struct BTreeFile::BulkState {
    int index = -1;
    Page leaf;                 // the leaf being filled
    std::vector<Page> levels;  // the internal node being filled, per level above the leaves
    std::vector<uint8_t> last; // the previous entry
    bool any = false;
    uint32_t leafFill = 0;     // entries per leaf, short of full so later adds split less
    uint32_t innerFill = 0;
};

} // namespace isam::bt
