// IndexingConnection: archive files, metadata queueing and the record stream. Sections:
// archive files (sendAfileInfo and its version-2 commit), metadata queues, one entry's record
// (sendFileInfo, the slot's fill, the version-2 hand-over), the buffer's flush.
#include "daverudifc/IndexingConnection.h"

#include "base/HugePages.h"
#include "base/RyClock.h"
#include "config/RYPlatformInfo.h"
#include "daverudifc/IndexVersion.h"
#include "daverudifc/RecordStreamTables.h"
#include "daverudifc/UIMessage.h"
#include "icommon/jobClient.h"
#include "site/ApplicationId.h"
#include "site/ArMgrClientAPI.h"
#include "site/I2LoggingClient.h"
#include "site/I2Utils.h"
#include "site/RYMMSnapAPI.h"
#include "xml/XMLMetaData.h"
#include "xml/databrowse.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>
#include <vector>

using namespace recordstream;

namespace {
constexpr size_t kNameBytes = sizeof(ZBFileHeader::name);
// Field of a browse item that carries its metadata message.
constexpr int kBrowseItemMetaDataField = 27;

// Keeps the lower 32 bits of a wider value: 0x100000005 becomes 5.
uint64_t low32(uint64_t value) { return value & 0xFFFFFFFFull; }
} // namespace

// --- archive files ---------------------------------------------------------------------------------

int IndexingConnection::sendAfileInfo(ArchiveFileId_t* file, bool allValid) {
    // The zeros have meanings further down: a time of 0 asks for the current time, and an
    // application id of 0 commits for the connection's own subclient.
    return sendAfileInfo(file, allValid, 0, 0, 0, 0, 0);
}

int IndexingConnection::sendAfileInfo(ArchiveFileId_t* file, bool allValid, unsigned long afileTime,
                                      unsigned long afileFlags) {
    return sendAfileInfo(file, allValid, afileTime, afileFlags, 0, 0, 0);
}

// A nonzero afileAppId makes version 2 commit the file under that application's GUIDs instead of
// the connection's own.
int IndexingConnection::sendAfileInfo(ArchiveFileId_t* file, bool allValid, unsigned long afileTime,
                                      unsigned long afileFlags, unsigned int afileAppId, unsigned long afileValue) {
    return sendAfileInfo(file, allValid, afileTime, afileFlags, afileAppId, afileValue, 0);
}

// Makes `file` the current archive file. The bracket and the queued records go out first, so
// nothing that belongs to the previous file arrives after something of the new one. Version 1
// sends nothing here, since the ids travel in each record and offset report; version 2 commits the
// file at once.
int IndexingConnection::sendAfileInfo(ArchiveFileId_t* file, bool allValid, unsigned long afileTime,
                                      unsigned long afileFlags, unsigned int afileAppId, unsigned long afileValue,
                                      unsigned long afileLevel) {
    if (!initialized) {
        debug(1, "sendAfileInfo: no child\n");
        return -1;
    }
    if (!file) {
        debug(1, "sendAfileInfo: no afile");
        return -1;
    }
    if (endIncrDirChange() != 0) {
        debug(1, "sendAfileInfo: endIncrDirChange failed");
        return -1;
    }
    if (flushBuffer() != 0) {
        debug(1, "sendAfileInfo: flushBuffer failed");
        return -1;
    }
    // Each archive file counts its offsets from the start. If the last file had reached 5000 and
    // this were not reset, a first report of 100 would be refused as a decrease.
    lastOffset = 0;
    afile = *file;
    // The pending flag matters to version 1, where sendFileInfo sends the declaration after the
    // file's first record. Version 2 states it in the commit below and does not look at the flag.
    allOffsetsValid = allValidPending = allValid;
    debug(1, "starting afile (%u,%u,%u)%s", afile.orbGridId, afile.aGroupNumber, afile.aFileNumber,
          allValid ? " - all offsets are valid" : "");
    if (!indexingV2) return 0;
    return commitArchiveFileV2(afileTime, afileFlags, afileAppId, afileValue, afileLevel);
}

