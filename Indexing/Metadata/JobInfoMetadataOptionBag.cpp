/*
 * Keeps a job's options as keyed entries and grows a tree of containers beside them. The
 * constructor writes a starting value for each option the named getters read, so a getter finds an
 * entry before any setter has run. Two values are made on first demand: the Helmhost name, and the
 * job object, which needs that name together with the log job ID and job token. Container lookups
 * cut a path at the delimiter option and walk the tree, adding nodes on the way.
 */
#include "Indexing/Metadata/JobInfoMetadataOptionBag.h"

#include "base/FXString.h"
#include "config/RYPlatformInfo.h"
#include "log/RYDebugFunction.h"

#include <inttypes.h>

using namespace JobInfoMetadataOption;

CJobInfoMetadataOptionBag::CJobInfoMetadataOptionBag(const std::string& spoolNodeName, const std::string& jobToken,
                                                     uint64_t logJobID, uint64_t jobID, uint64_t orbgridID,
                                                     uint64_t subclientID, uint64_t fromTime,
                                                     uint64_t copyPrecedence) {
    // The writes cannot fail for these keys; their results are not needed.
    Write(idJobInfoMetadataJobID, jobID);
    Write(idJobInfoMetadataLogJobID, logJobID);
    Write(idJobInfoMetadataOrbgridID, orbgridID);
    Write(idJobInfoMetadataSubclientID, subclientID);
    // The cast keeps the entry a uint64_t, the type GetValue reads back; a bare 0 would be an int.
    Write(idJobInfoMetadataClientID, uint64_t(0));
    Write(idJobInfoMetadataBackupsetID, uint64_t(0));
    Write(idJobInfoMetadataInstanceID, uint64_t(0));
    Write(idJobInfoMetadataAppTypeID, uint64_t(0));
    Write(idJobInfoMetadataFromTime, fromTime);
    Write(idJobInfoMetadataToTime, uint64_t(0));
    Write(idJobInfoMetadataCopyPrecedence, copyPrecedence);
    Write(idJobInfoMetadataLastErrorCode, uint64_t(0));
    Write(idJobInfoMetadataSpoolNode, spoolNodeName);
    Write(idJobInfoMetadataJobToken, jobToken);
    Write(idJobInfoMetadataDelimiter, "");
    Write(idJobInfoMetadataTargetPath, "");
    // Empty text means "not asked yet": GetHelmhostName queries the platform only while this entry
    // is empty.
    Write(idJobInfoMetadataHelmhostName, "");
    Write(idJobInfoMetadataCreatedTempTargetPath, false);
    Write(idJobInfoMetadataInitialized, false);
    // The root has to exist before containerForPath is used, because walkContainerPath returns
    // null for a null root.
    rootContainer = boost::make_shared<JobInfoMetadataContainer>();
}

CJobInfoMetadataOptionBag::CJobInfoMetadataOptionBag(const std::string& spoolNodeName, uint64_t logJobID,
                                                     uint64_t jobID, uint64_t orbgridID, uint64_t subclientID,
                                                     uint64_t fromTime, uint64_t copyPrecedence)
    : CJobInfoMetadataOptionBag(spoolNodeName, "", logJobID, jobID, orbgridID, subclientID, fromTime,
                                copyPrecedence) {}

CJobInfoMetadataOptionBag::CJobInfoMetadataOptionBag() : CJobInfoMetadataOptionBag("", "", 0, 0, 0, 0, 0, 0) {}

// Forms a whole setter body and expects a parameter called key. The format must be a string
// literal, since it is joined to its neighbours at compile time, and it must fit the type of
// value. The last return has no semicolon; the place of use supplies it.
#define OPTION_BAG_SET(format, value)                                                                          \
    if (!key) return FXErrorUtil::ErrorInt(FX_HERE, 1, "Invalid bag item input");                             \
    COzError err = Write(key, value);                                                                          \
    if (err.IsError()) {                                                                                       \
        RYLOG(-1, "Failed to write bag item [%s -> " format "]", key, value);                                  \
        return err.Push(FX_HERE);                                                                              \
    }                                                                                                          \
    return COzError::Success()

COzError CJobInfoMetadataOptionBag::SetValue(const char* key, uint64_t value) { OPTION_BAG_SET("%" PRIu64, value); }

// Written out instead of using the macro, because Write takes the string itself while the %s in
// the log needs its c_str(); the macro hands one expression to both.
COzError CJobInfoMetadataOptionBag::SetString(const char* key, const std::string& value) {
    if (!key) return FXErrorUtil::ErrorInt(FX_HERE, 1, "Invalid bag item input");
    COzError err = Write(key, value);
    if (err.IsError()) {
        RYLOG(-1, "Failed to write bag item [%s -> %s]", key, value.c_str());
        return err.Push(FX_HERE);
    }
    return COzError::Success();
}

