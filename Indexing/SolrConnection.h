// SolrConnection: the web-service document feed of one backup stream. Each entry header that
// the stream hands over becomes one document (an App::RYCentralIndexItem); documents wait in
// four pending lists, one per web-service operation (insert, update, delete, synthetic full),
// and a list is posted over HTTP as one App::RYCentralIndexItemReq when it reaches the batch
// size, or when the caller flushes. A post succeeds only when the web service answers with an
// App::GenericResp of code 0 and no message; a failed post keeps its documents pending.
//
// Calling order: initialize; per archive file sendAfileInfo; per entry sendMetaDataInfo for
// each metadata record, sendFileInfo, clearMetaDataInfo; last flush.
//
// Sections: the connection and its batching (SolrConnection/SolrConnection.cpp), the posts
// (SolrConnection/Submission.cpp), the content of a document (SolrConnection/Documents.cpp).
//
// Results are ints, 0 or -1 (the document builders: bool); nothing is thrown. Not locked: one
// thread at a time. A post that cannot connect is tried twice, after waits of 30 s and 60 s on
// the platform clock.
#pragma once

#include "daverudifc.h"
#include "icommon/TDebuggable.h"
#include "site/RYBkpLevel.h"
#include "xml/App.h"
#include "xml/RyEntities.h"

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

using NameValueList = std::vector<App::NameValueMap>;

// Appends one name/value pair to list; the numeric forms write "%d" (a value of 2^31 or more
// prints negative) and "%lld".
void ry_set_name_value(const char* name, const char* value, NameValueList& list);
void ry_set_name_value(const char* name, unsigned int value, NameValueList& list);
void ry_set_name_value(const char* name, unsigned long long value, NameValueList& list);

// The platform clock's time now as a 64-bit system-time value (microseconds since 1970).
unsigned long long GetTimeStamp();

class SolrConnection : public TDebuggable {
public:
    // Document operations (m_docOpType) and the pending list each one goes to.
    enum DocOp { kInsert = 0, kUpdate = 1, kDelete = 2, kSyntheticFull = 3, kNoDocument = 4 };
    // Index operation types.
    enum IndexOp : unsigned int {
        kUndecided = 0,
        kBackup = 1,
        kSynthFull = 2,
        kMigration = 10, // also a Ledgerkeep object-store client
        kNfsObjectStore = 11,
    };
    static constexpr int kPendingLists = 4;

    SolrConnection();
    ~SolrConnection() override;
    SolrConnection(const SolrConnection&) = delete;
    SolrConnection& operator=(const SolrConnection&) = delete;

    // Reads the job's domain number, client, index operation type, web-service address and batch
    // size; 0, or -1 as soon as one of them cannot be had. The marker is only searched for
    // "%NFS_OBJSTORE%".
    int initialize(unsigned long long orbGridId, unsigned long long appId, unsigned long long appType,
                   RYBkpLevel backupLevel, unsigned long long jobId, const char* marker);
    // The archive file that the next entries belong to; the flag is not used. 0.
    int sendAfileInfo(ArchiveFileId_t* afile, bool flag);
    // Queues a copy of one metadata record for the next entries (kept until clearMetaDataInfo).
    int sendMetaDataInfo(IndexMetaDataStruct& header, const char* value);
    void clearMetaDataInfo();
    // Builds the entry's document, moves it to its pending list and posts the lists that are
    // due. The last two arguments are not used. 0 or -1; a document that could not be built
    // stays in hand and is discarded by the next call.
    int sendFileInfo(const ZBFileHeader* header, unsigned long long afileOffset, const char* unused,
                     unsigned long long unusedValue);
    // Posts every pending list, whatever its size.
    int flush();
    int SubmitDocumentsToWebServer(bool flush);

    // The content of a document (the one in hand).
    bool PopulateSolrDocumentObjectFromFileHdr(const ZBFileHeader* header, unsigned long long afileOffset);
    int PopulateMetaDataInfo(const ZBFileHeader* header);
    bool PopulateSolrDocumentObjectFromIndexMeta(const ZBFileHeader* header, const IndexMetaDataStruct& record,
                                                 const std::string& value, bool migration);

    // State, for callers that report on the feed.
    size_t pendingCount(int list) const { return list >= 0 && list < kPendingLists ? pending_[list].size() : 0; }
    unsigned int indexOperationType() const { return indexOpType_; }
    unsigned int batchSize() const { return batchSize_; }
    const std::string& webServiceAddress() const { return url_; }
    int docOpType() const { return m_docOpType; }

private:
    bool isFolder(const ZBFileHeader* header) const;
    // The main list (field 18) of the document in hand, made when absent.
    NameValueList& mainList();
    // The second list (field 28) of the document in hand.
    NameValueList& secondList();
    // The list that keys of the document in hand go to: the current list, or for update and
    // delete documents, which have none, the document's main list.
    NameValueList& keyList();
    // NFS object-store name "content,turbo[,parent]"; false when it holds no comma.
    bool addNfsNameKeys(const ZBFileHeader* header);
    // One post of body to the operation, at most two attempts; true on the service's success.
    bool post(const std::string& url, const std::string& body, size_t count);

    std::vector<IndexMetaDataStruct> metaHeaders_;
    std::vector<std::string> metaValues_;
    int m_docOpType;
    unsigned int indexOpType_;
    NameValueList* curList_;
    std::unique_ptr<App::RYCentralIndexItem> curDoc_;
    std::vector<App::RYCentralIndexItem> pending_[kPendingLists];
    // After a post of a list failed, the list's size at which it is posted again (the next
    // batch boundary; a flush posts at once): a stopped or hung service costs one try (and its
    // waits) per batch, not one per entry. 0: at the batch size.
    size_t postDueAt_[kPendingLists] = {};
    unsigned long long orbGridNumber_;
    unsigned int appType_;
    unsigned int batchSize_;
    std::string url_;
    RyEntities::GenericEntity entity_;
    unsigned long long jobId_;
    unsigned long long clientId_;
    ArchiveFileId_t afile_;
    bool transactionExtents_;
    unsigned long long transactionTime_;
    App::NameValueMaps extraPairs_;
    std::unique_ptr<IndexMetaDataHelper> codec_; // decodes metadata values
};
