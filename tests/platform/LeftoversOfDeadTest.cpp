// What a process leaves under a private name beside a shared one (a table's private files, the
// scratch names of sorts and compactions, the confined private files and folders) is judged by
// one owner stamp: removed once its maker has ended, also when this process now has its id (a
// restarted service in a container), and never while its maker lives.
#include "base/ConfinedOpen.h"
#include "base/OwnerStamp.h"
#include "base/PrivateNames.h"
#include "support/ForkedHolder.h"
#include "support/TestSupport.h"

#include <cctype>
#include <climits>
#include <csignal>
#include <cstring>
#include <fcntl.h>
#include <functional>
#include <sched.h>
#include <sys/mount.h>
#include <sys/prctl.h>
#include <gtest/gtest.h>
#include <set>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

using idxtest::endedPid;

namespace {

std::set<std::string> namesIn(const std::string& folder) {
    std::vector<std::string> names = idxtest::listFolder(folder);
    return std::set<std::string>(names.begin(), names.end());
}

std::string leafOf(const std::string& path) { return path.substr(path.rfind('/') + 1); }

// A file name as long as a folder entry takes.
std::string longLeaf() { return std::string(NAME_MAX, 'L'); }

// The lead of the scratch names beside `leaf`: ".~<16 hex>."
std::string scratchLead(const std::string& leaf) { return leafOf(privatenames::make("/x/" + leaf, "tmp")).substr(0, 19); }

// One of the forms of private names, with its sweep.
struct Form {
    const char* what;
    // The name a process of that id and incarnation leaves in the folder ("" where the form has
    // no such name).
    std::function<std::string(long pid, unsigned long long incarnation, unsigned n)> nameAs;
    // Makes a name of this process the way its callers do; its last component.
    std::function<std::string(const std::string& folder)> makeOurs;
    std::function<int(const std::string& folder)> sweep;
    bool folders;       // whether the form's maker makes folders (else files)
    bool shortStamp;    // whether the form's stamp holds 32 bits of the incarnation (else 64)
};

// A scratch file beside `leaf` (a sort's output), made and swept as its callers do.
Form scratchFiles(const char* what, const std::string& leaf) {
    return {what,
            [leaf](long pid, unsigned long long inc, unsigned n) {
                return scratchLead(leaf) + ownerstamp::textAs(pid, inc, n) + ".tmp";
            },
            [leaf](const std::string& folder) {
                std::string made;
                int fd = privatenames::createFile(folder + "/" + leaf, "tmp", 0600, made);
                if (fd >= 0) ::close(fd);
                return leafOf(made);
            },
            [leaf](const std::string& folder) {
                return privatenames::removeDead(folder + "/" + leaf, {{"tmp", confined::Made::File}});
            },
            false, true};
}

std::vector<Form> forms() {
    return {
        {"table private names",
         [](long pid, unsigned long long inc, unsigned n) {
             return inc == 0 ? std::string() : leafOf(privatenames::privateNameAs("t.dat", unsigned(pid), inc, n));
         },
         [](const std::string& folder) {
             std::string made = privatenames::privateNameFor(folder + "/t.dat");
             idxtest::writeFile(made, "ours");
             return leafOf(made);
         },
         [](const std::string& folder) { return privatenames::removeStalePrivateFiles({folder + "/t.dat"}); }, false,
         false},
        scratchFiles("scratch files beside a file", "lines"),
        scratchFiles("scratch files beside a file of the longest name", longLeaf()),
        {"scratch folders beside a file",
         [](long pid, unsigned long long inc, unsigned n) {
             return scratchLead("lines") + ownerstamp::textAs(pid, inc, n) + ".spill";
         },
         [](const std::string& folder) {
             std::string made;
             privatenames::makeFolder(folder + "/lines", "spill", made);
             return leafOf(made);
         },
         [](const std::string& folder) {
             return privatenames::removeDead(folder + "/lines", {{"spill", confined::Made::Folder}});
         },
         true, true},
        {"confined private names",
         [](long pid, unsigned long long inc, unsigned n) { return ".~part." + ownerstamp::textAs(pid, inc, n); },
         [](const std::string& folder) {
             int dirFd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
             std::string made;
             int fd = confined::createPrivateIn(dirFd, made);
             if (fd >= 0) ::close(fd);
             ::close(dirFd);
             return made;
         },
         [](const std::string& folder) {
             int dirFd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
             int removed = confined::removePrivateFilesOfDead(dirFd);
             ::close(dirFd);
             return removed;
         },
         false, true},
    };
}

// Makes the entry `name` in `folder` as a form's maker would: a folder with a file in it, or a file.
void makeEntry(const std::string& folder, const std::string& name, bool asFolder, const char* content) {
    if (!asFolder) return idxtest::writeFile(folder + "/" + name, content);
    ASSERT_EQ(0, ::mkdir((folder + "/" + name).c_str(), 0700));
    idxtest::writeFile(folder + "/" + name + "/run", content);
}

// From a forked child: a new process id and mount namespace whose first process, with its own
// /proc as a container has, runs `body` and ends (killed with the child that made it). The
// first process's id, or -1 where no namespace can be made (the test then sees no answer).
pid_t firstOfNewNamespace(const std::function<void()>& body) {
    if (::unshare(CLONE_NEWPID | CLONE_NEWNS) != 0) return pid_t(-1);
    pid_t first = ::fork();
    if (first == 0) {
        ::prctl(PR_SET_PDEATHSIG, SIGKILL);
        bool ok = ::getpid() == 1 && ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) == 0 &&
                  ::mount("proc", "/proc", "proc", MS_NOSUID | MS_NODEV | MS_NOEXEC, nullptr) == 0;
        if (!ok) _exit(3);
        body();
        _exit(0);
    }
    return first;
}