// Logs the start of the current archive file on the version-2 road. If the level or flags call for
// it, the media server is first recorded as the keeper of the job's snap index, and a failure
// there stops the commit. It reads `afile` and allOffsetsValid, so sendAfileInfo must have set
// both.
int IndexingConnection::commitArchiveFileV2(unsigned long afileTime, unsigned long afileFlags,
                                            unsigned int afileAppId, unsigned long afileValue,
                                            unsigned long afileLevel) {
    long long jobId = uiConnection.getJobId();
    // Either condition is enough: bit 0x80 of the level for a file-system application, or bit 0x2
    // of the flags for any application. A level of 0x81 on a file-system subclient qualifies; the
    // same level elsewhere needs the flag.
    if (((afileLevel & 0x80) && isFileSystemAppType(appType)) || (afileFlags & 0x2)) {
        int platformType = RYPlatformInfo::getRYPlatformType();
        // The lowest bit wins: platform types 1 and 3 give 1, type 2 gives 2, and a type with
        // neither bit gives 4.
        int kind = (platformType & 1) ? 1 : (platformType & 2) ? 2 : 4;
        std::string clientName = loggingClient->getClientName();
        int result = RYMMSnapAPI(kind).setSnapIndexSN(jobId, loggingClient->GetOrbGridId(), 0, clientName.c_str(), 0);
        if (result != 0) {
            debug(1, "Failed to set snap Index SpoolNode, ret [%d]", result);
            return -1;
        }
        debug(1, "Snap Index SN is set to [%s] for jobID [%ld]", clientName.c_str(), long(jobId));
    }

    FSIUpdateIndexOffset90 record;
    record.afile[0] = afile.orbGridId;
    record.afile[1] = afile.aGroupNumber;
    record.afile[2] = afile.aFileNumber;
    // Zero says that nothing of the file is valid yet; later offset reports raise it.
    record.validThrough = allOffsetsValid ? kAllOffsetsValid : 0;
    record.jobId = uint64_t(jobId);
    record.callerValue = 0;
    // The archive file's flags travel in this field here, while the records built by fillOffset
    // leave it 0.
    record.reserved = afileFlags;
    record.restartTag = nullptr;

    // A caller without a time gets the Helmhost's. If that cannot be had, the local clock stands
    // in, so the commit goes ahead instead of failing.
    if (afileTime == 0) {
        if (ArMgrClientAPI().getHelmhostTime(afileTime) != 0) {
            debug(1, "getCurrentTime: cannot determine Helmhost time");
            afileTime = static_cast<unsigned long>(ryclock::now());
        }
    }

    COzError error;
    // With no application id the commit relies on the GUIDs given to InitLogging. Otherwise the
    // properties of that application are looked up in the orbgrid stored by initialize, and
    // without them nothing is committed.
    if (afileAppId == 0) {
        error = loggingClient->CommitArchiveFile(record, 1, time_t(afileTime), afileFlags);
    } else {
        int idxBkpType = I2::Utils::ConvertoIdxBkpType(unsigned(low32(afileLevel)), false, 0);
        I2::LibDaverudCacheAppProps props;
        int result = I2::getAppPropsFromCache(orbGridId, int(afileAppId), props);
        if (result != 0) {
            debug(1, "error getting backupset guid for appid - [%d] retVal - [%d]", int(afileAppId), result);
            return -1;
        }
        error = loggingClient->CommitArchiveFileForApp(record, 1, time_t(afileTime), props.subclientGuid,
                                                       props.backupSetGuid, props.clientGuid, afileValue,
                                                       props.idxAppType, idxBkpType, afileFlags);
    }
    if (error.IsError()) {
        debug(1, "error at log commit message [%s]", error.AsString().c_str());
        return -1;
    }
    return 0;
}

