// Locks of one object (CNamedMutex::kOwnObject): one file per object in a folder of the
// account's own, waits as long as the holder said it may hold, a killed holder's lock free at
// once, no file left once let go, and this process alone where the account has no folder.
#include "base/CNamedMutex.h"

#include "base/ConfinedOpen.h"
#include "base/RyClock.h"
#include "config/ConfigStore.h"
#include "support/ForkedHolder.h"
#include "support/TestSupport.h"

#include <gtest/gtest.h>

#include <chrono>
#include <csignal>
#include <fcntl.h>
#include <filesystem>
#include <functional>
#include <sys/stat.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

namespace {

class ObjectMutex : public ::testing::Test {
protected:
    std::string lockFolder() const { return dir.file("run/ry-locks-" + std::to_string(::geteuid())); }

    idxtest::TempDir dir;
    ryconfig::ScopedValue run{"Base", "sRunDirectory", dir.file("run")};
    ObjectMutex() { ::mkdir(dir.file("run").c_str(), 0755); }
};

// A fresh shared sticky folder holding folders A and B and, unless `linkOwner` is 1, the link
// "ry" to A of that owner: the run folder to configure (the link, or A itself).
std::string runThroughSharedLink(const std::string& shared, uid_t linkOwner) {
    std::filesystem::remove_all(shared);
    EXPECT_EQ(0, ::mkdir(shared.c_str(), 01777));
    EXPECT_EQ(0, ::chmod(shared.c_str(), 01777));
    EXPECT_EQ(0, ::mkdir((shared + "/A").c_str(), 0755));
    EXPECT_EQ(0, ::mkdir((shared + "/B").c_str(), 0755));
    if (linkOwner == 1) return shared + "/A";
    const std::string link = shared + "/ry";
    EXPECT_EQ(0, ::symlink("A", link.c_str()));
    EXPECT_EQ(0, ::lchown(link.c_str(), linkOwner, linkOwner));
    return link;
}

} // namespace

// Names that a byte-for-byte cleaning would make alike, and names past a file name's length,
// are locks of their own; every file goes with its holder.
TEST_F(ObjectMutex, EachObjectHasItsOwnFileAndNoneIsLeft) {
    const std::string names[] = {"a/b", "a_b", "a%2Fb", ".a", "_a", std::string(300, 'x'), std::string(300, 'x') + "y"};
    std::vector<std::unique_ptr<CNamedMutex>> held;
    for (const std::string& name : names) {
        held.emplace_back(new CNamedMutex(name, CNamedMutex::kOwnObject));
        EXPECT_TRUE(held.back()->lock(0)) << name << ": " << held.back()->getErrorText();
        EXPECT_TRUE(held.back()->crossProcess());
    }
    EXPECT_EQ(std::size(names), idxtest::listFolder(lockFolder()).size());
    struct stat st;
    ASSERT_EQ(0, ::stat(lockFolder().c_str(), &st));
    EXPECT_EQ(0700u, st.st_mode & 0777u);
    held.clear();
    EXPECT_TRUE(idxtest::listFolder(lockFolder()).empty());
}

// Another process holds the object (it told how long it may hold, or it says nothing): a waiter
// waits that long even past its own limit, then gives up; a killed holder frees it at once.
TEST_F(ObjectMutex, AWaiterOutlastsWhatTheHolderAnnouncedAndAKilledHolderFreesIt) {
    struct {
        int64_t announced;   // 0: nothing said
        int64_t waited;      // clock ms before the waiter gives up
    } rows[] = {{0, 1000}, {500, 1000}, {60000, 60000}};
    for (const auto& row : rows) {
        SCOPED_TRACE(row.announced);
        idxtest::ForkedHolder holder([&] {
            static CNamedMutex lock("container", CNamedMutex::kOwnObject);
            bool held = lock.lock(0);
            if (row.announced) lock.announce(row.announced);
            return held;
        });
        ASSERT_TRUE(holder.holding());
        ryclock::FakeClock clock;
        {
            ryclock::ScopedClock scoped(&clock);
            const int64_t start = clock.nowMs();
            CNamedMutex waiter("container", CNamedMutex::kOwnObject);
            EXPECT_FALSE(waiter.lock(1000));
            EXPECT_EQ(CNamedMutex::kHeldElsewhere, waiter.getErrorCode());
            EXPECT_GE(clock.nowMs() - start, row.waited);
            EXPECT_LT(clock.nowMs() - start, row.waited + 100);
        }
        ::kill(holder.pid(), SIGKILL);
        holder.release();
        CNamedMutex next("container", CNamedMutex::kOwnObject);
        EXPECT_TRUE(next.lock(0)) << "the killed holder's lock is free at once";
        next.unlock();
        EXPECT_TRUE(idxtest::listFolder(lockFolder()).empty()) << "its file went with the next holder";
    }
}

