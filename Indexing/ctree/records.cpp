// Adding, deleting and rewriting records, the packed form of variable-length records, and the
// index-cache wrapper that answers free-space questions.
#include "ctree.h"
#include "ctree/isam_codes.h"

#include <cstring>

// Writes records to the table, converting between the caller's layout, with each field at its own
// offset, and the packed layout, with the fields end to end and strings cut after their
// terminator. Each change first enters the transaction log, then passes the open and read-only
// check, and only then takes the lock and calls the engine, whose code goes back to the log.
// Packing goes through the shared buffer tmpImage, which the next packing overwrites. Unpacking
// checks each field against the image size before copying it, either out of tmpImage or within the
// caller's own buffer.
int TCtreeTable::refuseUnlessWritable(const char* operation) {
    if (!openFlag) {
        debug(1, "%s: table not opened\n", operation);
        return -1;
    }
    if (accessMode == RYIndexing::TAccessReadOnly) {
        debug(1, "%s: table opened in read-only mode\n", operation);
        return -1;
    }
    return 0;
}

int TCtreeTable::addRecord(void* record) {
    // Taken before the log line is added, so that the later log calls receive the counter as it
    // stood ahead of this operation.
    const uint64_t writes = tranLogWrites;
    TranLog_addRecordTransaction(TranLog_OperationLine_AddRecord, TranLog_getRecordBufSize(), record);
    if (refuseUnlessWritable("addRecord") != 0) return -1;
    // Packing comes first because the space check and ADDVREC both need the packed length, which
    // is known only afterwards. A negative length means that the record did not fit.
    int length = varlenRecord ? packImage(record) : static_cast<int>(fixedReclen);
    if (length < 0) return -1;
    if (indexCacheDir) {
        // Asks for three times the record's length, so a packed record of 100 bytes needs 300
        // free. An answer of zero or less refuses the record before the engine is called. Without
        // a wrapper no check is made.
        int answer = indexCacheDir->checkFreeSpace(3ULL * static_cast<unsigned>(length), 0, 0, 0);
        if (answer <= 0) {
            debug(1, varlenRecord ? "addRecord (varlen %lu bytes): no space (code %d)\n"
                                  : "addRecord (fixed %lu bytes): no space (code %d)\n",
                  static_cast<unsigned long>(length), answer);
            tranLogTakeBackRefused(writes);
            return -1;
        }
    }
    ZBAutoCritSect lock(&cs, "TCtreeTable::addRecord");
    if (lock.failed()) return lock.getErrCode();
    int code = varlenRecord ? ADDVREC(datno(), tmpImage, static_cast<VRLEN>(length)) : ADDREC(datno(), record);
    if (code == ctERR_DUPLICATE_KEY && ignoreDuplicates) return 0;
    if (code != 0) debug(1, "addRecord:  error %hd varlen %d (%s)\n", static_cast<short>(code), varlenRecord, errToString(code));
    tranLogAfterOperation(writes, code);
    return code;
}

int TCtreeTable::deleteRecord() {
    const uint64_t writes = tranLogWrites;
    TranLog_addTransaction(TranLog_OperationLine_DeleteRecord);
    if (refuseUnlessWritable("deleteRecord") != 0) return -1;
    ZBAutoCritSect lock(&cs, "TCtreeTable::deleteRecord");
    if (lock.failed()) return lock.getErrCode();
    int code = varlenRecord ? DELVREC(datno()) : DELREC(datno());
    tranLogAfterOperation(writes, code);
    if (code != 0) debug(1, "deleteRecord: error %hd varlen %d (%s)\n", static_cast<short>(code), varlenRecord, errToString(code));
    return code;
}

int TCtreeTable::modifyRecord(void* record) {
    const uint64_t writes = tranLogWrites;
    TranLog_addRecordTransaction(TranLog_OperationLine_ModifyRecord, TranLog_getRecordBufSize(), record);
    if (refuseUnlessWritable("modifyRecord") != 0) return -1;
    unsigned long long node = 0;
    int length = 0;
    if (varlenRecord) {
        // Saves the first eight bytes of tmpImage before packImage overwrites them. They serve
        // only the failure message below, and stay 0 for fixed records or images under eight
        // bytes.
        if (imageSize >= sizeof node) memcpy(&node, tmpImage, sizeof node);
        length = packImage(record);
        if (length < 0) return -1;
    }
    ZBAutoCritSect lock(&cs, "TCtreeTable::modifyRecord");
    if (lock.failed()) return lock.getErrCode();
    int code = varlenRecord ? RWTVREC(datno(), tmpImage, static_cast<VRLEN>(length)) : RWTREC(datno(), record);
    // The log hears the result of the rewrite itself, before the current-record update below can
    // replace the code.
    tranLogAfterOperation(writes, code);
    if (code != 0) {
        debug(1, "modifyRecord: rewrite failed (code=%hd, varlen=%d, %s, node %llu)", static_cast<short>(code),
              varlenRecord, errToString(code), node);
        return code;
    }
    // The record is already rewritten at this point. A nonzero result from here on therefore means
    // that the update of the current record failed, not that the old contents are still in place.
    code = UPDCURI(datno(), ctUPDCURI_AFTER_REWRITE);
    if (code != 0) {
        debug(1, "modifyRecord: ResetRecord failed (code=%hd, varlen=%d, %s)\n", static_cast<short>(code), varlenRecord,
              errToString(code));
    }
    return code;
}

