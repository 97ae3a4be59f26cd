// Crash safety: the index is derived data. A writer killed with SIGKILL at random points leaves
// a dirty table; the next open rebuilds the index by itself and finds every record whose add
// had returned (and none whose delete had returned).
#include "IsamFixture.h"

#include <csignal>
#include <random>
#include <set>
#include <sys/wait.h>
#include <unistd.h>

using namespace isamtest;

namespace {

#if defined(__SANITIZE_ADDRESS__)
constexpr int kTrials = 12;
#else
constexpr int kTrials = 40;
#endif

struct Message {
    char kind; // 'I' the op is about to run, 'C' it returned success
    char op;   // 'A' add, 'D' delete
    uint32_t id;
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

void send(int fd, char kind, char op, uint32_t id) {
    Message m{kind, op, id};
    if (::write(fd, &m, sizeof m) != sizeof m) _exit(5);
}

// The child: opens the table (rebuilding it when the last writer died) and changes it forever.
[[noreturn]] void writer(const std::string& base, int fd, uint32_t firstId, std::vector<uint32_t> present,
                         unsigned seed) {
    TableDef t(Kind::Fixed, base, true);
    COUNT d = t.open();
    if (d < 0) _exit(3);
    std::mt19937 rng(seed);
    for (uint32_t id = firstId;;) {
        if (!present.empty() && rng() % 5 == 0) {
            size_t pick = rng() % present.size();
            uint32_t victim = present[pick];
            send(fd, 'I', 'D', victim);
            std::vector<uint8_t> k = idKey(victim);
            FixedRec out{};
            if (EQLREC(COUNT(d + 1), k.data(), &out) != 0 || DELREC(d) != 0) _exit(4);
            present[pick] = present.back();
            present.pop_back();
            send(fd, 'C', 'D', victim);
        } else {
            send(fd, 'I', 'A', id);
            FixedRec r = fixedRecord(id, int32_t(id), "w" + std::to_string(id % 100), id);
            if (ADDREC(d, &r) != 0) _exit(4);
            present.push_back(id);
            send(fd, 'C', 'A', id);
            ++id;
        }
    }
}

} // namespace

TEST(IsamCrash, KilledWriterLosesNoChangeThatReturned) {
    startEngine();
    idxtest::TempDir dir;
    TableDef t(Kind::Fixed, dir.file("crash"), true);
    ASSERT_GE(t.create(), 0);
    ASSERT_EQ(0, CLRFIL(t.ifil.dfilno));
    std::set<uint32_t> present;
    uint32_t nextId = 1;
    std::mt19937 rng(4242);
    for (int trial = 0; trial < kTrials; ++trial) {
        SCOPED_TRACE("trial " + std::to_string(trial));
        int fds[2];
        ASSERT_EQ(0, ::pipe(fds));
        std::vector<uint32_t> known(present.begin(), present.end());
        pid_t pid = ::fork();
        ASSERT_GE(pid, 0);
        if (pid == 0) {
            ::close(fds[0]);
            writer(t.base, fds[1], nextId, known, unsigned(trial));
        }
        ::close(fds[1]);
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
            if (msg.op == 'A') {
                present.insert(msg.id);
                nextId = msg.id + 1;
            } else {
                present.erase(msg.id);
            }
        };
        for (int got = 0; got < wanted && readMessage(fds[0], m); ++got) take(m);
        ::kill(pid, SIGKILL);
        int status = 0;
        ASSERT_EQ(pid, ::waitpid(pid, &status, 0));
        ASSERT_TRUE(WIFSIGNALED(status)) << "writer ended by itself: " << WEXITSTATUS(status);
        while (readMessage(fds[0], m)) take(m); // changes that returned before the kill
        ::close(fds[0]);
        if (inFlight && last.op == 'A') nextId = last.id + 1;

        COUNT d = t.open();
        ASSERT_GE(d, 0) << isamErr();
        // The change in flight may or may not have happened; every other one did.
        std::set<uint32_t> found;
        FixedRec out{};
        for (COUNT rc = FRSREC(COUNT(d + 1), &out); rc == 0; rc = NXTREC(COUNT(d + 1), &out)) found.insert(out.id);
        if (inFlight) {
            if (last.op == 'A' && found.count(last.id)) present.insert(last.id);
            if (last.op == 'D' && !found.count(last.id)) present.erase(last.id);
        }
        ASSERT_EQ(present, found);
        ASSERT_EQ(present.size(), DATENT(d));
        // The physical order holds the same records.
        size_t walked = 0;
        for (COUNT rc = FRSREC(d, &out); rc == 0; rc = NXTREC(d, &out)) {
            ASSERT_TRUE(present.count(out.id));
            ++walked;
        }
        ASSERT_EQ(present.size(), walked);
        ASSERT_EQ(0, CLRFIL(d));
    }
}
