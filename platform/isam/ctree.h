// The ISAM calls of the platform, answered by our own engine (platform/isam/).
//
// One instance per process (INTISAMX .. CLISAM). Every call returns 0 or an error code unless a
// result is named; after each call the three codes of the current instance block
// (GETCTREE(WCHCTREE())) tell more: uerr_cod (low-level), isam_err (ISAM level) and sysiocod
// (errno of a failed system call). There is no block before INTISAMX (GETCTREE gives null).
//
// File numbers: an open data file has a number datno; index i of it is key number
// datno + 1 + i. Passing datno itself where a key number is expected means the data file's
// physical record order.
//
// Record offsets are 64-bit values that pass in halves: the low half as an argument or result,
// the high half through ctSETHGH before a call and ctGETHGH after one. No record ever lies at an
// offset whose low half is 0.
//
// The engine is not thread-safe on its own: every call must be made under the caller's one lock.
#pragma once

#include <cstddef>
#include <cstdint>

// ---------------------------------------------------------------------------------------------
// Scalar types of the interface.
// ---------------------------------------------------------------------------------------------
typedef int16_t COUNT;   // signed 16-bit: file and key numbers, lengths of definitions, codes
typedef uint16_t UCOUNT; // unsigned 16-bit
typedef int32_t LONG;    // signed 32-bit: offset halves, modes
typedef uint32_t ULONG;  // unsigned 32-bit
typedef uint32_t VRLEN;  // length of a variable-length record or buffer
typedef int NINT;        // native int
typedef char TEXT;
typedef TEXT* pTEXT;
typedef void* pVOID;

// ---------------------------------------------------------------------------------------------
// Definition records (filled by the caller, stored by the engine in the data file).
// ---------------------------------------------------------------------------------------------

// One key segment: `slength` bytes taken from field number `soffset` of the record (schema
// segments: the position names a field of the DODA), folded by `segmode`.
struct ISEG {
    COUNT soffset; // field number in the DODA
    COUNT slength; // bytes of the segment in the key
    COUNT segmode; // ctSEG_SCHEMA (12): as stored; ctSEG_SCHEMA_UPPER (13): letters folded to upper case
};
typedef ISEG* pISEG;

// One index of a data file.
struct IIDX {
    COUNT ikeylen; // stored key length, the duplicate suffix included
    COUNT ikeytyp; // key type: stored, no effect on the engine
    COUNT ikeydup; // 1: duplicates allowed; the key ends in a 4- or 8-byte record-offset suffix
    COUNT inulkey; // null-key flag: stored
    COUNT iempchr; // padding byte of short string segments (low byte used)
    COUNT inumseg; // number of segments
    pISEG seg;     // the first of inumseg segments
    pTEXT ridxnam; // unused: keep null
    pTEXT aidxnam; // unused: keep null
    pVOID altseq;  // unused: keep null
};
typedef IIDX* pIIDX;

// A data file and its indexes (all of them in one index file next to it).
struct IFIL {
    pTEXT pfilnam; // path without extension: the files are pfilnam + ".dat" and pfilnam + ".idx"
    COUNT dfilno;  // data file number: -1 asks for one (set by the create and open calls);
                   // -99 makes RBLIFILX store this definition in the data file again
    UCOUNT dreclen; // fixed record length (for variable-length files: the fixed part)
    UCOUNT dxtdsiz; // data file extension size
    COUNT dfilmod;  // data file mode (ctFILMOD_* bits)
    COUNT dnumidx;  // number of indexes (0: the data file alone)
    UCOUNT ixtdsiz; // index file extension size
    COUNT ifilmod;  // index file mode (ctFILMOD_* bits)
    pIIDX ix;       // dnumidx index definitions
    pTEXT rfstfld;  // unused: keep null
    pTEXT rlstfld;  // unused: keep null
    COUNT tfilno;   // unused: keep 0
};
typedef IFIL* pIFIL;

// One field of the record schema (PUTDODA): name, address inside the caller's record image,
// field type code and length. The field's offset in the record is its address less the address
// of the image's first byte (the engine takes the image to start where the fixed fields start).
struct DODA {
    pTEXT fsymb;  // field name
    pVOID fadr;   // address of the field in the caller's record image
    UCOUNT ftype; // field type code (ctFT_*)
    UCOUNT flen;  // field length (a variable-length string: declared length + 1)
    UCOUNT fdec;  // unused: keep 0
    UCOUNT fclen; // unused: keep 0
    pTEXT fchnm;  // unused: keep null
};
typedef DODA* pDODA;

