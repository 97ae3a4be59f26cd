// Whether indexing is to be enabled for what a backup agent backs up: decided by the kind of
// data, the application type, the caller's pipeline flag, for two application types the
// release of the subclient's client, and for some cases the subclient's index version.
#include "daverudifc/IndexingConnection.h"

#include "daverudifc/IndexVersion.h"
#include "site/ApplicationId.h"

#include <algorithm>
#include <iterator>

namespace {

// The domain id of the component-index question: a constant, not the caller's domain id.
constexpr unsigned long kComponentIndexOrbGridId = 2;
// The first client release whose agents index (the release rules of 53 and 59).
constexpr unsigned long kFirstIndexingRelease = 16;

enum class Decision { Enable, PipelineOnly, Sql, NotEnabled, Release, ReleaseAndTranLog, PipelineAndV2, Silent };

struct Row {
    int appType;
    Decision decision;
};

template <size_t N>
Decision lookUp(const Row (&table)[N], int appType) {
    for (const Row& row : table)
        if (row.appType == appType) return row.decision;
    return Decision::Silent;
}

using D = Decision;

// Data type 1, application type taken unsigned (no row holds a negative value).
const Row kTableA[] = {
    {6, D::Enable},   {7, D::Enable},   {8, D::Enable},   {10, D::Enable},  {12, D::Enable},  {14, D::Enable},
    {17, D::Enable},  {18, D::Enable},  {29, D::Enable},  {35, D::Enable},  {36, D::Enable},  {38, D::Enable},
    {41, D::Enable},  {44, D::Enable},  {45, D::Enable},  {46, D::Enable},  {51, D::Enable},  {52, D::Enable},
    {54, D::Enable},  {55, D::Enable},  {56, D::Enable},  {57, D::Enable},  {58, D::Enable},  {59, D::Enable},
    {60, D::Enable},  {63, D::Enable},  {64, D::Enable},  {66, D::Enable},  {67, D::Enable},  {68, D::Enable},
    {73, D::Enable},  {74, D::Enable},  {77, D::Enable},  {78, D::Enable},  {82, D::Enable},  {83, D::Enable},
    {86, D::Enable},  {89, D::Enable},  {90, D::Enable},  {91, D::Enable},  {106, D::Enable}, {125, D::Enable},
    {126, D::Enable}, {134, D::Enable}, {137, D::Enable}, {139, D::Enable},
    {11, D::PipelineOnly}, {19, D::PipelineOnly}, {20, D::PipelineOnly}, {21, D::PipelineOnly},
    {22, D::PipelineOnly}, {24, D::PipelineOnly}, {25, D::PipelineOnly}, {27, D::PipelineOnly},
    {31, D::PipelineOnly}, {33, D::PipelineOnly}, {34, D::PipelineOnly}, {40, D::PipelineOnly},
    {42, D::PipelineOnly}, {43, D::PipelineOnly}, {48, D::PipelineOnly}, {61, D::PipelineOnly},
    {65, D::PipelineOnly}, {75, D::PipelineOnly}, {76, D::PipelineOnly}, {80, D::PipelineOnly},
    {87, D::PipelineOnly}, {104, D::PipelineOnly}, {128, D::PipelineOnly}, {135, D::PipelineOnly},
    {81, D::Sql},     {1, D::NotEnabled},  {53, D::Release},
};

// Data type 4, application type taken signed.
const Row kTableB[] = {
    {17, D::Enable}, {18, D::Enable}, {19, D::Enable}, {20, D::Enable}, {21, D::Enable}, {29, D::Enable},
    {33, D::Enable}, {34, D::Enable}, {42, D::Enable}, {43, D::Enable}, {77, D::Enable},
    {22, D::PipelineOnly}, {61, D::PipelineOnly}, {80, D::PipelineOnly}, {135, D::PipelineOnly},
    {3, D::PipelineAndV2}, {59, D::ReleaseAndTranLog},
};

// The release rules: the answer by the client's release (and, with `tranLog`, whether the
// subclient is a transaction-log subclient); -1 with the answer true when the look-up fails.
int releaseRule(TDebuggable& log, int appType, int appId, bool tranLog, bool& enable) {
    Subclient subclient(static_cast<unsigned long>(static_cast<unsigned int>(appId)));
    unsigned long release = 0;
    int lookUp = subclient.getClientVersion(release, nullptr);
    if (lookUp != 0) {
        enable = true;
        log.debug(1,
                  "Unable to check if indexing needs to be enabled for application type [%d]. Release ID lookup "
                  "returned error [%d] for subclient ID [%d].",
                  appType, lookUp, appId);
        return -1;
    }
    enable = release >= kFirstIndexingRelease;
    if (tranLog && !enable) {
        bool isTranLog = false;
        subclient.isTranLogSubclient(isTranLog, nullptr);
        enable = !isTranLog;
    }
    log.debug(1, "%s indexing for application type [%d], subclient ID [%d], release ID [%lu]",
              enable ? "Enabling" : "Not enabling", appType, appId, release);
    return 0;
}

// The answer of one table row; 0, or -1 after a failed release look-up.
int decide(Decision decision, TDebuggable& log, int appType, bool pipeline, int appId, unsigned int orbGridId,
           bool& enable) {
    switch (decision) {
    case D::Enable:
        enable = true;
        log.debug(1, "Enabling indexing for application type [%d].", appType);
        return 0;
    case D::PipelineOnly:
        if (pipeline) {
            enable = true;
            log.debug(1, "Enabling indexing because useIndexing pipeline flag is set for application type [%d].",
                      appType);
        }
        return 0;
    case D::Sql:
        enable = pipeline;
        log.debug(1, "Enabling indexing for SQL [%d].", pipeline ? 1 : 0);
        return 0;
    case D::NotEnabled:
        log.debug(1, "Not enabling indexing for application type [%d].", appType);
        return 0;
    case D::Release:
        return releaseRule(log, appType, appId, false, enable);
    case D::ReleaseAndTranLog:
        return releaseRule(log, appType, appId, true, enable);
    case D::PipelineAndV2: {
        bool useV2 = false;
        if (pipeline && shouldUseIndexingV2(orbGridId, appId, useV2) == 0 && useV2) {
            enable = true;
            log.debug(1, "Setting enableIndex to TRUE for application type [%d] as Indexing V2 is set for the client",
                      appType);
        }
        return 0;
    }
    case D::Silent:
        return 0;
    }
    return 0;
}

} // namespace

