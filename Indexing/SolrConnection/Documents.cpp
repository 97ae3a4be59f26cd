// The content of a feed document: the keys from the entry header and the connection's state,
// and the fields and keys from the entry's queued metadata records.
#include "SolrConnection.h"

#include "SolrConnection/FeedKeys.h"

#include <cstdio>
#include <cstdlib>

using namespace solrfeed;

namespace {

// Fills a document with name/value pairs taken from an entry's header, the connection's state and
// the queued metadata records. sendFileInfo first creates curDoc_ and sets m_docOpType; for an
// insert it then calls the header step, and in each case it ends with PopulateMetaDataInfo, which
// hands the records one by one to PopulateSolrDocumentObjectFromIndexMeta. curList_ points at the
// document's main list for inserts and synthetic fulls and is null for updates and deletes, so
// code reached by the latter must write to document fields or go through keyList().
bool isSeparator(char c) { return c == '/' || c == '\\'; }

// The text without one trailing "/" or "\".
std::string withoutTrailingSeparator(std::string text) {
    // Takes off one separator only: "a//" becomes "a/", and "/" becomes empty.
    if (!text.empty() && isSeparator(text.back())) text.pop_back();
    return text;
}

// Up to the last separator, or the whole text when it holds none.
std::string folderPart(const std::string& path) {
    const size_t last = path.find_last_of("/\\");
    return last == std::string::npos ? path : path.substr(0, last);
}

// After the last separator, or the whole text when it holds none.
std::string namePart(const std::string& path) {
    // A path that ends in a separator gives an empty name, so callers strip it first.
    const size_t last = path.find_last_of("/\\");
    return last == std::string::npos ? path : path.substr(last + 1);
}

} // namespace

// Null texts become empty ones. The pair is appended without a search for the same name, so a
// second call with one name leaves two pairs.
void ry_set_name_value(const char* name, const char* value, NameValueList& list) {
    App::NameValueMap pair;
    pair.setstring(kPairNameField, name ? name : "");
    pair.setstring(kPairValueField, value ? value : "");
    list.push_back(std::move(pair));
}

void ry_set_name_value(const char* name, unsigned int value, NameValueList& list) {
    char text[16];
    // Printed as signed: 4294967295 becomes "-1". The longest text, "-2147483648", needs 12 bytes
    // with its terminator.
    std::snprintf(text, sizeof text, "%d", static_cast<int>(value));
    ry_set_name_value(name, text, list);
}

void ry_set_name_value(const char* name, unsigned long long value, NameValueList& list) {
    char text[24];
    std::snprintf(text, sizeof text, "%lld", static_cast<long long>(value));
    ry_set_name_value(name, text, list);
}

// Needs curList_ set, as it is dereferenced unchecked; sendFileInfo points it at the main list
// just before.
bool SolrConnection::PopulateSolrDocumentObjectFromFileHdr(const ZBFileHeader* header, unsigned long long afileOffset) {
    NameValueList& list = *curList_;
    ry_set_name_value(kKeyModifiedTime, static_cast<unsigned int>(header->mtime), list);
    ry_set_name_value(kKeySizeInKb, static_cast<unsigned long long>(header->size), list);
    ry_set_name_value(kKeyAppType, appType_, list);
    ry_set_name_value(kKeyDataType, static_cast<unsigned int>(isFolder(header) ? kFolderDataType : kFileDataType), list);
    ry_set_name_value(kKeyAppId, static_cast<unsigned int>(entity_.getint64(kEntityAppIdField)), list);
    ry_set_name_value(kKeyOrbGridNo, static_cast<unsigned int>(orbGridNumber_), list);
    ry_set_name_value(kKeyJobId, jobId_, list);
    ry_set_name_value(kKeyClientId, static_cast<unsigned int>(clientId_), list);
    ry_set_name_value(kKeyAfileId, static_cast<unsigned int>(afile_.aFileNumber), list);
    ry_set_name_value(kKeyAfileOffset, afileOffset, list);
    ry_set_name_value(kKeyCiState, kCiStateNew, list);
    // The extra pairs are optional; without a list the document keeps just the keys above.
    if (const auto* extra = extraPairs_.findobjectlist(kPairsField)) {
        for (size_t i = 0; i < extra->size(); ++i) {
            const KZMessageBase& pair = extra->at(i);
            ry_set_name_value(pair.getstring(kPairNameField).c_str(), pair.getstring(kPairValueField).c_str(), list);
        }
    }
    return true;
}

// Works in two passes because the operation record may stand anywhere in the queue, while the
// migration flag it yields changes how path and parent GUID records are handled. On -1 the pairs
// already added stay in curDoc_, which sendFileInfo then does not submit.
int SolrConnection::PopulateMetaDataInfo(const ZBFileHeader* header) {
    bool migration = false;
    for (size_t i = 0; i < metaHeaders_.size(); ++i) {
        debug(2, "Buffer Params [%s]", metaValues_[i].c_str());
        if (metaHeaders_[i].type != kIdIndexOperationType) continue;
        int operation = 0;
        if (codec_->decodeSignedInt(static_cast<int>(metaHeaders_[i].type), metaValues_[i].c_str(), operation) != 0) {
            debug(1, "Failed to parse indexing header. Could not read optype");
            return -1;
        }
        if (operation == static_cast<int>(kMigration)) {
            migration = true;
            // A synthetic full keeps its type because sendFileInfo and the closing transaction of
            // a flush both depend on it; only the local flag tells the second pass of the
            // migration.
            if (indexOpType_ == kSynthFull) {
                debug(2, "Received IndexOperationType_MIGRATION for synthFull. Retaining IndexOperationType as SYNTHFULL");
            } else {
                // This changes the connection, not just this entry: later entries are classified
                // as migration too, while the current one keeps the m_docOpType already chosen.
                indexOpType_ = kMigration;
                debug(2, "Received IndexOperationType_MIGRATION");
            }
        }
        // The first operation record decides; later ones are not decoded.
        break;
    }
    for (size_t i = 0; i < metaHeaders_.size(); ++i) {
        if (!PopulateSolrDocumentObjectFromIndexMeta(header, metaHeaders_[i], metaValues_[i], migration)) {
            debug(1, "Returning error because we are not able to process Solr Meta data.");
            return -1;
        }
    }
    return 0;
}