// Extended create block, 64 bytes, one per file (CREIFILX8, RBLIFILX8, GETXCREBLK).
struct XCREblk {
    ULONG x8mode;   // byte 0: ctXCRE_8BYTE (0x40) for 8-byte record offsets
    ULONG reserved1[4];
    ULONG lxtsiz;   // byte 20: file extension size in bytes
    ULONG reserved2[10];
};
typedef XCREblk* pXCREblk;
static_assert(sizeof(XCREblk) == 64, "extended create block is 64 bytes");
static_assert(offsetof(XCREblk, lxtsiz) == 20, "extension size at byte 20");

// The instance block of the current instance.
struct CTGVAR {
    COUNT uerr_cod; // low-level code of the last call
    COUNT isam_err; // ISAM code of the last ISAM-level call
    COUNT sysiocod; // errno of the last failed system call
};
typedef CTGVAR* pCTGVAR;

// ---------------------------------------------------------------------------------------------
// Constants.
// ---------------------------------------------------------------------------------------------

// Field type codes (DODA ftype).
enum : UCOUNT {
    ctFT_INT8 = 16,
    ctFT_UINT8 = 24,
    ctFT_INT16 = 33,
    ctFT_UINT16 = 41,
    ctFT_INT32 = 51,
    ctFT_UINT32 = 59,
    ctFT_DOUBLE = 103,
    ctFT_BINARY = 128,
    ctFT_FSTRING = 144, // fixed-length string
    ctFT_VSTRING = 146, // variable-length NUL-terminated string
    ctFT_UINT64 = 239,
};

// Segment modes.
enum : COUNT {
    ctSEG_SCHEMA = 12,       // bytes of a schema field as stored
    ctSEG_SCHEMA_UPPER = 13, // as 12, letters folded to upper case
};

// File mode bits (IFIL dfilmod/ifilmod, OPNRFILX mode, GETFIL/PUTFIL).
enum : COUNT {
    ctFILMOD_EXCLUSIVE = 0x0000,
    ctFILMOD_SHARED = 0x0001,
    ctFILMOD_VLENGTH = 0x0004, // data file of variable-length records
    ctFILMOD_READONLY = 0x0008,
    ctFILMOD_TRNMODE = 0x0030, // transaction mode: stored, no further effect
    ctFILMOD_OPTION = 0x4000,  // optional open flag: accepted, no effect
};
// OPNRFILX modes the table layer passes.
enum : COUNT { ctOPEN_EXCLUSIVE = 0, ctOPEN_SHARED_READONLY = 9 };

// GETFIL kinds.
enum : COUNT {
    ctGETFIL_MODE = 3,      // the file's mode
    ctGETFIL_XTDMODE = 26,  // the extended mode (bit ctXCRE_8BYTE: 8-byte offsets)
};
enum : ULONG { ctXCRE_8BYTE = 0x40 };

// Permission mask the table layer passes to the create and rebuild calls.
enum : LONG { ctPERMMASK_DEFAULT = 0x8DE };

// GETNAM mode that asks for the index file's extension, and the size of its buffer.
enum : COUNT { ctGETNAM_IDXEXT = 8 };
enum : VRLEN { ctGETNAM_BUFSIZE = 16 };

// UPDCURI mode after a rewrite.
enum : COUNT { ctUPDCURI_AFTER_REWRITE = 2 };

// Resources: the record size the table layer uses and the GETRES mode "by type".
enum : VRLEN { ctRESOURCE_SIZE = 1068 };
enum : COUNT { ctGETRES_BY_TYPE = 4 };

// INTISAMX mode the table layer passes; a node-size unit is 128 bytes.
enum : COUNT { ctINTISAM_MODE = 0x80 };
enum : NINT { ctNODE_UNIT = 128 };

// SYSCFG: size of the block and byte offset of the int32 count of open files.
enum : size_t { ctSYSCFG_SIZE = 1024, ctSYSCFG_OPENFILES = 816 };
// IOPERFORMANCE: size of the block; its first eight uint32 counters, in order: data buffer
// requests, data buffer hits, index buffer requests, index buffer hits, read operations, bytes
// read, write operations, bytes written.
enum : size_t { ctIOPERF_SIZE = 256, ctIOPERF_COUNTERS = 8 };

// TMPNAME: the longest prefix the table layer passes.
enum : VRLEN { ctTMPNAME_MAX = 1026 };