int IndexingConnection::ShouldEnableIndexing(int dataType, int appType, bool useIndexingPipeline, int appId,
                                             unsigned int orbGridId, bool& enableIndexing) {
    enableIndexing = false;
    TDebuggable log;
    log.setDebugPrefix("ShouldEnableIndexing");

    switch (static_cast<unsigned int>(dataType)) {
    case 1:
        return decide(lookUp(kTableA, appType), log, appType, useIndexingPipeline, appId, orbGridId, enableIndexing);
    case 2:
    case 33:
        return 0;
    case 4:
        return decide(lookUp(kTableB, appType), log, appType, useIndexingPipeline, appId, orbGridId, enableIndexing);
    case 7:
    case 36: {
        if (appType != 106 && appType != 1) {
            log.debug(1, "Datatype [%d] is not expected for appType [%d]", dataType, appType);
            return -1;
        }
        bool useV2 = false;
        if (shouldUseIndexingV2(kComponentIndexOrbGridId, appId, useV2) == 0 && useV2) {
            log.debug(1, "Disabling indexing for component index type [%d] and app type [%d] for Indexing V2",
                      dataType, appType);
            return 0;
        }
        enableIndexing = true;
        log.debug(1, "Enabling indexing for component index datatype [%d] and apptype [%d]", dataType, appType);
        return 0;
    }
    default:
        log.debug(1, "Unhandled dataType for indexing.. [%d].", dataType);
        return 0;
    }
}
