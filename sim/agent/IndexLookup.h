// The restore side's look-ups: where the data of chosen entries lie (archive file, offset,
// size), asked of the media server through the library's index look-up session and checked
// against what the backup stream sent.
#pragma once

#include "sim/agent/BackupStream.h"
#include "sim/agent/DemoSite.h"

#include <string>
#include <vector>

namespace sim {

struct LookupFigures {
    size_t asked = 0, found = 0, batches = 0;
    std::string difference; // the first answer that differs from what was sent; empty: none
};

// `count` of the sent files, spread evenly over the backup.
std::vector<SentEntry> pickFiles(const std::vector<SentEntry>& sent, const WalkResult& walked, size_t count);

// Looks `entries` up by path in `site`'s subclient's latest index.
LookupFigures lookUp(const DemoSite& site, const std::vector<SentEntry>& entries);

} // namespace sim
