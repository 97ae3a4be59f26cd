// The feed connection: initialisation, the metadata queues and the choice of each entry's
// operation.
#include "SolrConnection.h"

#include "SolrConnection/FeedKeys.h"
#include "config/RYPlatformInfo.h"
#include "log/SecretText.h"
#include "site/ApplicationId.h"
#include "site/ClientProperties.h"
#include "site/RYClient.h"
#include "site/RYOrbGrid.h"

#include <cstring>

using namespace solrfeed;

// Prepares a feed connection, queues metadata and turns each entry into one document of a chosen
// kind. initialize comes first, as it settles the ids, the index operation type, the service
// address and the batch size that later calls read. For an entry, the archive file and metadata
// records must be given before sendFileInfo, which builds the document, applies the queue and
// passes the result to SubmitDocumentsToWebServer; flush sends what is still pending. sendFileInfo
// leaves the metadata queue as it is, so the caller has to clear it before queuing records for
// another entry. curDoc_, curList_ and m_docOpType describe the entry in progress.
SolrConnection::SolrConnection()
    : m_docOpType(kNoDocument), indexOpType_(kUndecided), curList_(nullptr), orbGridNumber_(0), appType_(0),
      batchSize_(kDefaultBatchSize), jobId_(0), clientId_(0), afile_(), transactionExtents_(false),
      transactionTime_(GetTimeStamp()), codec_(new IndexMetaDataHelper) {
    setProgramName("IndexDaverud");
    setDebugPrefix("SOLRCONNECT");
}

SolrConnection::~SolrConnection() = default;

// Returns 0, or -1 at the first lookup that fails. Members set before that point keep their new
// values, and url_ is set near the end, so a connection that got -1 is not ready for entries.
int SolrConnection::initialize(unsigned long long orbGridId, unsigned long long appId, unsigned long long appType,
                               RYBkpLevel backupLevel, unsigned long long jobId, const char* marker) {
    setJobId(static_cast<long long>(jobId));
    // An id of 0 makes a submit with nothing pending return without a request.
    entity_.setint64(kEntityAppIdField, static_cast<int32_t>(appId));

    unsigned long number = 0;
    RYOrbGrid orbGrid(static_cast<unsigned long>(orbGridId));
    // A failed lookup and a grid number of 0 are treated alike, as errors.
    if (orbGrid.getOrbGridNumber(number, nullptr) != 0) number = 0;
    if (number == 0) {
        debug(1, "failed to get orbgrid number:[%d] for orbgrid id:[%d]", static_cast<int>(number),
              static_cast<int>(orbGridId));
        return -1;
    }
    orbGridNumber_ = number;
    appType_ = static_cast<unsigned int>(appType);
    jobId_ = jobId;

    // The marker may stand anywhere in the text; a null text counts as no marker.
    if (marker && std::strstr(marker, kNfsObjectStoreMarker)) {
        debug(1, "Found magic tag [%s] indicating that this is NFS-Object Store client backup.", marker);
        indexOpType_ = kNfsObjectStore;
    }

    ApplicationId application(static_cast<unsigned int>(orbGridId), static_cast<unsigned int>(appId));
    std::unique_ptr<RYClient> client = application.getClient();
    if (!client) {
        debug(1, "Cannot determine if this is Brink client backup.");
        return -1;
    }
    unsigned long clientId = 0;
    if (client->getClientId(clientId, nullptr) != 0) {
        debug(1, "Cannot query Brink client id.");
        return -1;
    }
    clientId_ = clientId;
    bool systemDrive = false;
    if (client->isSystemDriveClient(systemDrive) != 0) {
        debug(1, "Failed to check if it is object store client.");
        return -1;
    }
    if (systemDrive) {
        int driveType = 0;
        if (ClientProperties(clientId).getSystemDriveType(driveType) != 0) {
            debug(1, "Failed to get object store type client.");
            return -1;
        }
        // This drive type wins over the marker found above, replacing kNfsObjectStore with
        // kMigration.
        if (driveType == kLedgerkeepDriveType) {
            indexOpType_ = kMigration;
            debug(1, "This is Ledgerkeep-Object Store client backup.");
        }
    }

    // Migration and NFS object store outrank the level. Level 64 with nothing decided gives
    // kSynthFull, level 64 with the NFS marker stays kNfsObjectStore, and any other level with
    // nothing decided gives kBackup.
    if (backupLevel == kSyntheticFullLevel && indexOpType_ == kUndecided)
        indexOpType_ = kSynthFull;
    else if (indexOpType_ != kMigration && indexOpType_ != kNfsObjectStore)
        indexOpType_ = kBackup;

    std::string url;
    std::unique_ptr<Subclient> subclient = application.getSubclient();
    // Without a subclient the application's last error is reported instead; an empty address fails
    // even when the code is 0.
    const int rc = subclient ? subclient->getBrinkWebServerUrl(url) : application.getLastError();
    if (rc != 0 || url.empty()) {
        debug(1, "failed to get webserver url. error:[%d] appId:[%d]", rc, static_cast<int>(appId));
        return -1;
    }
    // Nothing is put between the two parts, so a slash there has to come from the address. The
    // service path ends in one, and the operation name is appended directly to it.
    url_ = url + kServicePath;

    RYPlatformInfo platform;
    unsigned int batch = 0;
    // A stored 0 counts as unset: with a batch size of 0 no list would be too short to post, not
    // even an empty one.
    if (platform.getNumber(kBatchSizeSection, kBatchSizeValue, &batch) == 0 || batch == 0) batch = kDefaultBatchSize;
    batchSize_ = batch;
    debug(1, "received webserver url:[%s] appId:[%d] batch size:[%d]", rylog::addressForLog(url_).c_str(),
          static_cast<int>(appId),
          static_cast<int>(batchSize_));
    return 0;
}

