// Numbers and names of the web-service feed: message fields, metadata ids acted on, document
// keys, operation names and settings.
#pragma once

#include <cstdint>

namespace solrfeed {

// Settings.
constexpr unsigned int kDefaultBatchSize = 100;
constexpr const char* kBatchSizeSection = "SpoolNode";
constexpr const char* kBatchSizeValue = "nDSBackupBatchSize";
constexpr const char* kServicePath = "rywebservice.svc/";
constexpr const char* kNfsObjectStoreMarker = "%NFS_OBJSTORE%";
constexpr int kLedgerkeepDriveType = 3;
constexpr unsigned int kSyntheticFullLevel = 64;

// Entry headers: the folder bit of the mode word and the flag bits the feed reads.
constexpr uint64_t kFolderModeBit = 0x4000;
constexpr uint64_t kUpdatedFlag = 0x1000000000ull;  // bit 36
constexpr uint64_t kDeletedFlag = 0x20000000000ull; // bit 41

// Request entity RyEntities::GenericEntity: the application id.
constexpr int kEntityAppIdField = 11;
// Document App::RYCentralIndexItem.
constexpr int kDocPathField = 1;
constexpr int kDocDataTypeField = 5;
constexpr int kDocNameField = 10;
constexpr int kDocParentGuidField = 14;
constexpr int kDocMainListField = 18;
constexpr int kDocClientIdField = 23;
constexpr int kDocSecondListField = 28;
constexpr int64_t kFolderDataType = 4;
constexpr int64_t kFileDataType = 1;
// App::NameValueMaps: its pairs; App::NameValueMap: name and value.
constexpr int kPairsField = 1;
constexpr int kPairNameField = 1;
constexpr int kPairValueField = 5;
// Request App::RYCentralIndexItemReq.
constexpr int kReqItemsField = 1;
constexpr int kReqEntityField = 2;
constexpr int kReqIndexOpField = 4;
constexpr int kReqNotFlushField = 5;
constexpr int kReqTransactionField = 10;
constexpr int kReqObjectStoreField = 17;
constexpr int kObjectStoreSubsystem = 30;
constexpr int kObjectStoreClass = 1638;
constexpr int kObjectStoreKindField = 1;
constexpr int64_t kNfsObjectStoreKind = 3;
// Reply App::GenericResp; geo-location App::GeoLocation.
constexpr int kReplyCodeField = 1;
constexpr int kReplyMessageField = 2;
constexpr int kGeoFirstField = 5;
constexpr int kGeoSecondField = 9;

// Metadata ids acted on.
constexpr uint32_t kIdIndexOperationType = 0x2E8219A0;
constexpr uint32_t kIdItemPath = 0x3885F29C;
constexpr uint32_t kIdClientId = 0x7F990438;
constexpr uint32_t kIdParentGuid = 0x3A637AA8;
constexpr uint32_t kIdTurboGuid = 0x85ED33A1;
constexpr uint32_t kIdVersionGuid = 0xE0D098D3; // read as a turbo GUID
constexpr uint32_t kIdDateAdded = 0x32F52DD3;
constexpr uint32_t kIdGeoLocation = 0x042A6EFA;

// Keys.
constexpr const char* kKeyModifiedTime = "MODIFIEDTIME";
constexpr const char* kKeySizeInKb = "SIZEINKB";
constexpr const char* kKeyAppType = "APPTYPE";
constexpr const char* kKeyDataType = "DATA_TYPE";
constexpr const char* kKeyAppId = "APPID";
constexpr const char* kKeyOrbGridNo = "ORBGRIDNO";
constexpr const char* kKeyJobId = "JOBID";
constexpr const char* kKeyClientId = "CLIENTID";
constexpr const char* kKeyAfileId = "AFILEID";
constexpr const char* kKeyAfileOffset = "AFILEOFFSET";
constexpr const char* kKeyCiState = "CISTATE";
constexpr const char* kKeyFastUrl = "FAST_URL";
constexpr const char* kKeyFileFolder = "FILE_FOLDER";
constexpr const char* kKeyFileName = "FILE_NAME";
constexpr const char* kKeyTransClientId = "TRANS_CLIENT_ID";
constexpr const char* kKeyContentId = "CONTENTID";
constexpr const char* kKeyParentGuid = "PARENT_GUID";
constexpr const char* kKeyTurboGuid = "RY_TURBO_GUID";
constexpr const char* kKeyDateAdded = "DATE_ADDED";
constexpr const char* kKeyGeoLocation = "GEO_LOCATION";
constexpr const char* kKeyExactPath = "EXACT_PATH";
constexpr unsigned int kCiStateNew = 1;
constexpr const char* kCiStateDeleted = "3334";

// Web-service operations.
constexpr const char* kOpInsertExtents = "insertextents";
constexpr const char* kOpInsertNewItems = "insertnewitems";
constexpr const char* kOpSubmitTransaction = "submittransaction";
constexpr const char* kOpUpdateItems = "updateitems";
constexpr const char* kOpDeleteItems = "deleteitems";

// Posts: attempts, the transport code that is retried, the wait before a retry per attempt.
constexpr int kPostAttempts = 2;
constexpr int kCouldNotConnect = 7;
constexpr int kRetryWaitSeconds = 30;

} // namespace solrfeed