// --- metadata queues -------------------------------------------------------------------------------

int IndexingConnection::sendMetaDataInfo(IdxMetadata::IdxMetaData* message) {
    databrowse::BrowseItem carrier;
    // The message lends its fields to the carrier while they are read, and gets them back: no
    // copy of what may be a file's whole content.
    IdxMetadata::IdxMetaData* lent =
        message ? carrier.getobject<IdxMetadata::IdxMetaData>(kBrowseItemMetaDataField) : nullptr;
    if (lent) lent->adoptFields(std::move(*message));
    std::vector<XPathMetaData> list;
    const int read = lent ? XMLMetaData::getXpathMetaData(&carrier, list, false) : -1;
    if (lent) message->adoptFields(std::move(*lent));
    if (!message || read != 0) {
        debug(1, "sendMetaDataInfo: failed to get metadata information from xml subsystem");
        return -1;
    }
    // Tested before the loop queues anything, so a refusal here leaves the pending queues as they
    // were.
    if (metaDataHelper->refuseCutValues(list, "sendMetaDataInfo") != 0) return -1;
    // A value too long for a version-1 record is still queued, so that the entry it belongs to
    // is refused whole by sendFileInfo; the caller hears of it here already.
    bool tooLong = false;
    for (const XPathMetaData& item : list) {
        unsigned long type = static_cast<unsigned long>(static_cast<uint32_t>(item.id));
        debug(3, "sendMetaDataInfo: type [%lu] value [%s]", type, item.value.c_str());
        const char* encoded = metaDataHelper->encodeData(int(item.id), item.value.c_str());
        // Stopping here leaves the values before this one in the queues; clearMetaDataInfo is the
        // call that drops them.
        if (!encoded) {
            debug(1, "sendMetaDataInfo: failed to encode metadata for type [%lu]", type);
            return -1;
        }
        // The codec's buffer lasts until its next encoder call: the value is queued (copied)
        // before then.
        IndexMetaDataStruct header;
        metaDataHelper->fillMetaDataStruct(uint32_t(item.id), encoded, header);
        sendMetaDataInfo(header, const_cast<char*>(encoded));
        // One byte of valueLength is not text: a length of 4 stands for 3 bytes of text, the same
        // measure entryTextsFitWire uses.
        const size_t textBytes = header.valueLength - 1;
        // The limit belongs to version-1 records alone, and a dropped type was not queued, so its
        // length cannot harm the entry.
        if (!indexingV2 && textBytes > kMaxRecordTextBytes && !isDroppedMetaDataType(uint32_t(item.id))) {
            debug(1, "sendMetaDataInfo: metadata value of type [%lu] is %zu bytes, more than a record can carry (%zu)",
                  type, textBytes, kMaxRecordTextBytes);
            tooLong = true;
        }
    }
    return tooLong ? -1 : 0;
}

// Queues one value for the next entry. Three stores grow in step: the headers, one string holding
// the texts each closed by a NUL, and the start of each text in that string. Queuing "ab" and then
// "xyz" gives starts 0 and 3 and 7 bytes of text. The value must end in a NUL, and a null one is
// queued as an empty text.
int IndexingConnection::sendMetaDataInfo(IndexMetaDataStruct& header, void* value) {
    // A dropped type answers 0 like a queued one, so the caller cannot tell the two apart by the
    // result.
    if (isDroppedMetaDataType(header.type)) return 0;
    pendingMetaData.push_back(header);
    pendingValueStarts.push_back(pendingValues.size());
    const std::string_view text(value ? static_cast<const char*>(value) : "");
    rymem::reserve(pendingValues, pendingValues.size() + text.size() + 1);
    pendingValues.append(text);
    pendingValues.push_back('\0');
    return 0;
}

// The three stores are indexed together and must be emptied together, or later headers would be
// paired with the wrong texts.
void IndexingConnection::clearMetaDataInfo() {
    pendingMetaData.clear();
    pendingValues.clear();
    pendingValueStarts.clear();
}

