// Position contexts and resources.
#include "isam/Calls.h"

#include <cstring>

using namespace isam;

// Gives a data file several independent positions, each under an id, and passes resources to and
// from a file. contextOwner records the file number each id was opened on, so switching and
// closing take the id alone, while the position itself is kept by the DataFile. An id has to come
// from OPNICON before CHGICON or CLSICON accepts it, and closing it frees it for reuse.
COUNT OPNICON(COUNT datno, COUNT, COUNT) {
    ENGINE_CALL(-1);
    DataFile* f = I->dataFile(datno);
    if (!f) return I->done(ctERR_FILE_NUMBER), COUNT(-1);
    int id = 0;
    while (I->contextOwner.count(id) && id < 0x7FFF) ++id;
    // The search above takes the lowest free id: with 0 and 1 in use it stops at 2. It also stops
    // at 0x7FFF without having tested it, so that id is looked up here.
    if (I->contextOwner.count(id)) return I->done(ctERR_BAD_PARAMETER), COUNT(-1);
    f->openContext(id);
    I->contextOwner[id] = datno;
    I->done(0);
    return COUNT(id);
}

COUNT CHGICON(COUNT contextId) {
    ENGINE_CALL(ctERR_NO_INSTANCE);
    auto it = I->contextOwner.find(contextId);
    DataFile* f = it == I->contextOwner.end() ? nullptr : I->dataFile(it->second);
    // The recorded owner is not enough: its number must still name an open file, and that file
    // must still know the context.
    if (!f || !f->hasContext(contextId)) return I->done(ctERR_BAD_PARAMETER);
    f->useContext(contextId);
    return I->done(0);
}

COUNT CLSICON(COUNT contextId) {
    ENGINE_CALL(ctERR_NO_INSTANCE);
    auto it = I->contextOwner.find(contextId);
    DataFile* f = it == I->contextOwner.end() ? nullptr : I->dataFile(it->second);
    if (!f || !f->hasContext(contextId)) return I->done(ctERR_BAD_PARAMETER);
    f->closeContext(contextId);
    I->contextOwner.erase(it);
    return I->done(0);
}

COUNT ADDRES(COUNT datno, pVOID record, VRLEN length) {
    ENGINE_CALL(ctERR_NO_INSTANCE);
    DataFile* f = I->dataFile(datno);
    if (!f) return I->done(ctERR_FILE_NUMBER);
    int rc = f->addResource(static_cast<const uint8_t*>(record), length);
    return I->done(rc, rc ? f->lastErrno() : 0);
}

COUNT UPDRES(COUNT datno, pVOID record, VRLEN length) {
    ENGINE_CALL(ctERR_NO_INSTANCE);
    DataFile* f = I->dataFile(datno);
    if (!f) return I->done(ctERR_FILE_NUMBER);
    int rc = f->updateResource(static_cast<const uint8_t*>(record), length);
    return I->done(rc, rc ? f->lastErrno() : 0);
}

LONG GETRES(COUNT datno, pVOID identity, pVOID buffer, VRLEN size, COUNT) {
    ENGINE_CALL(0);
    DataFile* f = I->dataFile(datno);
    if (!f) return I->done(ctERR_FILE_NUMBER), 0;
    if (!identity) return I->done(ctERR_BAD_PARAMETER), 0;
    uint32_t type;
    // Only the first four bytes of identity are used, copied because the caller's pointer may not
    // be aligned.
    std::memcpy(&type, identity, 4);
    uint32_t index = 0;
    int rc = f->getResource(type, static_cast<uint8_t*>(buffer), size, index);
    I->done(rc);
    return rc ? 0 : LONG(index);
}
