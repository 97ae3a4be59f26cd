// The update-index client's own unit. Each concern has a header of its own under daverudifc/;
// this one gathers them.
#pragma once

// Index metadata: records, buffers, typed value texts and whole metadata messages.
#include "daverudifc/IndexMetaDataHelper.h"
#include "daverudifc/IndexMetaDataFormat.h"

// Records of a backup stream: the archive file identity and the entry header.
#include "daverudifc/ZBFileHeader.h"

// Update-index messages, the connection that carries a backup stream's index to a media
// server, and the records and process-wide state they share.
#include "daverudifc/UpdateIndexTypes.h"
#include "daverudifc/AppPropsCache.h"
#include "daverudifc/UIMessage.h"
#include "daverudifc/UIConnection.h"
#include "daverudifc/UpdateIndexState.h"

// The index-version decision and the connection through which one backup stream publishes
// its index.
#include "daverudifc/IndexVersion.h"
#include "daverudifc/IndexingConnection.h"
#include "daverudifc/RecordStreamTables.h"

// The client of a media server's index cache, and the reopen and download requests built on it.
#include "daverudifc/RemoteIndexCache.h"
#include "daverudifc/IndexCacheTransfer.h"

// Synthetic-full verification.
#include "daverudifc/VerifySyntheticFull.h"
