// IndexingConnection::initialize: the common steps (job token, media server's names, record
// buffer, index-version decision), then the road of the subclient's index version: a
// UIConnection to the media server (version 1) or an index-version-2 logging client.
#include "daverudifc/IndexingConnection.h"

#include "config/RYPlatformInfo.h"
#include "daverudifc/IndexVersion.h"
#include "icommon/jobToken.h"
#include "net/HostTable.h"
#include "site/I2LoggingClient.h"
#include "site/I2Utils.h"

#include <strings.h>

#include <new>
#include <vector>

namespace {
// The tries of the connection manager's busy wait on its legacy road (one a second).
constexpr int kLegacyBusyTries = 10800;
} // namespace

// Passes 0 as the logging job id, which the full form reads as "no separate logging job": the job
// id of the token is then used throughout.
int IndexingConnection::initialize(unsigned long orbGrid, unsigned long appId, unsigned long type,
                                   RYBkpLevel bkpLevel, const char* jobToken, const char* mangledName,
                                   const char* snClientName, unsigned long long options) {
    return initialize(orbGrid, appId, type, bkpLevel, jobToken, mangledName, snClientName, options, 0);
}

// Runs the steps both index versions share and then hands over to initializeV1 or initializeV2,
// which alone set `initialized`. A call that fails anywhere therefore leaves the object refusing
// to send, and initialize may be called again; once it has succeeded, another call answers -1. The
// token, the mangled name and a client name (given, or found inside the mangled name) are all
// required.
int IndexingConnection::initialize(unsigned long orbGrid, unsigned long appId, unsigned long type,
                                   RYBkpLevel bkpLevel, const char* jobToken, const char* mangledName,
                                   const char* snClientName, unsigned long long options,
                                   unsigned long long loggingJobId) {
    appType = type;
    orbGridId = orbGrid;
    if (initialized) {
        debug(1, "attempt to spawn another child\n");
        return -1;
    }
    // The options can only switch these two settings on. Neither is reset here, so what a failed
    // call switched on still holds for the next one.
    if (options & kOptionSnapCache) cacheType = TCacheSnap;
    if (options & kOptionInitFlag) initFlag = true;

    long long jobId = 0;
    unsigned long phase = 0, attempt = 0, writeOpenCounter = 0;
    if (!parseJobToken(jobToken, jobId, phase, attempt, writeOpenCounter)) {
        debug(1, "Error parsing jobToken '%s'", jobToken ? jobToken : "NULL");
        return -1;
    }
    // Needed even when the caller gives a client name: the mangled name is kept in
    // snMangledHostName, which both roads pass on and which the upload of a directory-change file
    // uses later.
    if (!mangledName) {
        debug(1, "SN mangled hostName not passed");
        return -1;
    }
    // Two job ids may be in play. With job 500 in the token and a logging job 700, setJobId gets
    // 700 while uiConnection gets 500, and uiConnection is where offset reports, records and
    // pending causes ask for their job id. With a logging job of 0 both get 500.
    setJobId(loggingJobId != 0 ? static_cast<long long>(loggingJobId) : jobId);
    uiConnection.setJobId(jobId);

    std::string clientName = snClientName ? snClientName : "";
    // A null and an empty client name are treated alike: the name is taken out of the mangled one.
    // The host and ports found there are not used.
    if (clientName.empty()) {
        std::string host;
        int port1 = 0, port2 = 0;
        DemangleHostName(mangledName, host, clientName, port1, port2);
        if (clientName.empty()) {
            debug(1, "SN mangled hostName not passed [%s]", mangledName);
            return -1;
        }
    }
    snMangledHostName = mangledName;

    // Both versions need the slot buffer. Version 2 also fills a slot for each entry before
    // logging it, and flushBuffer fails outright where there is no buffer.
    if (!allocateRecords()) return -1;

    int answer = shouldUseIndexingV2(orbGrid, int(appId), indexingV2);
    if (answer != 0) {
        debug(-1, "Error while determining whether to use new Indexing, ret %d", answer);
        // A failed decision may have written the flag, so it goes back to version 1, the branch
        // that does not touch loggingClient.
        indexingV2 = false;
        return -1;
    }
    if (!indexingV2)
        return initializeV1(orbGrid, appId, type, bkpLevel, jobToken, clientName.c_str(), jobId, loggingJobId);
    return initializeV2(orbGrid, appId, bkpLevel, clientName.c_str(), jobId, options);
}

// Creates the UIConnection, gives it its settings and connects it to the media server. The order
// matters: job ids and the Unix mode are set before connection->initialize runs, and the object is
// handed to uiConnection before that too, so after a failed connect it is still held there while
// `initialized` stays false.
int IndexingConnection::initializeV1(unsigned long orbGrid, unsigned long appId, unsigned long type,
                                     RYBkpLevel bkpLevel, const char* jobToken, const char* snClientName,
                                     long long jobId, unsigned long long loggingJobId) {
    UIConnection* connection = new (std::nothrow) UIConnection();
    if (!connection) {
        debug(1, "unable to allocate connection object");
        return -1;
    }
    connection->setJobId(jobId);
    if (loggingJobId != 0) connection->setLoggingJobId(static_cast<long long>(loggingJobId));
    uiConnection.set(connection);
    connection->setUnixMode(unixMode);

    // The busy wait of 10800 tries at one a second comes to three hours, so on that road this call
    // can block for as long.
    int result = connection->initialize(snClientName, orbGrid, appId, type, bkpLevel, jobToken,
                                        snMangledHostName.c_str(), directConnection, multiplexing, kLegacyBusyTries,
                                        false, cacheType, initFlag);
    // Only a negative result is a failure; zero and positive answers both count as connected.
    if (result < 0) {
        debug(1, "failed to initialize updateIndex");
        return -1;
    }
    initialized = true;
    debug(1, "Update Index has connected successfully");
    return 0;
}

