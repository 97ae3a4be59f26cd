// The file calls: create, open, close, rebuild, compact, definitions, modes, names.
#include "isam/Calls.h"
#include "isam/EngineTesting.h"

#include "base/PrivateNames.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <functional>
#include <fcntl.h>
#include <unistd.h>

using namespace isam;

namespace {

// Whether file number `filno` names a file opened alone (not as part of a table).
bool openedAlone(const Instance* I, COUNT filno) {
    return filno >= 0 && size_t(filno) < I->slots.size() && I->slots[size_t(filno)].kind == Slot::Alone;
}

bool readOnlyMode(int mode) { return (mode & ctFILMOD_READONLY) != 0; }

COUNT createFiles(Instance* I, pIFIL ifil, pXCREblk blocks, bool place = true) {
    if (!ifil || !ifil->pfilnam) return I->done(ctERR_BAD_PARAMETER);
    Definition def;
    int rc = def.takeIfil(*ifil);
    if (rc) return I->done(rc);
    RecordFileSetup setup;
    setup.variableLength = (ifil->dfilmod & ctFILMOD_VLENGTH) != 0;
    setup.fixedLength = ifil->dreclen;
    setup.fileMode = uint32_t(uint16_t(ifil->dfilmod)) & ~uint32_t(ctFILMOD_SHARED | ctFILMOD_READONLY | ctFILMOD_OPTION);
    setup.extendSize = ifil->dxtdsiz;
    if (blocks) {
        setup.eightByteOffsets = (blocks[0].x8mode & ctXCRE_8BYTE) != 0;
        if (blocks[0].lxtsiz) setup.extendSize = blocks[0].lxtsiz;
        std::memcpy(setup.dataBlock, &blocks[0], 64);
        std::memcpy(setup.indexBlock, &blocks[1], 64);
    }
    int count = 1 + int(def.indexes.size());
    int wanted = ifil->dfilno >= 0 ? ifil->dfilno : -1;
    if (I->allocate(wanted, count) < 0) return I->done(ctERR_NO_FILE_SLOTS);
    auto file = std::make_shared<DataFile>(I->config);
    rc = file->create(ifil->pfilnam, def, setup, place);
    if (rc) return finish(I, rc, *file);
    ifil->dfilno = COUNT(I->attach(file, wanted, count));
    return I->done(0);
}

// Opens a data file for a call that leaves it open under a number.
COUNT openFiles(Instance* I, const std::string& base, int wanted, const OpenOptions& options) {
    auto file = std::make_shared<DataFile>(I->config);
    int rc = file->open(base, options);
    if (rc) {
        finish(I, rc, *file);
        return -1;
    }
    int count = 1 + int(file->indexCount());
    int datno = I->attach(file, I->allocate(wanted, count) >= 0 ? wanted : -1, count);
    if (datno < 0) {
        file->close();
        I->done(ctERR_NO_FILE_SLOTS);
        return -1;
    }
    I->done(0);
    return COUNT(datno);
}

// Opens a closed table's files for one job and closes them again.
int withClosedFiles(Instance* I, const std::string& base, const OpenOptions& options,
                    const std::function<int(DataFile&)>& job) {
    if (I->openByBase(base)) return ctERR_FILE_OPEN;
    DataFile file(I->config);
    int rc = file.open(base, options);
    if (rc == 0) rc = job(file);
    int rc2 = file.close();
    if (rc == 0) rc = rc2;
    if (rc) I->done(rc, sysCode(rc) ? file.lastErrno() : 0);
    return rc;
}

// Copies the sound records of an open table, in physical order, into a new data file at
// `path` with the table's setup, schema and permissions and the next generation. 0 or an ISAM
// code; a failure removes the copy.
int copyRecords(DataFile& f, const std::string& path, int& err) {
    RecordFile& src = f.records();
    RecordFileSetup setup;
    setup.variableLength = src.variableLength();
    setup.eightByteOffsets = src.eightByteOffsets();
    setup.fixedLength = src.fixedLength();
    setup.fileMode = src.fileMode();
    setup.extendSize = src.extendSize();
    setup.generation = src.generation() + 1;
    std::memcpy(setup.dataBlock, src.dataBlock(), 64);
    std::memcpy(setup.indexBlock, src.indexBlock(), 64);
    RecordFile dst;
    int r = dst.create(path, setup);
    err = dst.lastErrno();
    if (r) return r;
    privatenames::takeModeOf(f.base() + ".dat", path);
    dst.setLimit(src.limit());
    r = dst.writeMeta(f.definition().encode());
    ScanResult scanned;
    if (r == 0)
        r = src.scan(false,
                     [&](uint64_t, const std::vector<uint8_t>& rec) {
                         uint64_t off;
                         return dst.add(rec.data(), uint32_t(rec.size()), off);
                     },
                     scanned);
    int r2 = dst.close();
    if (r == 0) r = r2;
    if (r) {
        err = dst.lastErrno() ? dst.lastErrno() : src.lastErrno();
        ::unlink(path.c_str());
    }
    return r;
}

int rebuild(Instance* I, pIFIL ifil) {
    if (!ifil || !ifil->pfilnam) return I->done(ctERR_BAD_PARAMETER);
    OpenOptions o;
    o.writable = true;
    o.withIndexes = false;
    bool storeIt = ifil->dfilno == -99;
    int rc = withClosedFiles(I, ifil->pfilnam, o, [&](DataFile& f) {
        if (storeIt) {
            Definition d = f.definition();
            int r = d.takeIfil(*ifil);
            if (r) return r;
            if ((r = f.storeDefinition(d))) return r;
        }
        return f.rebuildIndexes();
    });
    return I->done(rc, rc ? I->block.sysiocod : 0);
}

// Copies of compactions of the table at `base` that died: ".dat" and ".idx" files after the
// copy's scratch name, and after the name builds before gave it ("<table>.<stamp>.compact").
// Builds before made a copy's index under a private name of the copy's own index, which only the
// copy's name tells: a copy met is the key to the index its dead maker was building.
void removeDeadCopies(const std::string& base) {
    using privatenames::Scratch;
    const std::initializer_list<Scratch> copies{{"compact", confined::Made::File, ".dat"},
                                                {"compact", confined::Made::File, ".idx"}};
    // The copies' indexes first: a death after them leaves the copies, the key to what is left.
    const std::vector<std::string> seen = privatenames::scratchNames(base, copies);
    if (!seen.empty()) {
        const size_t slash = base.rfind('/');
        const std::string folder = slash == std::string::npos ? std::string() : base.substr(0, slash + 1);
        std::vector<std::string> indexes;
        for (const std::string& name : seen) {
            // ".dat" and ".idx" are as long: the copy's name is what stands before either.
            indexes.push_back(folder + name.substr(0, name.size() - 4) + ".idx");
        }
        // Each only where its own maker has ended, as the copy's.
        privatenames::removeStalePrivateFiles(indexes);
    }
    testStep("dead-copies");
    privatenames::removeDead(base, copies);
    privatenames::removeOlderDead(base, copies);
}

} // namespace