// Returns false only when a date or geo-location cannot be decoded, which fails the whole entry.
// Record types not handled here are passed over as success.
bool SolrConnection::PopulateSolrDocumentObjectFromIndexMeta(const ZBFileHeader* header,
                                                             const IndexMetaDataStruct& record,
                                                             const std::string& value, bool migration) {
    if (m_docOpType == kNoDocument || !curDoc_) return true;
    const uint32_t type = record.type;
    const bool insert = m_docOpType == kInsert;
    const bool syntheticFull = m_docOpType == kSyntheticFull;

    // sendFileInfo gives a synthetic full no path, time or size, so under migration they are added
    // here. The path keeps its trailing separator, unlike that of an insert.
    if (migration && syntheticFull && type == kIdItemPath) {
        debug(3, "Setting url,mtm and szkb for migration updateMetaData");
        ry_set_name_value(kKeyFastUrl, value.c_str(), *curList_);
        ry_set_name_value(kKeyModifiedTime, static_cast<unsigned int>(header->mtime), *curList_);
        ry_set_name_value(kKeySizeInKb, static_cast<unsigned long long>(header->size), *curList_);
    }
    if (!syntheticFull) {
        if (type == kIdItemPath) {
            const std::string path = withoutTrailingSeparator(value);
            // Updates and deletes have no curList_, so their path goes into a document field.
            if (!insert) {
                curDoc_->setstring(kDocPathField, path);
                return true;
            }
            ry_set_name_value(kKeyFastUrl, path.c_str(), *curList_);
            // For a file "C:\docs\a.txt" the folder is "C:\docs" and the name "a.txt"; for a
            // folder "C:\docs\" they are "C:\docs" and "docs".
            ry_set_name_value(kKeyFileFolder, (isFolder(header) ? path : folderPart(path)).c_str(), *curList_);
            // The second strip matters when the value ended in two separators: "a//" leaves the
            // path "a/", whose name would otherwise be empty.
            ry_set_name_value(kKeyFileName, namePart(withoutTrailingSeparator(path)).c_str(), *curList_);
        } else if (type == kIdClientId) {
            // As far as its hexadecimal digits go; 0 when there are none.
            const unsigned long long clientId = std::strtoull(value.c_str(), nullptr, 16);
            // The field takes the low 32 bits as signed, the pair below the full number:
            // "FFFFFFFF" gives -1 here and 4294967295 there.
            curDoc_->setint64(kDocClientIdField, static_cast<int32_t>(clientId));
            if (insert) ry_set_name_value(kKeyTransClientId, clientId, *curList_);
        } else if (type == kIdParentGuid && !migration) {
            // The content id comes from the entry's name, not from the record. keyList() is needed
            // because updates and deletes get here with a null curList_.
            ry_set_name_value(kKeyContentId, header->name, keyList());
            if (insert)
                ry_set_name_value(kKeyParentGuid, value.c_str(), *curList_);
            else
                curDoc_->setstring(kDocParentGuidField, value);
        }
    }
    // Inserts for an NFS object store already got this key from the entry's name in
    // addNfsNameKeys.
    if ((type == kIdTurboGuid || type == kIdVersionGuid) && indexOpType_ != kNfsObjectStore) {
        if (insert) ry_set_name_value(kKeyTurboGuid, value.c_str(), *curList_);
        if (syntheticFull) {
            ry_set_name_value(kKeyTurboGuid, value.c_str(), secondList());
            return true;
        }
    }
    if (type == kIdDateAdded) {
        unsigned long long dateAdded = 0;
        if (codec_->decodeUnsignedLongLong(static_cast<int>(type), value.c_str(), dateAdded) != 0) {
            debug(1, "Failed to parse date added metadata [%s]", value.c_str());
            return false;
        }
        debug(5, "Date added [%llu]", dateAdded);
        char text[24];
        // Formatted here because the integer overload prints signed, which would turn values above
        // 9223372036854775807 negative.
        std::snprintf(text, sizeof text, "%llu", dateAdded);
        ry_set_name_value(kKeyDateAdded, text, keyList());
    }
    if (type == kIdGeoLocation && indexOpType_ != kNfsObjectStore) {
        App::GeoLocation location;
        if (location.unserialize(value) != 0) {
            debug(1, "Failed to deserialize GeoLocation from XML");
            return false;
        }
        // The two parts are joined by a comma without spaces, so "12.5" and "40.1" give
        // "12.5,40.1".
        const std::string text = location.getstring(kGeoFirstField) + "," + location.getstring(kGeoSecondField);
        ry_set_name_value(kKeyGeoLocation, text.c_str(), keyList());
    }
    return true;
}
