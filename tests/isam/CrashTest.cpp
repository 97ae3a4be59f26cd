// Crash safety: the index is derived data. A writer killed with SIGKILL at random points leaves
// a dirty table; the next open rebuilds the index by itself, and the physical order and every
// index then hold the same records: each one whose add or rewrite had returned (as last
// written), none whose delete had returned.
#include "IsamFixture.h"

#include <csignal>
#include <cstring>
#include <cstdlib>
#include <random>
#include <sys/wait.h>
#include <unistd.h>

using namespace isamtest;

namespace {

// IDX_CRASH_TRIALS runs more (the long label runs thousands).
int trials() {
    if (const char* n = std::getenv("IDX_CRASH_TRIALS")) return std::max(1, std::atoi(n));
#if defined(__SANITIZE_ADDRESS__)
    return 8;
#else
    return 25;
#endif
}

struct Message {
    char kind; // 'I' the op is about to run, 'C' it returned success
    char op;   // 'A' add, 'D' delete, 'W' rewrite
    uint32_t id;
    uint32_t version;
} __attribute__((packed));

bool readMessage(int fd, Message& m) {
    size_t got = 0;
    while (got < sizeof m) {
        ssize_t r = ::read(fd, reinterpret_cast<char*>(&m) + got, sizeof m - got);
        if (r <= 0) return false;
        got += size_t(r);
    }
    return true;
}

void send(int fd, char kind, char op, uint32_t id, uint32_t version) {
    Message m{kind, op, id, version};
    if (::write(fd, &m, sizeof m) != sizeof m) _exit(5);
}

// The child: opens the table (rebuilding it when the last writer died) and changes it forever.
[[noreturn]] void writer(Kind kind, const std::string& base, int fd, uint32_t firstId, Versions present, unsigned seed) {
    TableDef t(kind, base, true);
    COUNT d = t.open();
    if (d < 0) _exit(3);
    std::mt19937 rng(seed);
    std::vector<uint32_t> ids;
    for (const auto& p : present) ids.push_back(p.first);
    auto write = [&](uint32_t id, uint32_t version, bool add) {
        if (kind == Kind::Fixed) {
            FixedRec r = fixedRecord(id, int32_t(version), "w" + std::to_string(id % 100), id);
            return add ? ADDREC(d, &r) : RWTREC(d, &r);
        }
        // A rewrite may move the record (its length changes).
        std::vector<uint8_t> r = varRecord(id, "v" + std::to_string(version), std::string(rng() % 200, 'v'));
        return add ? ADDVREC(d, r.data(), VRLEN(r.size())) : RWTVREC(d, r.data(), VRLEN(r.size()));
    };
    for (uint32_t id = firstId, version = seed * 100000u + 1;; ++version) {
        // Rewrites and deletes hold the table near a thousand records however many trials run.
        unsigned dice = rng() % 20, deletes = ids.size() > 1000 ? 9 : 4;
        if (!ids.empty() && dice < 5) {
            uint32_t which = ids[rng() % ids.size()];
            std::vector<uint8_t> k = idKey(which);
            std::vector<uint8_t> image(sizeof(VarImage));
            send(fd, 'I', 'W', which, version);
            if (EQLREC(COUNT(d + 1), k.data(), image.data()) != 0 || write(which, version, false) != 0) _exit(4);
            send(fd, 'C', 'W', which, version);
        } else if (!ids.empty() && dice < 5 + deletes) {
            size_t pick = rng() % ids.size();
            uint32_t victim = ids[pick];
            send(fd, 'I', 'D', victim, 0);
            std::vector<uint8_t> k = idKey(victim);
            std::vector<uint8_t> image(sizeof(VarImage));
            if (EQLREC(COUNT(d + 1), k.data(), image.data()) != 0 || DELREC(d) != 0) _exit(4);
            ids[pick] = ids.back();
            ids.pop_back();
            send(fd, 'C', 'D', victim, 0);
        } else {
            send(fd, 'I', 'A', id, version);
            if (write(id, version, true) != 0) _exit(4);
            ids.push_back(id);
            send(fd, 'C', 'A', id, version);
            ++id;
        }
    }
}

} // namespace

class IsamCrash : public ::testing::TestWithParam<Kind> {};

TEST_P(IsamCrash, KilledWriterLeavesEveryWalkHoldingWhatReturned) {
    startEngine();
    idxtest::TempDir dir;
    const Kind kind = GetParam();
    TableDef t(kind, dir.file("crash"), true);
    ASSERT_GE(t.create(), 0);
    ASSERT_EQ(0, CLRFIL(t.ifil.dfilno));
    Versions present;
    uint32_t nextId = 1;
    std::mt19937 rng(4242);
    const int count = trials();
    for (int trial = 0; trial < count; ++trial) {
        SCOPED_TRACE("trial " + std::to_string(trial));
        int fd = -1;
        pid_t pid = forkWriter([&](int out) { writer(kind, t.base, out, nextId, present, unsigned(trial + 1)); }, fd);
        ASSERT_GT(pid, 0);
        // Kill after a random number of changes; now and then at once (during the open and its
        // rebuild).
        int wanted = (trial % 5 == 0) ? 0 : int(rng() % 4000);
        Message m;
        bool inFlight = false;
        Message last{};
        auto take = [&](const Message& msg) {
            if (msg.kind == 'I') {
                inFlight = true;
                last = msg;
                return;
            }
            inFlight = false;
            if (msg.op == 'D') {
                present.erase(msg.id);
            } else {
                present[msg.id] = msg.version;
                if (msg.op == 'A') nextId = msg.id + 1;
            }
        };
        for (int got = 0; got < wanted && readMessage(fd, m); ++got) take(m);
        ::kill(pid, SIGKILL);
        int status = 0;
        ASSERT_EQ(pid, ::waitpid(pid, &status, 0));
        ASSERT_TRUE(WIFSIGNALED(status)) << "writer ended by itself: " << WEXITSTATUS(status);
        while (readMessage(fd, m)) take(m); // changes that returned before the kill
        ::close(fd);
        if (inFlight && last.op == 'A') nextId = last.id + 1;

        COUNT d = t.open();
        ASSERT_GE(d, 0) << isamErr();
        Versions physical = walkVersions(t, d, -1);
        // The change in flight may or may not have happened; every other one did.
        if (inFlight) {
            auto it = physical.find(last.id);
            if (last.op == 'A' && it != physical.end()) present[last.id] = last.version;
            if (last.op == 'D' && it == physical.end()) present.erase(last.id);
            if (last.op == 'W' && it != physical.end() && it->second == last.version) present[last.id] = last.version;
        }
        ASSERT_EQ(present, physical);
        for (int index = 0; index < 2; ++index) ASSERT_EQ(present, walkVersions(t, d, index)) << "index " << index;
        ASSERT_EQ(present.size(), DATENT(d));
        ASSERT_EQ(0, CLRFIL(d));
    }
}

INSTANTIATE_TEST_SUITE_P(Kinds, IsamCrash, ::testing::Values(Kind::Fixed, Kind::Variable),
                         [](const ::testing::TestParamInfo<Kind>& info) {
                             return info.param == Kind::Fixed ? std::string("Fixed") : std::string("Variable");
                         });
