// The record calls: add, delete, rewrite, searches, sets, key walks and reads by offset.
#include "isam/Calls.h"

#include <algorithm>
#include <cstring>

using namespace isam;

namespace {

// Copies what a positioning call hands back: the whole record of a fixed-length file, the fixed
// part of a variable-length one.
void copyOut(DataFile& f, const std::vector<uint8_t>& record, pVOID buffer) {
    // A null buffer is accepted: the caller gets the new position without the bytes.
    if (!buffer) return;
    // With a fixed part of 20 bytes, a variable-length record of 50 gives 20 bytes and one of 12
    // gives 12; the rest of the caller's buffer is left as it was.
    size_t n = f.variableLength() ? std::min<size_t>(record.size(), f.fixedLength()) : record.size();
    if (n) std::memcpy(buffer, record.data(), n);
}

// A positioning call on a key number: runs `step` on the file and index, copies the record.
template <typename Step>
COUNT position(Instance* I, COUNT keyno, pVOID buffer, Step step) {
    int index;
    DataFile* f = I->keyNumber(keyno, index);
    if (!f) return I->done(ctERR_BAD_PARAMETER);
    // A negative index means the number names no key. It is passed on as it is, so each step
    // decides whether it can work without one.
    int rc = step(*f, index);
    // The step has already made the record current, so the copy comes from the position. After a
    // failure the caller's buffer stays untouched.
    if (rc == 0) copyOut(*f, f->current().record, buffer);
    return finish(I, rc, *f);
}

COUNT search(COUNT keyno, pVOID target, pVOID buffer, Seek mode) {
    ENGINE_CALL(ctERR_NO_INSTANCE);
    return position(I, keyno, buffer, [&](DataFile& f, int index) {
        // A search compares the target with the keys of an index, so a number without a key is
        // refused before seek.
        if (index < 0) return int(ctERR_BAD_PARAMETER);
        return f.seek(index, mode, static_cast<const uint8_t*>(target));
    });
}

COUNT walk(COUNT keyno, pVOID buffer, int (DataFile::*step)(int)) {
    ENGINE_CALL(ctERR_NO_INSTANCE);
    // Unlike search and the set calls, this lets a negative index through to the DataFile step,
    // which handles a walk without a key.
    return position(I, keyno, buffer, [&](DataFile& f, int index) { return (f.*step)(index); });
}

// A set of the current set number: defined by FRSSET/LSTSET, stepped by NXTSET/PRVSET.
COUNT defineSet(COUNT keyno, pVOID target, pVOID buffer, COUNT siglen,
                int (DataFile::*define)(int, KeySet&, const uint8_t*, size_t)) {
    ENGINE_CALL(ctERR_NO_INSTANCE);
    return position(I, keyno, buffer, [&](DataFile& f, int index) {
        // siglen must be positive before the cast below, as -1 would turn into a huge size_t.
        if (index < 0 || siglen <= 0) return int(ctERR_BAD_PARAMETER);
        // Sets are kept per pair of set number and key number, so sets 1 and 2 on the same key do
        // not disturb each other. The brackets create the entry if the pair is new, and hand an
        // existing one over to be defined again.
        return (f.*define)(index, I->sets[{I->currentSet, keyno}], static_cast<const uint8_t*>(target), size_t(siglen));
    });
}

COUNT stepSet(COUNT keyno, pVOID buffer, int (DataFile::*step)(int, KeySet&)) {
    ENGINE_CALL(ctERR_NO_INSTANCE);
    return position(I, keyno, buffer, [&](DataFile& f, int index) {
        if (index < 0) return int(ctERR_BAD_PARAMETER);
        // Looked up with find, not brackets, so that stepping a set nobody defined answers
        // ctERR_NO_RECORD and adds no blank entry.
        auto it = I->sets.find({I->currentSet, keyno});
        return it == I->sets.end() ? int(ctERR_NO_RECORD) : (f.*step)(index, it->second);
    });
}

// ADDVREC and RWTVREC: a whole variable-length record.
COUNT onVariableFile(COUNT datno, pVOID record, VRLEN length, int (DataFile::*op)(const uint8_t*, uint32_t)) {
    ENGINE_CALL(ctERR_NO_INSTANCE);
    DataFile* f = I->dataFile(datno);
    if (!f) return I->done(ctERR_FILE_NUMBER);
    // A length of the caller's choice only makes sense here; records of a fixed-length file go
    // through ADDREC and RWTREC, which use the file's own length.
    if (!f->variableLength()) return I->done(ctERR_BAD_PARAMETER);
    return finish(I, (f->*op)(static_cast<const uint8_t*>(record), length), *f);
}

// Works on the current record, so DELREC and DELVREC can share it: the length plays no part.
COUNT deleteRecord(COUNT datno) {
    ENGINE_CALL(ctERR_NO_INSTANCE);
    DataFile* f = I->dataFile(datno);
    if (!f) return I->done(ctERR_FILE_NUMBER);
    return finish(I, f->deleteCurrent(), *f);
}

// Moves along an index and hands back the key and the record's offset, not the record. A failure
// returns 0, and the codes in the instance block tell why.
LONG keyWalk(COUNT keyno, pVOID keyBuffer, int (DataFile::*step)(int, uint8_t*, uint64_t&)) {
    ENGINE_CALL(0);
    int index;
    DataFile* f = I->keyNumber(keyno, index);
    if (!f || index < 0) return I->done(ctERR_BAD_PARAMETER), 0;
    uint64_t offset = 0;
    int rc = (f->*step)(index, static_cast<uint8_t*>(keyBuffer), offset);
    if (rc) return finish(I, rc, *f), 0;
    I->done(0);
    // giveOffset returns the low half; the caller fetches the high half of a large offset with
    // ctGETHGH.
    return I->giveOffset(offset);
}

} // namespace

