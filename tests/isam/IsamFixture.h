// Sample tables for the engine's tests: a fixed-length table and a variable-length one, each
// with a unique index and an index with duplicates, defined through the calls as the table
// layer defines them.
#pragma once

#include "isam/ctree.h"
#include "support/TestSupport.h"

#include <cstdint>
#include <cstring>
#include <functional>
#include <sys/types.h>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace isamtest {

// The disk syncs (fdatasync) this test program made so far.
long countedSyncs();

struct FixedRec {
    uint32_t id;
    int32_t value;
    char name[24];
    uint64_t big;
};
static_assert(sizeof(FixedRec) == 40, "fixed record layout");

// Image of the variable-length table: a fixed part (id) and two strings.
struct VarImage {
    uint32_t id;
    char a[65];
    char b[201];
};

enum class Kind { Fixed, Variable };

// One table definition: IFIL, its indexes, segments and field schema.
class TableDef {
public:
    TableDef(Kind kind, const std::string& base, bool huge);
    IFIL ifil{};
    IIDX idx[2]{};
    ISEG seg[2]{};
    std::vector<DODA> doda;
    Kind kind;
    bool huge;
    std::string base;

    // Creates the files (left open); datno or -1.
    COUNT create();
    // Opens by path; datno or -1.
    COUNT open(COUNT mode = ctOPEN_EXCLUSIVE);
    uint32_t suffix() const { return huge ? 8 : 4; }
    uint32_t nameKeyLength() const { return uint32_t(idx[1].ikeylen); }

private:
    FixedRec fixedImage_{};
    VarImage varImage_{};
    std::vector<char> baseText_;
};

FixedRec fixedRecord(uint32_t id, int32_t value, const std::string& name, uint64_t big = 0);
// The packed form of a variable-length record: id, then a and b with their NULs.
std::vector<uint8_t> varRecord(uint32_t id, const std::string& a, const std::string& b);
uint32_t varId(const std::vector<uint8_t>& packed);
std::string varA(const std::vector<uint8_t>& packed);
std::string varB(const std::vector<uint8_t>& packed);

// Keys in the caller's form.
std::vector<uint8_t> idKey(uint32_t id);
std::vector<uint8_t> nameKey(const TableDef& t, const std::string& name, uint64_t suffix);

// A child process that runs `body` (which never returns) with the write end of a pipe; the
// parent gets the child's pid (-1 on failure) and the read end in `fd`.
pid_t forkWriter(const std::function<void(int)>& body, int& fd);

using idxtest::memoryTempDir;

// The instance, started once per test program.
void startEngine();
COUNT isamErr();
COUNT uerrCod();
COUNT sysioCod();

// The current record's offset, from GETCURP and ctGETHGH.
uint64_t currentOffset(COUNT datno);
// Offset of 8 bytes from a low half just returned and ctGETHGH.
uint64_t withHigh(LONG low);

// Reads the current variable-length record whole.
std::vector<uint8_t> readCurrentVar(COUNT datno);

// Records by id with their version: a fixed record's value, the number after the first letter
// of a variable record's first string.
using Versions = std::map<uint32_t, uint32_t>;
// Every record of one walk (index -1: the physical order). A record met twice, or a walk
// stopped by an error, fails the test.
Versions walkVersions(const TableDef& t, COUNT datno, int index);

} // namespace isamtest
