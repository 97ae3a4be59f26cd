// The update-index client's connection unit: the update-index messages, the connection that
// carries a backup stream's index to a media server, and the records and process-wide state
// they share. Each concern has a header of its own below daverudifc/.
#pragma once

#include "daverudifc/UpdateIndexTypes.h"
#include "daverudifc/AppPropsCache.h"
#include "daverudifc/UIMessage.h"
#include "daverudifc/UIConnection.h"
#include "daverudifc/UpdateIndexState.h"