COUNT CREIFILX(pIFIL ifil, pTEXT, pTEXT, LONG, pTEXT, pTEXT) {
    ENGINE_CALL(ctERR_NO_INSTANCE);
    return createFiles(I, ifil, nullptr);
}

COUNT CREIFILX8(pIFIL ifil, pTEXT, pTEXT, LONG, pTEXT, pTEXT, pXCREblk blocks) {
    ENGINE_CALL(ctERR_NO_INSTANCE);
    return createFiles(I, ifil, blocks);
}

COUNT CREIFILXP(pIFIL ifil, pXCREblk blocks) {
    ENGINE_CALL(ctERR_NO_INSTANCE);
    return createFiles(I, ifil, blocks, false);
}

COUNT PLCIFIL(COUNT datno) {
    ENGINE_CALL(ctERR_NO_INSTANCE);
    DataFile* f = I->dataFile(datno);
    if (!f) return I->done(ctERR_FILE_NUMBER);
    int rc = f->placeNames();
    if (rc == 0) return I->done(0);
    // The placing closed the files: their numbers go too.
    int err = f->lastErrno();
    I->detach(datno);
    return I->done(rc, err);
}

COUNT RBLIFILX(pIFIL ifil, pTEXT, pTEXT, LONG, pTEXT, pTEXT) {
    ENGINE_CALL(ctERR_NO_INSTANCE);
    return COUNT(rebuild(I, ifil));
}