// Error codes the engine produces.
enum : COUNT {
    ctNO_ERROR = 0,
    ctERR_DUPLICATE_KEY = 2,   // add/rewrite would duplicate a key of a unique index
    ctERR_KEY_NOT_FOUND = 4,   // a key to delete is missing (index out of step)
    ctERR_FILE_OPEN = 12,      // file missing or locked by another opener
    ctERR_FILE_CREATE = 17,    // file cannot be created (exists, or no access)
    ctERR_FILE_NUMBER = 22,    // file number not open / not usable
    ctERR_NO_FILE_SLOTS = 46,  // no free file numbers
    ctERR_SEEK = 35,           // sysiocod holds errno
    ctERR_READ = 36,           // sysiocod holds errno; EBADMSG: record damaged on disk
    ctERR_WRITE = 37,          // sysiocod holds errno (ENOSPC included)
    ctERR_NODE_SIZE = 40,      // index file made with a larger node size than the instance's
    ctERR_NO_CURRENT = 100,    // no current record
    ctERR_NO_RECORD = 101,     // no record satisfies the request
    ctERR_NOT_ACTIVE = 158,    // the record at the offset is not an active record
    ctERR_NO_SCHEMA = 199,     // key extraction without a field schema
    ctERR_NO_INSTANCE = 120,   // no instance started
    ctERR_RES_BUFFER = 404,    // resource buffer too small
    ctERR_RES_EXISTS = 405,    // resource of that identity already added
    ctERR_RES_NOT_FOUND = 408, // no resource of that identity
    ctERR_DISK_FULL = 496,
    ctERR_MUST_REBUILD = 527,  // index stale and the file cannot be rebuilt by this opener
    ctERR_ABOVE_4GB = 648,     // a file with 4-byte offsets cannot grow past 4 GiB
    ctERR_BAD_PARAMETER = 749, // bad key number, length, buffer or expression
};

// ---------------------------------------------------------------------------------------------
// The calls.
// ---------------------------------------------------------------------------------------------

// Instance.
// Starts the process's instance: index buffers, file numbers, node size (units of 128 bytes),
// data buffers (sizes are cache hints; file numbers grow on demand). Safe to call again: a
// running instance answers 0 and keeps its sizes.
COUNT INTISAMX(COUNT idxBuffers, COUNT files, COUNT nodeSectors, COUNT dataBuffers, COUNT mode,
               pTEXT userId, pTEXT password, pTEXT server);
// Closes every open file (flushed, marked clean) and ends the instance.
COUNT CLISAM(void);
// Sets the prefix of the engine's temporary file names (rebuild and compact spill files); the
// prefix is a folder with the start of a name. 17 in uerr_cod when no file can be made there.
COUNT TMPNAME(pTEXT prefix, VRLEN maxLength);
// Fills a ctSYSCFG_SIZE block; the int32 at byte ctSYSCFG_OPENFILES is the number of files open.
COUNT SYSCFG(pVOID block);
// Fills a ctIOPERF_SIZE block with the instance's I/O counters (see ctIOPERF_COUNTERS).
COUNT IOPERFORMANCE(pVOID block);
// The instance block: WCHCTREE names the current instance, GETCTREE gives its block or null.
pTEXT WCHCTREE(void);
pCTGVAR GETCTREE(pTEXT instanceId);
// High half of an offset for the next offset-taking call, and of the last offset returned.
COUNT ctSETHGH(LONG high);
LONG ctGETHGH(void);

// Definitions (by IFIL).
// Creates pfilnam.dat and pfilnam.idx with 4-byte offsets (4-byte duplicate suffixes), opens
// both exclusively and sets ifil->dfilno. 17 when a file exists or cannot be made.
COUNT CREIFILX(pIFIL ifil, pTEXT dataExt, pTEXT indexExt, LONG permMask, pTEXT group, pTEXT password);
// As CREIFILX; blocks[0] is the data file's extended create block (ctXCRE_8BYTE: 8-byte offsets
// and suffixes), blocks[1] the index file's (and blocks[2] a spare).
COUNT CREIFILX8(pIFIL ifil, pTEXT dataExt, pTEXT indexExt, LONG permMask, pTEXT group, pTEXT password,
                pXCREblk blocks);