// Decides whether version 2 logs inline, in three steps. With a focus client name, inline means
// that it equals the media server's name, ignoring case. Without one, the media server must be
// among the active clients of this platform. Last, the registry value overrides either answer. For
// example, focus client "nodeA" and media server "NODEA" give inline, yet a configured nLogInline
// of 0 turns it off.
bool IndexingConnection::inlineLogging(const char* snClientName) {
    bool inlineOn = true;
    RYPlatformInfo platform;
    std::string focusClient = RYPI_Focus::getFocusClientName(false);
    if (focusClient.empty()) {
        inlineOn = false;
        std::vector<std::string> clients;
        platform.getActiveClientList(clients);
        for (const std::string& client : clients) {
            char host[1024];
            // A client whose host name cannot be found is passed over before the names are
            // compared, so a matching name alone does not switch inline logging on.
            if (!platform.getClientHostName(client.c_str(), host, sizeof host)) continue;
            if (strcasecmp(client.c_str(), snClientName) != 0) continue;
            debug(1, "Initializing Indexing connection to client [%s] from [%s], Setting log mode as inline",
                  snClientName, client.c_str());
            inlineOn = true;
            break;
        }
    } else if (strcasecmp(focusClient.c_str(), snClientName) != 0) {
        debug(1, "Initializing Indexing connection to client [%s] from [%s], Setting log mode as offline",
              snClientName, focusClient.c_str());
        inlineOn = false;
    }
    unsigned long configured = 0;
    // The value counts only if it could be read: 0 forces offline, any other number forces inline,
    // and an unreadable one leaves the decision above as it is.
    if (getRegistryNumber("nLogInline", &configured, "Ryd") == 0) inlineOn = configured != 0;
    return inlineOn;
}

// Gathers what InitLogging needs (orbgrid number, stream GUID, cached subclient properties, backup
// type, log mode) and starts the logging client. Any step that fails returns -1 with `initialized`
// still false, though streamId and loggingClient may already be set by then.
int IndexingConnection::initializeV2(unsigned long orbGrid, unsigned long appId, RYBkpLevel bkpLevel,
                                     const char* snClientName, long long jobId, unsigned long long options) {
    I2::Utils::OrbGridIdMapper mapper;
    unsigned long orbGridNumber = mapper.idToNumber(orbGrid);
    // Zero stands for "no number found", so it can never be passed on as a real orbgrid number.
    if (orbGridNumber == 0) {
        debug(-1, "Unable to create indexing connection. Reason: Can't get orbgrid number for orbgrid id %lu",
              orbGrid);
        return -1;
    }
    debug(1, "*****************USING NEW INDEXING LAYER**************");

    // A stream id already set is kept as the input of the GUID step; only a missing one is made
    // from the media server's name and the job id.
    if (streamId.empty()) {
        debug(1, "Stream Id not set, Generating it");
        streamId = generateStreamId(snClientName, jobId);
    }
    // A stream id kept from an earlier, failed call is turned into a GUID again.
    std::string guid;
    GetGUID(streamId.c_str(), streamId.size(), guid);
    streamId = guid;

    // The live-crawl option is tested first and so wins over the application type: a Kestrel
    // subclient with that option gets the live-crawl client. The allocations do not throw, hence
    // the one null test after all three.
    if (options & kOptionLiveCrawl) loggingClient.reset(new (std::nothrow) I2::IdxLiveCrawlLogClient());
    else if (appType == kKestrelAppType) loggingClient.reset(new (std::nothrow) I2::IdxKestrelLogger());
    else loggingClient.reset(new (std::nothrow) I2::IdxLoggingClient());
    if (!loggingClient) {
        debug(1, "Failed to allocate Indexing Log Client");
        return -1;
    }

    bool inlineOn = inlineLogging(snClientName);

    I2::LibDaverudCacheAppProps props;
    // The cached properties supply the subclient GUID, the backup set GUID and the index
    // application type, so logging cannot start without them.
    int result = I2::getAppPropsFromCache(orbGrid, int(appId), props);
    if (result != 0) {
        debug(1, "Failed to get cached properties for subclient [%lu], orbgridId [%lu] ret [%d]", appId, orbGrid,
              result);
        return -1;
    }
    int idxBkpType = I2::Utils::ConvertoIdxBkpType(bkpLevel, (options & kOptionSnapCache) != 0, options);

    COzError error = loggingClient->InitLogging(jobId, 0, streamId, props.subclientGuid, orbGridNumber,
                                                uint32_t(orbGrid), props.idxAppType, idxBkpType, snMangledHostName,
                                                snClientName, props.backupSetGuid, inlineOn, false, false,
                                                (options & kOptionLoggingFlag) != 0, false);
    if (error.IsError()) {
        debug(1, "Failed to get initialize Indexing V2 client, err [%s]", error.AsString().c_str());
        return -1;
    }
    loggingClient->SetAppId(int(appId));
    // Set last, because sendFileInfo, sendAfileInfo and the offset reports take this flag as proof
    // that loggingClient is ready for use.
    initialized = true;
    return 0;
}