COUNT RBLIFILX8(pIFIL ifil, pTEXT, pTEXT, LONG, pTEXT, pTEXT, pXCREblk) {
    ENGINE_CALL(ctERR_NO_INSTANCE);
    return COUNT(rebuild(I, ifil));
}

COUNT CMPIFILX(pIFIL ifil, pTEXT, pTEXT, LONG, pTEXT, pTEXT) {
    ENGINE_CALL(ctERR_NO_INSTANCE);
    if (!ifil || !ifil->pfilnam) return I->done(ctERR_BAD_PARAMETER);
    std::string base = ifil->pfilnam;
    if (I->openByBase(base)) return I->done(ctERR_FILE_OPEN);
    OpenOptions o;
    o.writable = true;
    o.withIndexes = false;
    // The table stays locked from the copy until the copy has the table's name: a writer of
    // another process is refused all along, and never writes into a file the rename unlinks.
    DataFile table(I->config);
    if (int rc = table.open(base, o)) return finish(I, rc, table);
    // Copies of compactions that died; ours has a name of its own, so that another compaction
    // of the table never removes or renames it.
    removeDeadCopies(base);
    ::unlink((base + ".dat.compact").c_str()); // the single copy name of earlier versions
    std::string copyBase = privatenames::make(base, "compact"); // ".dat" and ".idx" follow
    DataFile copy(I->config);
    auto undo = [&](int rc, int err) {
        copy.close();
        ::unlink((copyBase + ".dat").c_str());
        ::unlink((copyBase + ".idx").c_str());
        table.close();
        return I->done(rc, err);
    };
    int err = 0;
    int rc = copyRecords(table, copyBase + ".dat", err);
    if (rc) return undo(rc, sysCode(rc) ? err : 0);
    // The copy's indexes are built for its offsets while it is still private, under its lock, and
    // under the copy's own name: a death meanwhile leaves them to the next compaction's sweep.
    OpenOptions w;
    w.writable = true;
    w.privateCopy = true;
    if ((rc = copy.open(copyBase, w))) return undo(rc, sysCode(rc) ? copy.lastErrno() : 0);
    testStep("compact-rename");
    // The data file first: a cut before the index follows leaves an index of another
    // generation, which the next open rebuilds.
    if (int e = replaceFile(copyBase + ".dat", base + ".dat")) return undo(ctERR_WRITE, e);
    int e = replaceFile(copyBase + ".idx", base + ".idx");
    rc = copy.close();
    err = copy.lastErrno();
    table.close();
    if (e) {
        ::unlink((copyBase + ".idx").c_str());
        return I->done(ctERR_WRITE, e);
    }
    return I->done(rc, sysCode(rc) ? err : 0);
}

COUNT OPNIFILX(pIFIL ifil, pTEXT, pTEXT, pTEXT) {
    ENGINE_CALL(ctERR_NO_INSTANCE);
    if (!ifil || !ifil->pfilnam) return I->done(ctERR_BAD_PARAMETER);
    OpenOptions o;
    o.writable = !readOnlyMode(ifil->dfilmod);
    o.withIndexes = ifil->dnumidx > 0;
    COUNT datno = openFiles(I, ifil->pfilnam, ifil->dfilno >= 0 ? ifil->dfilno : -1, o);
    if (datno < 0) return I->block.isam_err;
    ifil->dfilno = datno;
    return 0;
}

COUNT CLIFIL(pIFIL ifil) {
    ENGINE_CALL(ctERR_NO_INSTANCE);
    if (!ifil) return I->done(ctERR_BAD_PARAMETER);
    return I->done(I->detach(ifil->dfilno));
}

