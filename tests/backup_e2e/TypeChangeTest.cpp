// An incremental backup after entries changed type: a folder that became a file or a symbolic
// link, a file that became a folder. As of the incremental nothing that was below a former
// folder is seen, by browse or by look-up; as of the full it all still is.
#include "sim/agent/BackupStream.h"
#include "sim/agent/IndexBrowse.h"
#include "sim/agent/IndexLookup.h"
#include "support/TestSupport.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <sys/stat.h>
#include <unistd.h>

namespace {

// Run alone, the program speeds its clock up as ctest does.
const bool scaled = [] { return setenv("IDX_TIME_SCALE", "100", 0) == 0; }();

class TypeChange : public ::testing::TestWithParam<int> {
protected:
    void folder(const std::string& rel) { ASSERT_EQ(0, ::mkdir((root + "/" + rel).c_str(), 0755)) << rel; }
    void file(const std::string& rel) { idxtest::writeFile(root + "/" + rel, rel); }

    std::vector<std::string> namesBelow(const sim::DemoSite& site, const std::string& rel, long long jobId) {
        std::vector<sim::ListedEntry> listed;
        std::string error;
        std::vector<std::string> names;
        if (!sim::browseFolder(site, root + "/" + rel, jobId, listed, error)) return {"(failed: " + error + ")"};
        for (const auto& e : listed) names.push_back(e.name);
        std::sort(names.begin(), names.end());
        return names;
    }