// Forks a child that runs `body` as the first process of a new namespace, handing it the write
// end of a pipe: the child's id and the read end.
std::pair<pid_t, int> startInNewNamespace(const std::function<void(int answer)>& body) {
    int pipeFds[2];
    if (::pipe(pipeFds) != 0) return {-1, -1};
    pid_t child = ::fork();
    if (child == 0) {
        ::close(pipeFds[0]);
        pid_t first = firstOfNewNamespace([&] { body(pipeFds[1]); });
        if (first > 0) ::waitpid(first, nullptr, 0);
        _exit(0);
    }
    ::close(pipeFds[1]);
    return {child, pipeFds[0]};
}

// Reads the answer of a process started so (false when it ended without one: no namespace could
// be made), closing the read end.
template <typename T>
bool answerOf(int readFd, T& answer) {
    const bool read = ::read(readFd, &answer, sizeof answer) == sizeof answer;
    ::close(readFd);
    return read;
}

// What a sweeper started so answered, once it has ended: the names it removed, or -1 when it
// ended without an answer.
int sweptCount(pid_t child, int answer) {
    int removed = -1;
    const bool swept = answerOf(answer, removed);
    ::waitpid(child, nullptr, 0);
    return swept ? removed : -1;
}

// Makes names through every form in `folder`, answers 'y' when all were made, and lives on.
void makeNamesAndLive(const std::string& folder, int answer) {
    bool ok = true;
    for (const Form& form : forms()) ok = ok && !form.makeOurs(folder).empty();
    char c = ok ? 'y' : 'n';
    if (::write(answer, &c, 1) != 1) _exit(1);
    ::pause();
}

// Sweeps `folder` through every form and answers how many names went.
void sweepAndAnswer(const std::string& folder, int answer) {
    int removed = 0;
    for (const Form& form : forms()) removed += form.sweep(folder);
    if (::write(answer, &removed, sizeof removed) != sizeof removed) _exit(1);
}

} // namespace