// Holds the text for the next entry, whose slot takes a copy and then empties it. A second call
// before that entry replaces the first text, and null clears it.
int IndexingConnection::sendOptHdr3(const char* text) {
    optHdr3 = text ? text : "";
    return 0;
}

// --- one entry's record ----------------------------------------------------------------------------

int IndexingConnection::sendFileInfo(ZBFileHeader* header, unsigned long long offset, const char* link,
                                     unsigned long long auxValue) {
    // Nothing is consumed on this return: queued metadata and the optional header stay for the
    // next entry.
    if (!header) {
        debug(1, "sendFileInfo: no header");
        return -1;
    }
    // The name is the caller's: never read past its 1028 bytes, terminated or not.
    const size_t nameLength = strnlen(header->name, kNameBytes);
    debug(3, "sendFileInfo: File '%.*s', restart %llu, offset %llu size %llu flags %llu\n", int(nameLength),
          header->name, (unsigned long long)header->restart, offset, (unsigned long long)header->size,
          (unsigned long long)header->flags);
    // Directory lines given before this entry must be sent before its record is queued.
    if (endIncrDirChange() != 0) {
        debug(1, "sendFileInfo: endIncrDirChange() failed\n");
        return -1;
    }
    // A file number of 0 means that no archive file was started. Version 2 lets it pass for backup
    // types carrying the kNoAfileBkpType bit. loggingClient is tested as well because the check of
    // `initialized` only comes further down.
    if (afile.aFileNumber == 0 &&
        !(indexingV2 && loggingClient && (loggingClient->GetBkpType() & kNoAfileBkpType))) {
        debug(1, "sendFileInfo: no afile id");
        optHdr3.clear();
        return -1;
    }
    if (header->magic != kZBFileHeaderMagic) {
        debug(1, "bad magic 0%o cannot be sent to UpdateIndex\n", header->magic);
        optHdr3.clear();
        return -1;
    }
    if (!initialized) {
        debug(1, "sendFileInfo: no child\n");
        return -1;
    }
    // Checked before a slot is touched, so an entry that cannot be carried is refused whole,
    // together with its metadata and optional header. The mark it leaves makes backupDone end the
    // backup as suspended.
    if (!indexingV2 && !entryTextsFitWire(*header, nameLength, link)) {
        clearMetaDataInfo();
        optHdr3.clear();
        entryRefused = true;
        return -1;
    }
    // A full buffer, or none at all (released by freeBuffers(true)), is flushed first; the flush
    // refuses a missing buffer, so no record is ever written where no slot is.
    if (recordCount >= recordCapacity && flushBuffer() != 0) {
        optHdr3.clear();
        return -1;
    }

    FSIUpdateIndexItem10& slot = records[recordCount];
    // The slot is counted only once it is filled. A failed fill releases it and leaves recordCount
    // alone, so the next entry uses the same slot again.
    if (fillSlot(slot, *header, nameLength, offset, link, auxValue) != 0) return -1;
    ++recordCount;

    // Version 2 hands over each record by itself and does not gather a batch; the flush and the
    // all-valid report below belong to version 1.
    if (indexingV2) return logRecordV2(slot, *header, nameLength);

    // Sends the batch as soon as it is full instead of waiting for the next entry: with room for
    // 100 records, the 100th triggers the send.
    if (recordCount >= recordCapacity && flushBuffer() != 0) {
        optHdr3.clear();
        return -1;
    }
    // The first record after an all-valid sendAfileInfo brings the declaration with it.
    // updateRestartInfo flushes the buffer before it reports, so that record arrives ahead of the
    // report. The flag is cleared first, so the declaration is tried once, even if the report
    // fails.
    if (allValidPending) {
        allValidPending = false;
        allOffsetsValid = true;
        return updateRestartInfo(kAllOffsetsValid);
    }
    return 0;
}

