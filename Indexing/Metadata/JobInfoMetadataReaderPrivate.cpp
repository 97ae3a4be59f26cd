/*
 * Keeps the state behind one metadata reader: it resolves the ids of the job's application,
 * derives a time window from the job's archive files and walks a tree of containers that grows as
 * paths are asked for. initialize comes first, since it creates the root container and finds the
 * client id that the archive manager query sends. Path requests then run through containerForPath,
 * or containerForFiles when file names matter, down to loadContainer and listFiles, which do
 * nothing here and are overridden for a real medium. The window and the spool node name come from
 * one shared query, and a window bound is queried again on request while it is 0.
 */
#include "Indexing/Metadata/JobInfoMetadataReaderPrivate.h"

#include "base/FXString.h"
#include "log/RYDebugFunction.h"
#include "site/ApplicationId.h"
#include "site/ArMgrClientAPI.h"

#include <vector>

// Lets queryArchiveFiles return success without data. Callers test answered before they read the
// result.
struct CJobInfoMetadataReaderPrivate::AfileQuery {
    bool answered = false; // false: the archive manager failed and the job reads its own metadata
    GetArchFileInfoForSnapJob_Ret_t result;
};

// Stores values only and asks no service. The client, instance and backup set ids stay 0 and the
// tree stays empty until initialize runs.
CJobInfoMetadataReaderPrivate::CJobInfoMetadataReaderPrivate(const std::string& spoolNodeName, uint64_t logJobID,
                                                             uint64_t jobID, uint64_t orbgridID, uint64_t subclientID,
                                                             uint64_t fromTime, uint64_t copyPrecedence)
    : optionBag(boost::make_shared<CJobInfoMetadataOptionBag>(spoolNodeName, "", logJobID, jobID, orbgridID,
                                                              subclientID, 0, 0)),
      spoolNodeName(spoolNodeName), logJobID(logJobID), jobID(jobID), orbgridID(orbgridID), subclientID(subclientID),
      m_ulFromTime(fromTime), copyPrecedence(copyPrecedence) {}

CJobInfoMetadataReaderPrivate::~CJobInfoMetadataReaderPrivate() = default;

// The steps depend on each other: the ids are stored before the application is looked up, and the
// client id must be known before the time window is queried. The initialized flag is set last, so
// a call that failed halfway can be repeated and starts over with a new tree.
COzError CJobInfoMetadataReaderPrivate::initialize(const std::string& name, uint64_t logJob, uint64_t job,
                                                   uint64_t orbgrid, uint64_t subclient, uint64_t fromTime,
                                                   uint64_t copyPrec) {
    if (initialized) return COzError::Success();
    // Checked before anything is stored, so a rejected call leaves the earlier values in place.
    // The log job id is not part of the check.
    if (job == 0 || orbgrid == 0 || subclient == 0) return FXErrorUtil::ErrorWin32(FX_HERE, 87, "Invalid arguments");
    storeIds(name, logJob, job, orbgrid, subclient, fromTime, copyPrec);
    // Puts the default back, so a delimiter chosen before initialize is lost and has to be set
    // again afterwards.
    delimiter = '/';
    rootContainer = boost::make_shared<JobInfoMetadataContainer>();

    ApplicationId app(static_cast<unsigned int>(orbgridID), static_cast<unsigned int>(subclientID));
    unsigned long type = 0;
    if (app.getAppType(type, nullptr) != 0)
        return FXErrorUtil::ErrorWin32(FX_HERE, 1627, "ApplicationId failed with error %x:%s", app.getLastError(),
                                       app.getErrorString().c_str());
    appType = type;
    // The instance and backup-set views are taken as they come; a missing one leaves its id 0.
    if (auto instance = app.getInstance(nullptr)) instanceID = instance->getId();
    if (auto backupSet = app.getBackupSet(nullptr)) backupsetID = backupSet->getId();
    RYLOG(3, "using cellID %lu and SC ID %lu we get instance %lu backup set %lu", orbgridID, subclientID, instanceID,
          backupsetID);
    // Unlike the instance and backup set, the client is required: its id goes into the archive
    // file query that follows.
    auto client = app.getClient(nullptr);
    if (!client)
        return FXErrorUtil::ErrorWin32(FX_HERE, 1627, "getClient failed with error %x:%s", app.getLastError(),
                                       app.getErrorString().c_str());
    unsigned long id = 0;
    int rc = client->getClientId(id, nullptr);
    if (rc != 0)
        return FXErrorUtil::ErrorWin32(FX_HERE, 1627, "getClientId failed with error %lu:%s",
                                       static_cast<unsigned long>(rc), client->getErrorString().c_str());
    clientID = id;
    COzError err = QueryBackupTimes();
    if (err.IsError()) return err.Push(FX_HERE);
    initialized = true;
    return COzError::Success();
}

