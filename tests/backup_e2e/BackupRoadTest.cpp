// A backup stream's whole index going out through the update-index client to the simulated
// media server: every entry of the awkward tree arrives with its path byte for byte, its kind
// and its numbers, in archive files with restart points, and the backup ends completed.
#include "sim/agent/AwkwardTree.h"
#include "sim/agent/BackupStream.h"
#include "sim/agent/IndexBrowse.h"
#include "sim/agent/IndexLookup.h"
#include "sim/agent/JobSummary.h"
#include "support/TestSupport.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <map>

namespace {

// Run alone, the program speeds its clock up as ctest does.
const bool scaled = [] { return setenv("IDX_TIME_SCALE", "100", 0) == 0; }();

class BackupRoad : public ::testing::Test {
protected:
    BackupRoad() {
        sim::AwkwardTreeShape shape;
        shape.entries = 2000;
        sim::makeAwkwardTree(root, shape);
        walked = sim::walkTree(root);
    }

    idxtest::TempDir dir;
    const std::string root = dir.file("tree");
    sim::WalkResult walked;
};

TEST_F(BackupRoad, VersionTwoStreamDeliversEveryEntryAsItIs) {
    ASSERT_TRUE(scaled);
    sim::DemoSite site(dir.file("keeper"), 2);
    sim::BackupJob job;
    job.jobId = 11;
    job.entriesPerArchiveFile = 700;
    job.entriesPerRestartPoint = 250;
    sim::JobSummary summary;
    summary.values = {{"root", root}, {"entries", std::to_string(walked.entries.size())}, {"odd", "a\nb\xff\"'"}};
    summary.fileName = "figures.txt";
    summary.fileContent = std::string("line 1\nline 2\n\0\xff", 17);
    job.beforeEnd = [&](IndexingConnection& c) {
        COzError err = sim::storeJobSummary(c, site, job.jobId, summary, site.scratch());
        return err.IsError() ? err.AsString() : std::string();
    };
    std::vector<sim::SentEntry> sent;
    sim::BackupFigures f = sim::backupTree(site, walked, job, &sent);
    ASSERT_EQ("", f.error);
    EXPECT_EQ(walked.ancestors.size() + walked.entries.size(), f.entries) << "the folders above the tree too";
    EXPECT_EQ(0u, f.tooLong);
    EXPECT_EQ((f.entries + 699) / 700, f.archiveFiles);

    sim::JobSummary back;
    back.fileName = summary.fileName;
    COzError err = sim::readJobSummary(site, job.jobId, back, site.scratch());
    ASSERT_FALSE(err.IsError()) << err.AsString();
    EXPECT_EQ(summary.values, back.values);
    EXPECT_EQ(summary.fileContent, back.fileContent);

    std::vector<sim::IndexKeeper::Call> records;
    for (auto& r : site.keeper().calls("LogRecord"))
        if (r.path.find("JOBINFO") == std::string::npos) records.push_back(r);
    ASSERT_EQ(f.entries, records.size());
    std::map<std::string, const sim::WalkedEntry*> byPath;
    for (const auto& e : walked.ancestors) byPath[e.path] = &e;
    for (const auto& e : walked.entries) byPath[e.path] = &e;
    for (const auto& r : records) {
        ASSERT_EQ(1u, byPath.count(r.path)) << "mangled on the way: " << sim::printable(r.path);
        EXPECT_EQ(job.jobId, r.jobId);
    }
    auto finished = site.keeper().calls("FinishLogging");
    ASSERT_EQ(1u, finished.size());
    EXPECT_EQ(std::vector<std::string>{"1"}, finished[0].args) << "ended completed";
    // One commit per archive file, and one per restart point.
    EXPECT_EQ(f.archiveFiles + f.restartPoints, site.keeper().calls("CommitArchiveFile").size());
}

TEST_F(BackupRoad, VersionTwoIndexLooksUpAndBrowsesBackAsTheTreeIs) {
    sim::DemoSite site(dir.file("keeper"), 2);
    sim::BackupJob job;
    job.jobId = 12;
    std::vector<sim::SentEntry> sent;
    ASSERT_EQ("", sim::backupTree(site, walked, job, &sent).error);
    sim::LookupFigures found = sim::lookUp(site, sim::pickFiles(sent, walked, 100));
    EXPECT_EQ("", found.difference);
    EXPECT_EQ(100u, found.found);
    sim::CompareResult same = sim::compareTree(sim::walkTree(root), sim::browseLister(site, 0));
    EXPECT_EQ("", same.difference);
    EXPECT_EQ(walked.folders, same.folders);
}

// Records travel many to a message once a stream is under way: a refusal in the middle of one
// still fails the backup, the records before it are kept and nothing sent after it is.
TEST_F(BackupRoad, ARecordRefusedInsideABatchFailsTheBackupAndNothingAfterItIsKept) {
    sim::DemoSite site(dir.file("keeper"), 2);
    sim::BackupJob job;
    job.jobId = 13;
    job.entriesPerRestartPoint = 100000; // no call of another kind before the end
    const size_t refused = 1500;
    site.keeper().refuse("LogRecord", refused, 5);
    std::vector<sim::SentEntry> sent;
    sim::BackupFigures f = sim::backupTree(site, walked, job, &sent);
    EXPECT_NE("", f.error);
    std::vector<sim::IndexKeeper::Call> kept = site.keeper().calls("LogRecord");
    ASSERT_EQ(refused - 1, kept.size());
    ASSERT_LT(kept.size(), sent.size());
    for (size_t i = 0; i < kept.size(); ++i) ASSERT_EQ(sent[i].path, kept[i].path) << i;
    EXPECT_TRUE(site.keeper().calls("FinishLogging").empty()) << "the end of the backup is not taken either";
    std::optional<sim::KeeperJob> state = site.keeper().store().job(uint64_t(job.jobId));
    ASSERT_TRUE(state.has_value());
    EXPECT_NE(sim::KeeperJob::Committed, state->state);
}

// Sent while the walk goes on: the same calls in the same order as after a whole walk.
TEST_F(BackupRoad, AFolderSentWhileItIsWalkedArrivesInWalkOrder) {
    sim::DemoSite site(dir.file("keeper"), 1);
    sim::BackupJob job;
    job.jobId = 14;
    job.entriesPerArchiveFile = 700;
    sim::WalkResult back;
    std::vector<sim::SentEntry> sent;
    sim::BackupFigures f = sim::backupFolder(site, root, job, &back, &sent);
    ASSERT_EQ("", f.error);
    ASSERT_EQ(walked.ancestors.size() + walked.entries.size(), sent.size());
    for (size_t i = 0; i < sent.size(); ++i) {
        const size_t a = walked.ancestors.size();
        ASSERT_EQ(i < a ? walked.ancestors[i].path : walked.entries[i - a].path, sent[i].path) << i;
    }
    EXPECT_EQ(walked.entries.size(), back.entries.size());
    EXPECT_EQ((f.entries + 699) / 700, f.archiveFiles);
    std::optional<sim::KeeperJob> state = site.keeper().store().job(uint64_t(job.jobId));
    ASSERT_TRUE(state.has_value());
    EXPECT_EQ(sim::KeeperJob::Committed, state->state);
}

TEST_F(BackupRoad, AFolderThatCannotBeWalkedFailsItsBackup) {
    sim::DemoSite site(dir.file("keeper"), 1);
    sim::BackupJob job;
    job.jobId = 15;
    sim::BackupFigures f = sim::backupFolder(site, dir.file("none"), job);
    EXPECT_NE(std::string::npos, f.error.find("not a folder")) << f.error;
    std::optional<sim::KeeperJob> state = site.keeper().store().job(uint64_t(job.jobId));
    EXPECT_TRUE(!state || state->state != sim::KeeperJob::Committed);
}

// An incremental of the awkward tree after files were added, changed and removed (in a folder
// of awkward names without a newline) completes at its first try on both versions, and every
// file of the tree is found as of it; what was removed is not, unless its folder could not be
// listed (on version 1, a child name left with a carriage return).
TEST_F(BackupRoad, AnIncrementalOfTheAwkwardTreeCompletesAndFindsEveryFile) {
    const sim::TreeChanges changes = sim::changeAwkwardTree(root, 20, 10, 7);
    ASSERT_FALSE(changes.removed.empty());
    for (int version : {1, 2}) {
        SCOPED_TRACE("version " + std::to_string(version));
        sim::DemoSite site(dir.file("keeper" + std::to_string(version)), version);
        sim::BackupJob full;
        full.jobId = 20;
        ASSERT_EQ("", sim::backupTree(site, walked, full).error);
        sim::BackupJob incremental;
        incremental.jobId = 21;
        incremental.level = 2;
        incremental.previous = &walked;
        sim::WalkResult second;
        const sim::BackupFigures f = sim::backupFolder(site, root, incremental, &second);
        ASSERT_EQ("", f.error);
        EXPECT_LE(f.unlisted, version == 1 ? 1u : 0u);

        const sim::KeeperScope scope{std::to_string(sim::DemoSite::kOrbGridId), std::to_string(site.appId())};
        size_t missing = 0;
        for (const sim::WalkedEntry& e : second.entries)
            if (e.path.size() <= sim::longestIndexablePath())
                missing += !site.keeper().store().entry(scope, e.path, sim::AsOf::job(21)).has_value();
        EXPECT_EQ(0u, missing);
        for (std::string gone : changes.removed) {
            if (gone.back() == '/') gone.pop_back();
            EXPECT_EQ(f.unlisted > 0, site.keeper().store().entry(scope, gone, sim::AsOf::job(21)).has_value())
                << sim::printable(gone);
        }
    }
}

TEST_F(BackupRoad, PathsLongerThanAnEntryHeaderAreCountedNotSent) {
    sim::DemoSite site(dir.file("keeper"), 2);
    sim::WalkResult one;
    sim::WalkedEntry e;
    e.type = sim::EntryType::File;
    e.mode = 0100644;
    e.path = "/" + std::string(sim::longestIndexablePath(), 'x');
    one.entries.push_back(e);
    e.path.pop_back();
    one.entries.push_back(e);
    sim::BackupFigures f = sim::backupTree(site, one, sim::BackupJob());
    EXPECT_EQ("", f.error);
    EXPECT_EQ(1u, f.tooLong);
    EXPECT_EQ(1u, f.entries);
}

} // namespace