// Ours: as CREIFILX8 (blocks null: as CREIFILX), but both files stay under private names, open
// and locked, until PLCIFIL gives them their names. What is stored meanwhile (PUTDODA, resources)
// is in the data file before it is the table's; closing or deleting the file number first
// removes them. A death before PLCIFIL leaves no file a later open or create takes for the table.
COUNT CREIFILXP(pIFIL ifil, pXCREblk blocks);
// Gives the files of CREIFILXP their names, the data file first. 17 (the numbers closed, the
// files removed) when the table was made meanwhile or a name could not be given.
COUNT PLCIFIL(COUNT datno);
// Rebuilds pfilnam.idx from the records of pfilnam.dat (closed files), also recounting and
// repairing the data file; dfilno -99 stores this IFIL in the data file first.
COUNT RBLIFILX(pIFIL ifil, pTEXT dataExt, pTEXT indexExt, LONG permMask, pTEXT group, pTEXT password);
// As RBLIFILX, when the index file may be missing; blocks as for CREIFILX8 (may be null).
COUNT RBLIFILX8(pIFIL ifil, pTEXT dataExt, pTEXT indexExt, LONG permMask, pTEXT group, pTEXT password,
                pXCREblk blocks);
// Compacts pfilnam.dat (deleted space dropped, records move) and rebuilds its indexes.
COUNT CMPIFILX(pIFIL ifil, pTEXT dataExt, pTEXT indexExt, LONG permMask, pTEXT group, pTEXT password);
// Opens the files of the IFIL with its modes; dnumidx 0 opens the data file alone (adds then keep
// no index, and the index is rebuilt at the next full open). Sets ifil->dfilno.
COUNT OPNIFILX(pIFIL ifil, pTEXT dataExt, pTEXT indexExt, pTEXT password);
// Closes what OPNIFILX or CREIFILX opened (ifil->dfilno).
COUNT CLIFIL(pIFIL ifil);
// Stores the IFIL (modes, extension sizes) in the data file; opens pfilnam.dat itself when the
// file is closed.
COUNT PUTIFIL(pIFIL ifil);
// The definition stored in an open data file: with length 0 or a null buffer the bytes needed;
// else fills the buffer with an IFIL whose pointers point into the buffer, followed by its
// IIDX, ISEG and file-name bytes. 0 on failure.
LONG GETIFIL(COUNT datno, LONG length, pVOID buffer);
// Stores the field schema (count DODA entries) in the open data file.
COUNT PUTDODA(COUNT datno, pDODA doda, UCOUNT count);
// Attaches a condition to index keyno (only records meeting it get a key) and rebuilds that
// index; a null or empty text removes it. 749 for an expression the engine cannot read.
COUNT UPDCIDX(COUNT keyno, pTEXT condition);

// Files.
// Opens path (a ".dat") and its index file by the definition stored in it: filno -1 picks the
// lowest free numbers. mode ctOPEN_SHARED_READONLY or ctOPEN_EXCLUSIVE (+ ctFILMOD_OPTION).
// Result: datno, or -1 with isam_err 12 (missing or locked), 40 (node size), 527 (stale index
// that this opener cannot rebuild).
COUNT OPNRFILX(COUNT filno, pTEXT path, COUNT mode, pTEXT password);
// Closes a data file and its indexes: flushed, marked clean.
COUNT CLRFIL(COUNT datno);
// Opens one file alone (a ".dat" or a ".idx") under the given number.
COUNT OPNFIL(COUNT filno, pTEXT path, COUNT mode);
// Deletes the file opened under filno (closing it first).
COUNT DELFIL(COUNT filno);
// ctGETFIL_MODE: the file's mode; ctGETFIL_XTDMODE: the extended mode. -1 on failure.
LONG GETFIL(COUNT filno, COUNT kind);
// Sets the file's mode bits (stored at close).
COUNT PUTFIL(COUNT filno, COUNT mode);
// ctGETNAM_IDXEXT: the index file's extension (".idx") into buffer; the result is uerr_cod.
COUNT GETNAM(COUNT filno, pTEXT buffer, VRLEN size, COUNT mode);
// The file's extended create block.
COUNT GETXCREBLK(COUNT filno, pXCREblk block);

// Records. The add calls make the new record current; the rewrite and delete calls work on the
// current record (100 without one). All indexes change together or none does (2: duplicate).
COUNT ADDREC(COUNT datno, pVOID record);
COUNT ADDVREC(COUNT datno, pVOID record, VRLEN length);
COUNT DELREC(COUNT datno);
COUNT DELVREC(COUNT datno);
COUNT RWTREC(COUNT datno, pVOID record);
COUNT RWTVREC(COUNT datno, pVOID record, VRLEN length); // may move the record
// After a rewrite: keeps the rewritten record current with its new keys.
COUNT UPDCURI(COUNT datno, COUNT mode);
// What the last refused add, delete, rewrite or PUTDODA of the data file left for its next open:
// none of the change, the change whole (a later step of the call failed), or what cannot be told
// (the answer too for a file number not open).
enum : COUNT { ctREFUSED_NOTHING = 0, ctREFUSED_DONE = 1, ctREFUSED_UNKNOWN = 2 };
COUNT REFUSEDCHG(COUNT datno);
// Reads the whole current variable-length record (at most size bytes; 749 when it is longer,
// 158 when the current record was deleted).
COUNT REDVREC(COUNT datno, pVOID buffer, VRLEN size);

