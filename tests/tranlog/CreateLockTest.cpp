// Creates of logged tables in one folder by other processes: a create holds only its own table's
// steps, so a create stuck or killed in them keeps no other table of the folder waiting.
#include "LogTables.h"

#include "base/RyClock.h"
#include "config/ConfigStore.h"
#include "isam/EngineTesting.h"

#include <chrono>
#include <csignal>
#include <fcntl.h>
#include <sys/wait.h>

namespace {

class CreateLock : public TranLogFixture {
protected:
    int create(const std::string& name) { return createAt(dir.file(name)); }
    static int createAt(const std::string& path) {
        Probe<FixedTable> t;
        if (t.initialize(path.c_str()) != 0 || t.create() != 0 || !t.getOpenFlag()) return 1;
        return t.close(true);
    }
    // A child that creates the table at `path` and stops in its naming step, holding the table's
    // create steps (`asUser` >= 0: under that account); killed by the caller.
    static pid_t stuckCreator(const std::string& path, int asUser = -1) {
        int reached[2];
        if (pipe(reached) != 0) return -1;
        fflush(nullptr);
        pid_t child = fork();
        if (child == 0) {
            ::close(reached[0]);
            if (asUser >= 0 && (setgid(gid_t(asUser)) != 0 || setuid(uid_t(asUser)) != 0)) _exit(3);
            isam::testOnStep([&](const char* step) {
                if (std::string(step) != "create-name") return;
                if (::write(reached[1], "s", 1) != 1) _exit(2);
                pause();
            });
            _exit(createAt(path));
        }
        ::close(reached[1]);
        char got = 0;
        const bool stopped = ::read(reached[0], &got, 1) == 1;
        ::close(reached[0]);
        if (!stopped && child > 0) waitpid(child, nullptr, 0);
        return stopped ? child : -1;
    }
    // Whether a create of `path` beside a stuck creator of the same table met its hold: on a
    // clock that moves only by the wait, the wait ends at once and says so. `asUser` >= 0: the
    // create runs in a child under that account; `created` tells whether it made the table.
    bool metTheHold(const std::string& path, int asUser = -1, bool* created = nullptr) {
        auto attempt = [&]() {
            ryclock::FakeClock clock;
            ryclock::ScopedClock scoped(&clock);
            capture.clear();
            const int code = createAt(path);
            return (capture.contains("stayed locked by another create") ? 1 : 0) | (code == 0 ? 2 : 0);
        };
        int answer = 0;
        if (asUser < 0) {
            answer = attempt();
        } else {
            answer = idxtest::runInChild([&] {
                return setgid(gid_t(asUser)) != 0 || setuid(uid_t(asUser)) != 0 ? 4 : attempt();
            });
            EXPECT_TRUE(answer >= 0 && answer < 4) << "the child answered " << answer;
        }
        if (created) *created = answer >= 0 && (answer & 2) != 0;
        return answer >= 0 && (answer & 1) != 0;
    }
    // Milliseconds the call took.
    static long timed(const std::function<void()>& body) {
        auto started = std::chrono::steady_clock::now();
        body();
        return long(std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - started).count());
    }
};

} // namespace

TEST_F(CreateLock, AStuckOrKilledCreateKeepsNoOtherTableOfItsFolderWaiting) {
    // A child stops in the create of "stuck", after its Create line and before its naming.
    int reached[2];
    ASSERT_EQ(0, pipe(reached));
    fflush(nullptr);
    pid_t child = fork();
    if (child == 0) {
        ::close(reached[0]);
        isam::testOnStep([&](const char* step) {
            if (std::string(step) != "create-name") return;
            if (::write(reached[1], "s", 1) != 1) _exit(2);
            pause();
        });
        _exit(create("stuck"));
    }
    ASSERT_GT(child, 0);
    ::close(reached[1]);
    const int fd = reached[0];
    char got = 0;
    ASSERT_EQ(1, ::read(fd, &got, 1)) << "the child reached its naming";
    ::close(fd);

    // Well under the wait for a stuck holder of the same table.
    int code = -1;
    const long besideStuck = timed([&] { code = create("other"); });
    EXPECT_EQ(0, code);
    EXPECT_LT(besideStuck, 5000) << "ms: waited for another table's create";
    ::kill(child, SIGKILL);
    ASSERT_EQ(child, waitpid(child, nullptr, 0));
    const long afterDeath = timed([&] { code = create("stuck"); });
    EXPECT_EQ(0, code);
    EXPECT_LT(afterDeath, 5000) << "ms: waited for a dead holder";
    EXPECT_TRUE(exists("other.dat") && exists("stuck.dat"));
}

