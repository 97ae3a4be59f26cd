/*
 * Picks the metadata class for a store or a reader by looking for an override in the configuration
 * section that fits the application type. Both lookups first find the section and then read a
 * number from it, and they differ only in the value name. metadataClass is both input and output:
 * the caller sets its default beforehand and finds it unchanged when no override applies or the
 * section lookup fails.
 */
#include "Indexing/Metadata/JobInfoMetadataFactoryPrivate.h"

#include "Indexing/Metadata/JobInfoMetadataConstants.h"
#include "config/RYPlatformInfo.h"
#include "log/RYDebugFunction.h"
#include "site/ApplicationId.h"

CJobInfoMetadataFactoryPrivate::CJobInfoMetadataFactoryPrivate(const std::string& spoolNodeName,
                                                               const std::string& jobToken, uint64_t logJobId,
                                                               uint64_t jobId, uint64_t orbgridId,
                                                               uint64_t subclientId, uint64_t jobStartTime,
                                                               uint64_t copyPrecedence)
    : logJobId(logJobId), jobId(jobId), orbgridId(orbgridId), subclientId(subclientId), jobStartTime(jobStartTime),
      copyPrecedence(copyPrecedence), spoolNodeName(spoolNodeName), jobToken(jobToken) {}

COzError CJobInfoMetadataFactoryPrivate::GetMetadataStoreRegOverride(uint32_t& metadataClass) {
    std::string section;
    COzError err = GetAppRegistryHomeSection(section);
    if (err.IsError()) return err.Push(FX_HERE);
    return GetMetadataClassRegistryOverride(section, idJobInfoMetadataStoreRegKeyOverride, metadataClass);
}

COzError CJobInfoMetadataFactoryPrivate::GetMetadataReaderRegOverride(uint32_t& metadataClass) {
    std::string section;
    COzError err = GetAppRegistryHomeSection(section);
    if (err.IsError()) return err.Push(FX_HERE);
    return GetMetadataClassRegistryOverride(section, idJobInfoMetadataReaderRegKeyOverride, metadataClass);
}

COzError CJobInfoMetadataFactoryPrivate::GetMetadataClassRegistryOverride(const std::string& section,
                                                                          const std::string& name,
                                                                          uint32_t& metadataClass) {
    RYPlatformInfo info;
    unsigned long value = 0;
    // A failed read and a configured 0 are treated alike and still end in Success, so the return
    // value does not tell whether an override was applied.
    if (info.getNumber(section.c_str(), name.c_str(), &value) && value != 0) {
        // The log shows the configured number, not the resulting class: a 7 is logged as 7 while
        // metadataClass becomes 1.
        RYLOG(0, "Using metadata class reg key override [%lu].", value);
        metadataClass = value == 2 ? 2 : 1;
    }
    return COzError::Success();
}

COzError CJobInfoMetadataFactoryPrivate::GetAppRegistryHomeSection(std::string& section) {
    // Set before the lookup, so the section has a name even when an error is returned.
    section = "iFetchling";
    // An appType of 0 means not known yet, so a lookup that failed or answered 0 is repeated on
    // the next call. When either id is 0 there is no lookup and the switch runs on 0.
    if (appType == 0 && orbgridId != 0 && subclientId != 0) {
        ApplicationId app(static_cast<unsigned int>(orbgridId), static_cast<unsigned int>(subclientId));
        unsigned long type = 0;
        if (app.getAppType(type, nullptr) != 0)
            return FXErrorUtil::ErrorWin32(FX_HERE, 1627, "ApplicationId failed with error %x:%s", app.getLastError(),
                                           app.getErrorString().c_str());
        appType = type;
    }
    switch (appType) {
    case 11: case 33: case 34: case 42: case 43: section = "FileSystemFetchling"; break;
    case 53: section = "MSExchangeDBFetchling"; break;
    case 59: section = "LotusNotesDBFetchling"; break;
    case 81: section = "MSSQLFetchling"; break;
    default:
        // Only types without a case of their own get this test, so 81 stays MSSQLFetchling
        // whatever it would answer; a type that fails it keeps iFetchling.
        if (IsUnixFsBackupSetType(appType)) section = "FileSystemFetchling";
    }
    return COzError::Success();
}