// ---------------------------------------------------------------------------------------------
// Records
// ---------------------------------------------------------------------------------------------

COUNT ADDREC(COUNT datno, pVOID record) {
    ENGINE_CALL(ctERR_NO_INSTANCE);
    DataFile* f = I->dataFile(datno);
    if (!f) return I->done(ctERR_FILE_NUMBER);
    // The call has no length argument, so the caller's record must hold at least fixedLength()
    // bytes. On a variable-length file this adds a record made of the fixed part alone.
    return finish(I, f->add(static_cast<const uint8_t*>(record), f->fixedLength()), *f);
}

COUNT ADDVREC(COUNT datno, pVOID record, VRLEN length) {
    return onVariableFile(datno, record, length, &DataFile::add);
}

COUNT REFUSEDCHG(COUNT datno) {
    // No path here calls done() once the instance is found, so the codes of the change being asked
    // about stay readable. Without an instance or a file the answer is "unknown", never "nothing
    // changed".
    ENGINE_CALL(ctREFUSED_UNKNOWN);
    DataFile* f = I->dataFile(datno);
    if (!f) return ctREFUSED_UNKNOWN;
    switch (f->lastRefusal()) {
    case DataFile::Refusal::Nothing:
        return ctREFUSED_NOTHING;
    case DataFile::Refusal::Done:
        return ctREFUSED_DONE;
    case DataFile::Refusal::Unknown:
        break;
    }
    return ctREFUSED_UNKNOWN;
}

COUNT DELREC(COUNT datno) { return deleteRecord(datno); }
COUNT DELVREC(COUNT datno) { return deleteRecord(datno); }