// Beside a name of this process: what a dead process with this process's id left (another
// incarnation) and what an ended process left go; names of the older form with the id alone
// (nothing tells whose they are: no maker of these forms writes them), names of another id
// namespace (another container sharing the folder, whose id names another process here or none)
// and entries of another kind than the form's maker makes stay (an ended process's name of the
// earlier build: see below).
TEST(LeftoversOfDead, ADeadProcessWithThisProcesssIdLeavesNothingAndOursStay) {
    const long self = ::getpid(), ended = endedPid();
    const unsigned long long own = ownerstamp::ownIncarnation(), earlier = own ^ 0x5a5a5a5aULL,
                             otherNamespace = ((0xf0000000ULL | (((own >> 32) & 0xffffULL) ^ 0x5a5aULL)) << 32) |
                                              ((own & 0xffffffffULL) ^ 0x1234ULL);
    ASSERT_NE(0u, own) << "the system shows no start time of processes";
    for (const Form& form : forms()) {
        SCOPED_TRACE(form.what);
        idxtest::TempDir dir;
        const std::string ours = form.makeOurs(dir.path());
        ASSERT_FALSE(ours.empty());
        std::set<std::string> stay{ours}, go, otherKind;
        for (unsigned n = 0; n < 3; ++n) go.insert(form.nameAs(self, earlier, n));
        go.insert(form.nameAs(ended, own ^ 1, 0));
        stay.insert(form.nameAs(ended, otherNamespace, 4));
        stay.insert(form.nameAs(self, otherNamespace, 5));
        // A stamp of the earlier build, the start time's hash alone: in the table's full form no
        // namespace has its high half, so an ended process's goes; a short one cannot be told from
        // another namespace's and stays.
        const std::string older = form.nameAs(ended, 0x0123456789abcdefULL, 6);
        (form.shortStamp ? stay : go).insert(older);
        if (!form.nameAs(ended, 0, 0).empty()) {
            stay.insert(form.nameAs(ended, 0, 1));
            stay.insert(form.nameAs(self, 0, 2));
        }
        // An ended process's name, on an entry of the other kind.
        otherKind.insert(form.nameAs(ended, own ^ 1, 7));
        for (const std::string& name : go) makeEntry(dir.path(), name, form.folders, "left");
        for (const std::string& name : stay)
            if (name != ours) makeEntry(dir.path(), name, form.folders, "unknown");
        for (const std::string& name : otherKind) makeEntry(dir.path(), name, !form.folders, "unknown");
        stay.insert(otherKind.begin(), otherKind.end());
        EXPECT_EQ(int(go.size()), form.sweep(dir.path()));
        EXPECT_EQ(stay, namesIn(dir.path()));
    }
}

// A table's private name is read exactly as its maker writes it: a name of its length and lead
// whose rest a user wrote otherwise (upper-case hex, a sign, a blank, a "0x") stays, even where
// its digits name an ended process; the name as written beside them goes.
TEST(LeftoversOfDead, ATablesPrivateNameIsTakenOnlyAsItsMakerWritesIt) {
    const unsigned ended = unsigned(endedPid());
    const unsigned long long incarnation = ownerstamp::ownIncarnation() ^ 0xabcdefULL;
    // A table's file, as a create sweeps beside it, and a golden copy of its index.
    for (const char* target : {"t.dat", "t.start.idx"}) {
        SCOPED_TRACE(target);
        idxtest::TempDir dir;
        const std::string exact = leafOf(privatenames::privateNameAs(target, ended, incarnation, 0xabcdef12u));
        const size_t pidAt = 19, incarnationAt = pidAt + 9, randomAt = incarnationAt + 17;
        char pid[9];
        snprintf(pid, sizeof pid, "%07x", ended);
        auto with = [&](size_t at, const std::string& text) { return std::string(exact).replace(at, text.size(), text); };
        auto upper = [](std::string text) {
            for (char& c : text) c = char(toupper(c));
            return text;
        };
        const std::vector<std::string> lookAlikes{
            with(randomAt, "ABCDEF12"),
            with(incarnationAt, upper(exact.substr(incarnationAt, 16))),
            with(pidAt, std::string("+") + pid),
            with(pidAt, std::string(" ") + pid),
            with(pidAt, "0x" + std::string(pid + 1)),
            with(randomAt, "-bcdef12"),
        };
        for (const std::string& name : lookAlikes) {
            ASSERT_EQ(exact.size(), name.size());
            idxtest::writeFile(dir.path() + "/" + name, "a user's");
        }
        idxtest::writeFile(dir.path() + "/" + exact, "left");
        EXPECT_EQ(1, privatenames::removeStalePrivateFiles({dir.path() + "/" + target}));
        EXPECT_EQ(std::set<std::string>(lookAlikes.begin(), lookAlikes.end()), namesIn(dir.path()));
    }
}

// Another process, alive, makes its names through every form: no sweep of this process removes
// any. Killed, it leaves them to the next sweep, which removes them all.
TEST(LeftoversOfDead, ALiveProcesssNamesStayAndGoOnceItIsKilled) {
    idxtest::TempDir dir;
    const std::string folder = dir.path();
    idxtest::ForkedHolder child([&] {
        int dirFd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        std::string privateFolder;
        int made = confined::makePrivateFolderIn(dirFd, "job.", privateFolder);
        bool ok = made >= 0;
        if (made >= 0) ::close(made);
        ::close(dirFd);
        for (const Form& form : forms()) ok = ok && !form.makeOurs(folder).empty();
        return ok;
    });
    ASSERT_TRUE(child.holding());
    const std::set<std::string> made = namesIn(folder);
    ASSERT_EQ(6u, made.size());
    auto sweepAll = [&] {
        int removed = 0;
        for (const Form& form : forms()) removed += form.sweep(folder);
        int dirFd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        removed += confined::removeLeftoversOfDead(dirFd, "job.", confined::Made::Folder);
        ::close(dirFd);
        return removed;
    };
    EXPECT_EQ(0, sweepAll());
    EXPECT_EQ(made, namesIn(folder));
    ASSERT_EQ(0, ::kill(child.pid(), SIGKILL));
    EXPECT_EQ(-1, child.release());
    EXPECT_EQ(6, sweepAll());
    EXPECT_TRUE(namesIn(folder).empty());
}

