// The thirteen searches that position on a record through an index or a key-prefix set and
// read it, and the switch of the engine's current set.
#include "ctree.h"
#include "ctree/isam_codes.h"

namespace {

// Positions on a record and reads it, with one routine, navigate, behind all thirteen public
// searches. Each search passes its id, which selects a row of navigations and the engine call in
// callEngine. navigate refuses arguments that do not fit, logs the operation, takes cs, switches
// the engine's set where the search works in one, makes the call and lets finishVariableRead
// complete a variable-length record. The current set belongs to the whole process, so the switch
// and the search that relies on it share one hold of cs.
enum NavigationKind { SetStart, SetStep, KeyTarget, Walk };

// One row per search: the kind decides which checks, log fields and set switch apply, while name
// and call serve the messages.
struct Navigation {
    const char* name;
    const char* label; // owner of the lock
    const char* call;
    TCtreeTable::TranLog_LineType line;
    NavigationKind kind;
};

// These values index navigations, so both lists must keep the same order; a row out of place would
// log one operation and run another.
enum NavigationId {
    FirstInSet, LastInSet, NextInSet, PreviousInSet, GetGTE, GetGT, GetLTE, GetLT, GetEqual,
    NextRecord, PreviousRecord, FirstRecord, LastRecord,
};

// A new search needs a row here, an id at the same position and a case in callEngine.
const Navigation navigations[] = {
    {"firstInSet", "TCtreeTable::firstInSet", "FRSSET", TCtreeTable::TranLog_OperationLine_FirstInSet, SetStart},
    {"lastInSet", "TCtreeTable::lastInSet", "LSTSET", TCtreeTable::TranLog_OperationLine_LastInSet, SetStart},
    {"nextInSet", "TCtreeTable::nextInSet", "NXTSET", TCtreeTable::TranLog_OperationLine_NextInSet, SetStep},
    {"previousInSet", "TCtreeTable::previousInSet", "PRVSET", TCtreeTable::TranLog_OperationLine_PrevInSet, SetStep},
    {"getGTERecord", "TCtreeTable::getGTERecord", "GTEREC", TCtreeTable::TranLog_OperationLine_GetGTERecord, KeyTarget},
    {"getGTRecord", "TCtreeTable::getGTRecord", "GTREC", TCtreeTable::TranLog_OperationLine_GetGTRecord, KeyTarget},
    {"getLTERecord", "TCtreeTable::getLTERecord", "LTEREC", TCtreeTable::TranLog_OperationLine_GetLTERecord, KeyTarget},
    {"getLTRecord", "TCtreeTable::getLTRecord", "LTREC", TCtreeTable::TranLog_OperationLine_GetLTRecord, KeyTarget},
    {"getRecord", "TCtreeTable::getRecord", "EQLREC", TCtreeTable::TranLog_OperationLine_GetRecord, KeyTarget},
    {"nextRecord", "TCtreeTable::nextRecord", "NXTREC", TCtreeTable::TranLog_OperationLine_NextRecord, Walk},
    {"previousRecord", "TCtreeTable::previousRecord", "PRVREC", TCtreeTable::TranLog_OperationLine_PrevRecord, Walk},
    {"firstRecord", "TCtreeTable::firstRecord", "FRSREC", TCtreeTable::TranLog_OperationLine_FirstRecord, Walk},
    {"lastRecord", "TCtreeTable::lastRecord", "LSTREC", TCtreeTable::TranLog_OperationLine_LastRecord, Walk},
};

// Only the two set starts use the length, and the steps and walks ignore the key. The default
// branch stands for LastRecord, so an id added without a case would read the last record.
COUNT callEngine(int id, COUNT keyno, void* key, void* record, int length) {
    switch (id) {
    case FirstInSet: return FRSSET(keyno, key, record, static_cast<COUNT>(length));
    case LastInSet: return LSTSET(keyno, key, record, static_cast<COUNT>(length));
    case NextInSet: return NXTSET(keyno, record);
    case PreviousInSet: return PRVSET(keyno, record);
    case GetGTE: return GTEREC(keyno, key, record);
    case GetGT: return GTREC(keyno, key, record);
    case GetLTE: return LTEREC(keyno, key, record);
    case GetLT: return LTREC(keyno, key, record);
    case GetEqual: return EQLREC(keyno, key, record);
    case NextRecord: return NXTREC(keyno, record);
    case PreviousRecord: return PRVREC(keyno, record);
    case FirstRecord: return FRSREC(keyno, record);
    default: return LSTREC(keyno, record);
    }
}

// With 5 indexes a walk takes -1 to 4 and the other kinds 0 to 4. The negative case is settled
// before the cast, which would turn -1 into a huge number.
bool indexServes(NavigationKind kind, int index, unsigned indexes) {
    return index >= (kind == Walk ? -1 : 0) && (index < 0 || static_cast<unsigned>(index) < indexes);
}

} // namespace

