// The options of one store, reader or manager: a CBag under the keys of
// JobInfoMetadataOption, written by the constructor in a fixed order, with a tree of its own
// and the running job's backup job client.
//
// Getters never fail outward: a null key or a failed read is logged at level -1 and gives 0,
// the empty text or false. Setters return the error: a null key is ErrorInt 1.
#pragma once

#include "Indexing/Metadata/JobInfoMetadataConstants.h"
#include "Indexing/Metadata/JobInfoMetadataContainer.h"
#include "base/CBag.h"
#include "site/RYJobClient.h"

#include <cstdint>
#include <string>

class CJobInfoMetadataOptionBag : public CBag {
public:
    CJobInfoMetadataOptionBag(const std::string& spoolNodeName, const std::string& jobToken, uint64_t logJobID,
                              uint64_t jobID, uint64_t orbgridID, uint64_t subclientID, uint64_t fromTime,
                              uint64_t copyPrecedence);
    CJobInfoMetadataOptionBag(const std::string& spoolNodeName, uint64_t logJobID, uint64_t jobID, uint64_t orbgridID,
                              uint64_t subclientID, uint64_t fromTime, uint64_t copyPrecedence);
    CJobInfoMetadataOptionBag();
    ~CJobInfoMetadataOptionBag() override = default;

    COzError SetValue(const char* key, uint64_t value);
    COzError SetString(const char* key, const std::string& value);
    // Stores the character's code (0-255) as an int entry.
    COzError SetString(const char* key, char value);
    COzError SetBool(const char* key, bool value);
    uint64_t GetValue(const char* key);
    std::string GetString(const char* key);
    bool GetBool(const char* key);

    uint64_t GetJobID() { return GetValue(JobInfoMetadataOption::idJobInfoMetadataJobID); }
    uint64_t GetLogJobID() { return GetValue(JobInfoMetadataOption::idJobInfoMetadataLogJobID); }
    uint64_t GetOrbgridID() { return GetValue(JobInfoMetadataOption::idJobInfoMetadataOrbgridID); }
    uint64_t GetSubclientID() { return GetValue(JobInfoMetadataOption::idJobInfoMetadataSubclientID); }
    uint64_t GetFromTime() { return GetValue(JobInfoMetadataOption::idJobInfoMetadataFromTime); }
    uint64_t GetCopyPrecedence() { return GetValue(JobInfoMetadataOption::idJobInfoMetadataCopyPrecedence); }
    uint64_t GetLastErrorCode() { return GetValue(JobInfoMetadataOption::idJobInfoMetadataLastErrorCode); }
    COzError SetLastErrorCode(uint64_t code) {
        return SetValue(JobInfoMetadataOption::idJobInfoMetadataLastErrorCode, code);
    }
    std::string GetJobToken() { return GetString(JobInfoMetadataOption::idJobInfoMetadataJobToken); }
    std::string GetSpoolNode() { return GetString(JobInfoMetadataOption::idJobInfoMetadataSpoolNode); }
    std::string GetTargetPath() { return GetString(JobInfoMetadataOption::idJobInfoMetadataTargetPath); }
    std::string GetDelimiterStr() { return GetString(JobInfoMetadataOption::idJobInfoMetadataDelimiter); }
    COzError SetJobToken(const std::string& v) { return SetString(JobInfoMetadataOption::idJobInfoMetadataJobToken, v); }
    COzError SetSpoolNode(const std::string& v) { return SetString(JobInfoMetadataOption::idJobInfoMetadataSpoolNode, v); }
    COzError SetTargetPath(const std::string& v) {
        return SetString(JobInfoMetadataOption::idJobInfoMetadataTargetPath, v);
    }
    COzError SetHelmhostName(const std::string& v) {
        return SetString(JobInfoMetadataOption::idJobInfoMetadataHelmhostName, v);
    }

    // The central server's name, asked of the platform until it once answers.
    std::string GetHelmhostName();
    // The running job's backup job client, made and initialised once (kept even when its
    // initialisation failed).
    RYBkpJobClientPtr GetJobObject();
    // The container at path in the bag's own tree, made when missing. The path is cut at the
    // delimiter option; with the delimiter never set (empty) it is not cut at all: the whole
    // path names one child of the root. A leading empty component is dropped.
    JobInfoMetadataContainerPtr containerForPath(const std::string& path);

    JobInfoMetadataContainerPtr rootContainer;
    RYBkpJobClientPtr jobObject;
};

typedef boost::shared_ptr<CJobInfoMetadataOptionBag> CJobInfoMetadataOptionBagPtr;

// Walks (and grows) a tree from its root by path components; shared by the stores, readers
// and the option bag. A first empty component (a path that began with the delimiter) is
// dropped; later empty components are ordinary names.
JobInfoMetadataContainerPtr walkContainerPath(const JobInfoMetadataContainerPtr& root, const std::string& path,
                                              const std::string& delimiter);