COUNT RWTREC(COUNT datno, pVOID record) {
    ENGINE_CALL(ctERR_NO_INSTANCE);
    DataFile* f = I->dataFile(datno);
    if (!f) return I->done(ctERR_FILE_NUMBER);
    // Checked before the two branches because the variable-length one reads fixedLength() bytes
    // from it directly.
    if (!record) return I->done(ctERR_BAD_PARAMETER);
    if (!f->variableLength())
        return finish(I, f->rewriteCurrent(static_cast<const uint8_t*>(record), f->fixedLength()), *f);
    // A variable-length record: the new fixed part before the stored variable part.
    Position& p = f->current();
    // The variable part is taken from the record held by the position, so there must be one, and
    // it must not have been deleted.
    if (!p.valid || p.deleted) return I->done(ctERR_NO_CURRENT);
    std::vector<uint8_t> whole(static_cast<const uint8_t*>(record), static_cast<const uint8_t*>(record) + f->fixedLength());
    // With a fixed part of 10 and a stored record of 35, bytes 10 to 34 are appended and the
    // length stays 35. A stored record of 8 has nothing to append and becomes 10 long. The result
    // is built in its own vector, so the data passed on does not point into the position's record.
    if (p.record.size() > f->fixedLength()) whole.insert(whole.end(), p.record.begin() + f->fixedLength(), p.record.end());
    return finish(I, f->rewriteCurrent(whole.data(), uint32_t(whole.size())), *f);
}

// Replaces the record as a whole, variable part included, where RWTREC keeps the stored variable
// part.
COUNT RWTVREC(COUNT datno, pVOID record, VRLEN length) {
    return onVariableFile(datno, record, length, &DataFile::rewriteCurrent);
}

COUNT UPDCURI(COUNT datno, COUNT) {
    ENGINE_CALL(ctERR_NO_INSTANCE);
    DataFile* f = I->dataFile(datno);
    if (!f) return I->done(ctERR_FILE_NUMBER);
    const Position& p = f->current();
    // Only reports whether there is a live current record; nothing is written.
    return I->done(p.valid && !p.deleted ? 0 : ctERR_NO_CURRENT);
}

COUNT REDVREC(COUNT datno, pVOID buffer, VRLEN size) {
    ENGINE_CALL(ctERR_NO_INSTANCE);
    DataFile* f = I->dataFile(datno);
    if (!f) return I->done(ctERR_FILE_NUMBER);
    const Position& p = f->current();
    // A position can be valid and its record deleted, so the two cases get different codes.
    if (!p.valid) return I->done(ctERR_NO_CURRENT);
    if (p.deleted) return I->done(ctERR_NOT_ACTIVE);
    // All or nothing: a record of 120 bytes with a size of 100 fails and copies no part of it.
    if (!buffer || p.record.size() > size) return I->done(ctERR_BAD_PARAMETER);
    // The bytes come from the position, with no new read of the file; RRDREC is the call that
    // rereads. An empty vector may have a null data(), which memcpy must not be given even for
    // zero bytes.
    if (!p.record.empty()) std::memcpy(buffer, p.record.data(), p.record.size());
    return I->done(0);
}

// ---------------------------------------------------------------------------------------------
// Searches
// ---------------------------------------------------------------------------------------------

COUNT FRSREC(COUNT keyno, pVOID buffer) { return walk(keyno, buffer, &DataFile::first); }
COUNT LSTREC(COUNT keyno, pVOID buffer) { return walk(keyno, buffer, &DataFile::last); }
COUNT NXTREC(COUNT keyno, pVOID buffer) { return walk(keyno, buffer, &DataFile::next); }
COUNT PRVREC(COUNT keyno, pVOID buffer) { return walk(keyno, buffer, &DataFile::previous); }

// These five differ only in the Seek mode. The target is read by the engine and the record found
// goes to buffer, which may be null.
COUNT EQLREC(COUNT keyno, pVOID target, pVOID buffer) { return search(keyno, target, buffer, Seek::Equal); }
COUNT GTEREC(COUNT keyno, pVOID target, pVOID buffer) { return search(keyno, target, buffer, Seek::GreaterEqual); }
COUNT GTREC(COUNT keyno, pVOID target, pVOID buffer) { return search(keyno, target, buffer, Seek::Greater); }
COUNT LTEREC(COUNT keyno, pVOID target, pVOID buffer) { return search(keyno, target, buffer, Seek::LessEqual); }
COUNT LTREC(COUNT keyno, pVOID target, pVOID buffer) { return search(keyno, target, buffer, Seek::Less); }

