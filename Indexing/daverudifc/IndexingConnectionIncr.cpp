// The end of a bracket of incremental directory changes, which every sending operation asks
// for first. Brackets are not opened by this build, so there is never one to end.
#include "daverudifc/IndexingConnection.h"

int IndexingConnection::endIncrDirChange() { return 0; }