COzError CJobInfoMetadataOptionBag::SetString(const char* key, char value) {
    if (!key) return FXErrorUtil::ErrorInt(FX_HERE, 1, "Invalid bag item input");
    // Going through unsigned char keeps the code non-negative: the byte 0xE9 is -23 in a signed
    // char but is stored as 233.
    COzError err = Write(key, static_cast<int>(static_cast<unsigned char>(value)));
    if (err.IsError()) {
        RYLOG(-1, "Failed to write bag item [%s -> %c]", key, value);
        return err.Push(FX_HERE);
    }
    return COzError::Success();
}

COzError CJobInfoMetadataOptionBag::SetBool(const char* key, bool value) { OPTION_BAG_SET("%d", int(value)); }

// Forms a whole getter body. After a failed Read it returns the given default and not the local
// variable, so nothing half-read gets out. A caller can't tell a stored 0, empty text or false
// from a failure; only the log shows the difference.
#define OPTION_BAG_GET(type, empty)                        \
    if (!key) {                                            \
        RYLOG(-1, "Invalid bag item input");               \
        return empty;                                      \
    }                                                      \
    type value = empty;                                    \
    if (Read(key, value).IsError()) {                      \
        RYLOG(-1, "Failed to read bag item [%s]", key);    \
        return empty;                                      \
    }                                                      \
    return value

uint64_t CJobInfoMetadataOptionBag::GetValue(const char* key) { OPTION_BAG_GET(uint64_t, 0); }
std::string CJobInfoMetadataOptionBag::GetString(const char* key) { OPTION_BAG_GET(std::string, std::string()); }
bool CJobInfoMetadataOptionBag::GetBool(const char* key) { OPTION_BAG_GET(bool, false); }

std::string CJobInfoMetadataOptionBag::GetHelmhostName() {
    std::string name = GetString(idJobInfoMetadataHelmhostName);
    if (!name.empty()) return name;
    char buffer[1024] = {0};
    RYPI_CommClient client;
    // Zero is the failure result. Nothing is stored in that case, so the next call asks again.
    if (client.getHelmkeeperHostName(buffer, sizeof buffer) == 0) {
        RYLOG(-1, "Error obtaining Helmhost name from registry");
        return std::string();
    }
    RYLOG(2, "Helmhost name is [%s]", buffer);
    // Later calls now return from the stored entry. The result can be ignored because the buffer
    // already holds the answer; a failed write only means another query next time.
    SetHelmhostName(buffer);
    return buffer;
}

// The log job ID, job token and Helmhost name are read on the first call only, so they must be set
// before it; later changes don't reach a client that already exists.
RYBkpJobClientPtr CJobInfoMetadataOptionBag::GetJobObject() {
    if (!jobObject) {
        // The member is assigned before init runs, which is why a failed init is logged once and
        // not tried again.
        jobObject = boost::make_shared<RYBkpJobClient>();
        if (!jobObject->init(GetHelmhostName().c_str(), static_cast<long long>(GetLogJobID()), 1, 4, false,
                             GetJobToken().c_str()))
            RYLOG(-1, "Failed to initialize job object.");
    }
    return jobObject;
}

// The delimiter is read on each call, so the same path can lead elsewhere after it changes: "a/b"
// is child b of a with "/", but a single child named "a/b" with an empty delimiter. Nodes made
// earlier stay in the tree.
JobInfoMetadataContainerPtr CJobInfoMetadataOptionBag::containerForPath(const std::string& path) {
    return walkContainerPath(rootContainer, path, GetDelimiterStr());
}

JobInfoMetadataContainerPtr walkContainerPath(const JobInfoMetadataContainerPtr& root, const std::string& path,
                                              const std::string& delimiter) {
    std::vector<std::string> parts;
    FXString::Split(path, delimiter, parts, 0);
    // For "/a/b" the parts are "", "a" and "b", and the walk starts at index 1. An empty path ends
    // at the root, whether Split gives no part or one empty part.
    size_t first = !parts.empty() && parts.front().empty() ? 1 : 0;
    JobInfoMetadataContainerPtr at = root;
    for (size_t k = first; k < parts.size() && at; ++k) {
        // The reference is to the slot in the parent's children, which the lookup creates when
        // missing. Assigning through it attaches the new node; a copy of the pointer would leave
        // the slot null.
        JobInfoMetadataContainerPtr& child = at->children[parts[k]];
        if (!child) {
            child = boost::make_shared<JobInfoMetadataContainer>();
            child->name = parts[k];
        }
        at = child;
    }
    return at;
}