// A run folder this account may not write to, or a folder of its lock name that is another
// user's: no lock meets the account's other processes, so none is had; it fails and says why.
TEST_F(ObjectMutex, WithoutAFolderOfItsOwnTheLockFails) {
    if (::geteuid() != 0) GTEST_SKIP() << "needs to act as another user";
    ASSERT_EQ(0, ::chmod(dir.path().c_str(), 0755));
    ASSERT_EQ(0, ::chmod(dir.file("run").c_str(), 0755));   // root's, not for uid 65534 to write
    ASSERT_EQ(0, ::mkdir(dir.file("run/ry-locks-65533").c_str(), 0700));
    ASSERT_EQ(0, ::chown(dir.file("run/ry-locks-65533").c_str(), 65534, 65534));
    for (uid_t uid : {65534u, 65533u}) {
        SCOPED_TRACE(uid);
        fflush(nullptr);
        pid_t child = ::fork();
        if (child == 0) {
            if (::setgid(65534) != 0 || ::setuid(uid) != 0) _exit(2);
            CNamedMutex lock("container", CNamedMutex::kOwnObject);
            bool ok = !lock.lock(0) && !lock.isHeld() && lock.getErrorCode() == CNamedMutex::kFailed &&
                      !lock.crossProcess() && lock.getErrorText().find("ry-locks") != std::string::npos;
            _exit(ok ? 0 : 1);
        }
        int status = -1;
        ASSERT_EQ(child, ::waitpid(child, &status, 0));
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
    }
}

// Another user planted something at the account's folder name in a shared run folder (their
// folder, a link of theirs, a file): the account's processes still take turns with each other,
// in a folder of the account's own beside it, even once the plant is taken away again.
TEST_F(ObjectMutex, APlantedFolderNameDoesNotSetTheAccountsProcessesLoose) {
    if (::geteuid() != 0) GTEST_SKIP() << "needs to act as another user";
    ASSERT_EQ(0, ::chmod(dir.path().c_str(), 0755));
    ASSERT_EQ(0, ::chmod(dir.file("run").c_str(), 01777));
    ASSERT_EQ(0, ::mkdir(dir.file("theirs").c_str(), 0777));
    const std::string name = lockFolder();
    const struct {
        const char* plant;
        std::function<int()> make;
    } rows[] = {{"their folder", [&] { return ::mkdir(name.c_str(), 0700); }},
                {"their link", [&] { return ::symlink(dir.file("theirs").c_str(), name.c_str()); }},
                {"their file", [&] { return ::close(::open(name.c_str(), O_CREAT | O_WRONLY, 0600)); }}};
    for (const auto& row : rows) {
        SCOPED_TRACE(row.plant);
        ASSERT_EQ(0, row.make());
        ASSERT_EQ(0, ::lchown(name.c_str(), 65534, 65534));
        {
            idxtest::ForkedHolder holder([] {
                static CNamedMutex lock("container", CNamedMutex::kOwnObject);
                return lock.lock(0);
            });
            ASSERT_TRUE(holder.holding());
            CNamedMutex waiter("container", CNamedMutex::kOwnObject);
            EXPECT_FALSE(waiter.lock(0)) << "both hold the container at once";
            EXPECT_TRUE(waiter.crossProcess()) << waiter.getErrorText();
            // The plant goes: a process that comes now still meets the holder.
            ASSERT_EQ(0, ::unlink(name.c_str()) == 0 || ::rmdir(name.c_str()) == 0 ? 0 : errno);
            CNamedMutex later("container", CNamedMutex::kOwnObject);
            EXPECT_FALSE(later.lock(0)) << "a later process holds the container beside the first";
            holder.release();
        }
        std::filesystem::remove_all(dir.file("run"));
        ASSERT_EQ(0, ::mkdir(dir.file("run").c_str(), 01777));
        ASSERT_EQ(0, ::chmod(dir.file("run").c_str(), 01777));
    }
}

