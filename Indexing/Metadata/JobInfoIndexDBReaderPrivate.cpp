/*
 * Reads one job's metadata back from the index by browsing it. Container and file loads both run
 * through browse, which has buildRequest describe the path, makes a client for that one request
 * and hands over a BrowseReplyReader to receive the entries. The reader carries the result: it
 * fills the container it was made with or writes the output file, while browse reports only
 * whether the browsing itself worked. Callers therefore look at browse's error first and only then
 * use what the reader brought.
 */
#include "Indexing/Metadata/JobInfoIndexDBReaderPrivate.h"

#include "Indexing/Metadata/BrowseReplyReader.h"
#include "base/GetObjectGuid.h"
#include "base/RyClock.h"
#include "config/RYPlatformInfo.h"
#include "log/RYDebugFunction.h"
#include "xml/RyEntities.h"

#include <cstdio>
#include <unistd.h>
#include <memory>
#include <new>

CJobInfoIndexDBReaderPrivate::CJobInfoIndexDBReaderPrivate(const std::string& name, uint64_t logJob, uint64_t job,
                                                           uint64_t orbgrid, uint64_t subclient, uint64_t fromTime,
                                                           uint64_t copyPrec)
    : CJobInfoMetadataReaderPrivate(name, logJob, job, orbgrid, subclient, fromTime, copyPrec) {
    RYPlatformInfo info;
    unsigned long value = 0;
    // The setting can only lengthen the wait: against the default of 360, a configured 900 is
    // taken, while 300 or a missing setting leaves 360.
    if (info.getNumber("FileSystemFetchling", "JobInfoIndexReaderIndexingTimeOutInSecs", &value) &&
        value > browseTimeout) {
        RYLOG(4, "User configured Indexing Timeout as [%lu] secs", value);
        browseTimeout = value;
    }
}

// With delimiter '/', job 77 and path "a/b" the result is "/JOBINFO/JOB_77/a/b"; an empty path
// leaves a trailing delimiter. The folder part must keep the shape that the store's jobFolderPath
// writes, or the browse looks where no entries are. A job number has at most 20 digits, so the
// folder takes at most 33 characters of the buffer.
std::string CJobInfoIndexDBReaderPrivate::indexPath(const std::string& path) const {
    char folder[96];
    std::snprintf(folder, sizeof folder, "%cJOBINFO%cJOB_%lu", delimiter, delimiter, static_cast<unsigned long>(jobID));
    return std::string(folder) + delimiter + path;
}

databrowse::BrowseRequest CJobInfoIndexDBReaderPrivate::buildRequest(const std::string& path, bool fileLoad) const {
    databrowse::BrowseRequest request;
    // Fields are addressed by number throughout, so the compiler cannot notice a wrong one.
    request.setint64(1, fileLoad ? 1 : 0);
    auto* entity = request.getobject<RyEntities::GenericEntity>(3);
    entity->setint32(1, static_cast<int32_t>(orbgridID));
    entity->setint32(11, static_cast<int32_t>(subclientID));
    entity->setint32(29, static_cast<int32_t>(instanceID));
    entity->setint32(47, static_cast<int32_t>(clientID));
    entity->setint32(20, static_cast<int32_t>(backupsetID));
    entity->setint32(38, static_cast<int32_t>(appType));
    request.getlist<databrowse::BrowsePath>(4)->emplace_back();
    request.getlist<databrowse::BrowsePath>(4)->back().setstring(1, indexPath(path));
    auto* range = request.getobject<databrowse::BrowseTimeRange>(6);
    // The numbers run against the order of the times: the start goes to field 2, the end to field
    // 1.
    range->setint32(2, static_cast<int32_t>(m_ulFromTime));
    range->setint32(1, static_cast<int32_t>(m_ulToTime));
    auto* options = request.getobject<databrowse::BrowseOptions>(7);
    options->setint64(2, 1);
    options->setint64(11, 1);
    options->setint64(44, 1);
    // Set for container loads alone, and only when the job is its own log job. browse repeats this
    // condition for its log line, so the two must change together.
    if (!fileLoad && logJobID == jobID) options->setint64(48, 1);
    request.getobject<databrowse::BrowseMode>(8)->setint64(1, 2);
    auto* advanced = request.getobject<databrowse::BrowseAdvancedOptions>(11);
    advanced->setint64(8, 1);
    // Read at each request, so a change to browseTimeout after construction counts from the next
    // load on.
    advanced->setint64(12, static_cast<uint32_t>(browseTimeout));
    advanced->setint64(7, 1);
    advanced->getobject<databrowse::BrowseAdvancedConfig>(6)->setint64(14, 2);
    auto* queries = request.getlist<databrowse::Query>(12);
    queries->emplace_back();
    databrowse::Query& query = queries->back();
    query.setint64(1, 0);
    auto* criteria = query.getlist<databrowse::Criteria>(11);
    criteria->emplace_back();
    auto* value = criteria->back().getobject<databrowse::FilteredBrowseCriteriaValue>(1);
    value->setint64(1, 0);
    // The only criteria value is "*", so no name filter reaches the index; the path set above is
    // what narrows the browse.
    std::vector<std::string> all{"*"};
    value->setstringlist(4, &all);
    criteria->back().setint64(2, 0);
    return request;
}