// Measures the texts a version-1 record would carry: each queued value, the optional header and
// the link. It stops at the first one that is too long and logs which it was. Lengths are counted
// without the closing NUL, and a length of exactly kMaxRecordTextBytes still fits.
bool IndexingConnection::entryTextsFitWire(const ZBFileHeader& header, size_t nameLength, const char* link) {
    auto fits = [&](const char* what, unsigned long type, size_t length) {
        if (length <= kMaxRecordTextBytes) return true;
        char label[64];
        if (type)
            std::snprintf(label, sizeof label, "%s of type [%lu]", what, type);
        else
            std::snprintf(label, sizeof label, "%s", what);
        debug(1, "sendFileInfo: %s of file '%.*s' is %zu bytes, more than a record can carry (%zu)", label,
              int(nameLength), header.name, length, kMaxRecordTextBytes);
        return false;
    };
    for (size_t i = 0; i < pendingMetaData.size(); ++i) {
        // A text ends where the next one starts, and the last ends with the string. For "ab" and
        // "xyz", with starts 0 and 3 and 7 bytes in all, the lengths are 3 - 0 - 1 = 2 and 7 - 3 -
        // 1 = 3.
        const size_t end = i + 1 < pendingValueStarts.size() ? pendingValueStarts[i + 1] : pendingValues.size();
        if (!fits("metadata value", pendingMetaData[i].type, end - pendingValueStarts[i] - 1)) return false;
    }
    return fits("optional header", 0, optHdr3.size()) && fits("link", 0, link ? std::strlen(link) : 0);
}