// ---------------------------------------------------------------------------------------------
// Sets
// ---------------------------------------------------------------------------------------------

COUNT FRSSET(COUNT keyno, pVOID target, pVOID buffer, COUNT siglen) {
    return defineSet(keyno, target, buffer, siglen, &DataFile::setFirst);
}
COUNT LSTSET(COUNT keyno, pVOID target, pVOID buffer, COUNT siglen) {
    return defineSet(keyno, target, buffer, siglen, &DataFile::setLast);
}
// Needs an earlier FRSSET or LSTSET on the same key number under the same current set number.
COUNT NXTSET(COUNT keyno, pVOID buffer) { return stepSet(keyno, buffer, &DataFile::setNext); }
COUNT PRVSET(COUNT keyno, pVOID buffer) { return stepSet(keyno, buffer, &DataFile::setPrevious); }

COUNT CHGSET(COUNT set) {
    ENGINE_CALL(ctERR_NO_INSTANCE);
    // Any number is accepted without preparation. Sets under other numbers stay in the map, so
    // changing back lets NXTSET and PRVSET go on with them.
    I->currentSet = set;
    return I->done(0);
}

// ---------------------------------------------------------------------------------------------
// Key walks
// ---------------------------------------------------------------------------------------------

LONG FRSKEY(COUNT keyno, pVOID keyBuffer) { return keyWalk(keyno, keyBuffer, &DataFile::keyFirst); }
// No buffer size is passed, so the caller must provide room for a whole key of this index.
LONG NXTKEY(COUNT keyno, pVOID keyBuffer) { return keyWalk(keyno, keyBuffer, &DataFile::keyNext); }
LONG LSTKEY(COUNT keyno, pVOID keyBuffer) { return keyWalk(keyno, keyBuffer, &DataFile::keyLast); }
LONG PRVKEY(COUNT keyno, pVOID keyBuffer) { return keyWalk(keyno, keyBuffer, &DataFile::keyPrevious); }

// ---------------------------------------------------------------------------------------------
// Offsets
// ---------------------------------------------------------------------------------------------

COUNT SETCURI(COUNT datno, LONG lowOffset, pVOID, VRLEN) {
    ENGINE_CALL(ctERR_NO_INSTANCE);
    // Taken before any check that can return, so a high half given by ctSETHGH goes with this call
    // even when the call fails. The other calls by offset keep the same order.
    uint64_t offset = I->takeOffset(lowOffset);
    DataFile* f = I->dataFile(datno);
    if (!f) return I->done(ctERR_FILE_NUMBER);
    return finish(I, f->setCurrent(offset), *f);
}

COUNT REDREC(COUNT datno, LONG lowOffset, pVOID buffer) {
    ENGINE_CALL(ctERR_NO_INSTANCE);
    uint64_t offset = I->takeOffset(lowOffset);
    DataFile* f = I->dataFile(datno);
    if (!f) return I->done(ctERR_FILE_NUMBER);
    if (!buffer) return I->done(ctERR_BAD_PARAMETER);
    std::vector<uint8_t> record;
    // Reads into a vector of its own and does not go through setCurrent, as REDIREC does to make
    // the record current.
    int rc = f->readAt(offset, record);
    if (rc == 0) copyOut(*f, record, buffer);
    return finish(I, rc, *f);
}

