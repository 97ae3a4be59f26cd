// How the log keeper ends the streams it began and gets over a write its tables refused: a
// stream ends on every way its session goes, so a resumed job commits; and a refused write
// stays with the call it hit, so the job's resume and other jobs' backups are served after it.
#include "KeeperFixture.h"

#include "base/StorageFaults.h"
#include "sim/agent/BackupStream.h"
#include "site/I2LogShipper.h"

#include <cerrno>
#include <climits>
#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

namespace {

using keepertest::KeeperTest;
using keepertest::Item;
using keepertest::dir;
using keepertest::file;
using sim::IndexKeeper;

// A folder and its files.
std::vector<Item> filesOf(const std::string& folder, int count) {
    std::vector<Item> items{keepertest::dir(folder)};
    for (int i = 0; i < count; ++i) items.push_back(keepertest::file(folder + "/f" + std::to_string(i), uint64_t(i)));
    return items;
}

class KeeperStreamEnd : public KeeperTest {
protected:
    ~KeeperStreamEnd() override { storagefaults::off(); }

    // A full backup of `job` whose calls may fail: its done's result, once the keeper has ended
    // its stream (a resume that began before would share the failed stream's end).
    int tryBackup(uint64_t job, const std::vector<Item>& items) {
        const int done = sendBackup(job, items);
        EXPECT_TRUE(keeper.waitStreamsEnded()) << "the backup's stream ends at the keeper";
        return done;
    }
    int sendBackup(uint64_t job, const std::vector<Item>& items) {
        procedures.answer(Indexing::GetIndexingVersionReq::Tag, idxtest::versionReply(2));
        auto connection = std::make_unique<IndexingConnection>();
        const std::string token = std::to_string(job) + ":1:1";
        const std::string mangled = mediaServer.mangledName();
        if (connection->initialize(2, kApp, 33, 1, token.c_str(), mangled.c_str(), "ksn", 0) != 0) return -1;
        ArchiveFileId_t afile{2, 1, uint32_t(job)};
        connection->sendAfileInfo(&afile, false);
        uint64_t offset = 0;
        for (const Item& item : items) {
            ZBFileHeader header;
            header.magic = kZBFileHeaderMagic;
            header.mode = item.mode;
            header.size = item.size;
            std::strncpy(header.name, item.path.c_str(), sizeof header.name - 1);
            header.nameLength = uint32_t(item.path.size());
            connection->sendFileInfo(&header, offset, nullptr, 0);
            offset += 512;
        }
        return connection->backupDone(1);
    }
    // The job is committed and a reader at it sees every item of the folder.
    void expectServed(uint64_t job, const std::string& folder, size_t items) {
        std::optional<sim::KeeperJob> kept = keeper.store().job(job);
        ASSERT_TRUE(kept.has_value());
        EXPECT_EQ(sim::KeeperJob::Committed, kept->state);
        EXPECT_EQ(items, listing(folder, sim::AsOf::job(job)).size());
    }
};

// The client stops waiting for the answer to its 5th record message and goes; the keeper's late
// answer and the next one find it gone. The stream still ends (suspended), and the resumed job
// commits with every entry.
TEST_F(KeeperStreamEnd, AStreamWhoseClientWentWhileItsAnswerWasLateEndsAndItsResumeCommits) {
    const std::vector<Item> items = filesOf("/late", 40);
    IndexKeeper::AnswerScript late;
    late.delayMs = (I2::LogShipper::kWaitSec + 30) * 1000;
    keeper.scriptAnswer("LogRecord", 5, late);
    EXPECT_EQ(-1, tryBackup(81, items));
    ASSERT_TRUE(mediaServer.waitSessionsEnded(1)) << "the dropped stream's session ends";
    std::optional<sim::KeeperJob> dropped = keeper.store().job(81);
    ASSERT_TRUE(dropped.has_value());
    EXPECT_EQ(sim::KeeperJob::Suspended, dropped->state);

    EXPECT_EQ(0, tryBackup(81, items));
    expectServed(81, "/late", items.size() - 1);
}

// A write of the keeper's tables fails once, at points through a whole backup (its entries'
// tables and the job list). That backup does not complete; its resume and the next job's backup
// are served.
TEST_F(KeeperStreamEnd, AFailedWriteStaysWithTheCallItHit) {
    // The keeper's first backup makes its tables as well; the calls are counted on a later one,
    // shaped as each failing backup below.
    ASSERT_EQ(0, tryBackup(89, filesOf("/w89", 40)));
    storagefaults::failCall(1L << 40, EIO); // counts the calls of a backup without failing any
    ASSERT_EQ(0, tryBackup(90, filesOf("/w90", 40)));
    const long calls = storagefaults::calls();
    storagefaults::off();
    ASSERT_GT(calls, 4);

    uint64_t job = 100;
    for (long point : {1L, 2L, calls / 2, calls - 1, calls}) {
        SCOPED_TRACE("write " + std::to_string(point) + " of " + std::to_string(calls) + " fails");
        const uint64_t failed = ++job, other = ++job;
        const std::string folder = "/w" + std::to_string(failed);
        storagefaults::failCall(point, EIO);
        const int done = tryBackup(failed, filesOf(folder, 40));
        EXPECT_GE(storagefaults::calls(), point) << "the failing write was reached";
        storagefaults::off();
        if (done != 0) {
            EXPECT_NE(sim::KeeperJob::Committed, keeper.store().job(failed).value_or(sim::KeeperJob()).state);
            EXPECT_EQ(0, tryBackup(failed, filesOf(folder, 40))) << "the resume is served";
        }
        expectServed(failed, folder, 40);
        const std::string otherFolder = "/w" + std::to_string(other);
        EXPECT_EQ(0, tryBackup(other, filesOf(otherFolder, 10))) << "the next job is served";
        expectServed(other, otherFolder, 10);
    }
}

// A write of the keeper fails at each call of a backup in turn (the tables and the job list),
// and the job is streamed again at once, as a resume. A done the keeper answered with 0 stands
// for a job committed with every entry, read right after; a refused attempt has left its job
// suspended by the time its refusal is answered, so that the resume starts from it alone.
TEST_F(KeeperStreamEnd, EveryResumeAnsweredDoneIsWholeWhenReadRightAfter) {
    constexpr int kFiles = 59; // and their folder: 60 entries
    ASSERT_EQ(0, tryBackup(89, filesOf("/r89", kFiles)));
    storagefaults::failCall(1L << 40, EIO); // counts the calls of a backup without failing any
    ASSERT_EQ(0, tryBackup(90, filesOf("/r90", kFiles)));
    const long calls = storagefaults::calls();
    storagefaults::off();
    ASSERT_GT(calls, 4);

    std::vector<std::string> broken;
    uint64_t job = 100;
    for (long point = 1; point <= calls + 1; ++point) {
        const uint64_t failed = ++job;
        const std::string folder = "/r" + std::to_string(failed);
        const std::string at = "write " + std::to_string(point) + " of " + std::to_string(calls) + ": ";
        storagefaults::failCall(point, EIO);
        int done = sendBackup(failed, filesOf(folder, kFiles));
        storagefaults::off();
        if (done != 0) {
            // (A job whose first call was refused is not known at all.)
            const std::optional<sim::KeeperJob> attempt = keeper.store().job(failed);
            if (attempt && attempt->state != sim::KeeperJob::Suspended)
                broken.push_back(at + "the refused attempt left its job in state " + std::to_string(int(attempt->state)));
            done = sendBackup(failed, filesOf(folder, kFiles));
        }
        if (done != 0) {
            broken.push_back(at + "the resume was refused");
            continue;
        }
        const sim::KeeperJob kept = keeper.store().job(failed).value_or(sim::KeeperJob());
        const size_t entries = listing(folder, sim::AsOf::job(failed)).size();
        if (kept.state != sim::KeeperJob::Committed || entries != size_t(kFiles))
            broken.push_back(at + "done answered 0, the job in state " + std::to_string(int(kept.state)) + " with " +
                             std::to_string(entries) + " entries");
    }
    std::string all;
    for (const std::string& b : broken) all += b + "\n";
    EXPECT_TRUE(broken.empty()) << broken.size() << " of " << calls + 1 << " fault points:\n" << all;
}

// An incremental that lists a folder it saw lose a file has a write of the keeper refused at
// each call in turn; the file comes back and the job is streamed again, listing nothing. As of
// the job the file is found: a listing the keeper wrote for a commit that it then refused is no
// listing of the job.
TEST_F(KeeperStreamEnd, AListingOfACommitTheKeeperRefusedIsNotKept) {
    auto incremental = [&](uint64_t job, const std::string& folder, bool lists) {
        procedures.answer(Indexing::GetIndexingVersionReq::Tag, idxtest::versionReply(2));
        IndexingConnection connection;
        const std::string token = std::to_string(job) + ":1:1";
        const std::string mangled = mediaServer.mangledName();
        if (connection.initialize(2, kApp, 33, 2, token.c_str(), mangled.c_str(), "ksn", 0) != 0) return -1;
        ArchiveFileId_t afile{2, 1, uint32_t(job)};
        if (connection.sendAfileInfo(&afile, false) != 0) return -1;
        ZBFileHeader header;
        header.magic = kZBFileHeaderMagic;
        header.mode = 0x41ED;
        std::strncpy(header.name, folder.c_str(), sizeof header.name - 1);
        header.nameLength = uint32_t(folder.size());
        if (connection.sendFileInfo(&header, 0, nullptr, 0) != 0 || connection.updateRestartInfo(512) != 0) return -1;
        if (lists) {
            Indexing::IdxCommand command;
            command.setstring(IndexKeeper::kCommandKind, IndexKeeper::kIncrDirChangeCommand);
            command.setstring(IndexKeeper::kCommandLines, folder + "\n\t" + folder + "/f1\n");
            if (connection.sendIndexingV2Command(&command) != 0) return -1;
        }
        return connection.backupDone(1);
    };
    ASSERT_EQ(0, tryBackup(88, filesOf("/c88", 2)));
    storagefaults::failCall(1L << 40, EIO); // counts the calls of the incremental without failing any
    EXPECT_EQ(0, incremental(89, "/c88", true));
    EXPECT_TRUE(keeper.waitStreamsEnded());
    const long calls = storagefaults::calls();
    storagefaults::off();
    ASSERT_GT(calls, 2);

    std::vector<std::string> broken;
    uint64_t job = 200;
    for (long point = 1; point <= calls; ++point) {
        const uint64_t full = ++job, failed = ++job;
        const std::string folder = "/c" + std::to_string(full);
        ASSERT_EQ(0, tryBackup(full, filesOf(folder, 2)));
        storagefaults::failCall(point, EIO);
        const int done = incremental(failed, folder, true);
        EXPECT_TRUE(keeper.waitStreamsEnded());
        storagefaults::off();
        if (done == 0) continue;
        if (incremental(failed, folder, false) != 0) {
            broken.push_back("write " + std::to_string(point) + ": the job streamed again was refused");
            continue;
        }
        if (!keeper.store().entry(scope(), folder + "/f0", sim::AsOf::job(failed)))
            broken.push_back("write " + std::to_string(point) + ": the file is not found as of the job");
    }
    std::string all;
    for (const std::string& b : broken) all += b + "\n";
    EXPECT_TRUE(broken.empty()) << broken.size() << " of " << calls << " fault points:\n" << all;
}

// A job's attempt lists a folder without a file it saw gone, after its last restart point; the
// job runs again on the older tree (while that attempt's session is still open, or after it
// ended), the attempt fails and the job commits alone. What the attempt listed went with it:
// the folder lists both files. A lone stream that lists the folder without the file and
// completes keeps its listing. On version 1, whose streams tell their attempt, a run of a later
// attempt beside the lingering one is answered done with its job committed, and the earlier
// attempt's failure after it changes nothing, nor does a listing it sends once the later attempt
// began (its session may be read after the later one's, whatever the order they were sent in).
TEST_F(KeeperStreamEnd, AFailedAttemptTakesItsListingAlongWhateverStreamOverlapsIt) {
    enum Order { Overlapped, EndedFirst, Lone, LaterAttempt, ListedAfterALaterAttempt };
    uint64_t job = 300;
    for (int version : {1, 2}) {
        idxtest::resetAppPropsCache(); // the subclient's index version is read again
        for (Order order : {Overlapped, EndedFirst, Lone, LaterAttempt, ListedAfterALaterAttempt}) {
            const bool later = order == LaterAttempt || order == ListedAfterALaterAttempt;
            if (later && version != 1) continue;
            SCOPED_TRACE("version " + std::to_string(version) + ", " +
                         (order == Overlapped     ? "overlapped"
                          : order == EndedFirst   ? "ended first"
                          : order == Lone         ? "lone"
                          : order == LaterAttempt ? "a later attempt overlapping"
                                                  : "listed after a later attempt began"));
            const uint64_t full = ++job, incremental = ++job;
            const std::string r = "/r" + std::to_string(full);
            backup(full, 1, {dir(r), dir(r + "/a"), file(r + "/a/x", 1), file(r + "/a/y", 1), file(r + "/k", 1)}, true,
                   version);
            auto rerun = [&] {
                auto again = open(incremental, 2, version);
                send(*again, {dir(r + "/a")});
                EXPECT_EQ(0, again->updateRestartInfo(512));
                return again->backupDone(1);
            };
            auto attempt = open(incremental, 2, version);
            send(*attempt, {dir(r + "/a")});
            ASSERT_EQ(0, attempt->updateRestartInfo(512));
            if (order != ListedAfterALaterAttempt) ASSERT_TRUE(sim::sendListing(*attempt, version, r + "/a", {"y"}));
            if (order == Lone) {
                ASSERT_EQ(0, attempt->backupDone(1));
            } else if (later) {
                auto again = open(incremental, 2, version, 2);
                if (order == ListedAfterALaterAttempt) ASSERT_TRUE(sim::sendListing(*attempt, version, r + "/a", {"y"}));
                send(*again, {dir(r + "/a")});
                EXPECT_EQ(0, again->updateRestartInfo(512));
                ASSERT_EQ(0, again->backupDone(1));
                EXPECT_EQ(sim::KeeperJob::Committed, keeper.store().job(incremental)->state) << "as its done is answered";
                attempt->backupDone(0);
                attempt.reset();
                ASSERT_TRUE(keeper.waitStreamsEnded());
            } else {
                if (order == Overlapped) rerun();
                attempt->backupDone(0);
                attempt.reset();
                ASSERT_TRUE(keeper.waitStreamsEnded());
                ASSERT_EQ(sim::KeeperJob::Suspended, keeper.store().job(incremental)->state);
                ASSERT_EQ(0, rerun());
            }
            ASSERT_EQ(sim::KeeperJob::Committed, keeper.store().job(incremental)->state);
            const std::vector<std::string> expected =
                order == Lone ? std::vector<std::string>{"y 1"} : std::vector<std::string>{"x 1", "y 1"};
            EXPECT_EQ(expected, listing(r + "/a", sim::AsOf::job(incremental)));
            EXPECT_EQ(order != Lone, keeper.store().entry(scope(), r + "/a/x", sim::AsOf::job(incremental)).has_value());
        }
    }
}

// The test above in four programs at once, each with a keeper of its own: on a loaded machine
// a session's end reaches the keeper late.
TEST(KeeperStreamEndUnderLoad, FourProgramsAtOnceEachAnswerDoneOnlyForAWholeJob) {
    char self[PATH_MAX];
    const ssize_t length = ::readlink("/proc/self/exe", self, sizeof self - 1);
    ASSERT_GT(length, 0);
    self[length] = '\0';
    idxtest::TempDir dir;
    std::vector<pid_t> children;
    for (int i = 0; i < 4; ++i) {
        const std::string out = dir.file("run" + std::to_string(i) + ".txt");
        const pid_t pid = ::fork();
        if (pid == 0) {
            const int fd = ::open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
            if (fd >= 0) {
                ::dup2(fd, 1);
                ::dup2(fd, 2);
            }
            ::execl(self, self, "--gtest_filter=KeeperStreamEnd.EveryResumeAnsweredDoneIsWholeWhenReadRightAfter",
                    static_cast<char*>(nullptr));
            ::_exit(127);
        }
        ASSERT_GT(pid, 0);
        children.push_back(pid);
    }
    for (size_t i = 0; i < children.size(); ++i) {
        int status = 0;
        ASSERT_EQ(children[i], ::waitpid(children[i], &status, 0));
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0)
            << "run " << i << ":\n" << idxtest::readFile(dir.file("run" + std::to_string(i) + ".txt"));
    }
}

} // namespace
