// Class table of framework subsystem 48 (Indexing).
#include "xml/Indexing.h"
#include "xml/IdxMetadata.h"
#include "xml/databrowse.h"
#include "xml/tables/KZTables.h"

// Records the messages for index jobs, remote file cache transfers, catalog file access, index
// look-ups and browsing. Known hashes and the subsystem header go into maps of their own, while
// the classes are appended to one list. Nested fields point by subsystem and index into the App,
// IdxMetadata and databrowse tables as well, so a class index changed there affects the messages
// here.
void kztable::tableIndexing(Builder& b) {
    using namespace Indexing;
    // Hashes that the job monitor's heartbeat and the remote file cache service rely on.
    b.knownHash("inProgress", 0xEAE51C);
    b.knownHash("mergeFromPrevious", 0x590ACB);
    // The hash also covers the previousJob field of App::GetRFCDetailsResp, because hashes are
    // stored by name alone.
    b.knownHash("previousJob", 0x739770);
    b.knownHash("copyPrecedence", 0xBC3F5F);

    // The builder keeps one header tag per subsystem; a second call for 48 would replace this one.
    b.header(48, RYSNBaseMsg::Tag);
    b.typed<RYSNBaseMsg>({I(1, "threadId")});

    b.typed<GetIndexingVersionReq>({I(1, "appId"), I(2, "clientId"), I(3, "appType"), I(4, "backupSetId")});
    b.typed<GetIndexingVersionResp>({I(1, "indexVersion"), I(3, "errorCode"), S(4, "errorText"),
                                     I(9, "v2Boundary"), I(10, "indexAppType")});
    // IdxCommand is entered just below. That order works because the field stores only the
    // subsystem and index constants of the type.
    b.typed<UpdateIndexInfoV2>({O<IdxMetadata::IdxDbInfo>(1, "dbInfo"), O<IdxCommand>(2, "command")});
    b.typed<IdxCommand>({});

    b.typed<SendDirChangeReq>({I(1, "jobId"), S(2, "dirChangeFile"), LO<FileList>(3, 6, "fileLists")});
    // Ordinal and number part ways after a text: subFolder is 1 in both, but paths is ordinal 2
    // and number 5.
    b.typed<FileList>({S(1, "subFolder"), LS(2, 5, "paths")});
    b.typed<GetIndexCacheDir>({I(1, "jobId")});
    b.typed<GetIndexCacheDirResp>({S(1, "indexCacheDir")});
    // The list fileNames moves the numbering on by one, from 2 to 3, and the text after it by
    // four. So transferFailed, the fourth field, has number 7.
    b.typed<ProcessFiles>({I(1, "jobId"), LS(2, "fileNames"), S(3, "dirChangeFileName"), I(4, 7, "transferFailed")});
    // Field (3, 6) set to 1 is also the job monitor's XML heartbeat.
    b.typed<ProcessFilesResp>({I(1, "errorCode"), S(2, "errorText"), I(3, 6, "inProgress")});
    b.typed<CreateIndexExtendedParameters>({I(1, "jobId"), S(2, "snName"), O(6, "extraOptions", 48, 151),
                                            I(7, "delimiter")});
    // With tag 0 the tag is computed from 48 and the name, so renaming the class changes it. Index
    // 151 must match the extraOptions field above.
    b.plain(48, 151, 0, "Indexing::CreateIndexExtraOptions", {S(7, "optionText")});

    b.typed<BackupDone>({I(1, "jobId")});
    b.typed<BackupDoneAck>({I(5, "suspendedCleanly")});
    b.typed<IndexingServiceStarted>({});
    b.typed<LaunchIndexingServiceReq>({S(2, "hostName"), S(6, "serviceName")});
    b.typed<LaunchIndexingServiceResp>({I(1, "status")});
    b.typed<CheckForIndexingActivity>({S(1, "clientName")});
    b.typed<IndexingActivityStatus>({});

    // Only (1, 1), (2, 2) and (7, 10) of the init parameters have known ordinals.
    b.typed<RFCInitParams>({I(1, 1, "mergeFromPrevious"), O(2, 2, "previousJob", 30, 2323), S(5, "forcedSnName"),
                            I(9, "sourceJobId"), I(7, 10, "copyPrecedence"), I(11, "passOnFlag")});
    // The previous job is two levels down: initParams is field 15, and previousJob inside it is
    // ordinal and number 2, of class App::JobReference.
    b.typed<RFCInitReq>({I(1, "serverType"), I(2, "openMode"), I(3, "jobId"), S(4, "appGuid"), I(12, "afileId"),
                         I(13, "refNumber"), I(14, "domainId"), O<RFCInitParams>(15, "initParams"),
                         I(16, "appType"), I(18, "sourceJobId"), I(19, "emergency")});
    b.typed<RFCResp>({I(1, "responseType"), S(2, "errorText"), I(6, "compressed")});
    b.typed<RFCUploadReq>({I(9, "domainId"), I(10, "jobId"), S(11, "appGuid"), I(15, "shouldBackup"),
                           S(16, "fileName"), S(24, "subFolder"), I(28, "compressed")});
    b.typed<RFCUploadResp>({I(1, "responseType"), S(2, "remotePath"), S(6, "reason")});
    b.typed<RFCDownloadReq>({S(1, "downloadText1"), S(5, "downloadText5"), I(9, "domainId"), I(10, "jobId"),
                             S(11, "appGuid"), I(15, "afileId"), I(16, "refNumber"), S(17, "localPath"),
                             S(21, "downloadText21"), S(25, "fileName"), S(29, "subFolder"), I(33, "appType"),
                             I(34, "copyPrecedence")});
    // Domain, job and appGuid have numbers 5, 6 and 7 here and in RFCBackupReq, but 9, 10 and 11
    // in the upload and download requests. Code that goes by number cannot share constants between
    // them.
    b.typed<RFCListReq>({S(1, "listText1"), I(5, "domainId"), I(6, "jobId"), S(7, "appGuid"), I(11, "afileId"),
                         I(12, "refNumber"), S(13, "listText13"), S(17, "subFolder"), I(21, "appType"),
                         I(22, "copyPrecedence")});
    b.typed<RFCListResp>({I(1, "responseType"), LS(2, "fileNames"), S(3, "errorText")});
    b.typed<RFCBackupReq>({I(5, "domainId"), I(6, "jobId"), S(7, "appGuid"), S(11, "remoteFolder"),
                           S(15, "backupName"), I(21, "previousJobId"), I(28, "appType")});

    b.typed<CacheCleanUpReq>({S(1, "clientName"), S(5, "hostName"), I(9, "emergency")});
    b.typed<CleanupReq>({I(1, "cleanupType")});
    b.typed<CalculateLoadMetricsReq>({S(1, "clientName"), I(6, "metricsOption")});
    b.typed<CalculateLoadMetricsResp>({S(1, "errorText")});
    b.typed<AnomalyCheckReq>({});

    // Fields 9 and 13 to 16 of the request and 8 and 12 of the reply are ours (msgRouter/CatalogFileWire.h).
    b.typed<CatalogServerRemoteFileReq>({I(1, "operation"), I(2, "handle"), S(3, "fileName"), I(7, "argument1"),
                                         I(8, "argument2"), S(9, "writeData"), I(13, "readLength"),
                                         I(14, "seekOffset"), I(15, "seekOrigin"), I(16, "requestNumber")});
    // requestNumber is field 12 here but 16 in the request; the shared name gives both the same
    // hash, not the same number.
    b.typed<CatalogServerRemoteFileResp>({I(2, "value"), I(3, "errorCode"), S(4, "errorText"), S(8, "readData"),
                                          I(12, "requestNumber")});
    b.typed<FetchIndexInfoInitReq>({I(1, "domainId"), I(2, "appId"), I(3, "callerNumber"), I(8, "timeStamp"),
                                    I(9, "initValue9"), I(10, "cacheType"), I(11, "appType"), I(12, "initFlags"),
                                    S(13, "snClientName"), I(17, "pageSize"), I(18, "initValue18"),
                                    S(19, "jobToken")});
    b.typed<FetchIndexInfoEndReq>({});
    // Paths and metadata are separate lists of small messages, whose classes FilePath and MetaData
    // follow below.
    b.typed<FetchIndexInfoLookupReq>({LO<FilePath>(1, "filePaths"), LO<MetaData>(2, "metadata"),
                                      I(3, "lookupFlags"), I(4, "jobId"), S(5, "callerText5"), S(9, "outputPath"),
                                      S(13, "callerText13"), S(17, "callerText17"), S(21, "callerText21")});
    b.typed<FilePath>({S(1, "path")});
    b.typed<MetaData>({I(1, "metadataType"), S(2, "value")});
    // The items are databrowse::BrowseItem, so a change to that class in the databrowse table also
    // changes this reply.
    b.typed<FetchIndexInfoResp>({LO<databrowse::BrowseItem>(1, "items"), I(2, "lastBatch")});

    b.typed<RemoteIndexBaseInitReq>({S(1, "snClientName")});
    // One field list for two classes: a field added or renumbered here changes both requests.
    Fields remoteInit = {I(1, "domainId"), I(2, "appId"), I(8, "timeStamp"), I(9, "cacheType"), I(10, "appType"),
                         I(11, "jobId"), I(12, "initValue12"), I(13, "optionFlags")};
    // The list is passed by value, so the builder moves from a copy and remoteInit is still whole
    // for the next call.
    b.typed<TurboSynthFullInitReq>(remoteInit);
    b.typed<CheckIndexImageModeReq>(remoteInit);
    b.typed<RemoteIndexBaseBuffer>({});
    b.typed<TurboSynthFullBuffer>({LS(1, "guids"), I(2, "optionFlags")});
    b.typed<RemoteIndexBaseEndReq>({});

    b.typed<IcdFolderContentReq>({I(1, "cacheType"), I(2, "appId"), I(7, "timeStamp"), I(9, "optionFlags"),
                                  S(10, "clientFocusName"), I(14, "jobId")});
    b.typed<IcdFolderContentResp>({LO<IcdFileFolderItem>(1, "items"), I(2, "resultValue")});
    // An entry with an empty field list still records the class's index and tag, which
    // IcdFolderContentResp refers to.
    b.typed<IcdFileFolderItem>({});

    // Field names shared with the version-2 request where the two carry the same field.
    b.typed<BrowseReq>({I(3, "options"), I(30, "appType"), I(31, "copySelector"), I(39, "firstItem"),
                        LS(122, "paths"), S(125, "browseSessionId"), LO<BackupCycle>(133, "backupCycles"),
                        LO<databrowse::Query>(136, "queries"), O<RequestFlags>(137, "requestFlags"),
                        S(138, "snClientName"), S(146, "clearedBeforeSend1"), S(150, "clearedBeforeSend2"),
                        LO<ExternalBrowseReq>(164, "externalRequests"),
                        O<databrowse::BrowseAdvancedOptions>(168, "browseAdvancedOptions")});
    b.typed<ExternalBrowseReq>({O<ExternalBrowseInfo>(2, "externalInfo")});
    b.typed<ExternalBrowseInfo>({I(1, "externalType")});
    // A different class from databrowse::RequestFlags, though restoreVectorFlag is field 4 in
    // both. The databrowse one has two more fields, which cannot be used here.
    b.typed<RequestFlags>({I(4, "restoreVectorFlag")});
    b.typed<BackupCycle>({I(20, "cycleField20"), I(22, "cycleField22")});
    // The database identity is the class that databrowse::IndexLocation nests at field 6; here it
    // is field 8, after the text at 4.
    b.typed<IdxLiveUpdateReq>({I(1, "updateType"), I(3, "appType"), S(4, "backupSet"),
                               O<databrowse::DatabaseIdentity>(8, "databaseIdentity")});
}

void Indexing::RegisterSubsystem() { KZRegistry::byTag(RYSNBaseMsg::Tag); }