COzError CJobInfoIndexDBReaderPrivate::browse(const std::string& path, bool fileLoad, BrowseReplyReader* reader) {
    databrowse::BrowseRequest request = buildRequest(path, fileLoad);
    const std::string where = indexPath(path);
    if (!fileLoad && logJobID == jobID)
        RYLOG(3, "Snap\\Job ID [%lu] and Log Job ID [%lu] identical, including running jobs for inline catalog support",
              jobID, logJobID);
    // A failed allocation gives null here instead of an exception, so it can be returned as error
    // 14.
    std::unique_ptr<IdxBrowseClient> client(new (std::nothrow) IdxBrowseClient);
    if (!client) return FXErrorUtil::ErrorWin32(FX_HERE, 14, "No browse client could be made");
    int rc = client->Initialize(request, reader, 2000, nullptr, nullptr);
    // Failure is decided by the client's own state; rc only supplies the number for the message.
    if (client->isInitFailed()) {
        RYLOG(0, "IdxBrowseClient::Initialize failed iBrowseRet=%lu (%s)", static_cast<unsigned long>(rc), where.c_str());
        return FXErrorUtil::ErrorWin32(FX_HERE, 1627, "IdxBrowseClient::Initialize failed iBrowseRet=%lu",
                                       static_cast<unsigned long>(rc));
    }
    char seed[64];
    std::snprintf(seed, sizeof seed, "-%lu", static_cast<unsigned long>(ryclock::now()));
    std::string workerId;
    // For job 77, path "a" and clock value 1000 the id is made from "Q77a-1000". The clock part
    // makes a later browse of the same path start from another text.
    GetObjectGuid("Q" + std::to_string(jobID) + path + seed, 1, delimiter, workerId);
    if (!client->isIndexingV2BrowseRequest())
        return FXErrorUtil::ErrorWin32(FX_HERE, 1627, "Only Indexing V2 message is supported.");
    client->setWorkerId(workerId);
    client->setViewId("JOBINFO");
    RYLOG(1, "%s:Getting items for '%s', InstanceId=%d, OrbGridId=%d, ClientId=%d, BackupsetId=%d, SubclientId=%d, "
             "AppTypeId=%d",
          workerId.c_str(), path.c_str(), int32_t(instanceID), int32_t(orbgridID), int32_t(clientID),
          int32_t(backupsetID), int32_t(subclientID), int32_t(appType));
    RYLOG(1, "Index Path [%s]", where.c_str());
    if (rylog::levelOn(6)) RYLOG(6, "%s:XML\n%s", workerId.c_str(), client->serializeRequest().c_str());
    rc = client->Browse(nullptr, nullptr);
    RYLOG(1, "%s: %d items received.", workerId.c_str(), reader->getProcessedItemsCount());
    // A failed or stopped browse brought an unknown part of the entries: not a load.
    if (rc == -1 || rc == 2)
        return FXErrorUtil::ErrorWin32(FX_HERE, 1627, "Browse of [%s] failed, result %d", where.c_str(), rc);
    return COzError::Success();
}

// The caller's flags are dropped and a fixed 1 is passed on, which makes no difference because the
// overload below reads neither filter nor flags.
COzError CJobInfoIndexDBReaderPrivate::loadContainer(JobInfoMetadataContainerPtr& container, const std::string& path,
                                                     uint32_t) {
    std::list<std::string> filter;
    return loadContainer(container, path, filter, 1);
}

COzError CJobInfoIndexDBReaderPrivate::loadContainer(JobInfoMetadataContainerPtr& container, const std::string& path,
                                                     std::list<std::string>&, uint32_t) {
    auto reader = boost::make_shared<BrowseReplyReader>(container, delimiter);
    COzError err = browse(path, false, reader.get());
    if (err.IsError()) return err.Push(FX_HERE);
    // Set only after the browse succeeded: a failed one may already have put some entries into the
    // container, and they must not pass for a full load.
    container->loaded = true;
    return COzError::Success();
}

// The output file is removed after a failed browse only if the reader wrote it, so a file that
// stood there before is kept when nothing was written.
COzError CJobInfoIndexDBReaderPrivate::loadFile(const std::string& filePath, const std::string& outputPath) {
    auto reader = boost::make_shared<BrowseReplyReader>(outputPath, delimiter);
    COzError err = browse(filePath, true, reader.get());
    if (err.IsError()) {
        // What a broken browse wrote is not known to be the file: nothing is left behind.
        if (reader->wroteFile()) ::unlink(outputPath.c_str());
        return err.Push(FX_HERE);
    }
    // The browse can succeed while the reader failed, so the reader's error is asked before the
    // missing-entry case; otherwise such a failure could be reported as 1168.
    if (reader->getLastError().IsError()) return COzError(reader->getLastError()).Push(FX_HERE);
    if (!reader->wroteFile())
        return FXErrorUtil::ErrorWin32(FX_HERE, 1168, "No file entry [%s] in the index", filePath.c_str());
    return COzError::Success();
}
