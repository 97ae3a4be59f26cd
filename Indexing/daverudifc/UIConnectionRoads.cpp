// The indexing-service road and the legacy update-index road of UIConnection as far as this
// build carries them: their Unix-mode answers. Outside Unix mode each fails with a log line.
#include "daverudifc/UIConnection.h"

namespace {
const char* const kNoServiceRoad = "indexing-service road not available in this build";
const char* const kNoLegacyRoad = "legacy update-index road not available in this build";
} // namespace

int UIConnection::shouldJobJoinService(long long, int& chosen) {
    chosen = 0;
    return 0;
}

int UIConnection::startServiceBranch(const char*, long long, int) {
    debug(1, "%s", kNoServiceRoad);
    return -1;
}

int UIConnection::checkIfIndexingServiceIsRunning(const char*, long long, int) {
    debug(1, "%s", kNoServiceRoad);
    return -1;
}

bool UIConnection::isJobFailed(long long) { return false; }

bool UIConnection::getSessionFromPool(CRyNetwork*& pooled) {
    pooled = nullptr;
    debug(1, "%s", kNoServiceRoad);
    return false;
}

void UIConnection::markJobAsFailed(const char*, long long) {}

bool UIConnection::releaseSessionToPool(CRyNetwork*& pooled) {
    pooled = nullptr;
    return false;
}

bool UIConnection::streamIncomplete(long long) {
    if (unixMode) return true;
    debug(1, "%s", kNoServiceRoad);
    return false;
}

bool UIConnection::releaseConnection(long long, bool) { return true; }

int UIConnection::initializeCheckBusy(const char*, unsigned long, unsigned long, unsigned long, RYBkpLevel,
                                      const char*, const char*, bool, bool) {
    debug(1, "%s", kNoLegacyRoad);
    return -1;
}