// A live process of another id namespace (a container sharing the folder, its service often the
// first process there) makes its names through every form: no sweep here takes them for a dead
// process's, although the id they carry is another process's here.
TEST(LeftoversOfDead, ALiveProcessOfAnotherNamespaceKeepsItsNames) {
    idxtest::TempDir dir;
    const std::string folder = dir.path();
    auto [child, answer] = startInNewNamespace([&](int to) { makeNamesAndLive(folder, to); });
    ASSERT_GT(child, 0);
    char made = 0;
    if (!answerOf(answer, made)) {
        ::waitpid(child, nullptr, 0);
        GTEST_SKIP() << "no new id namespace can be made here";
    }
    EXPECT_EQ('y', made);
    const std::set<std::string> names = namesIn(folder);
    EXPECT_EQ(forms().size(), names.size());
    int removed = 0;
    for (const Form& form : forms()) removed += form.sweep(folder);
    EXPECT_EQ(0, removed);
    EXPECT_EQ(names, namesIn(folder));
    ::kill(child, SIGKILL);   // its namespace's first process ends with it
    ::waitpid(child, nullptr, 0);
}

// The other way round: this process, live, makes its names through every form, and a sweeper
// that is the first process of a new id namespace (where this process's id names nobody) sweeps
// the folder. It removes none of them.
TEST(LeftoversOfDead, ASweeperOfAnotherNamespaceKeepsALiveProcesssNames) {
    idxtest::TempDir dir;
    const std::string folder = dir.path();
    for (const Form& form : forms()) ASSERT_FALSE(form.makeOurs(folder).empty());
    const std::set<std::string> names = namesIn(folder);
    auto [child, answer] = startInNewNamespace([&](int to) { sweepAndAnswer(folder, to); });
    ASSERT_GT(child, 0);
    const int removed = sweptCount(child, answer);
    if (removed < 0) GTEST_SKIP() << "no new id namespace can be made here";
    EXPECT_EQ(0, removed);
    EXPECT_EQ(names, namesIn(folder));
}

// The first process of a namespace, which has judged names already, starts a namespace of its
// own (as a runner of containers does) and its first process there, of the same id, sweeps a
// folder where a live process of the outer namespace made names. That sweeper knows its own
// namespace: it keeps them.
TEST(LeftoversOfDead, AForkIntoANewNamespaceUnderTheSameIdKeepsAnOuterProcesssNames) {
    idxtest::TempDir dir;
    const std::string folder = dir.path();
    auto [child, answer] = startInNewNamespace([&](int to) {
        ownerstamp::ownIncarnation();
        int made[2];
        if (::pipe(made) != 0) _exit(1);
        pid_t maker = ::fork();   // a live process of this namespace, under another id
        if (maker == 0) {
            ::prctl(PR_SET_PDEATHSIG, SIGKILL);
            makeNamesAndLive(folder, made[1]);
        }
        char c = 0;
        if (::read(made[0], &c, 1) != 1 || c != 'y') _exit(1);
        pid_t inner = firstOfNewNamespace([&] { sweepAndAnswer(folder, to); });
        if (inner > 0) ::waitpid(inner, nullptr, 0);
        ::kill(maker, SIGKILL);
        ::waitpid(maker, nullptr, 0);
    });
    ASSERT_GT(child, 0);
    const int removed = sweptCount(child, answer);
    if (removed < 0) GTEST_SKIP() << "no new id namespace can be made here";
    EXPECT_EQ(0, removed);
    EXPECT_EQ(forms().size(), namesIn(folder).size());
}