// Searches by key number (or datno: physical order). Each reads the record (a variable-length
// file: its fixed part) and makes it current; 101 when none qualifies.
COUNT FRSREC(COUNT keyno, pVOID buffer);
COUNT LSTREC(COUNT keyno, pVOID buffer);
COUNT NXTREC(COUNT keyno, pVOID buffer); // from the current record's key, also a deleted one
COUNT PRVREC(COUNT keyno, pVOID buffer);
// The target is a full key image in the caller's form (duplicate suffix included).
COUNT EQLREC(COUNT keyno, pVOID target, pVOID buffer);
COUNT GTEREC(COUNT keyno, pVOID target, pVOID buffer);
COUNT GTREC(COUNT keyno, pVOID target, pVOID buffer);
COUNT LTEREC(COUNT keyno, pVOID target, pVOID buffer);
COUNT LTREC(COUNT keyno, pVOID target, pVOID buffer);
// Sets: the keys whose first siglen bytes equal the target's, kept per set number (CHGSET).
COUNT FRSSET(COUNT keyno, pVOID target, pVOID buffer, COUNT siglen);
COUNT LSTSET(COUNT keyno, pVOID target, pVOID buffer, COUNT siglen);
COUNT NXTSET(COUNT keyno, pVOID buffer);
COUNT PRVSET(COUNT keyno, pVOID buffer);
// Makes `set` the current set number (a new number starts with no set defined).
COUNT CHGSET(COUNT set);

// Key walks, apart from the record position: the low half of the record's offset (0 at the end
// or on failure, with uerr_cod set), the key in the caller's form into keyBuffer.
LONG FRSKEY(COUNT keyno, pVOID keyBuffer);
LONG NXTKEY(COUNT keyno, pVOID keyBuffer);
LONG LSTKEY(COUNT keyno, pVOID keyBuffer);
LONG PRVKEY(COUNT keyno, pVOID keyBuffer);

// Offsets (with ctSETHGH before, ctGETHGH after).
// Makes the record at the offset current (recordImage and length are not used).
COUNT SETCURI(COUNT datno, LONG lowOffset, pVOID recordImage, VRLEN length = 0);
// Reads the record at the offset (a variable-length file: its fixed part); position unchanged.
COUNT REDREC(COUNT datno, LONG lowOffset, pVOID buffer);
// As REDREC and makes the record current.
COUNT REDIREC(COUNT datno, LONG lowOffset, pVOID buffer);
// Reads a whole variable-length record at the offset (749 when longer than size).
COUNT RDVREC(COUNT datno, LONG lowOffset, pVOID buffer, VRLEN size);
// As RDVREC and makes the record current; *length: buffer size in, record length out.
COUNT REDIVREC(COUNT datno, LONG lowOffset, pVOID buffer, VRLEN* length);
// Re-reads the current record (a variable-length file: its fixed part).
COUNT RRDREC(COUNT datno, pVOID buffer);
// Low half of the current record's offset; 0 with isam_err set when there is none.
LONG GETCURP(COUNT datno);
// Number of active records (low half; high half by ctGETHGH); uerr_cod 0 on success.
ULONG DATENT(COUNT datno);

// Position contexts: several independent current positions of one data file.
// Opens a context holding a copy of the position in use and makes it the one in use: its id, or -1.
COUNT OPNICON(COUNT datno, COUNT keyno, COUNT mode);
// Makes the context the one in use (the previous one keeps its position).
COUNT CHGICON(COUNT contextId);
// Closes the context; when it is the one in use, its position stays in use as the file's own.
COUNT CLSICON(COUNT contextId);

// Resources in the data file. The record starts with its identity: uint32 type, int32 number
// (-1: one resource per type).
// Adds one (405 when that identity exists).
COUNT ADDRES(COUNT datno, pVOID record, VRLEN length);
// Replaces one (408 when absent).
COUNT UPDRES(COUNT datno, pVOID record, VRLEN length);
// mode ctGETRES_BY_TYPE: identity points at the uint32 type. Non-zero when fetched; 0 with
// uerr_cod 408 (absent) or 404 (buffer too small).
LONG GETRES(COUNT datno, pVOID identity, pVOID buffer, VRLEN size, COUNT mode);