    idxtest::TempDir dir;
    const std::string root = dir.file("tree");
};

TEST_P(TypeChange, NothingBelowAFormerFolderIsSeenAsOfTheIncremental) {
    ASSERT_TRUE(scaled);
    ASSERT_EQ(0, ::mkdir(root.c_str(), 0755));
    folder("a");
    file("a/child-of-a");
    folder("a/sub");
    file("a/sub/deep-of-a");
    folder("c");
    file("c/child-of-c");
    file("b");
    sim::DemoSite site(dir.file("site"), GetParam());
    const sim::WalkResult first = sim::walkTree(root);
    sim::BackupJob full;
    full.jobId = 31;
    std::vector<sim::SentEntry> sent;
    ASSERT_EQ("", sim::backupTree(site, first, full, &sent).error);

    std::filesystem::remove_all(root + "/a");
    file("a");
    std::filesystem::remove_all(root + "/c");
    ASSERT_EQ(0, ::symlink("b", (root + "/c").c_str()));
    ASSERT_EQ(0, ::unlink((root + "/b").c_str()));
    folder("b");
    file("b/child-of-b");
    sim::WalkResult second;
    sim::BackupJob incremental;
    incremental.jobId = 32;
    incremental.level = 2;
    incremental.previous = &first;
    ASSERT_EQ("", sim::backupFolder(site, root, incremental, &second).error);

    const std::vector<std::string> none;
    EXPECT_EQ(none, namesBelow(site, "a", incremental.jobId));
    EXPECT_EQ(none, namesBelow(site, "a/sub", incremental.jobId));
    EXPECT_EQ(none, namesBelow(site, "c", incremental.jobId));
    EXPECT_EQ(std::vector<std::string>{"child-of-b"}, namesBelow(site, "b", incremental.jobId));
    EXPECT_EQ((std::vector<std::string>{"child-of-a", "sub"}), namesBelow(site, "a", full.jobId));
    EXPECT_EQ(std::vector<std::string>{"deep-of-a"}, namesBelow(site, "a/sub", full.jobId));
    EXPECT_EQ(std::vector<std::string>{"child-of-c"}, namesBelow(site, "c", full.jobId));

    // Look-ups answer from the newest job: the former children are not in it.
    for (const char* gone : {"a/child-of-a", "a/sub/deep-of-a", "c/child-of-c"}) {
        sim::SentEntry e;
        e.path = root + "/" + gone;
        EXPECT_NE(std::string::npos, sim::lookUp(site, {e}).difference.find("not in the index")) << gone;
        const sim::KeeperScope scope{std::to_string(sim::DemoSite::kOrbGridId), std::to_string(site.appId())};
        EXPECT_FALSE(site.keeper().store().entry(scope, e.path, sim::AsOf::job(incremental.jobId))) << gone;
        EXPECT_TRUE(site.keeper().store().entry(scope, e.path, sim::AsOf::job(full.jobId))) << gone;
    }

    // The compare sees what a former folder still holds, and the tree as it is now.
    sim::CompareResult now = sim::compareTree(second, sim::browseLister(site, incremental.jobId), {}, &first);
    EXPECT_EQ("", now.difference);
    sim::CompareResult then = sim::compareTree(first, sim::browseLister(site, full.jobId));
    EXPECT_EQ("", then.difference);
}

// Three jobs as the agent sends them: a folder becomes a file (or a link to a folder, or a
// folder whose name holds a newline, which cannot be listed), then a folder again with a
// folder of the same name inside; the third job is an incremental on the second, or a
// differential on the full. Nothing the full kept below the old folder comes back.
TEST_P(TypeChange, AFolderMadeAgainAfterAFileHoldsOnlyItsNewEntries) {
    ASSERT_TRUE(scaled);
    struct Row {
        const char* name;
        bool link;
        int thirdLevel;
    };
    long long jobId = 40;
    for (const Row row : {Row{"a", false, 2}, Row{"a", true, 2}, Row{"a", false, 4}, Row{"new\nline", false, 2}}) {
        SCOPED_TRACE(std::string(row.name) + (row.link ? " link" : "") + " level " + std::to_string(row.thirdLevel));
        std::filesystem::remove_all(root);
        ASSERT_EQ(0, ::mkdir(root.c_str(), 0755));
        const std::string a = row.name;
        folder("elsewhere");
        folder(a);
        file(a + "/x");
        folder(a + "/sub");
        file(a + "/sub/y");
        sim::DemoSite site(dir.file("site" + std::to_string(jobId)), GetParam());
        sim::WalkResult first, second, third;
        sim::BackupJob full;
        full.jobId = ++jobId;
        ASSERT_EQ("", sim::backupFolder(site, root, full, &first).error);

        std::filesystem::remove_all(root + "/" + a);
        if (row.link)
            ASSERT_EQ(0, ::symlink("elsewhere", (root + "/" + a).c_str()));
        else
            file(a);
        sim::BackupJob incremental;
        incremental.jobId = ++jobId;
        incremental.level = 2;
        incremental.previous = &first;
        const sim::BackupFigures f = sim::backupFolder(site, root, incremental, &second);
        ASSERT_EQ("", f.error);
        EXPECT_EQ(a.find('\n') == std::string::npos ? 0u : 1u, f.unlisted);

        ASSERT_EQ(0, ::unlink((root + "/" + a).c_str()));
        folder(a);
        folder(a + "/sub");
        sim::BackupJob again;
        again.jobId = ++jobId;
        again.level = row.thirdLevel;
        again.previous = row.thirdLevel == 4 ? &first : &second;
        ASSERT_EQ("", sim::backupFolder(site, root, again, &third).error);

        const std::vector<std::string> none;
        EXPECT_EQ(none, namesBelow(site, a, incremental.jobId));
        EXPECT_EQ(std::vector<std::string>{"sub"}, namesBelow(site, a, again.jobId));
        EXPECT_EQ(none, namesBelow(site, a + "/sub", again.jobId));
        EXPECT_EQ(std::vector<std::string>{"y"}, namesBelow(site, a + "/sub", full.jobId));
        const sim::KeeperScope scope{std::to_string(sim::DemoSite::kOrbGridId), std::to_string(site.appId())};
        for (const std::string& gone : {a + "/x", a + "/sub/y"}) {
            EXPECT_FALSE(site.keeper().store().entry(scope, root + "/" + gone, sim::AsOf::job(again.jobId))) << gone;
            EXPECT_TRUE(site.keeper().store().entry(scope, root + "/" + gone, sim::AsOf::job(full.jobId))) << gone;
        }
        EXPECT_EQ("", sim::compareTree(third, sim::browseLister(site, again.jobId), {}, &first).difference);
    }
}

// A folder emptied by the incremental before: as of the next incremental, which does not list
// it again, it still lists nothing, and its former files are found only as of the full.
TEST_P(TypeChange, AFolderEmptiedTwoJobsBackListsNothing) {
    ASSERT_TRUE(scaled);
    ASSERT_EQ(0, ::mkdir(root.c_str(), 0755));
    folder("spool");
    file("spool/x");
    file("spool/y");
    file("other");
    sim::DemoSite site(dir.file("site"), GetParam());
    sim::WalkResult first, second, third;
    sim::BackupJob full;
    full.jobId = 51;
    ASSERT_EQ("", sim::backupFolder(site, root, full, &first).error);
    for (const char* gone : {"spool/x", "spool/y"}) ASSERT_EQ(0, ::unlink((root + "/" + gone).c_str()));
    sim::BackupJob emptied;
    emptied.jobId = 52;
    emptied.level = 2;
    emptied.previous = &first;
    const sim::BackupFigures f = sim::backupFolder(site, root, emptied, &second);
    ASSERT_EQ("", f.error);
    EXPECT_EQ(1u, f.listings);
    sim::BackupJob next;
    next.jobId = 53;
    next.level = 2;
    next.previous = &second;
    ASSERT_EQ(0u, sim::backupFolder(site, root, next, &third).listings);

    const std::vector<std::string> none;
    EXPECT_EQ(none, namesBelow(site, "spool", next.jobId));
    EXPECT_EQ((std::vector<std::string>{"x", "y"}), namesBelow(site, "spool", full.jobId));
    const sim::KeeperScope scope{std::to_string(sim::DemoSite::kOrbGridId), std::to_string(site.appId())};
    for (const char* gone : {"spool/x", "spool/y"}) {
        EXPECT_FALSE(site.keeper().store().entry(scope, root + "/" + gone, sim::AsOf::job(next.jobId))) << gone;
        EXPECT_TRUE(site.keeper().store().entry(scope, root + "/" + gone, sim::AsOf::job(full.jobId))) << gone;
    }
    EXPECT_EQ("", sim::compareTree(third, sim::browseLister(site, next.jobId), {}, &first).difference);
}

// The thread checker cannot follow a child that starts threads after a fork, and the address
// checker's allocator keeps locks that a fork can copy held (a site thread allocating at that
// moment leaves the child waiting for good): there the backups run in the test's process, and no
// attempt is killed.
#if defined(__SANITIZE_THREAD__) || defined(__SANITIZE_ADDRESS__)
constexpr bool kAgentsForked = false;
#else
constexpr bool kAgentsForked = true;
#endif

// An incremental attempt sees a folder become a file, or a file of it removed, and fails (or is
// killed) after its last restart point, inside its job metadata call; the change is undone and
// the job runs again under the same id, from the start. As of the job, the tree is what the
// second run backed up: nothing of what the attempt saw stays. Each backup runs in a process
// of its own, as an agent does, so that one can die with SIGKILL.
TEST_P(TypeChange, AJobRunAgainAfterAFailedAttemptShowsOnlyTheTreeItBackedUp) {
    ASSERT_TRUE(scaled);
    struct Row {
        bool folderBecomesFile; // else a/x is removed
        bool killed;            // else the job metadata call fails
    };
    long long jobId = 60;
    for (const Row row : {Row{true, false}, Row{true, true}, Row{false, false}, Row{false, true}}) {
        SCOPED_TRACE(std::string(row.folderBecomesFile ? "a became a file" : "a/x removed") +
                     (row.killed ? ", attempt killed" : ", attempt failed"));
        if (row.killed && !kAgentsForked) continue;
        std::filesystem::remove_all(root);
        std::filesystem::remove_all(dir.file("aside"));
        ASSERT_EQ(0, ::mkdir(root.c_str(), 0755));
        folder("a");
        file("a/x");
        file("a/y");
        file("b");
        sim::DemoSite site(dir.file("site" + std::to_string(jobId)), GetParam());
        // The site at rest before and after: no session thread holds a lock the child would
        // find held, and every session of the child's has ended at the site.
        auto atRest = [&] { return site.mediaServer().waitAtRest() && site.centralServer().waitAtRest(); };
        auto inChild = [&](const sim::BackupJob& job) {
            auto backup = [&] { return sim::backupFolder(site, root, job).error.empty() ? 0 : 1; };
            EXPECT_TRUE(atRest());
            const int status = kAgentsForked ? idxtest::runInChild(backup) : backup();
            EXPECT_TRUE(atRest());
            return status;
        };
        const sim::WalkResult first = sim::walkTree(root);
        sim::BackupJob full;
        full.jobId = ++jobId;
        ASSERT_EQ(0, inChild(full));

        // Moved aside and back: what comes back is as the full saw it (times and sizes too).
        const std::string moved = row.folderBecomesFile ? "a" : "a/x";
        ASSERT_EQ(0, ::rename((root + "/" + moved).c_str(), dir.file("aside").c_str()));
        if (row.folderBecomesFile) file("a");
        sim::BackupJob attempt;
        attempt.jobId = ++jobId;
        attempt.level = 2;
        attempt.previous = &first;
        attempt.beforeEnd = [&](IndexingConnection&) {
            if (row.killed) ::raise(SIGKILL);
            return std::string("the job metadata was refused");
        };
        EXPECT_EQ(row.killed ? -1 : 1, inChild(attempt));
        const sim::KeeperScope scope{std::to_string(sim::DemoSite::kOrbGridId), std::to_string(site.appId())};
        EXPECT_EQ(sim::KeeperJob::Suspended, site.keeper().store().job(attempt.jobId).value_or(sim::KeeperJob()).state);

        if (row.folderBecomesFile) ASSERT_EQ(0, ::unlink((root + "/a").c_str()));
        ASSERT_EQ(0, ::rename(dir.file("aside").c_str(), (root + "/" + moved).c_str()));
        sim::BackupJob again = attempt;
        again.beforeEnd = nullptr;
        ASSERT_EQ(0, inChild(again));
        ASSERT_EQ(sim::KeeperJob::Committed, site.keeper().store().job(again.jobId).value_or(sim::KeeperJob()).state);

        // As of the job, every file of the tree is found and listed.
        for (const char* path : {"a/x", "a/y", "b"})
            EXPECT_TRUE(site.keeper().store().entry(scope, root + "/" + path, sim::AsOf::job(again.jobId))) << path;
        EXPECT_EQ((std::vector<std::string>{"x", "y"}), namesBelow(site, "a", again.jobId));
        EXPECT_EQ("", sim::compareTree(sim::walkTree(root), sim::browseLister(site, again.jobId)).difference);
    }
}

INSTANTIATE_TEST_SUITE_P(IndexVersions, TypeChange, ::testing::Values(1, 2),
                         [](const ::testing::TestParamInfo<int>& i) { return "Version" + std::to_string(i.param); });

} // namespace
