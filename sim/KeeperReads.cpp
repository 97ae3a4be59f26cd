#include "sim/KeeperReads.h"

#include "sim/IndexKeeper.h"

namespace sim {

std::vector<KeptEntry> KeeperReads::children(const ReadPoint&, const std::string& path) const {
    return keeper_.children(path);
}

std::vector<KeptEntry> KeeperReads::at(const ReadPoint&, const std::string& path) const { return keeper_.at(path); }

} // namespace sim
