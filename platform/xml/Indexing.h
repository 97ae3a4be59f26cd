// Typed classes of framework subsystem 48 (Indexing): requests and replies of the media
// server's indexing side. Every class of the subsystem carries the header
// Indexing::RYSNBaseMsg, whose field 1 is the sender's thread id. The extra options of a
// created index (48, 151) have no name of their own and are a plain class.
#pragma once

#include "xml/KZMessageClass.h"

namespace Indexing {

class RYSNBaseMsg : public KZMessageBase {
    KZ_CLASS_IDENTITY(Indexing, RYSNBaseMsg, KZMessageBase, 48, 1000, 0)

    // Field 1 of the header: the thread id under which the peer queues the reply.
    long long getThreadId() const { return getint64(1, 1, Tag, 0); }
    int setThreadId(long long threadId) { return setint64(1, 1, Tag, 0, threadId); }
};

// Index version and index-version-2 commands.
KZ_MESSAGE_CLASS(Indexing, GetIndexingVersionReq, RYSNBaseMsg, 48, 66, 0)
KZ_MESSAGE_CLASS(Indexing, GetIndexingVersionResp, RYSNBaseMsg, 48, 111, 0)
KZ_MESSAGE_CLASS(Indexing, UpdateIndexInfoV2, RYSNBaseMsg, 48, 260, 0x307F3293)
KZ_MESSAGE_CLASS(Indexing, IdxCommand, RYSNBaseMsg, 48, 216, 0)

// Directory changes and files handed to the indexing service.
KZ_MESSAGE_CLASS(Indexing, SendDirChangeReq, RYSNBaseMsg, 48, 58, 0x30381489)
KZ_MESSAGE_CLASS(Indexing, FileList, RYSNBaseMsg, 48, 67, 0)
KZ_MESSAGE_CLASS(Indexing, GetIndexCacheDir, RYSNBaseMsg, 48, 87, 0)
KZ_MESSAGE_CLASS(Indexing, GetIndexCacheDirResp, RYSNBaseMsg, 48, 1001, 0x30E6A577)
KZ_MESSAGE_CLASS(Indexing, ProcessFiles, RYSNBaseMsg, 48, 146, 0)
KZ_MESSAGE_CLASS(Indexing, ProcessFilesResp, RYSNBaseMsg, 48, 220, 0x30f88958)
KZ_MESSAGE_CLASS(Indexing, CreateIndexExtendedParameters, RYSNBaseMsg, 48, 143, 0)

// Indexing-service life and job ends.
KZ_MESSAGE_CLASS(Indexing, BackupDone, RYSNBaseMsg, 48, 211, 0)
KZ_MESSAGE_CLASS(Indexing, BackupDoneAck, RYSNBaseMsg, 48, 1002, 0x30D3C965)
KZ_MESSAGE_CLASS(Indexing, IndexingServiceStarted, RYSNBaseMsg, 48, 1003, 0x30FFFE1C)
KZ_MESSAGE_CLASS(Indexing, LaunchIndexingServiceReq, RYSNBaseMsg, 48, 132, 0x301a5ccc)
KZ_MESSAGE_CLASS(Indexing, LaunchIndexingServiceResp, RYSNBaseMsg, 48, 1008, 0x30313d62)
KZ_MESSAGE_CLASS(Indexing, CheckForIndexingActivity, RYSNBaseMsg, 48, 285, 0x301e25e0)
KZ_MESSAGE_CLASS(Indexing, IndexingActivityStatus, RYSNBaseMsg, 48, 1018, 0x308fd9f1)

// Remote file cache service.
KZ_MESSAGE_CLASS(Indexing, RFCInitParams, RYSNBaseMsg, 48, 323, 0x307D30A5)
KZ_MESSAGE_CLASS(Indexing, RFCInitReq, RYSNBaseMsg, 48, 62, 0)
KZ_MESSAGE_CLASS(Indexing, RFCResp, RYSNBaseMsg, 48, 1004, 0)
KZ_MESSAGE_CLASS(Indexing, RFCUploadReq, RYSNBaseMsg, 48, 72, 0)
KZ_MESSAGE_CLASS(Indexing, RFCUploadResp, RYSNBaseMsg, 48, 1005, 0)
KZ_MESSAGE_CLASS(Indexing, RFCDownloadReq, RYSNBaseMsg, 48, 48, 0)
KZ_MESSAGE_CLASS(Indexing, RFCListReq, RYSNBaseMsg, 48, 118, 0)
KZ_MESSAGE_CLASS(Indexing, RFCListResp, RYSNBaseMsg, 48, 1006, 0)
KZ_MESSAGE_CLASS(Indexing, RFCBackupReq, RYSNBaseMsg, 48, 1007, 0)

enum RFCServerType : int32_t {
    RFCServerType_IndexCache = 101,
};

enum RFCOpenMode : int32_t {
    RFCOpenMode_Write = 101,
    RFCOpenMode_WriteWithInitParams = 102,
    RFCOpenMode_ReadOnly = 103,
    RFCOpenMode_Cleanup = 105,
    RFCOpenMode_WriteCarryOver = 108,
};

// Index-cache upkeep and statistics.
KZ_MESSAGE_CLASS(Indexing, CacheCleanUpReq, RYSNBaseMsg, 48, 94, 0)
KZ_MESSAGE_CLASS(Indexing, CleanupReq, RYSNBaseMsg, 48, 25, 0)
KZ_MESSAGE_CLASS(Indexing, CalculateLoadMetricsReq, RYSNBaseMsg, 48, 308, 0)
KZ_MESSAGE_CLASS(Indexing, CalculateLoadMetricsResp, RYSNBaseMsg, 48, 1009, 0)
KZ_MESSAGE_CLASS(Indexing, AnomalyCheckReq, RYSNBaseMsg, 48, 277, 0)

// Remote catalog files, index look-ups and remote index sessions.
KZ_MESSAGE_CLASS(Indexing, CatalogServerRemoteFileReq, RYSNBaseMsg, 48, 90, 0)
KZ_MESSAGE_CLASS(Indexing, CatalogServerRemoteFileResp, RYSNBaseMsg, 48, 1010, 0)
KZ_MESSAGE_CLASS(Indexing, FetchIndexInfoInitReq, RYSNBaseMsg, 48, 197, 0)
KZ_MESSAGE_CLASS(Indexing, FetchIndexInfoEndReq, RYSNBaseMsg, 48, 21, 0)
KZ_MESSAGE_CLASS(Indexing, FetchIndexInfoLookupReq, RYSNBaseMsg, 48, 196, 0)
KZ_MESSAGE_CLASS(Indexing, FilePath, RYSNBaseMsg, 48, 104, 0)
KZ_MESSAGE_CLASS(Indexing, MetaData, RYSNBaseMsg, 48, 199, 0)
KZ_MESSAGE_CLASS(Indexing, FetchIndexInfoResp, RYSNBaseMsg, 48, 1011, 0)

// The two init requests share their field 1 (the media server's client name) through the
// base part RemoteIndexBaseInitReq.
class RemoteIndexBaseInitReq : public RYSNBaseMsg {
    KZ_CLASS_IDENTITY(Indexing, RemoteIndexBaseInitReq, RYSNBaseMsg, 48, 1012, 0)