// Leaves the to-time and the looked-up ids as they are; only values handed to initialize change
// here.
void CJobInfoMetadataReaderPrivate::storeIds(const std::string& name, uint64_t logJob, uint64_t job, uint64_t orbgrid,
                                             uint64_t subclient, uint64_t fromTime, uint64_t copyPrec) {
    spoolNodeName = name;
    logJobID = logJob;
    jobID = job;
    orbgridID = orbgrid;
    subclientID = subclient;
    m_ulFromTime = fromTime;
    copyPrecedence = copyPrec;
}

COzError CJobInfoMetadataReaderPrivate::queryArchiveFiles(AfileQuery& out) {
    ArMgrClientAPI api;
    // The argument fields have numbers for names, so the compiler cannot catch a mix-up between
    // them. The order is log job, client, orbgrid, job, copy precedence.
    GetArchFileInfoForSnapJob_ArgsCC_t args;
    args.number1 = logJobID;
    args.number2 = clientID;
    args.number3 = orbgridID;
    args.number4 = jobID;
    args.number5 = copyPrecedence;
    int rc = api.getArchFileListForSnapshotJob(&args, &out.result);
    if (rc != 0) {
        // With equal ids the files may not be committed yet, so the failure becomes success with
        // answered left false. With job 7 and log job 9 the same failure returns error 1627 to the
        // caller.
        if (jobID == logJobID) {
            RYLOG(0,
                  "Could not retrieve afile list for JobId=[%lu], error=[%d]. If this is an inline catalog or backup, "
                  "the arch files may not be committed and available for query; continuing.",
                  jobID, rc);
            return COzError::Success();
        }
        return FXErrorUtil::ErrorWin32(FX_HERE, 1627, "Failed to get afile list, JobId=[%lu], error=%d", jobID, rc);
    }
    out.answered = true;
    return COzError::Success();
}

// Widens the window over the create times of the archive files and then lowers its start by one.
// From a window of 0 to 0, files created at 500, 300 and 400 give a lowest time of 300 and a
// highest of 500, so the window ends up as 299 to 500. A from-time that was supplied takes part in
// the minimum and is raised by no file.
COzError CJobInfoMetadataReaderPrivate::QueryBackupTimes() {
    RY_TRACE_FUNCTION();
    // This branch only logs. The query below runs whether the ids are equal or not.
    if (logJobID == jobID) {
        if (m_ulFromTime != 0)
            RYLOG(3, "Snap\\Job ID [%lu] and Log Job ID [%lu] identical, using supplied from-time [%lu] and to-time [%lu]",
                  jobID, logJobID, m_ulFromTime, m_ulToTime);
        else
            RYLOG(3, "Snap\\Job ID [%lu] and Log Job ID [%lu] identical, no time frame specified, will attempt to query "
                     "latest data in cycle.",
                  jobID, logJobID);
    }
    AfileQuery query;
    COzError err = queryArchiveFiles(query);
    // An unanswered query returns success here and leaves the window as it was, possibly still 0.
    if (err.IsError() || !query.answered) return err;
    const auto& list = query.result.aFileList;
    const std::string& host = query.result.hostName;
    if (list.empty()) RYLOG(-1, "No afile results returned, JobId=[%lu]", jobID);
    if (host.empty()) RYLOG(-1, "SpoolNode hostname returned empty, JobId=[%lu]", jobID);
    // Only an empty name is filled in here, so a spool node given by the caller wins over the one
    // from the index. QueryIndexSpoolNode has the opposite rule.
    if (spoolNodeName.empty() && !host.empty()) {
        RYLOG(0, "Overriding supplied SN [%s] with index SN [%s]", spoolNodeName.c_str(), host.c_str());
        spoolNodeName = host;
    }
    // An empty list or host skips the fold only; the window's start is still lowered by one.
    for (const auto& entry : list.empty() || host.empty() ? decltype(query.result.aFileList)() : list) {
        RYLOG(1, "afile ID =[%lu], fileType=[%lu], createTime=[%lu]", entry.aFileId, entry.fileType, entry.createTime);
        // A start of 0 means that none is known yet. The first entry is then taken as it is, since
        // a minimum with 0 would stay 0 for good.
        m_ulFromTime = m_ulFromTime == 0 ? entry.createTime : std::min(m_ulFromTime, entry.createTime);
        m_ulToTime = std::max(m_ulToTime, entry.createTime);
    }
    // The bounds are unsigned, so taking one from 0 would wrap to the largest value and leave a
    // window that starts after every file.
    if (m_ulFromTime != 0) --m_ulFromTime;
    RYLOG(1, "m_ulFromTime=[%lu], m_ulToTime=[%lu]", m_ulFromTime, m_ulToTime);
    return COzError::Success();
}