// Builds one record in the slot from the header, the queued metadata and the optional header. The
// slot gets its own copies of all texts, so neither the caller's strings nor the queues need to
// last until the flush. The metadata comes first, because the flags and the GUID check further
// down depend on which types it held.
int IndexingConnection::fillSlot(FSIUpdateIndexItem10& slot, const ZBFileHeader& header, size_t nameLength,
                                 unsigned long long offset, const char* link, unsigned long long auxValue) {
    bool hasV1Guid = false, has80 = false, has100 = false;
    const char* firstGuid[2] = {nullptr, nullptr}; // version 1, version 2
    uint64_t firstGuidLength[2] = {0, 0};
    const char* const versionNames[2] = {"V1", "V2"};

    // Whatever failed part-way releases what the slot took, so the next record finds it empty.
    auto fail = [&]() {
        releaseSlot(slot);
        return -1;
    };

    if (pendingMetaData.empty()) {
        slot.metaDataCount = 0;
        // Points at the shared emptyMetaData, not at an allocation, so it must not be freed like
        // the array of the other branch.
        slot.metaData = &emptyMetaData;
    } else {
        const size_t count = pendingMetaData.size();
        FSIMetaData* entries = new (std::nothrow) FSIMetaData[count];
        if (!entries) {
            debug(1, "sendFileInfo: out of memory, sz=%u", unsigned(count * sizeof(FSIMetaData)));
            return fail();
        }
        // Cleared before the slot takes the array: if a copy fails part-way, releaseSlot finds
        // null values in the entries that were not reached.
        std::memset(static_cast<void*>(entries), 0, count * sizeof(FSIMetaData));
        slot.metaDataCount = uint32_t(count);
        slot.metaData = entries;
        for (size_t i = 0; i < count; ++i) {
            const IndexMetaDataStruct* header3 = &pendingMetaData[i];
            const char* text = pendingValues.c_str() + pendingValueStarts[i];
            char* copy = rymem::duplicate(text, std::strlen(text));
            if (!copy) {
                debug(1, "sendFileInfo: out of memory, strlen=%u", unsigned(std::strlen(text)));
                return fail();
            }
            FSIMetaData& entry = entries[i];
            entry.magic = header3->magic;
            entry.version = header3->version;
            entry.typeId = header3->type;
            entry.flags = header3->flags;
            // The length comes from the queued header and is not measured again from the text, so
            // the header must have been filled for this very value.
            entry.valueLength = header3->valueLength;
            entry.value = copy;
            if (header3->type == kFlag80Type) has80 = true;
            if (header3->type == kFlag100Type) has100 = true;
            // Picks the index into firstGuid and versionNames: 0 for the version-1 GUID type, 1
            // for the version-2 type, and -1 for the types that need no comparison.
            int which = header3->type == kV1VersionGuidType ? 0 : header3->type == kV2VersionGuidType ? 1 : -1;
            if (which < 0) continue;
            if (which == 0) hasV1Guid = true;
            // The first GUID of each version is remembered by pointing at the slot's copy, and
            // later ones of the same version must match it over the first one's length. Repeating
            // the same GUID is therefore accepted and a different one fails the entry. Version-1
            // and version-2 GUIDs are not compared with each other.
            if (!firstGuid[which]) {
                firstGuid[which] = copy;
                firstGuidLength[which] = header3->valueLength;
            } else if (std::strncmp(firstGuid[which], copy, firstGuidLength[which]) != 0) {
                debug(1, "sendFileInfo: more than one %s version GUID detected [%s] and [%s]. Fail the operation for file [%.*s]",
                      versionNames[which], firstGuid[which], copy, int(nameLength), header.name);
                return fail();
            }
        }
    }
    // The queues describe this one entry; left filled, they would be attached to the next entry as
    // well.
    clearMetaDataInfo();

    // An empty header is copied too, so a slot that was filled successfully has a text here and
    // not a null pointer.
    slot.optHdr3 = strdup(optHdr3.c_str());
    if (!slot.optHdr3) {
        debug(1, "could not strdup optHdr3 of length %d", int(optHdr3.size()));
        return fail();
    }
    optHdr3.clear();

    slot.offset = offset;
    slot.size = header.size;
    slot.auxValue = auxValue;
    slot.attrWord1 = header.attrWord1;
    slot.attrWord2 = header.attrWord2;
    // Joins two 32-bit halves: high 0x1 and low 0x2 give 0x100000002. The cast has to come before
    // the shift, which would otherwise be made in the narrower type.
    slot.attrPair = (uint64_t(header.attrHigh) << 32) | header.attrLow;
    slot.restart = header.restart;
    slot.afile[0] = afile.orbGridId;
    slot.afile[1] = afile.aGroupNumber;
    slot.afile[2] = afile.aFileNumber;
    slot.jobId = uint64_t(uiConnection.getJobId());
    // Starts from zero because the slot is reused; the table then translates each header bit or
    // metadata mark into its record flag.
    slot.flags = 0;
    for (const FlagRow& row : kFlagRows) {
        bool set = false;
        switch (row.source) {
        case FlagSource::Flags: set = (header.flags & row.headerBit) != 0; break;
        case FlagSource::Flags2: set = (header.flags2 & row.headerBit) != 0; break;
        case FlagSource::MetaData80: set = has80; break;
        case FlagSource::MetaData100: set = has100; break;
        case FlagSource::FlagsV2Only: set = false; break; // applied at the version-2 hand-over
        }
        if (set) slot.flags |= row.recordFlag;
    }
    // Entries with this bit must carry a version-1 GUID unless the caller passed a link. Only the
    // pointer is tested, so an empty link also lifts the demand, whereas isSymlink below needs a
    // link with text.
    if ((header.flags2 & kGuidRequiredFlags2) && !hasV1Guid && !link) {
        debug(1, "sendFileInfo: file '%.*s' has no guid", int(nameLength), header.name);
        return fail();
    }

    slot.mode = low32(header.mode);
    slot.mtime = low32(header.mtime);
    // The top four bits of the 16-bit mode hold the file type. Mode 0x41ED (octal 040755) gives
    // 0x4000, a directory; 0xA1FF (octal 0120777) gives 0xA000, a symbolic link.
    slot.isDirectory = (header.mode & 0xF000) == 0x4000 ? 1 : 0;
    slot.isSymlink = (header.mode & 0xF000) == 0xA000 && link && *link ? 1 : 0;
    slot.hasFlag2Bit1 = (header.flags2 & kHasFlag2Bit1) ? 1 : 0;

    const char* linkText = link ? link : "";
    slot.link = strdup(linkText);
    if (!slot.link) {
        debug(1, "could not strdup link of length %d", int(std::strlen(linkText)));
        return fail();
    }
    if (!*linkText) slot.isSymlink = 0;
    // Copies by length, since the name may fill its array without a NUL; strndup adds one.
    slot.path = strndup(header.name, nameLength);
    if (!slot.path) {
        debug(1, "could not strdup path of length %d", int(nameLength));
        return fail();
    }
    return 0;
}