COUNT REDIREC(COUNT datno, LONG lowOffset, pVOID buffer) {
    ENGINE_CALL(ctERR_NO_INSTANCE);
    uint64_t offset = I->takeOffset(lowOffset);
    DataFile* f = I->dataFile(datno);
    if (!f) return I->done(ctERR_FILE_NUMBER);
    if (!buffer) return I->done(ctERR_BAD_PARAMETER);
    // The record becomes current first and is then copied from the position; on a variable-length
    // file the caller gets the fixed part only.
    int rc = f->setCurrent(offset);
    if (rc == 0) copyOut(*f, f->current().record, buffer);
    return finish(I, rc, *f);
}

COUNT RDVREC(COUNT datno, LONG lowOffset, pVOID buffer, VRLEN size) {
    ENGINE_CALL(ctERR_NO_INSTANCE);
    uint64_t offset = I->takeOffset(lowOffset);
    DataFile* f = I->dataFile(datno);
    if (!f) return I->done(ctERR_FILE_NUMBER);
    std::vector<uint8_t> record;
    int rc = f->readAt(offset, record);
    // The read comes before the buffer check, so a bad offset is reported even if the buffer is
    // null or too small.
    if (rc) return finish(I, rc, *f);
    if (!buffer || record.size() > size) return I->done(ctERR_BAD_PARAMETER);
    // Copies the whole record, where REDREC gives only the fixed part of a variable-length one.
    if (!record.empty()) std::memcpy(buffer, record.data(), record.size());
    return I->done(0);
}

COUNT REDIVREC(COUNT datno, LONG lowOffset, pVOID buffer, VRLEN* length) {
    ENGINE_CALL(ctERR_NO_INSTANCE);
    uint64_t offset = I->takeOffset(lowOffset);
    DataFile* f = I->dataFile(datno);
    if (!f) return I->done(ctERR_FILE_NUMBER);
    if (!buffer || !length) return I->done(ctERR_BAD_PARAMETER);
    std::vector<uint8_t> record;
    int rc = f->readAt(offset, record);
    if (rc) return finish(I, rc, *f);
    // length carries the buffer's room in and the record's size out. With room for 100 and a
    // record of 250 the call fails but sets it to 250, so the caller can retry with enough room.
    if (record.size() > *length) {
        *length = VRLEN(record.size());
        return I->done(ctERR_BAD_PARAMETER);
    }
    // The position moves only once the record is known to fit. If this fails, buffer and length
    // are still as the caller left them.
    if ((rc = f->setCurrent(offset))) return finish(I, rc, *f);
    if (!record.empty()) std::memcpy(buffer, record.data(), record.size());
    *length = VRLEN(record.size());
    return I->done(0);
}

COUNT RRDREC(COUNT datno, pVOID buffer) {
    ENGINE_CALL(ctERR_NO_INSTANCE);
    DataFile* f = I->dataFile(datno);
    if (!f) return I->done(ctERR_FILE_NUMBER);
    // Refreshes the record the position holds, so the copy below shows what reread found and not
    // the bytes of an earlier call.
    int rc = f->reread();
    if (rc == 0) copyOut(*f, f->current().record, buffer);
    return finish(I, rc, *f);
}

LONG GETCURP(COUNT datno) {
    ENGINE_CALL(0);
    DataFile* f = I->dataFile(datno);
    if (!f) return I->done(ctERR_FILE_NUMBER), 0;
    const Position& p = f->current();
    // Only valid is tested, so the offset of a deleted current record is still returned. As 0 is
    // also the failure value, the codes tell the cases apart.
    if (!p.valid) return I->done(ctERR_NO_CURRENT), 0;
    I->done(0);
    return I->giveOffset(p.offset);
}

ULONG DATENT(COUNT datno) {
    ENGINE_CALL(0);
    DataFile* f = I->dataFile(datno);
    if (!f) return I->done(ctERR_FILE_NUMBER), 0;
    I->done(0);
    // The count is split like an offset: 4294967299 returns 3 and leaves 1 for ctGETHGH. The step
    // through uint32_t keeps a low half such as 3000000000 from being sign-extended where ULONG is
    // wider than 32 bits.
    return ULONG(uint32_t(I->giveOffset(f->records().recordCount())));
}
