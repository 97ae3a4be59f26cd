/*
 * Fills the engine's C structures for two sample tables, packs and unpacks their records and keys,
 * and reads whole tables back for comparison. A TableDef is set up once; create() or open() turns
 * it into open files and returns the data file's number, which the reading helpers take. Key
 * numbers follow from it: plus one for the id index, plus two for the name index. The engine hands
 * offsets over in two 32-bit halves, so withHigh has to run right after the call that gave the low
 * half.
 */
#include "IsamFixture.h"

#include <cstddef>
#include <cstdlib>
#include <filesystem>
#include <unistd.h>

namespace isamtest {

// The structures point into this very object (ifil to baseText_ and idx, idx to seg, doda to the
// images), so it must stay where it was built while they are in use.
TableDef::TableDef(Kind k, const std::string& b, bool h) : kind(k), huge(h), base(b) {
    baseText_.assign(base.begin(), base.end());
    baseText_.push_back('\0');
    ifil.pfilnam = baseText_.data();
    ifil.dfilno = -1;
    ifil.dxtdsiz = 4096;
    ifil.ixtdsiz = 4096;
    ifil.dnumidx = 2;
    ifil.ix = idx;
    idx[0].ikeylen = 4;
    idx[0].ikeydup = 0;
    idx[0].inumseg = 1;
    idx[0].seg = &seg[0];
    seg[0] = ISEG{0, 4, ctSEG_SCHEMA};
    idx[1].ikeydup = 1;
    idx[1].inumseg = 1;
    idx[1].seg = &seg[1];
    idx[1].iempchr = ' ';
    if (kind == Kind::Fixed) {
        ifil.dreclen = sizeof(FixedRec);
        ifil.dfilmod = 0;
        seg[1] = ISEG{2, 24, ctSEG_SCHEMA};
        // Equal names are told apart by a record offset behind them: 24 + 4 = 28 bytes, or 24 + 8
        // = 32 in a huge table.
        idx[1].ikeylen = COUNT(24 + suffix());
        FixedRec& r = fixedImage_;
        // Segments name a field by its place in this list (0 is id, 2 is name), so reordering it
        // changes what the indexes hold.
        doda = {DODA{const_cast<char*>("id"), &r.id, ctFT_UINT32, 4, 0, 0, nullptr},
                DODA{const_cast<char*>("value"), &r.value, ctFT_INT32, 4, 0, 0, nullptr},
                DODA{const_cast<char*>("name"), &r.name, ctFT_FSTRING, 24, 0, 0, nullptr},
                DODA{const_cast<char*>("big"), &r.big, ctFT_UINT64, 8, 0, 0, nullptr}};
    } else {
        ifil.dreclen = 4;
        ifil.dfilmod = ctFILMOD_VLENGTH;
        seg[1] = ISEG{1, 16, ctSEG_SCHEMA_UPPER};
        idx[1].ikeylen = COUNT(16 + suffix());
        VarImage& r = varImage_;
        doda = {DODA{const_cast<char*>("id"), &r.id, ctFT_UINT32, 4, 0, 0, nullptr},
                DODA{const_cast<char*>("a"), &r.a, ctFT_VSTRING, 65, 0, 0, nullptr},
                DODA{const_cast<char*>("b"), &r.b, ctFT_VSTRING, 201, 0, 0, nullptr}};
    }
}

COUNT TableDef::create() {
    ifil.dfilno = -1;
    COUNT rc;
    if (huge) {
        // One block for the data file and one for each of the two indexes.
        XCREblk blocks[3] = {};
        for (auto& b : blocks) {
            b.x8mode = ctXCRE_8BYTE;
            b.lxtsiz = 0x40000;
        }
        rc = CREIFILX8(&ifil, nullptr, nullptr, ctPERMMASK_DEFAULT, nullptr, nullptr, blocks);
    } else {
        rc = CREIFILX(&ifil, nullptr, nullptr, ctPERMMASK_DEFAULT, nullptr, nullptr);
    }
    if (rc) return -1;
    if (PUTDODA(ifil.dfilno, doda.data(), UCOUNT(doda.size()))) return -1;
    return ifil.dfilno;
}

COUNT TableDef::open(COUNT mode) {
    std::string path = base + ".dat";
    std::vector<char> p(path.begin(), path.end());
    p.push_back('\0');
    COUNT datno = OPNRFILX(-1, p.data(), mode, nullptr);
    ifil.dfilno = datno;
    return datno;
}

// A name of 24 bytes or more fills the field and leaves no NUL, so readers must bound its length.
FixedRec fixedRecord(uint32_t id, int32_t value, const std::string& name, uint64_t big) {
    FixedRec r{};
    r.id = id;
    r.value = value;
    std::memcpy(r.name, name.data(), std::min(name.size(), sizeof r.name));
    r.big = big;
    return r;
}

std::vector<uint8_t> varRecord(uint32_t id, const std::string& a, const std::string& b) {
    std::vector<uint8_t> out(4);
    std::memcpy(out.data(), &id, 4);
    out.insert(out.end(), a.begin(), a.end());
    out.push_back(0);
    out.insert(out.end(), b.begin(), b.end());
    out.push_back(0);
    return out;
}

uint32_t varId(const std::vector<uint8_t>& packed) {
    uint32_t id = 0;
    if (packed.size() >= 4) std::memcpy(&id, packed.data(), 4);
    return id;
}

std::string varA(const std::vector<uint8_t>& packed) {
    return packed.size() > 4 ? std::string(reinterpret_cast<const char*>(packed.data() + 4)) : "";
}

// With a = "ab", b starts at 4 + 2 + 1 = 7.
std::string varB(const std::vector<uint8_t>& packed) {
    size_t at = 4 + varA(packed).size() + 1;
    return packed.size() > at ? std::string(reinterpret_cast<const char*>(packed.data() + at)) : "";
}

std::vector<uint8_t> idKey(uint32_t id) {
    std::vector<uint8_t> k(4);
    std::memcpy(k.data(), &id, 4);
    return k;
}

std::vector<uint8_t> nameKey(const TableDef& t, const std::string& name, uint64_t suffix) {
    uint32_t segLen = t.kind == Kind::Fixed ? 24 : 16;
    std::vector<uint8_t> k(segLen + t.suffix(), ' ');
    std::memcpy(k.data(), name.data(), std::min<size_t>(name.size(), segLen));
    std::memcpy(k.data() + segLen, &suffix, t.suffix());
    return k;
}

pid_t forkWriter(const std::function<void(int)>& body, int& fd) {
    int fds[2];
    if (::pipe(fds) != 0) return -1;
    pid_t pid = ::fork();
    if (pid == 0) {
        ::close(fds[0]);
        body(fds[1]);
        // Reached only if body returns; _exit keeps the child from running on into the parent's
        // tests and exit handlers.
        _exit(1);
    }
    ::close(fds[1]);
    fd = fds[0];
    if (pid < 0) ::close(fd);
    return pid;
}

void startEngine() { ASSERT_EQ(0, INTISAMX(1200, 20, 32, 1200, ctINTISAM_MODE, nullptr, nullptr, nullptr)); }

COUNT isamErr() { return GETCTREE(WCHCTREE()) ? GETCTREE(WCHCTREE())->isam_err : COUNT(-1); }
COUNT uerrCod() { return GETCTREE(WCHCTREE()) ? GETCTREE(WCHCTREE())->uerr_cod : COUNT(-1); }
COUNT sysioCod() { return GETCTREE(WCHCTREE()) ? GETCTREE(WCHCTREE())->sysiocod : COUNT(-1); }

// GETCURP is evaluated first, as the argument, so the high half read inside withHigh belongs to
// this offset.
uint64_t currentOffset(COUNT datno) { return withHigh(GETCURP(datno)); }

// Going through uint32_t stops sign extension: high 1 and low -1 give 0x1FFFFFFFF, where a widened
// -1 would overwrite the high half.
uint64_t withHigh(LONG low) { return (uint64_t(uint32_t(ctGETHGH())) << 32) | uint32_t(low); }

std::vector<uint8_t> readCurrentVar(COUNT datno) {
    std::vector<uint8_t> buf(4 + 65 + 201);
    if (REDVREC(datno, buf.data(), VRLEN(buf.size())) != 0) return {};
    // The packed record ends after its second string's NUL.
    size_t at = 4;
    // For the strings "ab" and "c", at goes from 4 to 7 to 9, the packed length.
    for (int s = 0; s < 2 && at < buf.size(); ++s) at += std::strlen(reinterpret_cast<char*>(buf.data() + at)) + 1;
    buf.resize(std::min(at, buf.size()));
    return buf;
}

Versions walkVersions(const TableDef& t, COUNT datno, int index) {
    Versions found;
    // Index -1 gives the data file's own number, which walks in physical order.
    COUNT keyno = COUNT(datno + 1 + index);
    std::vector<uint8_t> buffer(sizeof(VarImage));
    for (COUNT rc = FRSREC(keyno, buffer.data());; rc = NXTREC(keyno, buffer.data())) {
        if (rc != 0) {
            EXPECT_EQ(ctERR_NO_RECORD, rc) << "walk of index " << index << " stopped on an error";
            break;
        }
        FixedRec fixed;
        std::memcpy(&fixed, buffer.data(), sizeof fixed);
        uint32_t id = fixed.id, version = uint32_t(fixed.value);
        if (t.kind == Kind::Variable) {
            std::vector<uint8_t> var = readCurrentVar(datno);
            id = varId(var);
            // Skips the leading letter, so "v12" gives 12; the string must not be empty.
            version = uint32_t(std::strtoul(varA(var).c_str() + 1, nullptr, 10));
        }
        EXPECT_TRUE(found.emplace(id, version).second) << "record " << id << " met twice";
    }
    return found;
}

} // namespace isamtest
