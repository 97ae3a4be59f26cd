// Reading a look-up reply batch (Indexing::FetchIndexInfoResp) into result records. Each item
// is a databrowse::BrowseItem; a field that is not set leaves the record's default.
//   item field 7 path; 23 (RyEntities 18/3) field 0 orbGridId; 24 archGroupId; 25 archFileId;
//   26 offset; 1 (databrowse 100/0) field 3 validity (0 or absent: valid); 28 flags; 3 size;
//   21 modTime; with metadata wanted, the XPath metadata entries (type = the entry's id).
#pragma once

#include "remoteIndexOps/FetchIndexInfo.h"

// Fills `item` from one BrowseItem. False when metadata was wanted and could not be read all
// (the item keeps the values read).
bool decodeLookupItem(const KZMessageBase& browseItem, bool withMetadata, FInfoRespItem& item);
// The items of a reply batch, appended to batch.items in reply order; false when any item's
// metadata could not be read. isLast is not touched (the caller sets it after the sink ran).
bool decodeLookupBatch(const KZMessageBase& reply, bool withMetadata, FetchIndexInfoResp& batch);
// Whether the reply is the last batch of its look-up (field 2 non-zero).
bool isLastLookupBatch(const KZMessageBase& reply);