// The plant is another user's folder closed to the account (it cannot even open it, as an account
// other than root cannot): it is passed over like any plant, and two processes of the account
// still take turns.
TEST_F(ObjectMutex, APlantedFolderClosedToTheAccountIsPassedOver) {
    if (::geteuid() != 0) GTEST_SKIP() << "needs to act as another user";
    ASSERT_EQ(0, ::chmod(dir.path().c_str(), 0755));
    ASSERT_EQ(0, ::chmod(dir.file("run").c_str(), 01777));
    ASSERT_EQ(0, ::mkdir(dir.file("run/ry-locks-65533").c_str(), 0700));
    ASSERT_EQ(0, ::chown(dir.file("run/ry-locks-65533").c_str(), 65534, 65534));
    fflush(nullptr);
    pid_t child = ::fork();
    if (child == 0) {
        if (::setgid(65533) != 0 || ::setuid(65533) != 0) _exit(2);
        CNamedMutex first("container", CNamedMutex::kOwnObject);
        if (!first.lock(0) || !first.crossProcess()) _exit(3);
        pid_t second = ::fork();
        if (second == 0) {
            CNamedMutex lock("container", CNamedMutex::kOwnObject);
            _exit(!lock.lock(0) && lock.getErrorCode() == CNamedMutex::kHeldElsewhere ? 0 : 4);
        }
        int status = -1;
        _exit(::waitpid(second, &status, 0) == second && WIFEXITED(status) ? WEXITSTATUS(status) : 5);
    }
    int status = -1;
    ASSERT_EQ(child, ::waitpid(child, &status, 0));
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "3: not had; 4: both hold it: " << status;
}

// A plant at the account's folder name sends a process A on to the next name; while A makes its
// folder there the plant goes (its private name shows in the shared folder), and a process B,
// finding no folder of the account's, makes one at the first name. Whichever of the two takes
// the object first, the other is refused: they meet in the folder that showed first.
TEST_F(ObjectMutex, TwoProcessesMeetWhenAPlantGoesWhileOneMakesItsFolder) {
    ASSERT_EQ(0, ::chmod(dir.file("run").c_str(), 01777));
    const std::string lead = "ry-locks-" + std::to_string(::geteuid());
    for (bool aFirst : {false, true}) {
        SCOPED_TRACE(aFirst ? "A takes the object first" : "B takes the object first");
        std::filesystem::remove_all(dir.file("run"));
        ASSERT_EQ(0, ::mkdir(dir.file("run").c_str(), 01777));
        ASSERT_EQ(0, ::chmod(dir.file("run").c_str(), 01777));
        ASSERT_EQ(0, ::close(::open(lockFolder().c_str(), O_CREAT | O_WRONLY, 0600)));
        if (::geteuid() == 0) {
            ASSERT_EQ(0, ::lchown(lockFolder().c_str(), 65534, 65534));   // another user's
        }
        int toParent[2], toA[2];
        ASSERT_EQ(0, ::pipe(toParent));
        ASSERT_EQ(0, ::pipe(toA));
        const auto say = [](int fd, char c) { return ::write(fd, &c, 1) == 1; };
        const auto hear = [](int fd) {
            char c = 0;
            return ::read(fd, &c, 1) == 1 ? c : '\0';
        };
        fflush(nullptr);
        pid_t a = ::fork();
        if (a == 0) {
            confined::setFolderMadeHook([&](int, const std::string& name) {
                if (name.rfind("." + lead + ".1.", 0) == 0 && (!say(toParent[1], 'm') || hear(toA[0]) != 'g')) _exit(3);
            });
            CNamedMutex lock("container", CNamedMutex::kOwnObject);
            bool held = lock.lock(0);
            if (!say(toParent[1], held ? 'h' : 'r') || hear(toA[0]) != 'e') _exit(3);
            _exit(held ? 1 : lock.getErrorCode() == CNamedMutex::kHeldElsewhere ? 0 : 2);
        }
        ASSERT_EQ('m', hear(toParent[0])) << "A makes a folder at the next name";
        ASSERT_EQ(0, ::unlink(lockFolder().c_str()));
        CNamedMutex b("container", CNamedMutex::kOwnObject);
        ASSERT_TRUE(b.crossProcess()) << b.getErrorText();
        bool bHeld = !aFirst && b.lock(0);
        EXPECT_TRUE(aFirst || bHeld) << b.getErrorText();
        ASSERT_TRUE(say(toA[1], 'g'));
        const char aSaid = hear(toParent[0]);
        if (aFirst) {
            EXPECT_EQ('h', aSaid);
            EXPECT_FALSE(b.lock(0)) << "both hold the container at once";
        }
        ASSERT_TRUE(say(toA[1], 'e'));
        int status = -1;
        ASSERT_EQ(a, ::waitpid(a, &status, 0));
        if (!aFirst) {
            EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "both hold the container at once: " << status;
        }
        b.unlock();
        for (int fd : {toParent[0], toParent[1], toA[0], toA[1]}) ::close(fd);
    }
}