COUNT PUTIFIL(pIFIL ifil) {
    ENGINE_CALL(ctERR_NO_INSTANCE);
    if (!ifil || !ifil->pfilnam) return I->done(ctERR_BAD_PARAMETER);
    // The modes and extension sizes; index definitions change only through a rebuild.
    auto apply = [&](DataFile& f) {
        Definition d = f.definition();
        d.dataMode = ifil->dfilmod;
        d.indexMode = ifil->ifilmod;
        d.dataExtend = ifil->dxtdsiz;
        d.indexExtend = ifil->ixtdsiz;
        return f.storeDefinition(d);
    };
    if (DataFile* open = I->openByBase(ifil->pfilnam)) return I->done(apply(*open));
    OpenOptions o;
    o.writable = true;
    int rc = withClosedFiles(I, ifil->pfilnam, o, apply);
    return rc ? COUNT(rc) : I->done(0);
}

LONG GETIFIL(COUNT datno, LONG length, pVOID buffer) {
    ENGINE_CALL(0);
    DataFile* f = I->dataFile(datno);
    if (!f) return I->done(ctERR_FILE_NUMBER), 0;
    size_t need = f->definition().ifilImageSize(f->base());
    I->done(0);
    if (length <= 0 || !buffer) return LONG(need);
    if (size_t(length) < need) return I->done(ctERR_BAD_PARAMETER), 0;
    f->definition().fillIfilImage(f->base(), static_cast<uint8_t*>(buffer));
    return LONG(need);
}

COUNT PUTDODA(COUNT datno, pDODA doda, UCOUNT count) {
    ENGINE_CALL(ctERR_NO_INSTANCE);
    DataFile* f = I->dataFile(datno);
    if (!f) return I->done(ctERR_FILE_NUMBER);
    return finish(I, f->putSchema(doda, count), *f);
}

COUNT UPDCIDX(COUNT keyno, pTEXT condition) {
    ENGINE_CALL(ctERR_NO_INSTANCE);
    int index;
    DataFile* f = I->keyNumber(keyno, index);
    if (!f || index < 0) return I->done(ctERR_BAD_PARAMETER);
    return finish(I, f->setCondition(size_t(index), condition ? condition : ""), *f);
}

COUNT OPNRFILX(COUNT filno, pTEXT path, COUNT mode, pTEXT) {
    ENGINE_CALL(-1);
    if (!path) return I->done(ctERR_BAD_PARAMETER), COUNT(-1);
    OpenOptions o;
    o.writable = !readOnlyMode(mode);
    return openFiles(I, basePath(path), filno, o);
}

COUNT CLRFIL(COUNT datno) {
    ENGINE_CALL(ctERR_NO_INSTANCE);
    // An index file opened alone is let go with its lock, its file left as it is.
    if (openedAlone(I, datno)) {
        I->slots[size_t(datno)] = Slot();
        return I->done(0);
    }
    DataFile* f = I->dataFile(datno);
    if (!f) return I->done(ctERR_FILE_NUMBER);
    int rc = I->detach(datno);
    return I->done(rc, rc ? I->block.sysiocod : 0);
}

COUNT OPNFIL(COUNT filno, pTEXT path, COUNT mode) {
    ENGINE_CALL(ctERR_NO_INSTANCE);
    if (!path) return I->done(ctERR_BAD_PARAMETER);
    std::string p = path;
    bool isIndex = p.size() > 4 && p.compare(p.size() - 4, 4, ".idx") == 0;
    if (!isIndex) {
        OpenOptions o;
        o.writable = !readOnlyMode(mode);
        o.withIndexes = false;
        COUNT datno = openFiles(I, basePath(path), filno, o);
        return datno < 0 ? I->block.isam_err : I->done(0);
    }
    // An index file alone (to delete or inspect it): the lock is the pair's, on its data file.
    if (!fileExists(p)) return I->done(ctERR_FILE_OPEN, ENOENT);
    int datno = I->allocate(filno, 1);
    if (datno < 0) return I->done(ctERR_NO_FILE_SLOTS);
    std::string lockPath = basePath(path) + ".dat";
    if (!fileExists(lockPath)) lockPath = p;
    auto lockFile = std::make_shared<File>();
    bool exclusive = !readOnlyMode(mode);
    int err = lockFile->open(lockPath, exclusive ? O_RDWR : O_RDONLY);
    if (!err) err = lockFile->lock(exclusive);
    if (err) return I->done(ctERR_FILE_OPEN, err);
    if (I->slots.size() <= size_t(datno)) I->slots.resize(size_t(datno) + 1);
    Slot& s = I->slots[size_t(datno)];
    s.kind = Slot::Alone;
    s.path = p;
    s.lock = lockFile;
    return I->done(0);
}