// A null pointer keeps the previous archive file. The number kept here goes into later documents
// and into the transaction id.
int SolrConnection::sendAfileInfo(ArchiveFileId_t* afile, bool) {
    if (afile) afile_ = *afile;
    return 0;
}

// The header and its value share an index in two parallel vectors, so both must grow and be
// cleared together. A null value is kept as an empty string.
int SolrConnection::sendMetaDataInfo(IndexMetaDataStruct& header, const char* value) {
    metaHeaders_.push_back(header);
    metaValues_.emplace_back(value ? value : "");
    return 0;
}

void SolrConnection::clearMetaDataInfo() {
    metaHeaders_.clear();
    metaValues_.clear();
}

bool SolrConnection::isFolder(const ZBFileHeader* header) const { return (header->mode & kFolderModeBit) != 0; }

// Needs curDoc_ set, as do secondList and the fallback of keyList.
NameValueList& SolrConnection::mainList() {
    return *curDoc_->getobject<App::NameValueMaps>(kDocMainListField)->getlist<App::NameValueMap>(kPairsField);
}

NameValueList& SolrConnection::secondList() {
    return *curDoc_->getobject<App::NameValueMaps>(kDocSecondListField)->getlist<App::NameValueMap>(kPairsField);
}

// Gives the main list in either case, since curList_ is pointed only at that list; the fallback
// serves updates and deletes, where it is null.
NameValueList& SolrConnection::keyList() { return curList_ ? *curList_ : mainList(); }

