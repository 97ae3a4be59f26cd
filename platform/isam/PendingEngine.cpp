// Stand-in answers for the engine calls until the engine itself is linked in: each is weak,
// so the engine's own definitions take its place, and each answers as an engine without an
// instance would (no instance block, every call failing).
#include "isam/ctree.h"

// Satisfies references to the engine's calls with bodies that keep no state and neither read nor
// write their arguments, so the order of calls has no effect on any answer. How failure looks
// depends on what a call returns: a status is ctERR_NO_INSTANCE, a pointer is null, and a number
// or position is 0 or -1. On ELF platforms a strong definition in a linked object replaces the
// weak one, but a static archive's member is not pulled in just to replace a weak symbol that is
// already defined. A signature must stay in step with the header's declaration, or the two may no
// longer name the same symbol.
#define PENDING __attribute__((weak))

PENDING COUNT INTISAMX(COUNT idxBuffers, COUNT files, COUNT nodeSectors, COUNT dataBuffers, COUNT mode, pTEXT userId, pTEXT password, pTEXT server) { return ctERR_NO_INSTANCE; }
// Closing fails just as opening does, so cleanup that runs after a failed INTISAMX gets an error
// here too.
PENDING COUNT CLISAM(void) { return ctERR_NO_INSTANCE; }
PENDING COUNT TMPNAME(pTEXT prefix, VRLEN maxLength) { return ctERR_NO_INSTANCE; }
PENDING COUNT SYSCFG(pVOID block) { return ctERR_NO_INSTANCE; }
PENDING COUNT IOPERFORMANCE(pVOID block) { return ctERR_NO_INSTANCE; }
// Null is the failure answer, as a pointer has no room for an error code; a caller has to test it
// before using the result.
PENDING pTEXT WCHCTREE(void) { return nullptr; }
PENDING pCTGVAR GETCTREE(pTEXT instanceId) { return nullptr; }
PENDING COUNT ctSETHGH(LONG high) { return ctERR_NO_INSTANCE; }
// Nothing is remembered from ctSETHGH: after ctSETHGH(1) this still answers 0. As 0 is also the
// high word of any offset below 4 GB, only the status of ctSETHGH shows the failure.
PENDING LONG ctGETHGH(void) { return 0; }
PENDING COUNT CREIFILX(pIFIL ifil, pTEXT dataExt, pTEXT indexExt, LONG permMask, pTEXT group, pTEXT password) { return ctERR_NO_INSTANCE; }
PENDING COUNT CREIFILX8(pIFIL ifil, pTEXT dataExt, pTEXT indexExt, LONG permMask, pTEXT group, pTEXT password, pXCREblk blocks) { return ctERR_NO_INSTANCE; }
PENDING COUNT RBLIFILX(pIFIL ifil, pTEXT dataExt, pTEXT indexExt, LONG permMask, pTEXT group, pTEXT password) { return ctERR_NO_INSTANCE; }
PENDING COUNT RBLIFILX8(pIFIL ifil, pTEXT dataExt, pTEXT indexExt, LONG permMask, pTEXT group, pTEXT password, pXCREblk blocks) { return ctERR_NO_INSTANCE; }
PENDING COUNT CMPIFILX(pIFIL ifil, pTEXT dataExt, pTEXT indexExt, LONG permMask, pTEXT group, pTEXT password) { return ctERR_NO_INSTANCE; }
PENDING COUNT OPNIFILX(pIFIL ifil, pTEXT dataExt, pTEXT indexExt, pTEXT password) { return ctERR_NO_INSTANCE; }
PENDING COUNT CLIFIL(pIFIL ifil) { return ctERR_NO_INSTANCE; }
PENDING COUNT PUTIFIL(pIFIL ifil) { return ctERR_NO_INSTANCE; }
// The result is a length, so failure is 0 and the buffer keeps what the caller had in it.
PENDING LONG GETIFIL(COUNT datno, LONG length, pVOID buffer) { return 0; }
PENDING COUNT PUTDODA(COUNT datno, pDODA doda, UCOUNT count) { return ctERR_NO_INSTANCE; }
PENDING COUNT UPDCIDX(COUNT keyno, pTEXT condition) { return ctERR_NO_INSTANCE; }
// Success would give a file number, not a status, and 0 can be a real file number; failure is
// therefore -1, and callers test for a negative result.
PENDING COUNT OPNRFILX(COUNT filno, pTEXT path, COUNT mode, pTEXT password) { return -1; }
PENDING COUNT CLRFIL(COUNT datno) { return ctERR_NO_INSTANCE; }
PENDING COUNT OPNFIL(COUNT filno, pTEXT path, COUNT mode) { return ctERR_NO_INSTANCE; }
PENDING COUNT DELFIL(COUNT filno) { return ctERR_NO_INSTANCE; }
// The value asked for comes back as the result, where 0 may be a proper answer, so -1 marks the
// failure.
PENDING LONG GETFIL(COUNT filno, COUNT kind) { return -1; }
PENDING COUNT PUTFIL(COUNT filno, COUNT mode) { return ctERR_NO_INSTANCE; }
// The buffer is not even terminated on this path, so its text may be used only after the status
// has been checked.
PENDING COUNT GETNAM(COUNT filno, pTEXT buffer, VRLEN size, COUNT mode) { return ctERR_NO_INSTANCE; }
PENDING COUNT GETXCREBLK(COUNT filno, pXCREblk block) { return ctERR_NO_INSTANCE; }
PENDING COUNT ADDREC(COUNT datno, pVOID record) { return ctERR_NO_INSTANCE; }
PENDING COUNT ADDVREC(COUNT datno, pVOID record, VRLEN length) { return ctERR_NO_INSTANCE; }
PENDING COUNT DELREC(COUNT datno) { return ctERR_NO_INSTANCE; }
PENDING COUNT DELVREC(COUNT datno) { return ctERR_NO_INSTANCE; }
PENDING COUNT RWTREC(COUNT datno, pVOID record) { return ctERR_NO_INSTANCE; }
PENDING COUNT RWTVREC(COUNT datno, pVOID record, VRLEN length) { return ctERR_NO_INSTANCE; }
PENDING COUNT UPDCURI(COUNT datno, COUNT mode) { return ctERR_NO_INSTANCE; }
PENDING COUNT REDVREC(COUNT datno, pVOID buffer, VRLEN size) { return ctERR_NO_INSTANCE; }
PENDING COUNT FRSREC(COUNT keyno, pVOID buffer) { return ctERR_NO_INSTANCE; }
PENDING COUNT LSTREC(COUNT keyno, pVOID buffer) { return ctERR_NO_INSTANCE; }
PENDING COUNT NXTREC(COUNT keyno, pVOID buffer) { return ctERR_NO_INSTANCE; }
PENDING COUNT PRVREC(COUNT keyno, pVOID buffer) { return ctERR_NO_INSTANCE; }
PENDING COUNT EQLREC(COUNT keyno, pVOID target, pVOID buffer) { return ctERR_NO_INSTANCE; }
PENDING COUNT GTEREC(COUNT keyno, pVOID target, pVOID buffer) { return ctERR_NO_INSTANCE; }
PENDING COUNT GTREC(COUNT keyno, pVOID target, pVOID buffer) { return ctERR_NO_INSTANCE; }
PENDING COUNT LTEREC(COUNT keyno, pVOID target, pVOID buffer) { return ctERR_NO_INSTANCE; }
PENDING COUNT LTREC(COUNT keyno, pVOID target, pVOID buffer) { return ctERR_NO_INSTANCE; }
PENDING COUNT FRSSET(COUNT keyno, pVOID target, pVOID buffer, COUNT siglen) { return ctERR_NO_INSTANCE; }
PENDING COUNT LSTSET(COUNT keyno, pVOID target, pVOID buffer, COUNT siglen) { return ctERR_NO_INSTANCE; }
PENDING COUNT NXTSET(COUNT keyno, pVOID buffer) { return ctERR_NO_INSTANCE; }
PENDING COUNT PRVSET(COUNT keyno, pVOID buffer) { return ctERR_NO_INSTANCE; }
PENDING COUNT CHGSET(COUNT set) { return ctERR_NO_INSTANCE; }
// The four key calls return a record position instead of a status: 0 means no entry, so a loop
// that runs until 0 ends before its first pass. The key buffer is left unfilled.
PENDING LONG FRSKEY(COUNT keyno, pVOID keyBuffer) { return 0; }
PENDING LONG NXTKEY(COUNT keyno, pVOID keyBuffer) { return 0; }
PENDING LONG LSTKEY(COUNT keyno, pVOID keyBuffer) { return 0; }
PENDING LONG PRVKEY(COUNT keyno, pVOID keyBuffer) { return 0; }
PENDING COUNT SETCURI(COUNT datno, LONG lowOffset, pVOID recordImage, VRLEN length) { return ctERR_NO_INSTANCE; }
PENDING COUNT REDREC(COUNT datno, LONG lowOffset, pVOID buffer) { return ctERR_NO_INSTANCE; }
PENDING COUNT REDIREC(COUNT datno, LONG lowOffset, pVOID buffer) { return ctERR_NO_INSTANCE; }
PENDING COUNT RDVREC(COUNT datno, LONG lowOffset, pVOID buffer, VRLEN size) { return ctERR_NO_INSTANCE; }
// Length is both input and output in the engine; here it keeps the caller's value, which must not
// be taken for the size of a record read.
PENDING COUNT REDIVREC(COUNT datno, LONG lowOffset, pVOID buffer, VRLEN* length) { return ctERR_NO_INSTANCE; }
PENDING COUNT RRDREC(COUNT datno, pVOID buffer) { return ctERR_NO_INSTANCE; }
PENDING LONG GETCURP(COUNT datno) { return 0; }
// The type is unsigned, so no negative value can mark a failure: 0 reads the same as an empty
// file.
PENDING ULONG DATENT(COUNT datno) { return 0; }
// The result is the context number that CHGICON and CLSICON take, so failure is -1 here, while
// those two return a status.
PENDING COUNT OPNICON(COUNT datno, COUNT keyno, COUNT mode) { return -1; }
PENDING COUNT CHGICON(COUNT contextId) { return ctERR_NO_INSTANCE; }
PENDING COUNT CLSICON(COUNT contextId) { return ctERR_NO_INSTANCE; }
PENDING COUNT ADDRES(COUNT datno, pVOID record, VRLEN length) { return ctERR_NO_INSTANCE; }
PENDING COUNT UPDRES(COUNT datno, pVOID record, VRLEN length) { return ctERR_NO_INSTANCE; }
// Returns 0 for no resource found, unlike ADDRES and UPDRES, which return a status; a loop over
// resources ends at once.
PENDING LONG GETRES(COUNT datno, pVOID identity, pVOID buffer, VRLEN size, COUNT mode) { return 0; }
