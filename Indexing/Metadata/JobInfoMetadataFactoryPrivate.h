// The values a store or reader factory is made with, and the choice of the metadata class:
// the configuration of the application's backup agent may force class 1 or 2.
#pragma once

#include "base/COzError.h"

#include <cstdint>
#include <string>

class CJobInfoMetadataFactoryPrivate {
public:
    CJobInfoMetadataFactoryPrivate(const std::string& spoolNodeName, const std::string& jobToken, uint64_t logJobId,
                                   uint64_t jobId, uint64_t orbgridId, uint64_t subclientId, uint64_t jobStartTime,
                                   uint64_t copyPrecedence);
    CJobInfoMetadataFactoryPrivate() : CJobInfoMetadataFactoryPrivate("", "", 0, 0, 0, 0, 0, 0) {}
    virtual ~CJobInfoMetadataFactoryPrivate() = default;

    std::string GetSpoolNode() const { return spoolNodeName; }
    std::string GetJobToken() const { return jobToken; }
    uint64_t GetLogJobId() const { return logJobId; }
    uint64_t GetJobId() const { return jobId; }
    uint64_t GetOrbgridId() const { return orbgridId; }
    uint64_t GetSubclientId() const { return subclientId; }
    uint64_t GetJobStartTime() const { return jobStartTime; }
    uint64_t GetCopyPrecedence() const { return copyPrecedence; }

    // The class after the override of "nUseMetadataStoreMethod" / "nUseMetadataReaderMethod":
    // a configured 2 gives 2, any other non-zero value 1; missing or 0 keeps the class.
    COzError GetMetadataStoreRegOverride(uint32_t& metadataClass);
    COzError GetMetadataReaderRegOverride(uint32_t& metadataClass);
    COzError GetMetadataClassRegistryOverride(const std::string& section, const std::string& name,
                                              uint32_t& metadataClass);
    // The configuration section of the application's backup agent ("iFetchling" unless the
    // application type, looked up once, names another).
    COzError GetAppRegistryHomeSection(std::string& section);

private:
    uint64_t logJobId;
    uint64_t jobId;
    uint64_t orbgridId;
    uint64_t subclientId;
    uint64_t jobStartTime;
    uint64_t copyPrecedence;
    uint64_t appType = 0;
    std::string spoolNodeName;
    std::string jobToken;
};