// Chooses the document's kind, fills it, applies the metadata and submits it. A return of -1
// before the submit leaves the document in curDoc_, and the next call drops it. The submit's own
// -1 can also mean that a full batch failed to post, in which case the document stays pending.
int SolrConnection::sendFileInfo(const ZBFileHeader* header, unsigned long long afileOffset, const char*,
                                 unsigned long long) {
    if (curDoc_) {
        debug(1, "incomplete document found.");
        curDoc_.reset();
    }
    curDoc_.reset(new App::RYCentralIndexItem);
    curList_ = nullptr;
    const bool updated = (header->flags & kUpdatedFlag) != 0;
    const bool deletedInMigration = (header->flags & kDeletedFlag) != 0;
    // A synthetic full ignores both flags, so each entry gets this short set of keys.
    if (indexOpType_ == kSynthFull) {
        m_docOpType = kSyntheticFull;
        curList_ = &mainList();
        ry_set_name_value(kKeyAfileId, static_cast<unsigned int>(afile_.aFileNumber), *curList_);
        ry_set_name_value(kKeyAfileOffset, afileOffset, *curList_);
        ry_set_name_value(kKeyJobId, jobId_, *curList_);
        ry_set_name_value(kKeyAppId, static_cast<unsigned int>(entity_.getint64(kEntityAppIdField)), *curList_);
    } else if (!updated && !deletedInMigration) {
        m_docOpType = kInsert;
        curList_ = &mainList();
        // Only an NFS object store needs keys from the name; one without a comma fails the entry.
        if (indexOpType_ == kNfsObjectStore && !addNfsNameKeys(header)) {
            debug(1,
                  "document header does not contain content id & turbo guid. fileName:[%s] cannot continue nfs "
                  "extent update operation.",
                  header->name);
            return -1;
        }
        if (!PopulateSolrDocumentObjectFromFileHdr(header, afileOffset)) {
            debug(1, "failed to populate document header id:[%s] flags:[0x%llX] Operation Type:[%d]", header->name,
                  static_cast<unsigned long long>(header->flags), m_docOpType);
            return -1;
        }
    } else if (indexOpType_ == kMigration && deletedInMigration) {
        // Under migration a deleted entry is sent as an update that sets its state to "3334", with
        // the exact path in the second list. This is tested before the updated bit, so an entry
        // with both bits ends up here.
        m_docOpType = kUpdate;
        ry_set_name_value(kKeyExactPath, header->name, secondList());
        ry_set_name_value(kKeyCiState, kCiStateDeleted, mainList());
        ry_set_name_value(kKeyJobId, jobId_, mainList());
    } else {
        // The updated bit wins over the deleted one. For example, flags 0x20000000000 in a plain
        // backup give kDelete, while the same flags under migration took the branch above.
        m_docOpType = updated ? kUpdate : kDelete;
        curDoc_->setstring(kDocNameField, header->name);
        curDoc_->setint64(kDocDataTypeField, isFolder(header) ? kFolderDataType : kFileDataType);
        ry_set_name_value(kKeyJobId, jobId_, mainList());
    }
    debug(2, "created document with id:[%s] flags:[0x%llX] Operation Type:[%d]", header->name,
          static_cast<unsigned long long>(header->flags), m_docOpType);

    // Has to follow the choice of kind, because records are ignored while m_docOpType is
    // kNoDocument and are placed according to it. It may also switch indexOpType_ to migration,
    // which the submit below then uses.
    if (PopulateMetaDataInfo(header) != 0) {
        debug(1, "failed to populate Meta data info id:[%s] flags:[0x%llX] Operation Type:[%d]", header->name,
              static_cast<unsigned long long>(header->flags), m_docOpType);
        return -1;
    }
    const int rc = SubmitDocumentsToWebServer(false);
    m_docOpType = kNoDocument;
    curList_ = nullptr;
    return rc;
}

// Splits a name of the form content id, turbo GUID and optional parent GUID, parted by commas.
// "12.7,abc,p9" gives "12.7", "abc" and "p9"; further commas stay in the third part.
bool SolrConnection::addNfsNameKeys(const ZBFileHeader* header) {
    const std::string name = header->name;
    const size_t first = name.find(',');
    if (first == std::string::npos) return false;
    const std::string contentId = name.substr(0, first);
    ry_set_name_value(kKeyContentId, contentId.c_str(), *curList_);
    const size_t second = name.find(',', first + 1);
    if (second != std::string::npos) {
        ry_set_name_value(kKeyTurboGuid, name.substr(first + 1, second - first - 1).c_str(), *curList_);
        ry_set_name_value(kKeyParentGuid, name.substr(second + 1).c_str(), *curList_);
    } else {
        ry_set_name_value(kKeyTurboGuid, name.substr(first + 1).c_str(), *curList_);
        // Without a third part the parent is the content id up to its first dot: "12.7,abc" gives
        // "12". With no dot, no parent key is added.
        const size_t dot = contentId.find('.');
        if (dot != std::string::npos) ry_set_name_value(kKeyParentGuid, contentId.substr(0, dot).c_str(), *curList_);
    }
    return true;
}

// Posts the pending lists whatever their size, but not a document still in curDoc_. The first
// failed post ends it with -1, leaving that list and those after it pending for another call.
int SolrConnection::flush() { return SubmitDocumentsToWebServer(true); }