// Two folders of the account's, the first made after a holder Q of the object looked (so Q locks
// in the second alone, and says it may hold long); a process P that knows both holds the first
// and waits in the second. A waiter behind P waits as long as Q said; P killed while it waits
// leaves the object to Q alone; Q killed frees it at once, and no file is left in either folder.
TEST_F(ObjectMutex, AWaitThroughSeveralFoldersKeepsTheHoldersWordAndKilledHoldersFreeIt) {
    const std::string first = lockFolder(), second = lockFolder() + ".1";
    ASSERT_EQ(0, ::mkdir(second.c_str(), 0700));
    idxtest::ForkedHolder q([] {
        static CNamedMutex lock("container", CNamedMutex::kOwnObject);
        bool held = lock.lock(0);
        lock.announce(60000);
        return held;
    });
    ASSERT_TRUE(q.holding());
    ASSERT_EQ(0, ::mkdir(first.c_str(), 0700));
    const std::string said = idxtest::readFile(second + "/container.lock");
    ASSERT_FALSE(said.empty());
    fflush(nullptr);
    pid_t p = ::fork();
    if (p == 0) {
        CNamedMutex lock("container", CNamedMutex::kOwnObject);
        _exit(lock.lock(600000) ? 0 : 1);
    }
    // P holds the first folder's file once it has passed Q's word on in it.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (idxtest::readFile(first + "/container.lock") != said && std::chrono::steady_clock::now() < deadline)
        std::this_thread::yield();
    ASSERT_EQ(said, idxtest::readFile(first + "/container.lock"));
    {
        ryclock::FakeClock clock;
        ryclock::ScopedClock scoped(&clock);
        int64_t start = clock.nowMs();
        CNamedMutex behind("container", CNamedMutex::kOwnObject);
        EXPECT_FALSE(behind.lock(1000));
        EXPECT_EQ(CNamedMutex::kHeldElsewhere, behind.getErrorCode());
        EXPECT_GE(clock.nowMs() - start, 60000);
        ::kill(p, SIGKILL);
        int status = -1;
        ASSERT_EQ(p, ::waitpid(p, &status, 0));
        start = clock.nowMs();
        CNamedMutex afterP("container", CNamedMutex::kOwnObject);
        EXPECT_FALSE(afterP.lock(0)) << "Q still holds the object";
        EXPECT_EQ(CNamedMutex::kHeldElsewhere, afterP.getErrorCode());
        EXPECT_GE(clock.nowMs() - start, 60000) << "it waits on Q's word in the second folder";
        EXPECT_TRUE(idxtest::listFolder(first).empty()) << "P's file went with the next holder of it";
    }
    ::kill(q.pid(), SIGKILL);
    q.release();
    CNamedMutex afterQ("container", CNamedMutex::kOwnObject);
    EXPECT_TRUE(afterQ.lock(0)) << "the killed holders' locks are free at once: " << afterQ.getErrorText();
    afterQ.unlock();
    EXPECT_TRUE(idxtest::listFolder(first).empty());
    EXPECT_TRUE(idxtest::listFolder(second).empty());
}