// Runs the same query for its host name only and leaves the time window alone. A host that is not
// empty replaces the stored name, except when the two differ in nothing but case.
COzError CJobInfoMetadataReaderPrivate::QueryIndexSpoolNode() {
    RY_TRACE_FUNCTION();
    AfileQuery query;
    COzError err = queryArchiveFiles(query);
    if (err.IsError() || !query.answered) return err;
    const std::string& host = query.result.hostName;
    if (query.result.aFileList.empty()) RYLOG(-1, "No afile results returned, JobId=[%lu]", jobID);
    if (host.empty()) RYLOG(-1, "SpoolNode hostname returned empty, JobId=[%lu]", jobID);
    if (!host.empty() && FXString::CompareNoCase(host, spoolNodeName) != 0) spoolNodeName = host;
    return COzError::Success();
}

// The parameter is a reference to the member itself. QueryBackupTimes changes that member, and the
// return statement then reads the new value; passed by value, the old 0 would come back. A failed
// query is only logged, so a result of 0 means that the bound is unknown, and the next call
// queries again.
uint64_t CJobInfoMetadataReaderPrivate::queriedBound(const uint64_t& bound) {
    if (bound == 0) {
        COzError err = QueryBackupTimes();
        if (err.IsError())
            RYLOG(-1, "Failed to query for backup timeframe for job [%lu], err: %s", jobID, err.AsString().c_str());
    }
    return bound;
}

uint64_t CJobInfoMetadataReaderPrivate::GetTimeFrameStart() { return queriedBound(m_ulFromTime); }

// A query started for one bound updates both, so asking for the end can also move the start.
uint64_t CJobInfoMetadataReaderPrivate::GetTimeFrameEnd() { return queriedBound(m_ulToTime); }

namespace {

// Whether a request for the files of `filter` (all when it is empty) asks for one the container
// has not recorded.
bool asksUnrecorded(const JobInfoMetadataContainer& container, const std::list<std::string>& filter) {
    // The recorded names alone cannot show that a listing is complete, so a request for all files
    // counts as asking for more.
    if (filter.empty()) return true;
    // One missing name is enough: with "a" recorded, a filter of "a" and "b" gives true.
    for (const std::string& name : filter)
        if (container.files.find(name) == container.files.end()) return true;
    return false;
}

} // namespace

// Passes an empty filter, which stands for all files.
JobInfoMetadataContainerPtr CJobInfoMetadataReaderPrivate::containerForPath(const std::string& path, uint32_t flags) {
    std::list<std::string> filter;
    return containerForPath(path, filter, flags);
}