// Copies the fields one after another into tmpImage and returns the packed length, or -1 when
// something does not fit. For a string field of length 10 holding "abc", followed by a 4-byte
// field, it writes 4 + 4 = 8 bytes, where the caller's layout takes 15. After a failure tmpImage
// holds the fields packed so far.
int TCtreeTable::packImage(void* record) {
    const char* source = static_cast<const char*>(record);
    unsigned total = 0;
    for (unsigned f = 0; f < fieldsSet; ++f) {
        const TFieldInfo& field = fieldInfo[f];
        const char* from = source + field.offset;
        unsigned length;
        if (field.kind == TFieldKindVarString) {
            // Bounded by the field's room, so that an unterminated string is never read past it.
            unsigned room = static_cast<unsigned>(field.length) + 1;
            // Keeps the scan inside the record: at offset 95 of a 100-byte image, a field with
            // room for 11 bytes is searched for only 5.
            if (field.offset + room > imageSize) room = imageSize - field.offset;
            size_t characters = strnlen(from, room);
            length = static_cast<unsigned>(characters) + 1;
            // A count equal to room means that no terminator was found, so the added 1 would not
            // be a real byte of the string.
            if (characters == room || total + length > imageSize) {
                debug(1, "packImage overrun, varfld\n");
                return -1;
            }
        } else {
            length = static_cast<unsigned>(field.length);
            if (total + length > imageSize) {
                debug(1, "packImage overrun, non-varfld\n");
                return -1;
            }
        }
        memcpy(tmpImage + total, from, length);
        total += length;
    }
    return static_cast<int>(total);
}

void TCtreeTable::unpackImage(char* record) { unpackPacked(record); }

void TCtreeTable::unpackImage(void* record) { unpackInPlace(record); }

// Bytes of field f in a packed record whose field starts at `at`: a string with its terminator,
// which must end inside the image and fit its field (a record read from disk is not trusted);
// -1 when it does not.
int TCtreeTable::packedFieldSize(const char* packed, unsigned at, unsigned f) {
    const TFieldInfo& field = fieldInfo[f];
    // At or past the end of the image room is 0, since the unsigned subtraction would wrap. A
    // string then fails, because its length of 0 equals room.
    unsigned room = at < imageSize ? imageSize - at : 0;
    size_t length = static_cast<size_t>(field.length);
    if (field.kind == TFieldKindVarString) {
        length = strnlen(packed + at, room);
        // These are three separate limits: the terminator lies inside the packed bytes, the
        // characters fit the field, and the string with its terminator ends inside the unpacked
        // record.
        if (length == room || length > static_cast<size_t>(field.length) || field.offset + length + 1 > imageSize) {
            debug(1, "unpackImage: insufficient space for varlen field\n");
            return -1;
        }
        return static_cast<int>(length) + 1;
    }
    if (length > room) {
        debug(1, "unpackImage: insufficient space for varlen field\n");
        return -1;
    }
    return static_cast<int>(length);
}

// Copies out of tmpImage into a separate record, so it can go forwards and check as it goes. A
// failure leaves the fields before the bad one already written.
int TCtreeTable::unpackPacked(char* record) {
    unsigned read = 0;
    for (unsigned f = 0; f < fieldsSet; ++f) {
        int size = packedFieldSize(tmpImage, read, f);
        if (size < 0) return -1;
        memcpy(record + fieldInfo[f].offset, tmpImage + read, static_cast<size_t>(size));
        read += static_cast<unsigned>(size);
    }
    return 0;
}

int TCtreeTable::unpackInPlace(void* record) {
    char* buffer = static_cast<char*>(record);
    // The two arrays below have a fixed size, so this check must come before anything is stored in
    // them.
    if (fieldsSet > maxUnpackFields) {
        debug(1, "unpackImage: too many varlen fields [%d]", fieldsSet);
        return -1;
    }
    unsigned position[maxUnpackFields];
    unsigned size[maxUnpackFields];
    unsigned walk = 0;
    // Each field's position depends on the sizes of those before it, so all are measured before a
    // byte moves. A bad field therefore leaves the buffer exactly as it was read.
    for (unsigned f = 0; f < fieldsSet; ++f) {
        int bytes = packedFieldSize(buffer, walk, f);
        if (bytes < 0) return -1;
        position[f] = walk;
        size[f] = static_cast<unsigned>(bytes);
        walk += size[f];
    }
    // Goes from the last field down to field 1, so that a string moved to its higher offset does
    // not cover packed bytes still waiting to move. Source and target may overlap, hence memmove.
    // With no fields or one, the loop does not run.
    for (unsigned f = fieldsSet; f-- > 1;) {
        if (fieldInfo[f].kind == TFieldKindVarString && fieldInfo[f - 1].kind == TFieldKindVarString)
            memmove(buffer + fieldInfo[f].offset, buffer + position[f], size[f]);
    }
    return 0;
}

void TCtreeTable::setIndexCacheDir(IndexCacheDirAbstractWrapper* wrapper) {
    // The table owns the wrapper and deletes the former one, so the caller must pass a new object
    // or null, not the one already held. Null also switches the local transaction log off.
    delete indexCacheDir;
    indexCacheDir = wrapper;
    setTranLogEnabledLocally(wrapper ? wrapper->isTranLogEnabled() : false);
}