    const std::string& getClientName() const { return getstring(1, 1, Tag, 0); }
    int setClientName(const std::string& name) { return setstring(1, 1, Tag, 0, name); }
};
KZ_MESSAGE_CLASS(Indexing, TurboSynthFullInitReq, RemoteIndexBaseInitReq, 48, 193, 0)
KZ_MESSAGE_CLASS(Indexing, CheckIndexImageModeReq, RemoteIndexBaseInitReq, 48, 207, 0)
KZ_MESSAGE_CLASS(Indexing, RemoteIndexBaseBuffer, RYSNBaseMsg, 48, 1013, 0)
KZ_MESSAGE_CLASS(Indexing, TurboSynthFullBuffer, RemoteIndexBaseBuffer, 48, 181, 0)
KZ_MESSAGE_CLASS(Indexing, RemoteIndexBaseEndReq, RYSNBaseMsg, 48, 24, 0)

// Index-cache folder listings.
KZ_MESSAGE_CLASS(Indexing, IcdFolderContentReq, RYSNBaseMsg, 48, 127, 0)
KZ_MESSAGE_CLASS(Indexing, IcdFolderContentResp, RYSNBaseMsg, 48, 1014, 0)
KZ_MESSAGE_CLASS(Indexing, IcdFileFolderItem, RYSNBaseMsg, 48, 1015, 0)

// Version-1 browse and live update.
KZ_MESSAGE_CLASS(Indexing, BrowseReq, RYSNBaseMsg, 48, 141, 0x3052b594)
KZ_MESSAGE_CLASS(Indexing, ExternalBrowseReq, RYSNBaseMsg, 48, 1016, 0x30b9a609)
KZ_MESSAGE_CLASS(Indexing, ExternalBrowseInfo, RYSNBaseMsg, 48, 191, 0x301ebfee)
KZ_MESSAGE_CLASS(Indexing, RequestFlags, RYSNBaseMsg, 48, 37, 0x30d585fd)
KZ_MESSAGE_CLASS(Indexing, BackupCycle, RYSNBaseMsg, 48, 1017, 0x309f2424)
KZ_MESSAGE_CLASS(Indexing, IdxLiveUpdateReq, RYSNBaseMsg, 48, 1019, 0x30ae97ec)

void RegisterSubsystem();

} // namespace Indexing