// Walks the path from the root one part at a time and loads only the last container; those on the
// way are created if missing but not loaded. A failed load is logged and the container is still
// returned, so callers have to look at its loaded flag and not just at the pointer.
JobInfoMetadataContainerPtr CJobInfoMetadataReaderPrivate::containerForPath(const std::string& path,
                                                                            std::list<std::string>& filter,
                                                                            uint32_t flags) {
    if (!rootContainer) return JobInfoMetadataContainerPtr(); // not initialised
    std::vector<std::string> parts;
    FXString::Split(path, std::string(1, delimiter), parts, 0);
    // A leading delimiter gives an empty first part, which is skipped, so "/a/b" and "a/b" reach
    // the same container. An empty path leaves no parts to walk and ends at the root.
    size_t first = !parts.empty() && parts.front().empty() ? 1 : 0;
    JobInfoMetadataContainerPtr at = rootContainer;
    for (size_t k = first; k < parts.size(); ++k) {
        // The reference points into the parent's map, so assigning a new container to it also
        // hangs it into the tree. With a copy the container would be lost and made again on the
        // next request.
        JobInfoMetadataContainerPtr& child = at->children[parts[k]];
        if (!child) {
            RYLOG(4, "container for '%s' not found; will create new container", parts[k].c_str());
            child = boost::make_shared<JobInfoMetadataContainer>();
            child->name = parts[k];
        }
        RYLOG(4, "found container '%s' loaded: %d", parts[k].c_str(), int(child->loaded));
        at = child;
    }
    // A container that has files but no keys is therefore loaded again on every request, and
    // containerForFiles sees that as a load of the current request.
    if (at->loaded && at->bag->allKeys().empty()) {
        RYLOG(3, "Key value map for container '%s' is empty, refreshing map portion of container only.",
              at->name.c_str());
        at->loaded = false;
    }
    if (!at->loaded) {
        // Counted before the outcome is known, so a failed load counts too.
        ++containerLoads;
        COzError err = loadContainer(at, path, filter, flags);
        if (err.IsError())
            RYLOG(-1, "failed to load container '%s' from index, error=%s", path.c_str(), err.AsString().c_str());
    }
    RYLOG(4, "container '%s' loaded: %d", at->name.c_str(), int(at->loaded));
    return at;
}

// Compares the load counter before and after the walk. If it moved, say from 4 to 5, the container
// was just loaded with this filter and a second listing would repeat the work. If it stayed at 4,
// the container dates from an earlier request: one narrowed to "a" then has to be listed again
// when "b" or all files are wanted. The container is returned even if that listing fails, so
// callers check listed as well.
JobInfoMetadataContainerPtr CJobInfoMetadataReaderPrivate::containerForFiles(const std::string& path,
                                                                             std::list<std::string>& filter,
                                                                             COzError& listed) {
    listed = COzError::Success();
    const uint64_t loadsBefore = containerLoads;
    JobInfoMetadataContainerPtr at = containerForPath(path, filter, 1);
    const bool loadedBefore = containerLoads == loadsBefore;   // else just listed for these names
    if (at && at->loaded && loadedBefore && at->filesNarrowed && asksUnrecorded(*at, filter)) {
        listed = listFiles(at, path, filter);
        if (listed.IsError())
            RYLOG(-1, "failed to list container '%s' again, error=%s", path.c_str(), listed.AsString().c_str());
    }
    return at;
}

// Forwards to the virtual overload with a filter, so a derived class that overrides only that one
// is reached from here too.
COzError CJobInfoMetadataReaderPrivate::loadContainer(JobInfoMetadataContainerPtr& container, const std::string& path,
                                                      uint32_t flags) {
    std::list<std::string> filter;
    return loadContainer(container, path, filter, flags);
}

// Reports success without setting the loaded flag. With this version a container stays unloaded,
// and each request for it comes here again.
COzError CJobInfoMetadataReaderPrivate::loadContainer(JobInfoMetadataContainerPtr&, const std::string&,
                                                      std::list<std::string>&, uint32_t) {
    return COzError::Success();
}

COzError CJobInfoMetadataReaderPrivate::loadFile(const std::string&, const std::string&) { return COzError::Success(); }

COzError CJobInfoMetadataReaderPrivate::listFiles(JobInfoMetadataContainerPtr&, const std::string&,
                                                  std::list<std::string>&) {
    return COzError::Success();
}

std::string CJobInfoMetadataReaderPrivate::GetTargetPath(const std::string& container) {
    return jobInfoTargetPath(folders, logJobID, container);
}