// Adds the flags that only version 2 carries, then gives the record to the logging client. On
// success the slot is released at once. On an error the entry counts as refused, whatever the
// error was, and a pending cause is recorded only for the two errors that concern the record
// itself.
int IndexingConnection::logRecordV2(FSIUpdateIndexItem10& slot, const ZBFileHeader& header, size_t nameLength) {
    for (const FlagRow& row : kFlagRows)
        if (row.source == FlagSource::FlagsV2Only && (header.flags & row.headerBit)) slot.flags |= row.recordFlag;
    COzError error = loggingClient->LogRecord(slot);
    if (!error.IsError()) {
        // The slot's texts go away here, right after LogRecord returned, so nothing may keep
        // pointers into the slot beyond that call.
        freeBuffers(false);
        return 0;
    }
    debug(1, "sendFileInfo: IdxLogging API returned error [%s]\n", error.AsString().c_str());
    entryRefused = true;
    // Refused for itself: by the log's keeper, or as a record that makes its batch larger than
    // a frame can carry (the stream goes on without it).
    const long errNo = FXErrorUtil::GetErrNo(error);
    // For other errors no cause is recorded here; the caller learns of them from the -1.
    if (errNo == kRecordRefusedErrNo || errNo == EMSGSIZE) {
        long long jobId = uiConnection.getJobId();
        if (RYJobClient* client = getJobClientObject(jobId, 2)) {
            // The event gets a C string, and the header's name may have no NUL, so a bounded copy
            // is made first.
            std::string name(header.name, nameLength);
            client->ev() << name.c_str();
            client->setPendingCause(kCauseRecordRefused, nullptr, false, kPendingCauseMessageType, 0, 0, 0, false, 0,
                                    0, 0, 0);
            destroyJobClientObject(&client);
        }
    }
    return -1;
}

// --- the buffer's flush ----------------------------------------------------------------------------

int IndexingConnection::flushBuffer() {
    // A missing buffer is an error even with nothing queued. sendFileInfo relies on this, because
    // with a capacity of 0 its full-buffer test leads here before any slot is touched.
    if (!records || recordCapacity == 0) {
        debug(1, "no buffer to flush");
        return -1;
    }
    if (recordCount == 0) return 0;
    // Version-2 records were given to the logging client one by one, so a flush only releases what
    // the slots still hold.
    if (!indexingV2) {
        UIMessageArray10 message(records, recordCount);
        if (sendToIndexer(message) != 0) {
            // A failed send releases the records as well. They are not kept for another try, and a
            // second flush would find nothing to send, so the caller must act on this -1.
            freeBuffers(false);
            return -1;
        }
    }
    freeBuffers(false);
    return 0;
}

// Sends one whole message without keeping the hold on a shared connection, unlike sendIncrBuffer,
// which may keep it between the messages of a bracket. Any nonzero answer of send becomes -1.
int IndexingConnection::sendToIndexer(UIMessage& message) {
    UIConnection* connection = uiConnection.get();
    if (!connection) {
        debug(1, "no update-index connection");
        return -1;
    }
    return connection->send(&message, false) ? -1 : 0;
}
