// Class table of framework subsystem 100 (databrowse). Where two classes carry the same field
// (the plain and the secured request, for instance) the field has the same name in both.
#include "xml/IdxMetadata.h"
#include "xml/RyEntities.h"
#include "xml/databrowse.h"
#include "xml/tables/KZTables.h"

namespace {

using namespace databrowse;
using namespace kztable;

// Records the browse subsystem's request classes, then its reply classes, then the enumeration of
// criteria fields, all in the same builder. A request spreads out into paths, options, advanced
// settings and queries, while a reply leads through results to items with their archive data.
// Nested fields hold subsystem and index numbers, so entries may refer to later ones and to the
// App, RyEntities and IdxMetadata tables. Renumbering a class therefore means changing the places
// that name its pair by hand.
void requests(Builder& b) {
    b.typed<BrowseRequest>({I(1, "operationType"), O<BrowseSession>(2, "session"),
                            O<RyEntities::GenericEntity>(3, "entity"), LO<BrowsePath>(4, "paths"),
                            LO<BrowsePath>(5, "filterPaths"), O<BrowseTimeRange>(6, "timeRange"),
                            O<BrowseOptions>(7, "options"), O<BrowseMode>(8, "mode"),
                            O<RyEntities::ClientEntity>(9, "clientObject"),
                            O<BrowseAdvancedOptions>(11, "advancedOptions"), LO<Query>(12, "queries"),
                            O<MultiEntityBrowseFlags>(20, "multiEntityFlags"),
                            O<RequestDetails>(21, "requestDetails"), I(26, "pathType")});
    // The session stays at the top level, while paths, options and queries move into the body.
    // systemAttributes is declared as text, so the table describes no nested fields for it.
    b.typed<SecuredBrowseRequest>({O<BrowseSession>(1, "session"), O<SecuredRequestBody>(10, "body"),
                                   S(27, "systemAttributes")});
    // Fields shared with BrowseRequest keep their names, and so their hashes, but not their
    // numbers: paths is 1 here and 4 there, queries 7 and 12, pathType 9 and 26.
    b.typed<SecuredRequestBody>({LO<BrowsePath>(1, "paths"), LO<BrowsePath>(2, "filterPaths"),
                                 O<BrowseTimeRange>(3, "timeRange"), O<BrowseOptions>(4, "options"),
                                 O<BrowseMode>(5, "mode"), O<BrowseAdvancedOptions>(6, "advancedOptions"),
                                 LO<Query>(7, "queries"), O<MultiEntityBrowseFlags>(8, "multiEntityFlags"),
                                 I(9, "pathType"), S(15, "workerId"), S(19, "viewId"), I(23, "jobId"),
                                 S(24, "componentId"), I(29, "createRestoreVector"), I(32, "showDeletedItems"),
                                 I(33, "syntheticFullStreamMode"), S(34, "userAccessInfo"),
                                 S(38, "extendedOptions"), I(42, "indexServerMarker")});
    // These four fields exist in BrowseRequest but in neither the secured request nor its body.
    // Their numbers are 1, 2, 3 and 12 here, against 1, 3, 9 and 21 there.
    b.typed<SystemAttributes>({I(1, "operationType"), O<RyEntities::GenericEntity>(2, "entity"),
                               O<RyEntities::ClientEntity>(3, "clientObject"),
                               O<RequestDetails>(12, "requestDetails")});
    b.typed<BrowseSession>({S(1, "sessionId")});
    b.typed<BrowsePath>({S(1, "path"), O<BrowsePathDetails>(5, "details")});
    b.typed<BrowsePathDetails>({S(1, "path"), LO<ExtentRange>(6, "extents"), S(7, "extentText")});
    b.typed<ExtentRange>({});
    // The end of the range comes first: field 1 is toTime and field 2 is fromTime.
    b.typed<BrowseTimeRange>({I(1, "toTime"), I(2, "fromTime")});
    // Numbered 0-or-1 flags.
    b.typed<BrowseOptions>({I(1, "option1"), I(2, "option2"), I(10, "option10"), I(11, "option11"),
                            I(12, "option12"), I(15, "option15"), I(41, "option41"), I(42, "option42"),
                            I(44, "option44"), I(48, "option48"), I(52, "option52"), I(80, "option80"),
                            I(81, "option81")});
    b.typed<BrowseMode>({I(1, "browseMode")});
    b.typed<BrowseAdvancedOptions>({I(1, "copySelector"), O<BrowseAdvancedConfig>(6, "advancedConfig"),
                                    I(7, "advancedOption7"), I(8, "advancedOption8"), I(10, "retryLimit"),
                                    I(11, "retryInterval"), I(12, "receiveTimeout"), I(25, "vmFlag")});
    b.typed<BrowseAdvancedConfig>({O<AdditionalFlags>(1, "additionalFlags"), O<JobSelection>(3, "jobSelection"),
                                   O<MiningConfig>(13, "miningConfig"), I(14, "configValue14"),
                                   O(16, "shareHolder", 100, 62)});
    // The link between this table and App::ShareDescription. From BrowseAdvancedOptions, the share
    // host is reached through field 6, then 16, then 13, then 5.
    b.plain(100, 62, 0x6486a103, "databrowse::ShareDescriptionHolder", {O(13, "shareDescription", 30, 1951)});
    b.typed<AdditionalFlags>({LO<AdditionalFlag>(6, "flags")});
    b.typed<AdditionalFlag>({I(1, "flagType"), S(2, "flagName"), S(6, "flagValue")});
    b.typed<JobSelection>({I(1, "jobId")});
    b.typed<MiningConfig>({I(2, "appType"), O<MiningServer>(4, "server"), O<MiningScope>(5, "scope"),
                           O<MiningSelection>(7, "selection")});
    b.typed<MiningServer>({S(13, "miningHostName")});
    // A 64-bit list, unlike fieldIds in ResultFields, which is a 32-bit one; the two are different
    // field kinds.
    b.typed<MiningScope>({L64(34, "scopeIds")});
    b.typed<MiningSelection>({O<MiningSelectionItem>(6, "item")});
    b.typed<MiningSelectionItem>({I(6, "selector1"), I(7, "itemType"), I(8, "selector2")});
    // Paging sits below dataParam: the page size of a query is field 8, then 2, then 3. The
    // criteria are a list directly on the query.
    b.typed<Query>({I(1, "queryType"), S(2, "queryName"), O<DataParam>(8, "dataParam"),
                    LO<Criteria>(11, "criteria")});
    b.typed<DataParam>({O<BrowsePaging>(2, "paging"), O<ResultFields>(3, "resultFields")});
    b.typed<BrowsePaging>({I(1, "pagingValue"), I(2, "firstItem"), I(3, "pageSize")});
    b.typed<ResultFields>({L32(1, "fieldIds"), I(2, "resultOption")});
    b.typed<Criteria>({O<FilteredBrowseCriteriaValue>(1, "criteriaValue"), I(2, "criteriaOption")});
    // fieldId is a plain integer, and the table does not tie it to the FilteredBrowseField
    // enumeration. The values are a list of texts, even when the criterion concerns a date or a
    // size.
    b.typed<FilteredBrowseCriteriaValue>({I(1, "fieldId"), I(2, "operatorType"), I(3, "dataUnit"),
                                          LS(4, "values")});
    b.typed<MultiEntityBrowseFlags>({});
    b.typed<RequestDetails>({O<IndexServerContext>(2, "serverContext")});
    // jobId, workerId, userAccessInfo and extendedOptions also occur in SecuredRequestBody, where
    // they are 23, 15, 34 and 38 instead of 5, 6, 24 and 28.
    b.typed<IndexServerContext>({O<IndexLocation>(2, "indexLocation"), O<RequestFlags>(3, "requestFlags"),
                                 I(5, "jobId"), S(6, "workerId"), S(12, "clearedBeforeSend1"),
                                 S(16, "clearedBeforeSend2"), S(20, "snClientName"), S(24, "userAccessInfo"),
                                 S(28, "extendedOptions"), I(32, "indexAppType")});
    b.typed<IndexLocation>({S(2, "backupSet"), O<DatabaseIdentity>(6, "databaseIdentity"),
                            S(7, "snMangledName"), I(12, "engineType")});
    b.typed<DatabaseIdentity>({S(1, "databaseName"), S(5, "viewName"), S(9, "componentName")});
    b.typed<RequestFlags>({I(4, "restoreVectorFlag"), I(10, "showMarkedDeleted"), I(18, "syntheticFullStream")});
}

// The classes nest from the outside in: an item of a response list is reached through responses
// (1), result (9) and items (6). Errors sit beside the result in BrowseResponse, not inside it.
void responses(Builder& b) {
    b.typed<BrowseResponse>({I(1, "responseType"), S(2, "queryId"), O<BrowseSession>(6, "session"),
                             LO<BrowseError>(7, "errors"), LO<PredictionData>(8, "predictionData"),
                             O<BrowseResult>(9, "result")});
    b.typed<BrowseResponseList>({LO<BrowseResponse>(1, "responses")});
    b.typed<BrowseError>({I(1, "errorCode"), S(2, "errorText")});
    b.typed<BrowseResult>({S(1, "queryName"), LO<AggregateResult>(5, "aggregates"), LO<BrowseData>(6, "items"),
                           O<FacetResult>(7, "facets")});
    b.typed<BrowseData>({O<ItemFlags>(1, "flags"), I(2, "modTime"), I(3, "size"), S(5, "name"),
                         S(9, "linkTarget"), S(13, "fullPath"), O<ItemArchiveData>(21, "archiveData")});
    b.typed<ItemFlags>({I(2, "isDirectory"), I(3, "validity"), I(6, "isSymlink")});
    // This entity is class 18, 10, which holds appType in field 28. The entity of LogicalMedia and
    // BrowseItem is class 18, 3, with domainId in field 0. The same field name does not mean the
    // same class.
    b.typed<ItemArchiveData>({O(7, "entity", 18, 10), I(12, "archFileId"), I(13, "offset"),
                              O<IdxMetadata::IdxMetaData>(14, "metadata"), I(15, "itemFlags"),
                              S(28, "matchKey")});
    b.typed<AggregateResult>({I(5, "value")});
    b.typed<FacetResult>({LO<FacetInfo>(1, "facets")});
    b.typed<FacetInfo>({});
    b.typed<LogicalMedia>({O(1, "entity", 18, 3), I(2, "mediaType"), I(3, "mediaId"), I(4, "mediaField4"),
                           I(5, "mediaField5"), I(6, "mediaField6")});
    // One element class serves three messages: BrowseResponse carries it in field 8, the media
    // conversion request and reply in field 1. A change here reaches all of them.
    b.typed<PredictionData>({O<LogicalMedia>(1, "logicalMedia")});
    b.typed<MediaPredictionConvReq>({LO<PredictionData>(1, "predictionData"), I(2, "requestVersion"),
                                     S(3, "backupSet"), S(7, "backupSetName"), I(11, "copySelector")});
    // A plain entry sets no object or list factory, unlike a typed one, and the non-zero tag is
    // used as written.
    b.plain(100, 1005, 0x642785b7, "databrowse::MediaPredictionConvResp",
            {LO<PredictionData>(1, "predictionData"), I(2, "totalMediaSize")});
    b.plain(100, 1006, 0x642e9944, "databrowse::FileUploadReq",
            {S(1, "sourceFolder"), S(5, "destinationFolder"), S(9, "fileName")});
    // Carries much of what BrowseData does, but flatter: metadata is field 27 here, while there it
    // is field 14 inside archiveData. The modification time is 21 here and 2 there, so readers of
    // the two cannot share numbers.
    b.typed<BrowseItem>({O<ItemFlags>(1, "flags"), I(3, "size"), S(7, "path"), I(21, "modTime"),
                         O(23, "entity", 18, 3), I(24, "archGroupId"), I(25, "archFileId"), I(26, "offset"),
                         O<IdxMetadata::IdxMetaData>(27, "metadata"), I(28, "itemFlags")});
    b.typed<BrowseInfo>({S(1, "path"), I(5, "appId"), I(7, "modTime"), I(8, "size"), I(9, "archFileId"),
                         I(10, "offset"), S(11, "matchKey"), O<ItemFlags>(15, "flags")});
    // The domain is given once for the whole list; BrowseInfo itself has an appId but no domain
    // field.
    b.typed<BrowseInfoList>({I(1, "domainId"), LO<BrowseInfo>(2, "items")});
}

// Field ids of query criteria, with the data type each member's annotation carries:
// 5 date and time, 2 size, 0 anything else.
void filteredBrowseField(Builder& b) {
    // These are data types, not field ids, although the same numbers occur as both.
    const int64_t date = 5, size = 2;
    // Each member is an id, a name and a data type. ModifiedTime is id 2 with type 5, while Size
    // is id 5 with type 2, so swapping the columns would go unnoticed. Ids are written out from 0
    // to 50, and a member's place in the list does not set its id. The enumeration's tag is
    // computed from its name.
    b.enumeration(100, 177, "databrowse::FilteredBrowseField",
                  {{0, "Name", 0},           {1, "Path", 0},          {2, "ModifiedTime", date},
                   {3, "CreatedTime", date}, {4, "AccessTime", date}, {5, "Size", size},
                   {6, "Owner", 0},          {7, "Extension", 0},     {8, "Type", 0},
                   {9, "Priority", 0},       {10, "BackupTime", date}, {11, "ReceivedTime", date},
                   {12, "SentTime", date},   {13, "AttachmentSize", size}, {14, "MessageSize", size},
                   {15, "HasAttachment", 0}, {16, "Folder", 0},       {17, "Keyword", 0},
                   {18, "From", 0},          {19, "To", 0},           {20, "Subject", 0},
                   {21, "Cc", 0},            {22, "Bcc", 0},          {23, "Author", 0},
                   {24, "Title", 0},         {25, "Category", 0},     {26, "Importance", 0},
                   {27, "Flagged", 0},       {28, "ArchiveFileId", 0}, {29, "Offset", 0},
                   {30, "DeletedTime", date}, {31, "JobId", 0},       {32, "ClientId", 0},
                   {33, "AppId", 0},         {34, "BackupSetId", 0},  {35, "Url", 0},
                   {36, "ContentSize", size}, {37, "CompressedSize", size}, {38, "FullPath", 0},
                   {39, "Version", 0},       {40, "Tag", 0},          {41, "Language", 0},
                   {42, "Label", 0},         {43, "ItemType", 0},     {44, "FileType", 0},
                   {45, "StubSize", size},   {46, "LastRecallTime", date}, {47, "StubTime", date},
                   {48, "Attributes", 0},    {49, "ItemState", 0},    {50, "Hash", 0}});
}

} // namespace

// The three steps only append to the builder's class list, and none reads what another has added.
void kztable::tableDatabrowse(Builder& b) {
    requests(b);
    responses(b);
    filteredBrowseField(b);
}

void databrowse::RegisterSubsystem() { KZRegistry::byTag(Tag_BrowseRequest); }