// A run folder whose names another user may move (shared and not sticky, or held in such a
// folder): once a holder has the object, they move the account's lock folder, or the run folder,
// away, and a process that comes next would meet no holder. No lock is had there at all.
TEST_F(ObjectMutex, ALockFolderAnotherUserCouldMoveIsNeverUsed) {
    if (::geteuid() != 0) GTEST_SKIP() << "needs to act as another user";
    const std::string run = dir.file("run"), ours = lockFolder();
    const struct {
        const char* where;
        mode_t above, runMode;
        std::function<int()> move;   // as the other user
    } rows[] = {{"a shared run folder, not sticky", 0755, 0777,
                 [&] { return ::rename(ours.c_str(), (run + "/away").c_str()); }},
                {"a shared folder above the run folder, not sticky", 0777, 0755, [&] {
                     return ::rename(run.c_str(), dir.file("run.away").c_str()) == 0 && ::mkdir(run.c_str(), 0777) == 0
                                ? ::chmod(run.c_str(), 0777)
                                : -1;
                 }}};
    for (const auto& row : rows) {
        SCOPED_TRACE(row.where);
        std::filesystem::remove_all(run);
        std::filesystem::remove_all(dir.file("run.away"));
        ASSERT_EQ(0, ::mkdir(run.c_str(), 0700));
        ASSERT_EQ(0, ::chmod(run.c_str(), row.runMode));
        ASSERT_EQ(0, ::chmod(dir.path().c_str(), row.above));
        {
            idxtest::ForkedHolder holder([] {
                static CNamedMutex lock("container", CNamedMutex::kOwnObject);
                return lock.lock(0);
            });
            if (holder.holding()) {
                fflush(nullptr);
                pid_t rival = ::fork();
                if (rival == 0) _exit(::setgid(65534) == 0 && ::setuid(65534) == 0 && row.move() == 0 ? 0 : 100 + errno);
                int status = -1;
                ASSERT_EQ(rival, ::waitpid(rival, &status, 0));
                ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "the other user moved it: " << status;
                CNamedMutex later("container", CNamedMutex::kOwnObject);
                EXPECT_FALSE(later.lock(0)) << "both hold the container at once";
            }
            CNamedMutex here("container", CNamedMutex::kOwnObject);
            if (!here.lock(0)) {
                EXPECT_EQ(CNamedMutex::kFailed, here.getErrorCode()) << here.getErrorText();
            }
            holder.release();
        }
        ASSERT_EQ(0, ::chmod(dir.path().c_str(), 0700));
    }
}

// The run folder is reached through a link in a shared sticky folder. A link of another user's
// can be pointed elsewhere between two holders, so that the second makes its own lock folder and
// holds the object beside the first: no lock is had through it, moved or not. A link of root's
// (this account's here) cannot be moved by others, and holds as the plain folder does: the second
// holder waits.
TEST_F(ObjectMutex, ALinkAnotherUserCouldMoveOnTheRunFolderPathIsNeverUsed) {
    if (::geteuid() != 0) GTEST_SKIP() << "needs to act as another user";
    ASSERT_EQ(0, ::chmod(dir.path().c_str(), 0755));
    const std::string shared = dir.file("shared"), link = shared + "/ry";
    const struct {
        const char* row;
        uid_t linkOwner;   // 1: no link, the run folder itself
        bool moved;
        bool held;
    } rows[] = {{"another user's link, moved between the holders", 65534, true, false},
                {"another user's link, left alone", 65534, false, false},
                {"root's link", 0, false, true},
                {"the run folder itself", 1, false, true}};
    for (const auto& row : rows) {
        SCOPED_TRACE(row.row);
        ryconfig::ScopedValue runHere{"Base", "sRunDirectory", runThroughSharedLink(shared, row.linkOwner)};
        idxtest::ForkedHolder holder([] {
            static CNamedMutex lock("container", CNamedMutex::kOwnObject);
            return lock.lock(0);
        });
        EXPECT_EQ(row.held, holder.holding());
        if (row.moved) ASSERT_EQ(0, idxtest::repointLinkAsAnotherUser(link, "B")) << "the other user moved it";
        CNamedMutex later("container", CNamedMutex::kOwnObject);
        const bool laterHeld = later.lock(0);
        EXPECT_FALSE(holder.holding() && laterHeld) << "both hold the container at once";
        if (!laterHeld) {
            EXPECT_EQ(row.held ? CNamedMutex::kHeldElsewhere : CNamedMutex::kFailed, later.getErrorCode())
                << later.getErrorText();
        }
        holder.release();
    }
    ASSERT_EQ(0, ::chmod(dir.path().c_str(), 0700));
}