// One table, however its folder is named, and whatever the run folder or the account: a second
// creator of it waits for the first one's steps.
TEST_F(CreateLock, ACreateOfTheSameTableMeetsAStuckOneThroughALinkedFolder) {
    const std::string linked = dir.file("linked");
    ASSERT_EQ(0, symlink(dir.path().c_str(), linked.c_str()));
    pid_t child = stuckCreator(dir.file("same"));
    ASSERT_GT(child, 0);
    EXPECT_TRUE(metTheHold(linked + "/same"));
    ::kill(child, SIGKILL);
    waitpid(child, nullptr, 0);
}

TEST_F(CreateLock, ACreateOfATableOfALongOrOddNameMeetsAStuckOne) {
    // Each with a name of another table that a lock file's name could confuse with it.
    const std::pair<std::string, std::string> names[] = {{std::string(240, 'n'), std::string(239, 'n') + "m"},
                                                         {"odd name:*", "odd_name__"},
                                                         {".lead", "_lead"}};
    for (const auto& [name, other] : names) {
        pid_t child = stuckCreator(dir.file(name));
        ASSERT_GT(child, 0) << name;
        EXPECT_TRUE(metTheHold(dir.file(name))) << name;
        EXPECT_FALSE(metTheHold(dir.file(other))) << other << " waited for " << name;
        ::kill(child, SIGKILL);
        waitpid(child, nullptr, 0);
    }
}

TEST_F(CreateLock, ACreateOfTheSameTableMeetsAStuckOneWhereTheRunFolderCannotBeUsed) {
    // The run folder lies below a plain file: no lock file can be made there, by any account.
    idxtest::writeFile(dir.file("plain"), "x");
    ryconfig::ScopedValue run{"Base", "sRunDirectory", dir.file("plain") + "/run"};
    pid_t child = stuckCreator(dir.file("same"));
    ASSERT_GT(child, 0);
    EXPECT_TRUE(metTheHold(dir.file("same")));
    ::kill(child, SIGKILL);
    waitpid(child, nullptr, 0);
}

// Creators of one table under two accounts meet, and only there; a killed holder of either lets go.
class CreateLockOfAccounts : public CreateLock {
protected:
    static constexpr int kOther = 65534;
    void dropTable(const std::string& name) {
        for (const char* extension : {".dat", ".idx"}) ASSERT_EQ(0, unlink(dir.file(name + extension).c_str()));
    }
    void SetUp() override {
        if (geteuid() != 0) GTEST_SKIP() << "needs root to take another account";
        ASSERT_EQ(0, chmod(dir.path().c_str(), 0777));
    }
};

TEST_F(CreateLockOfAccounts, ACreateOfTheSameTableMeetsAStuckOneOfAnotherAccount) {
    pid_t child = stuckCreator(dir.file("same"), kOther);
    ASSERT_GT(child, 0) << "the other account reached its naming";
    bool created = true;
    EXPECT_TRUE(metTheHold(dir.file("same"), -1, &created));
    EXPECT_FALSE(created) << "a create past the wait's bound made the table";
    EXPECT_FALSE(metTheHold(dir.file("other"))) << "another table's create waited";
    ::kill(child, SIGKILL);
    waitpid(child, nullptr, 0);
    EXPECT_FALSE(metTheHold(dir.file("same"), -1, &created)) << "a killed holder kept its hold";
    EXPECT_TRUE(created);
}

// The log the other account made first (and may write), then a stuck create of this account.
TEST_F(CreateLockOfAccounts, AnotherAccountMeetsAStuckCreateOfThisOneOnlyForItsTable) {
    bool created = false;
    EXPECT_FALSE(metTheHold(dir.file("same"), kOther, &created));
    ASSERT_TRUE(created);
    dropTable("same");
    pid_t child = stuckCreator(dir.file("same"));
    ASSERT_GT(child, 0);
    EXPECT_TRUE(metTheHold(dir.file("same"), kOther));
    EXPECT_FALSE(metTheHold(dir.file("other"), kOther, &created)) << "another table's create waited";
    EXPECT_TRUE(created);
    ::kill(child, SIGKILL);
    waitpid(child, nullptr, 0);
}

// A folder the other account may read but not write: its create can neither make the table nor
// write its log, and neither waits nor leaves anything there.
TEST_F(CreateLockOfAccounts, AnotherAccountThatMayNotWriteTheFolderNeitherWaitsNorLeavesAFile) {
    ASSERT_EQ(0, chmod(dir.path().c_str(), 0755));
    pid_t child = stuckCreator(dir.file("same"));
    ASSERT_GT(child, 0);
    const std::vector<std::string> before = idxtest::listFolder(dir.path());
    bool created = true;
    EXPECT_FALSE(metTheHold(dir.file("same"), kOther, &created));
    EXPECT_FALSE(created);
    EXPECT_FALSE(metTheHold(dir.file("other"), kOther, &created));
    EXPECT_FALSE(created);
    EXPECT_EQ(before, idxtest::listFolder(dir.path()));
    ::kill(child, SIGKILL);
    waitpid(child, nullptr, 0);
}
