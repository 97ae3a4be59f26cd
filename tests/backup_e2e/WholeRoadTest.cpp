// The whole road of a backup's index on a generated tree of awkward names: a full backup
// through the update-index client (job metadata included), look-ups of where files lie, every
// folder browsed back and compared with the tree; then the tree changes (files added, changed
// and removed, a folder with all in it removed), an incremental backup follows (sent while the
// tree is walked), and each job browses as its own point in time: the second as the changed
// tree, the first as before.
#include "sim/agent/AwkwardTree.h"
#include "sim/agent/BackupStream.h"
#include "sim/agent/IndexBrowse.h"
#include "sim/agent/IndexLookup.h"
#include "sim/agent/JobSummary.h"
#include "support/ScaledClock.h"
#include "support/TestSupport.h"

#include <gtest/gtest.h>

#include <cstdlib>

namespace {

// Run alone, the program speeds its clock up as ctest does.
const bool scaled = [] { return setenv("IDX_TIME_SCALE", "100", 0) == 0; }();

class WholeRoad : public ::testing::TestWithParam<int> {
protected:
    // The tree as job `jobId` browses it, compared with `walked` (and, with `earlier`, nothing
    // below the folders that are gone since).
    void expectBrowsesAs(const sim::DemoSite& site, long long jobId, const sim::WalkResult& walked,
                         const sim::WalkResult* earlier = nullptr) {
        sim::CompareResult c = sim::compareTree(walked, sim::browseLister(site, jobId), {}, earlier);
        EXPECT_EQ("", c.difference) << "as of job " << jobId;
        EXPECT_EQ(walked.folders, c.folders);
        EXPECT_EQ(walked.entries.size() - 1, c.entries);
    }

    idxtest::TempDir dir;
    const std::string root = dir.file("tree");
};

TEST_P(WholeRoad, FullThenIncrementalEachBrowsingAsItsOwnPointInTime) {
    ASSERT_TRUE(scaled);
    sim::AwkwardTreeShape shape;
    // A sanitised build runs every peer several times slower: a smaller tree keeps its run short.
    shape.entries = idxtest::clockSlowdown() > 1 ? 4000 : 10000;
    sim::makeAwkwardTree(root, shape);
    sim::DemoSite site(dir.file("site"), GetParam());

    const sim::WalkResult first = sim::walkTree(root);
    sim::JobSummary summary;
    summary.values = {{"tree", root}, {"entries", std::to_string(first.entries.size())}};
    summary.fileName = "walk \"figures\"\n.txt";
    summary.fileContent = "hard links " + std::to_string(first.hardLinks) + "\n\xff\n";
    sim::BackupJob full;
    full.jobId = 21;
    full.beforeEnd = [&](IndexingConnection& c) {
        COzError err = sim::storeJobSummary(c, site, full.jobId, summary, site.scratch());
        return err.IsError() ? err.AsString() : std::string();
    };
    std::vector<sim::SentEntry> sent;
    sim::BackupFigures f = sim::backupTree(site, first, full, &sent);
    ASSERT_EQ("", f.error);
    ASSERT_EQ(first.ancestors.size() + first.entries.size(), f.entries);

    sim::LookupFigures found = sim::lookUp(site, sim::pickFiles(sent, first, 100));
    EXPECT_EQ("", found.difference);
    EXPECT_EQ(100u, found.found);
    expectBrowsesAs(site, full.jobId, first);
    sim::JobSummary back;
    back.fileName = summary.fileName;
    COzError err = sim::readJobSummary(site, full.jobId, back, site.scratch());
    ASSERT_FALSE(err.IsError()) << err.AsString();
    EXPECT_EQ(summary.values, back.values);
    EXPECT_EQ(summary.fileContent, back.fileContent);

    const sim::TreeChanges changes = sim::changeAwkwardTree(root, 40, 20, 7);
    sim::WalkResult second;
    sim::BackupJob incremental;
    incremental.jobId = 22;
    incremental.level = 2;
    incremental.previous = &first;
    f = sim::backupFolder(site, root, incremental, &second);
    ASSERT_EQ("", f.error);
    ASSERT_EQ("", second.error);
    EXPECT_EQ(0u, f.unlisted);
    EXPECT_EQ(1u, f.listings) << "the folder that lost entries";
    EXPECT_EQ(second.ancestors.size() + second.folders + changes.changed.size() + changes.added.size() - 1, f.entries)
        << "every folder, and what was added or changed (the new folder counted once)";

    expectBrowsesAs(site, incremental.jobId, second, &first);
    expectBrowsesAs(site, full.jobId, first);
    // Without a job the newest committed one answers.
    std::vector<sim::ListedEntry> latest, newest;
    std::string error;
    ASSERT_TRUE(sim::browseFolder(site, root, 0, latest, error)) << error;
    ASSERT_TRUE(sim::browseFolder(site, root, incremental.jobId, newest, error)) << error;
    EXPECT_EQ("", sim::firstDifference(root, newest, latest));
}

INSTANTIATE_TEST_SUITE_P(IndexVersions, WholeRoad, ::testing::Values(1, 2),
                         [](const ::testing::TestParamInfo<int>& i) { return "Version" + std::to_string(i.param); });

} // namespace