COUNT DELFIL(COUNT filno) {
    ENGINE_CALL(ctERR_NO_INSTANCE);
    if (filno < 0 || size_t(filno) >= I->slots.size()) return I->done(ctERR_FILE_NUMBER);
    Slot& s = I->slots[size_t(filno)];
    if (s.kind == Slot::Alone) {
        std::string path = s.path;
        int e = ::unlink(path.c_str()) == 0 ? 0 : errno;
        s = Slot();
        return I->done(e ? ctERR_FILE_OPEN : 0, e);
    }
    DataFile* f = I->dataFile(filno);
    if (!f) return I->done(ctERR_FILE_NUMBER);
    // A create whose files never took their names: its close removes them, and the table's
    // names, if they are there, are another create's.
    if (!f->placed()) return I->done(I->detach(filno));
    std::string base = f->base();
    // The names go while the table is still locked: a writer of another process that opens
    // meanwhile is refused, or finds no table, and never writes into the removed files.
    int e = removeTableFiles(base);
    int rc = I->detach(filno);
    if (e && rc == 0) return I->done(ctERR_FILE_OPEN, e);
    return I->done(rc);
}

LONG GETFIL(COUNT filno, COUNT kind) {
    ENGINE_CALL(-1);
    if (openedAlone(I, filno)) {
        I->done(0);
        return 0;
    }
    DataFile* f = I->dataFile(filno);
    if (!f) return I->done(ctERR_FILE_NUMBER), -1;
    RecordFile& r = f->records();
    if (kind == ctGETFIL_MODE) {
        uint32_t mode = r.fileMode() | (r.variableLength() ? ctFILMOD_VLENGTH : 0);
        if (!f->writable()) mode |= ctFILMOD_SHARED | ctFILMOD_READONLY;
        I->done(0);
        return LONG(mode);
    }
    if (kind == ctGETFIL_XTDMODE) {
        uint32_t x8;
        std::memcpy(&x8, r.dataBlock(), 4);
        I->done(0);
        return LONG(r.eightByteOffsets() ? (x8 | ctXCRE_8BYTE) : (x8 & ~uint32_t(ctXCRE_8BYTE)));
    }
    I->done(ctERR_BAD_PARAMETER);
    return -1;
}

COUNT PUTFIL(COUNT filno, COUNT mode) {
    ENGINE_CALL(ctERR_NO_INSTANCE);
    DataFile* f = I->dataFile(filno);
    if (!f) return I->done(ctERR_FILE_NUMBER);
    uint32_t m = uint32_t(uint16_t(mode)) & ~uint32_t(ctFILMOD_SHARED | ctFILMOD_READONLY | ctFILMOD_OPTION | ctFILMOD_VLENGTH);
    return finish(I, f->putFileMode(m), *f);
}

COUNT GETNAM(COUNT filno, pTEXT buffer, VRLEN size, COUNT mode) {
    ENGINE_CALL(ctERR_NO_INSTANCE);
    bool open = I->dataFile(filno) || openedAlone(I, filno);
    if (!open) return I->done(ctERR_FILE_NUMBER);
    if (mode != ctGETNAM_IDXEXT || !buffer || size < 5) return I->done(ctERR_BAD_PARAMETER);
    std::memcpy(buffer, ".idx", 5);
    return I->done(0);
}

COUNT GETXCREBLK(COUNT filno, pXCREblk block) {
    ENGINE_CALL(ctERR_NO_INSTANCE);
    if (!block) return I->done(ctERR_BAD_PARAMETER);
    if (openedAlone(I, filno)) {
        std::memset(block, 0, sizeof *block);
        return I->done(0);
    }
    DataFile* f = I->dataFile(filno);
    if (!f) return I->done(ctERR_FILE_NUMBER);
    std::memcpy(block, f->records().dataBlock(), sizeof *block);
    if (f->records().eightByteOffsets()) block->x8mode |= ctXCRE_8BYTE;
    return I->done(0);
}