// A process sweeps a folder of the confined private files at its first make there, then again
// only once it has made there as many files as the folder held (a fixed few at least): a dead
// process's file that appears later stays through the next makes and goes within that bound,
// however long the process runs; past the folders it remembers, the next make sweeps again.
TEST(LeftoversOfDead, AFolderIsSweptOfPrivateFilesOnceInAsManyMakesAsItHolds) {
    idxtest::TempDir dir, others;
    int next = 0;
    auto dead = [&] { return ".~part." + ownerstamp::textAs(endedPid(), ownerstamp::ownIncarnation() ^ 1, next++); };
    int dirFd = ::open(dir.path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    ASSERT_GE(dirFd, 0);
    auto makeOne = [](int folderFd) {
        std::string made;
        int fd = confined::createPrivateIn(folderFd, made);
        if (fd >= 0) ::close(fd);
        return made;
    };
    // Makes in `folderFd` until `name` is gone: the count of makes, or -1 past `most`.
    auto makesUntilGone = [&](int folderFd, const std::string& name, size_t most) {
        for (size_t made = 0; made <= most; ++made) {
            if (::faccessat(folderFd, name.c_str(), F_OK, AT_SYMLINK_NOFOLLOW) != 0) return long(made);
            if (makeOne(folderFd).empty()) return -2L;
        }
        return -1L;
    };
    ASSERT_FALSE(makeOne(dirFd).empty());
    const std::string later = dead();
    idxtest::writeFile(dir.file(later), "left");
    const long makes = makesUntilGone(dirFd, later, confined::kMakesBetweenSweeps + 1);
    EXPECT_GE(makes, 3) << "-1: a dead process's file left after the first sweep stays however many makes follow; "
                           "below 3: swept at every make";
    // In a folder of many other names, the bound is the names read at the sweep before.
    idxtest::TempDir full;
    for (int i = 0; i < 300; ++i) idxtest::writeFile(full.file("user" + std::to_string(i)), "");
    int fullFd = ::open(full.path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    ASSERT_FALSE(makeOne(fullFd).empty());
    const std::string inFull = dead();
    idxtest::writeFile(full.file(inFull), "left");
    const long fullMakes = makesUntilGone(fullFd, inFull, 400);
    ::close(fullFd);
    EXPECT_GT(fullMakes, 300) << "-1: never swept again; else read more often than its size allows";
    // Past the folders it remembers.
    ASSERT_FALSE(makeOne(dirFd).empty());
    const std::string forgotten = dead();
    idxtest::writeFile(dir.file(forgotten), "left");
    for (size_t i = 0; i < confined::kSweptFoldersKept; ++i) {
        const std::string folder = others.file(std::to_string(i));
        ASSERT_EQ(0, ::mkdir(folder.c_str(), 0700));
        int fd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        ASSERT_FALSE(makeOne(fd).empty());
        ::close(fd);
    }
    EXPECT_EQ(1, makesUntilGone(dirFd, forgotten, 1)) << "not swept once the process forgot the folder";
    ::close(dirFd);
}

// Names that fitted a folder entry before the owner stamp grew still fit: where the longer
// stamp would pass the limit, a confined folder's name takes the older one; a scratch name has a
// fixed lead made from its file's name whatever that name's length, and the full stamp. The
// longest names: a scratch name whose owner adds ".dat", and a confined folder's
// made-then-renamed private name.
TEST(LeftoversOfDead, TheLongestNamesThatFittedStillFit) {
    idxtest::TempDir dir;
    const long self = ::getpid();
    // The longest that fitted whatever the id and a count of up to three digits.
    const size_t oldStamp = std::to_string(4194304).size() + 1 + 3;
    for (size_t leaf : {size_t(1), NAME_MAX - 1 - oldStamp - std::string(".compact.dat").size(), size_t(NAME_MAX - 4)}) {
        SCOPED_TRACE(leaf);
        std::string made = privatenames::make(dir.file(std::string(leaf, 's')), "compact") + ".dat";
        EXPECT_LE(leafOf(made).size(), size_t(NAME_MAX));
        int fd = ::open(made.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
        EXPECT_GE(fd, 0) << strerror(errno);
        if (fd >= 0) ::close(fd);
        ownerstamp::Owner owner;
        const std::string madeLeaf = leafOf(made);
        ASSERT_TRUE(ownerstamp::parse(madeLeaf.substr(19, madeLeaf.find('.', 19) - 19), owner));
        EXPECT_EQ(32, owner.bits);
        EXPECT_EQ(self, owner.pid);
    }

    const std::string longest(NAME_MAX - 2 - oldStamp, 'f');
    int parent = ::open(dir.path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    std::string why;
    int folderFd = confined::makeOwnFolder(parent, longest, 0700, &why);
    EXPECT_GE(folderFd, 0) << why;
    if (folderFd >= 0) ::close(folderFd);
    ::close(parent);
    EXPECT_TRUE(namesIn(dir.path()).count(longest));
}