// Root's lock in a run folder another account could move its lock folder in (the other account
// owns it, owns a folder above it, or its first lock made it) is refused, as in any folder
// another may move: the run folder of a machine where root stores is root's (see the README).
TEST_F(ObjectMutex, RootsLockInAnotherAccountsRunFolderIsRefused) {
    if (::geteuid() != 0) GTEST_SKIP() << "needs to act as another user";
    ASSERT_EQ(0, ::chmod(dir.path().c_str(), 0755));
    ASSERT_EQ(0, ::mkdir(dir.file("shared").c_str(), 01777));
    ASSERT_EQ(0, ::chmod(dir.file("shared").c_str(), 01777));
    const struct {
        const char* row;
        std::string run;
        std::function<void()> prepare;
        bool held;
    } rows[] = {
        {"root's own", dir.file("run"), [] {}, true},
        {"owned by another account", dir.file("theirs"),
         [&] {
             ASSERT_EQ(0, ::mkdir(dir.file("theirs").c_str(), 0755));
             ASSERT_EQ(0, ::chown(dir.file("theirs").c_str(), 65534, 65534));
         },
         false},
        {"below another account's folder", dir.file("above/run"),
         [&] {
             ASSERT_EQ(0, ::mkdir(dir.file("above").c_str(), 0755));
             ASSERT_EQ(0, ::mkdir(dir.file("above/run").c_str(), 0755));
             ASSERT_EQ(0, ::chown(dir.file("above").c_str(), 65534, 65534));
         },
         false},
        {"made by another account's first lock", dir.file("shared/run"),
         [&] {
             fflush(nullptr);
             pid_t first = ::fork();
             if (first == 0) {
                 if (::setgid(65534) != 0 || ::setuid(65534) != 0) _exit(2);
                 CNamedMutex lock("container", CNamedMutex::kOwnObject);
                 _exit(lock.lock(0) ? 0 : 1);
             }
             int status = -1;
             ASSERT_EQ(first, ::waitpid(first, &status, 0));
             ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "the other account locked first";
         },
         false},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.row);
        ryconfig::ScopedValue runHere{"Base", "sRunDirectory", row.run};
        row.prepare();
        CNamedMutex lock("container", CNamedMutex::kOwnObject);
        EXPECT_EQ(row.held, lock.lock(0)) << lock.getErrorText();
        if (!row.held) {
            EXPECT_EQ(CNamedMutex::kFailed, lock.getErrorCode());
        }
    }
    ASSERT_EQ(0, ::chmod(dir.path().c_str(), 0700));
}

// The machine's lock of a name is one file in the run folder, which every process opens by its
// path: through a link another user could point elsewhere, processes could each hold a lock of
// their own. No machine lock is had through such a link; through root's, or in the folder
// itself, the second process finds the lock held.
TEST_F(ObjectMutex, AMachineLockThroughALinkAnotherUserCouldMoveIsRefused) {
    if (::geteuid() != 0) GTEST_SKIP() << "needs to act as another user";
    ASSERT_EQ(0, ::chmod(dir.path().c_str(), 0755));
    const std::string shared = dir.file("shared");
    const struct {
        const char* row;
        uid_t linkOwner;   // 1: no link, the run folder itself
        bool held;
    } rows[] = {{"another user's link", 65534, false}, {"root's link", 0, true}, {"the run folder itself", 1, true}};
    for (const auto& row : rows) {
        SCOPED_TRACE(row.row);
        ryconfig::ScopedValue runHere{"Base", "sRunDirectory", runThroughSharedLink(shared, row.linkOwner)};
        idxtest::ForkedHolder holder([] {
            static CNamedMutex lock("service");
            return lock.lock(0);
        });
        EXPECT_EQ(row.held, holder.holding());
        CNamedMutex later("service");
        if (row.held) {
            EXPECT_FALSE(later.lock(0));
            EXPECT_EQ(CNamedMutex::kHeldElsewhere, later.getErrorCode()) << later.getErrorText();
        } else {
            EXPECT_EQ(CNamedMutex::kFailed, later.getErrorCode()) << later.getErrorText();
        }
        holder.release();
    }
    ASSERT_EQ(0, ::chmod(dir.path().c_str(), 0700));
}

// A run folder not there yet is made at the first lock, but never through a link another user
// could point elsewhere: the lock is refused and nothing is made where the link leads. Through
// root's link it is made, and the lock held.
TEST_F(ObjectMutex, ARunFolderNotThereYetIsNeverMadeThroughAnotherUsersLink) {
    if (::geteuid() != 0) GTEST_SKIP() << "needs to act as another user";
    ASSERT_EQ(0, ::chmod(dir.path().c_str(), 0755));
    const std::string shared = dir.file("shared");
    for (const uid_t linkOwner : {uid_t(65534), uid_t(0)}) {
        SCOPED_TRACE(linkOwner ? "another user's link" : "root's link");
        ryconfig::ScopedValue runHere{"Base", "sRunDirectory", runThroughSharedLink(shared, linkOwner) + "/run"};
        CNamedMutex lock("container", CNamedMutex::kOwnObject);
        EXPECT_EQ(linkOwner == 0, lock.lock(0)) << lock.getErrorText();
        EXPECT_EQ(linkOwner == 0, std::filesystem::exists(shared + "/A/run"));
    }
    ASSERT_EQ(0, ::chmod(dir.path().c_str(), 0700));
}
