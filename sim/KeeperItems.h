// The items a simulated media server's read peers send for a kept entry.
//
// A file-system browse lists each entry as a databrowse::BrowseData:
//   1  ItemFlags: 2 folder (0/1), 6 symbolic link (0/1)
//   2  modification time, seconds since 1970     3  size in bytes
//   5  name (last path component)                9  link target (links only)
//   13 full path                                  30 mode (st_mode bits, type included)
//   21 ItemArchiveData: 12 archive file, 13 offset, 14 the entry's metadata, 15 its flags
// A look-up answers each path with a databrowse::BrowseItem:
//   7 path; 1 ItemFlags, whose 3 is 1 for a path the index does not hold; 23 entity (18, 3)
//   with 0 the domain (orbGrid) id; 24 archive group; 25 archive file; 26 offset; 3 size;
//   28 flags; 21 modification time; 27 the metadata, only when the session asked for it.
#pragma once

#include "sim/KeeperTables.h"
#include "xml/databrowse.h"

#include <string>
#include <vector>

namespace sim {

namespace browsedata {
constexpr int kFlags = 1, kModTime = 2, kSize = 3, kName = 5, kLinkTarget = 9, kPath = 13, kArchive = 21,
              kMode = 30;
constexpr int kFlagFolder = 2, kFlagSymlink = 6;
constexpr int kArchiveFile = 12, kArchiveOffset = 13, kArchiveMetadata = 14, kArchiveFlags = 15;
} // namespace browsedata

namespace lookupitem {
constexpr int kFlags = 1, kSize = 3, kPath = 7, kModTime = 21, kEntity = 23, kArchiveGroup = 24, kArchiveFile = 25,
              kOffset = 26, kMetadata = 27, kItemFlags = 28;
constexpr int kFlagInvalid = 3;
constexpr int kEntitySubsystem = 18, kEntityClass = 3, kEntityOrbGrid = 0;
} // namespace lookupitem

// The metadata kept with an entry, into the item's archive data (field 21, then 14); nothing
// when it has none. Throws ScriptError when the kept bytes do not parse.
void putMetadata(const KeptEntry& entry, databrowse::BrowseData& item);

// An entry as a file-system browse lists it.
databrowse::BrowseData browseDataOf(const KeptEntry& entry);
// The XML text of a browse result response (type 0) keyed `key` whose items are entries
// [first, stop), into `out`: exactly the text of that databrowse::BrowseResponse made of
// browseDataOf items. Pages without metadata are written straight from the entries, which
// is several times quicker than building the message. Throws ScriptError when the message
// cannot be written.
void writeBrowseResult(const std::string& key, const std::vector<KeptEntry>& entries, size_t first, size_t stop,
                       std::string& out);
// An entry as a look-up answers it; its metadata only when withMetadata.
databrowse::BrowseItem lookupItemOf(const KeptEntry& entry, bool withMetadata);
// The answer for a path the index does not hold: the path, marked not valid.
databrowse::BrowseItem missingItem(const std::string& path);

} // namespace sim
