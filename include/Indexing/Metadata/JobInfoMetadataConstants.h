// Names that job metadata stores, readers, their callers and the stored layouts share.
#pragma once

// The root container's name where a name stands for the root (local folders, the remote
// file cache, the managers); an ordinary child name for containerForPath.
inline constexpr const char idJobInfoMetadataContainerRoot[] = "<RYJI_METADATA_ROOT_CONTAINER>";
// Prefix of a store's or reader's local temporary folder, followed by the job id in decimal and a
// private suffix.
inline constexpr const char idJobInfoMetadataTempDirPrefix[] = "RYMTD_";
// A container's key/value file in the remote file cache.
inline constexpr const char idRemoteFileCacheKeyValueMetadataMapFile[] = "RYRFCKeyValMap.xml";
// Configuration values (in the section of the application's backup agent) that force a class.
inline constexpr const char idJobInfoMetadataStoreRegKeyOverride[] = "nUseMetadataStoreMethod";
inline constexpr const char idJobInfoMetadataReaderRegKeyOverride[] = "nUseMetadataReaderMethod";

// Keys of the option bag (CJobInfoMetadataOptionBag). The key of
// idJobInfoMetadataCreatedTempTargetPath has no "d": callers already store it that way.
namespace JobInfoMetadataOption {
inline constexpr const char idJobInfoMetadataJobID[] = "JobInfoMetadataJobID";
inline constexpr const char idJobInfoMetadataLogJobID[] = "JobInfoMetadataLogJobID";
inline constexpr const char idJobInfoMetadataOrbgridID[] = "JobInfoMetadataOrbgridID";
inline constexpr const char idJobInfoMetadataSubclientID[] = "JobInfoMetadataSubclientID";
inline constexpr const char idJobInfoMetadataClientID[] = "JobInfoMetadataClientID";
inline constexpr const char idJobInfoMetadataBackupsetID[] = "JobInfoMetadataBackupsetID";
inline constexpr const char idJobInfoMetadataInstanceID[] = "JobInfoMetadataInstanceID";
inline constexpr const char idJobInfoMetadataAppTypeID[] = "JobInfoMetadataAppTypeID";
inline constexpr const char idJobInfoMetadataFromTime[] = "JobInfoMetadataFromTime";
inline constexpr const char idJobInfoMetadataToTime[] = "JobInfoMetadataToTime";
inline constexpr const char idJobInfoMetadataCopyPrecedence[] = "JobInfoMetadataCopyPrecedence";
inline constexpr const char idJobInfoMetadataLastErrorCode[] = "JobInfoMetadataLastErrorCode";
inline constexpr const char idJobInfoMetadataSpoolNode[] = "JobInfoMetadataSpoolNode";
inline constexpr const char idJobInfoMetadataJobToken[] = "JobInfoMetadataJobToken";
inline constexpr const char idJobInfoMetadataDelimiter[] = "JobInfoMetadataDelimiter";
inline constexpr const char idJobInfoMetadataTargetPath[] = "JobInfoMetadataTargetPath";
inline constexpr const char idJobInfoMetadataHelmhostName[] = "JobInfoMetadataHelmhostName";
inline constexpr const char idJobInfoMetadataCreatedTempTargetPath[] = "JobInfoMetadataCreateTempTargetPath";
inline constexpr const char idJobInfoMetadataInitialized[] = "JobInfoMetadataInitialized";
} // namespace JobInfoMetadataOption