// Tells whether a key prefix of this length ends where a set may end. Take a 10-byte string, a
// whole 4-byte number and a 4-byte duplicate suffix, 18 bytes in all: 1 to 10, 14 and 18 pass, 11
// to 13 would cut the number and 15 to 17 the suffix.
bool TCtreeTable::setLengthFits(int index, int length) {
    if (index < 0 || static_cast<unsigned>(index) >= numIndexes) return false;
    const IIDX& def = indexDefs[index];
    if (length < 1 || length > def.ikeylen) return false;
    int at = 0;
    for (int s = 0; s < def.inumseg; ++s) {
        const ISEG& seg = def.seg[s];
        unsigned kind = fieldInfo[seg.soffset].kind;
        bool number = kind == TFieldKindInt16 || kind == TFieldKindInt32 || kind == TFieldKindInt64 ||
                      kind == TFieldKindDouble;
        // Strings and binary fields may be cut anywhere. A number counts as whole only if its
        // segment is as long as its field, so a segment holding part of a number does not restrict
        // the length.
        if (number && length > at && length < at + seg.slength && seg.slength == getFieldLength(seg.soffset))
            return false;
        // Keeps the offset within the key at which the next segment starts.
        at += seg.slength;
    }
    int suffix = def.ikeydup ? duplicateSuffixLength() : 0;
    // A length may leave the suffix out or take all of it, but not stop inside it.
    return !(suffix && length > def.ikeylen - suffix && length < def.ikeylen);
}

// Returns 0 with the record read, the engine's code, or -1 for a failure found here. noRecordFlag
// is cleared on every path and set again only when the engine finds no record, so a caller can
// tell that from an error.
int TCtreeTable::navigate(int id, int index, void* key, void* record, int length) {
    const Navigation& op = navigations[id];
    if (op.kind == SetStart && !setLengthFits(index, length)) {
        // Refused before it is logged: the engine would refuse it and change nothing, so the
        // log has nothing to repeat, and the line would take `length` bytes of a key buffer
        // that holds fewer.
        noRecordFlag = 0;
        debug(1, "%s: significant length %d does not fit index %d\n", op.name, length, index);
        return ctERR_BAD_PARAMETER;
    }
    if (!indexServes(op.kind, index, numIndexes)) {
        // Refused before it is logged, as the engine refuses it and changes nothing: only a walk
        // takes -1 (the physical order), and a number past the table's indexes would reach another
        // table's file.
        noRecordFlag = 0;
        debug(1, "%s: index %d holds no %s\n", op.name, index, op.kind == Walk ? "order" : "key");
        return ctERR_BAD_PARAMETER;
    }
    if (op.kind == SetStart || op.kind == KeyTarget) {
        TranLog_appendTransactionHeader(op.line, 2);
        TranLog_appendField(index);
        // A set start logs just the significant bytes of the key; a key target logs the index's
        // full key size, so its buffer must hold that much.
        TranLog_appendField(op.kind == SetStart ? length : TranLog_getIndexBufSize(static_cast<unsigned>(index)), key);
        TranLog_doneAppend();
    } else {
        TranLog_addTransaction(op.line, index);
    }
    noRecordFlag = 0;
    if (!openFlag) {
        debug(1, "%s: file not opened\n", op.name);
        return -1;
    }
    // The engine's current set is the process's: the switch to this table's set and the set call
    // are made under one hold of cs, so that another thread's switch cannot come between them.
    bool inSet = op.kind == SetStart || op.kind == SetStep;
    // switchSet writes no log line, so the set check is logged here, as checkSetId does for
    // itself.
    if (inSet) TranLog_addTransaction(TranLog_OperationLine_CheckSetId);
    if (checkIndexingSuspended() != 0) {
        debug(1, "%s: cannot resume indexing\n", op.name);
        return -1;
    }
    ZBAutoCritSect lock(&cs, op.label);
    if (lock.failed()) return lock.getErrCode();
    if (inSet && switchSet() < 0) {
        debug(1, "%s: checkSetId failed\n", op.name);
        return -1;
    }
    // The index files are numbered right after the data file: with data file 20, index 2 is file
    // 23, and a walk's -1 gives 20, the data file itself.
    int code = callEngine(id, static_cast<COUNT>(datno() + 1 + index), key, record, length);
    // Runs while cs is still held, because REDVREC is given only the data file and reads the
    // record the search has just made current.
    if (code == 0) return finishVariableRead(op.name, index, record);
    // Running out of records is a normal end of a search, so it is returned without a message.
    if (code == ctERR_NO_RECORD) {
        noRecordFlag = 1;
        return code;
    }
    if (id == LastInSet)
        debug(1, "%s: %s failed, index %d code %d\n", op.name, op.call, index, code);
    else
        debug(1, "%s: %s failed, index %d code %d (%s)\n", op.name, op.call, index, code, errToString(code));
    return code;
}

