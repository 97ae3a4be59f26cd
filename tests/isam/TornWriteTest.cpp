// A writer that dies in the middle of any one of its writes (only the part before a 512-byte
// boundary landed) leaves a table whose physical order and indexes hold the same records, each
// as last written or, for the change in flight, as before it.
#include "IsamFixture.h"

#include "isam/EngineTesting.h"

#include <sys/wait.h>
#include <unistd.h>

using namespace isamtest;

namespace {

struct Step {
    char op; // 'W' rewrite, 'D' delete, 'A' add
    uint32_t id;
    size_t length; // of the second string: a rewrite to another length moves a variable record
};

std::vector<Step> script(Kind kind) {
    std::vector<Step> steps;
    for (uint32_t id = 1; id <= 12; ++id) steps.push_back({'W', id, 40});
    if (kind == Kind::Variable)
        for (uint32_t id = 1; id <= 4; ++id) steps.push_back({'W', id, 120 + id});
    for (uint32_t id = 6; id <= 8; ++id) steps.push_back({'D', id, 0});
    for (uint32_t id = 100; id <= 102; ++id) steps.push_back({'A', id, 40});
    return steps;
}

int put(const TableDef& t, COUNT d, uint32_t id, uint32_t version, size_t length, bool add) {
    if (t.kind == Kind::Fixed) {
        FixedRec r = fixedRecord(id, int32_t(version), "n" + std::to_string(id % 7), id);
        return add ? ADDREC(d, &r) : RWTREC(d, &r);
    }
    std::vector<uint8_t> r = varRecord(id, "v" + std::to_string(version) + "-" + std::string(id % 5, 'x'),
                                       std::string(length, char('a' + version % 26)));
    return add ? ADDVREC(d, r.data(), VRLEN(r.size())) : RWTVREC(d, r.data(), VRLEN(r.size()));
}

// Runs the script, telling the parent which step is about to run; dies in write `dieAt`.
[[noreturn]] void runScript(const TableDef& t, int fd, long dieAt) {
    COUNT d = const_cast<TableDef&>(t).open();
    if (d < 0) _exit(3);
    isam::testDieInWrite(dieAt);
    std::vector<Step> steps = script(t.kind);
    std::vector<uint8_t> image(sizeof(VarImage));
    for (uint32_t i = 0; i < steps.size(); ++i) {
        const Step& s = steps[i];
        if (::write(fd, &i, sizeof i) != sizeof i) _exit(5);
        std::vector<uint8_t> key = idKey(s.id);
        if (s.op != 'A' && EQLREC(COUNT(d + 1), key.data(), image.data()) != 0) _exit(4);
        int rc = s.op == 'D' ? DELREC(d) : put(t, d, s.id, i + 1, s.length, s.op == 'A');
        if (rc) _exit(4);
    }
    isam::testDieInWrite(0);
    _exit(CLRFIL(d) == 0 ? 0 : 6);
}

} // namespace

class IsamTornWrite : public ::testing::TestWithParam<Kind> {};

TEST_P(IsamTornWrite, DeathInAnyWriteLeavesEveryWalkHoldingOldOrNew) {
    startEngine();
    idxtest::TempDir dir;
    TableDef t(GetParam(), dir.file("torn"), false);
    COUNT d = t.create();
    ASSERT_GE(d, 0);
    // A gap that shifts the records off the 512-byte grid, so that fixed ones straddle it too.
    ASSERT_EQ(0, isam::testAppendGap(d, 40));
    Versions initial;
    for (uint32_t id = 1; id <= 12; ++id) {
        ASSERT_EQ(0, put(t, d, id, 0, 40, true));
        initial[id] = 0;
    }
    ASSERT_EQ(0, CLRFIL(d));
    const std::string dat = idxtest::readFile(t.base + ".dat"), idx = idxtest::readFile(t.base + ".idx");
    const std::vector<Step> steps = script(t.kind);
    long writes = 1;
    for (;; ++writes) {
        SCOPED_TRACE("death in write " + std::to_string(writes));
        idxtest::writeFile(t.base + ".dat", dat);
        idxtest::writeFile(t.base + ".idx", idx);
        int fd = -1;
        pid_t pid = forkWriter([&](int out) { runScript(t, out, writes); }, fd);
        ASSERT_GT(pid, 0);
        uint32_t step = 0, got;
        bool started = false;
        while (::read(fd, &got, sizeof got) == sizeof got) {
            step = got;
            started = true;
        }
        ::close(fd);
        int status = 0;
        ASSERT_EQ(pid, ::waitpid(pid, &status, 0));
        ASSERT_TRUE(WIFEXITED(status));
        if (WEXITSTATUS(status) == 0) break; // the script needs fewer writes
        ASSERT_EQ(isam::kDiedInWrite, WEXITSTATUS(status));
        ASSERT_TRUE(started);

        // Steps before `step` are done, `step` may be either way.
        Versions expected = initial;
        for (uint32_t i = 0; i < step; ++i) {
            if (steps[i].op == 'D')
                expected.erase(steps[i].id);
            else
                expected[steps[i].id] = i + 1;
        }
        COUNT r = t.open();
        ASSERT_GE(r, 0) << isamErr();
        Versions physical = walkVersions(t, r, -1);
        const Step& s = steps[step];
        auto it = physical.find(s.id);
        if (s.op == 'D' && it == physical.end()) expected.erase(s.id);
        if (s.op != 'D' && it != physical.end() && it->second == step + 1) expected[s.id] = step + 1;
        ASSERT_EQ(expected, physical);
        ASSERT_EQ(expected, walkVersions(t, r, 0));
        ASSERT_EQ(expected, walkVersions(t, r, 1));
        ASSERT_EQ(expected.size(), DATENT(r));
        ASSERT_EQ(0, CLRFIL(r));
    }
    EXPECT_GT(writes, long(steps.size())) << "every step writes";
}

INSTANTIATE_TEST_SUITE_P(Kinds, IsamTornWrite, ::testing::Values(Kind::Fixed, Kind::Variable),
                         [](const ::testing::TestParamInfo<Kind>& info) {
                             return info.param == Kind::Fixed ? std::string("Fixed") : std::string("Variable");
                         });
