// Walking the keys of an index without reading records, and reading records by their 8-byte
// offsets in the data file.
#include "ctree.h"
#include "ctree/isam_codes.h"

using namespace ctreecodes;

namespace {

// Moves over a table's index keys and turns record offsets into record images. A walk picks its
// engine call from a table, runs it under the table's lock and hands back only the low half of the
// record's 64-bit offset. The high half travels separately through the engine: the reads set it
// before their call, and the offset queries fetch it afterwards. The reads choose between fixed
// and variable-length calls by varlenRecord, and for values above 2 the packed image is spread out
// in the caller's buffer.
enum KeyWalk { First, Next, Last, Previous };

struct KeyWalkCall {
    const char* name;
    const char* label;
    LONG (*call)(COUNT, pVOID);
};

// Indexed directly by KeyWalk, so the rows must keep the order of the enum: Last is 2 and must
// find LSTKEY in the third row.
const KeyWalkCall keyWalks[] = {
    {"firstKey", "TCtreeTable::firstKey", FRSKEY},
    {"nextKey", "TCtreeTable::nextKey", NXTKEY},
    {"lastKey", "TCtreeTable::lastKey", LSTKEY},
    {"prevKey", "TCtreeTable::prevKey", PRVKEY},
};

} // namespace

int TCtreeTable::walkKey(int walk, int index, void* key, int& lowOffset) {
    const KeyWalkCall& op = keyWalks[walk];
    ZBAutoCritSect lock(&cs, op.label);
    if (lock.failed()) return lock.getErrCode();
    // Index files are numbered right after their data file: with datno() 5, index 0 is file 6 and
    // index 2 is file 8.
    LONG offset = op.call(static_cast<COUNT>(datno() + 1 + index), key);
    // Zero is the failure mark here, and the reason has to be fetched from uerrCod(). The caller's
    // lowOffset stays untouched in that case.
    if (offset == 0) {
        short code = uerrCod();
        debug(1, "%s failed, code %d (%s)\n", op.name, code, errToString(code));
        return -1;
    }
    lowOffset = offset;
    return 0;
}

int TCtreeTable::firstKey(int index, void* key, int& lowOffset) { return walkKey(First, index, key, lowOffset); }
int TCtreeTable::nextKey(int index, void* key, int& lowOffset) { return walkKey(Next, index, key, lowOffset); }
int TCtreeTable::lastKey(int index, void* key, int& lowOffset) { return walkKey(Last, index, key, lowOffset); }
int TCtreeTable::prevKey(int index, void* key, int& lowOffset) { return walkKey(Previous, index, key, lowOffset); }

int TCtreeTable::getCurrentOffset(int& low, int& high) {
    if (!tableOpened()) return -1;
    ZBAutoCritSect lock(&cs, "TCtreeTable::getCurrentOffset");
    if (lock.failed()) return lock.getErrCode();
    low = GETCURP(datno());
    short error = isamErr();
    // A low half of 0 is no failure by itself, since an offset that is a multiple of 4 GB has one.
    // Only together with an ISAM error does it mean that there is no current record to report.
    if (low == 0 && error != 0) {
        debug(1, "getCurrentOffset: GETCURP failed (code %hd '%s')\n", error, errToString(error));
        return -1;
    }
    // Read under the same lock as GETCURP, so that both halves belong to the same record.
    high = ctGETHGH();
    return 0;
}

int TCtreeTable::getCurrentOffset(unsigned long long& offset) {
    int low = 0, high = 0;
    int code = getCurrentOffset(low, high);
    // Both halves go through uint32_t first, or a negative low half would sign-extend over the
    // high one. High 1 with low 0x80000000 gives 0x180000000, which is 6442450944. On failure the
    // offset is left as it was.
    if (code == 0)
        offset = (static_cast<unsigned long long>(static_cast<uint32_t>(high)) << 32) | static_cast<uint32_t>(low);
    return code;
}

int TCtreeTable::getHighOffset() {
    ZBAutoCritSect lock(&cs, "TCtreeTable::getHighOffset");
    if (lock.failed()) return lock.getErrCode();
    return ctGETHGH();
}

int TCtreeTable::setCurrentRecord(unsigned long long offset, void* record) {
    ZBAutoCritSect lock(&cs, "TCtreeTable::setCurrentRecord");
    if (lock.failed()) return lock.getErrCode();
    // The high half must be set before SETCURI, which takes only the low 32 bits. Offset
    // 0x180000000 is split into 1 and 0x80000000.
    ctSETHGH(static_cast<LONG>(offset >> 32));
    int code = SETCURI(datno(), static_cast<LONG>(offset & 0xFFFFFFFFULL), nullptr, 0);
    if (code != 0) return code;
    return varlenRecord ? finishVariableRead(nullptr, 0, record) : RRDREC(datno(), record);
}

int TCtreeTable::readByOffset(void* record, int high, int low) {
    ZBAutoCritSect lock(&cs, "TCtreeTable::readByOffset");
    if (lock.failed()) return lock.getErrCode();
    ctSETHGH(high);
    int code = varlenRecord ? RDVREC(datno(), low, record, imageSize) : REDREC(datno(), low, record);
    if (code != 0) {
        debug(1, "ReadbyOffset: REDVREC failed, code %d (%s)\n", code, errToString(code));
        return code;
    }
    // Only values above 2 mean a packed image that must be spread out. The other nonzero values
    // use the variable-length read but keep the bytes as read.
    if (varlenRecord > 2 && unpackInPlace(record) != 0) return -1;
    return 0;
}

// Uses the fixed-length read whatever varlenRecord says and never unpacks, unlike readByOffset.
int TCtreeTable::readFixedByOffset(void* record, int high, int low) {
    ZBAutoCritSect lock(&cs, "TCtreeTable::readFixedByOffset");
    if (lock.failed()) return lock.getErrCode();
    ctSETHGH(high);
    int code = REDREC(datno(), low, record);
    if (code != 0) debug(1, "readFixedByOffset: RDREC failed, code %d (%s)\n", code, errToString(code));
    return code;
}

int TCtreeTable::ReadinISAMbyOffset(void* record, int high, int low) {
    ZBAutoCritSect lock(&cs, "TCtreeTable::ReadinISAMbyOffset");
    if (lock.failed()) return lock.getErrCode();
    ctSETHGH(high);
    if (!varlenRecord) {
        int code = REDIREC(datno(), low, record);
        if (code != 0) debug(1, "ReadinISAMbyOffset: ReadIsamData failed, code %d (%s)\n", code, errToString(code));
        return code;
    }
    // The engine writes the record's length back; the table's own image size stays as it is.
    VRLEN length = imageSize;
    int code = REDIVREC(datno(), low, record, &length);
    if (code != 0) {
        debug(1, "ReadinISAMbyOffset: ReadIsamVData failed, code %d (%s)\n", code, errToString(code));
        return code;
    }
    if (varlenRecord > 2 && unpackInPlace(record) != 0) return -1;
    return 0;
}