// Reads a variable-length record in full, up to imageSize bytes, once a search has made it
// current; a fixed-length table needs nothing more. A null operation suppresses the message but
// not the error code.
int TCtreeTable::finishVariableRead(const char* operation, int index, void* record) {
    if (!varlenRecord) return 0;
    int code = REDVREC(datno(), record, imageSize);
    if (code != 0) {
        if (operation) debug(1, "%s: REDVREC failed, index %d code %d (%s)\n", operation, index, code, errToString(code));
        return code;
    }
    // Above 2, varlenRecord marks records that are stored packed and are expanded in the caller's
    // buffer, which must have room for the result.
    if (varlenRecord > 2 && unpackInPlace(record) != 0) return -1;
    return 0;
}

int TCtreeTable::firstInSet(int index, void* key, void* record, int length) {
    return navigate(FirstInSet, index, key, record, length);
}
int TCtreeTable::lastInSet(int index, void* key, void* record, int length) {
    return navigate(LastInSet, index, key, record, length);
}
// The steps take no key: they follow the set begun by firstInSet or lastInSet on the same index.
int TCtreeTable::nextInSet(int index, void* record) { return navigate(NextInSet, index, nullptr, record, 0); }
int TCtreeTable::previousInSet(int index, void* record) { return navigate(PreviousInSet, index, nullptr, record, 0); }
// The key searches pass length 0, as the key's size comes from the index.
int TCtreeTable::getGTERecord(int index, void* key, void* record) { return navigate(GetGTE, index, key, record, 0); }
int TCtreeTable::getGTRecord(int index, void* key, void* record) { return navigate(GetGT, index, key, record, 0); }
int TCtreeTable::getLTERecord(int index, void* key, void* record) { return navigate(GetLTE, index, key, record, 0); }
int TCtreeTable::getLTRecord(int index, void* key, void* record) { return navigate(GetLT, index, key, record, 0); }
int TCtreeTable::getRecord(int index, void* key, void* record) { return navigate(GetEqual, index, key, record, 0); }
// The four walks also accept index -1, for the physical order.
int TCtreeTable::nextRecord(int index, void* record) { return navigate(NextRecord, index, nullptr, record, 0); }
int TCtreeTable::previousRecord(int index, void* record) { return navigate(PreviousRecord, index, nullptr, record, 0); }
int TCtreeTable::firstRecord(int index, void* record) { return navigate(FirstRecord, index, nullptr, record, 0); }
int TCtreeTable::lastRecord(int index, void* record) { return navigate(LastRecord, index, nullptr, record, 0); }

// The switch holds only until cs is released, so the set searches do not rely on an earlier call
// of this method and switch again under their own lock.
int TCtreeTable::checkSetId() {
    TranLog_addTransaction(TranLog_OperationLine_CheckSetId);
    ZBAutoCritSect lock(&cs, "TCtreeTable::checkSetId");
    if (lock.failed()) return lock.getErrCode();
    return switchSet();
}

// Call with cs held, since currentSetId describes the engine's state for the whole process. It
// returns 0 if this table's set is current afterwards and -1 if not.
int TCtreeTable::switchSet() {
    if (setId == currentSetId) return 0;
    int code = CHGSET(static_cast<COUNT>(setId));
    if (code != 0) {
        debug(1, "checkSetId: CHGSET failed, target %d current %d code %d (%s)\n", setId, currentSetId, code,
              errToString(code));
        return -1;
    }
    // Recorded only after CHGSET succeeds, so a failed switch is tried again by the next call.
    currentSetId = setId;
    return 0;
}
