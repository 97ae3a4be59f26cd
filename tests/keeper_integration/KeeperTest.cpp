// What a media server's index keeper shows readers: committed jobs only, full and incremental
// backups merged as of a point in time, removals, names with any bytes.
#include "KeeperFixture.h"

#include "base/StorageFaults.h"
#include "sim/KeeperStore.h"

#include <algorithm>
#include <filesystem>
#include <sys/resource.h>

namespace {

using namespace keepertest;
using Names = std::vector<std::string>;

// Job 1's tree: r holds the folder a (files x and y) and the file k.
const std::pair<const char*, bool> kJobOneTree[] = {
    {"/r", true}, {"/r/a", true}, {"/r/a/x", false}, {"/r/a/y", false}, {"/r/k", false}};

// Adds to `job` the entry `path`: a folder, else a file, or a link with `link`.
void put(sim::KeeperStore& store, uint64_t job, const std::string& path, bool folder, bool link = false) {
    sim::KeptEntry e;
    e.path = path;
    e.directory = folder;
    e.symlink = link;
    store.add(job, e);
}

TEST_F(KeeperTest, OnlyCommittedJobsAreSeen) {
    backup(1, 1, {dir("/d"), file("/d/a", 1)});
    backup(2, 2, {file("/d/suspended", 2)}, false);
    {
        auto connection = open(3, 2);
        send(*connection, {file("/d/dropped", 3)});
        // Going without backupDone ends the backup suspended.
    }
    auto running = open(4, 2);
    send(*running, {file("/d/running", 4)});

    EXPECT_EQ(Names{"a 1"}, listing("/d"));
    const std::vector<sim::KeeperJob> jobs = keeper.store().jobs(scope());
    ASSERT_EQ(4u, jobs.size());
    const sim::KeeperJob::State states[] = {sim::KeeperJob::Committed, sim::KeeperJob::Suspended,
                                            sim::KeeperJob::Suspended, sim::KeeperJob::Open};
    for (size_t i = 0; i < 4; ++i) EXPECT_EQ(states[i], jobs[i].state) << "job " << jobs[i].jobId;
    EXPECT_FALSE(keeper.store().entry(scope(), "/d/running", {}));
    EXPECT_TRUE(keeper.store().chain(scope(), sim::AsOf::job(2)).empty()) << "a suspended job is no point";

    ASSERT_EQ(0, running->backupDone(1));
    EXPECT_EQ((Names{"a 1", "running 4"}), listing("/d"));
}

TEST_F(KeeperTest, PointInTimeMergesFullAndLaterJobs) {
    clock.wall = 1000;
    backup(1, 1, {dir("/d"), file("/d/a", 1), file("/d/b", 1), dir("/d/sub"), file("/d/sub/x", 1)});
    clock.wall = 2000;
    backup(2, 2, {file("/d/a", 2), file("/d/c", 2)});
    clock.wall = 3000;
    backup(3, 4, {file("/d/b", 3)}); // differential: on the full, not on job 2
    clock.wall = 4000;
    backup(4, 1, {dir("/d"), file("/d/z", 4)});

    struct {
        sim::AsOf asOf;
        Names d;
    } table[] = {
        {sim::AsOf::job(1), {"a 1", "b 1", "sub 0"}},
        {sim::AsOf::job(2), {"a 2", "b 1", "c 2", "sub 0"}},
        {sim::AsOf::job(3), {"a 1", "b 3", "sub 0"}},
        {sim::AsOf::at(2500), {"a 2", "b 1", "c 2", "sub 0"}},
        {sim::AsOf::at(999), {}},
        {sim::AsOf{}, {"z 4"}},
    };
    for (const auto& row : table) {
        SCOPED_TRACE("job " + std::to_string(row.asOf.jobId) + " time " + std::to_string(row.asOf.time));
        EXPECT_EQ(row.d, listing("/d", row.asOf));
    }
    std::optional<sim::KeptEntry> x = keeper.store().entry(scope(), "/d//sub/x/", sim::AsOf::job(2));
    ASSERT_TRUE(x);
    EXPECT_EQ(1u, x->jobId);
    EXPECT_EQ("/d/sub/x", x->path);
    EXPECT_FALSE(keeper.store().entry(scope(), "/d/sub/x", {})) << "the new full has no such entry";
}

TEST_F(KeeperTest, EntriesKeepTheirAttributesAndOddBytes) {
    const std::string odd[] = {"a b", "quote\"d", "new\nline", "bad\xff\xfe", "semi;colon|pipe,comma\t", "amp&lt;"};
    std::vector<Item> items{dir("/o")};
    for (const std::string& name : odd) items.push_back(file("/o/" + name, name.size(), 1700000000));
    Item link{"/o/link", 0xA1FF, 7, 5, "../target with space"};
    items.push_back(link);
    backup(1, 1, items);

    Names expected;
    for (const std::string& name : odd) expected.push_back(name + " " + std::to_string(name.size()));
    expected.push_back("link 7");
    std::sort(expected.begin(), expected.end());
    EXPECT_EQ(expected, listing("/o"));
    std::optional<sim::KeptEntry> e = keeper.store().entry(scope(), "/o/link", {});
    ASSERT_TRUE(e);
    EXPECT_TRUE(e->symlink);
    EXPECT_EQ("../target with space", e->link);
    EXPECT_EQ(5u, e->mtime);
    EXPECT_EQ(2u, e->afile[0]);
    EXPECT_EQ(1u, e->afile[2]);
    EXPECT_EQ(7u * 512, e->offset) << "the data offset of the last entry";
}

// The removal rule, on the store itself: a job's listing of a folder is its whole child list.
TEST_F(KeeperTest, AListingRemovesWhatItLeavesOut) {
    sim::KeeperStore& store = keeper.store();
    const sim::KeeperScope s{"9", "1"};
    store.beginStream(1, s, sim::KeeperJob::Full);
    for (const char* p : {"/r", "/r/keep", "/r/gone", "/r/gone/deep"}) put(store, 1, p, true);
    store.endStream(1, true);
    store.beginStream(2, s, sim::KeeperJob::Incremental);
    store.setListing(2, "/r", {"keep", "new"});
    put(store, 2, "/r/new", false);
    store.endStream(2, true);
    store.beginStream(3, s, sim::KeeperJob::Incremental);
    put(store, 3, "/r/late", false); // sent without a listing: added, nothing removed
    store.endStream(3, true);

    auto names = [&](const std::string& folder, sim::AsOf asOf) {
        Names out;
        for (const sim::KeptEntry& e : store.children(s, folder, asOf)) out.push_back(sim::keeperpath::nameOf(e.path));
        return out;
    };
    EXPECT_EQ((Names{"gone", "keep"}), names("/r", sim::AsOf::job(1)));
    EXPECT_EQ((Names{"keep", "new"}), names("/r", sim::AsOf::job(2)));
    EXPECT_EQ((Names{"keep", "late", "new"}), names("/r", sim::AsOf::job(3)));
    EXPECT_EQ(Names{"deep"}, names("/r/gone", sim::AsOf::job(1)));
    EXPECT_TRUE(names("/r/gone", sim::AsOf::job(3)).empty()) << "below a removed folder";
    EXPECT_FALSE(store.entry(s, "/r/gone/deep", sim::AsOf::job(2)));
    EXPECT_TRUE(store.entry(s, "/r/gone/deep", sim::AsOf::job(1)));
}

// A folder that a later job has as a file or a link holds nothing as of that job, even when
// the job sent no listing of it; a job after that which has it as a folder again sees only
// what it and newer jobs put below it.
TEST_F(KeeperTest, APathThatIsNoFolderAsOfAJobHoldsNothingBelowIt) {
    sim::KeeperStore& store = keeper.store();
    const sim::KeeperScope s{"9", "2"};
    auto names = [&](const std::string& folder, uint64_t job) {
        Names out;
        for (const sim::KeptEntry& e : store.children(s, folder, sim::AsOf::job(job)))
            out.push_back(sim::keeperpath::nameOf(e.path));
        return out;
    };
    store.beginStream(1, s, sim::KeeperJob::Full);
    for (const char* p : {"/r", "/r/f", "/r/f/sub", "/r/l"}) put(store, 1, p, true);
    for (const char* p : {"/r/f/x", "/r/f/sub/y", "/r/l/z"}) put(store, 1, p, false);
    store.endStream(1, true);
    store.beginStream(2, s, sim::KeeperJob::Incremental);
    put(store, 2, "/r/f", false);
    put(store, 2, "/r/l", false, true);
    store.endStream(2, true);
    store.beginStream(3, s, sim::KeeperJob::Incremental);
    put(store, 3, "/r/f", true);
    put(store, 3, "/r/f/new", false);
    store.endStream(3, true);

    EXPECT_EQ((Names{"sub", "x"}), names("/r/f", 1));
    EXPECT_EQ(Names{"z"}, names("/r/l", 1));
    for (const char* path : {"/r/f/x", "/r/f/sub/y", "/r/l/z"}) {
        EXPECT_TRUE(store.entry(s, path, sim::AsOf::job(1))) << path;
        EXPECT_FALSE(store.entry(s, path, sim::AsOf::job(2))) << path;
        EXPECT_FALSE(store.entry(s, path, sim::AsOf::job(3))) << path;
    }
    EXPECT_EQ(Names{}, names("/r/f", 2));
    EXPECT_EQ(Names{}, names("/r/f/sub", 2));
    EXPECT_EQ(Names{}, names("/r/l", 2));
    EXPECT_EQ(Names{"new"}, names("/r/f", 3)) << "a folder again: only what came after the file";
    EXPECT_EQ(Names{}, names("/r/f/sub", 3));
    EXPECT_TRUE(store.entry(s, "/r/f/new", sim::AsOf::job(3)));
}

// A folder ended by a job (left out of its parent's listing, or a file in its place) and made
// again by a newer one, with a folder of the same name inside: what the oldest job kept below
// that inner folder stays ended, by look-up and by browse.
TEST_F(KeeperTest, AFolderMadeAgainDoesNotBringBackWhatWasBelowItsOldSelf) {
    sim::KeeperStore& store = keeper.store();
    const sim::KeeperScope s{"9", "3"};
    struct Row {
        const char* how;
        bool asFile; // else left out of its parent's listing
    };
    uint64_t job = 10;
    for (const Row row : {Row{"removed", false}, Row{"a file", true}}) {
        const uint64_t full = ++job, ended = ++job, again = ++job;
        store.beginStream(full, s, sim::KeeperJob::Full);
        for (const char* p : {"/r", "/r/p", "/r/p/a"}) put(store, full, p, true);
        put(store, full, "/r/p/a/x", false);
        store.endStream(full, true);
        store.beginStream(ended, s, sim::KeeperJob::Incremental);
        if (row.asFile)
            put(store, ended, "/r/p", false);
        else
            store.setListing(ended, "/r", {});
        store.endStream(ended, true);
        store.beginStream(again, s, sim::KeeperJob::Incremental);
        for (const char* p : {"/r/p", "/r/p/a"}) put(store, again, p, true);
        store.endStream(again, true);

        EXPECT_TRUE(store.entry(s, "/r/p/a/x", sim::AsOf::job(full))) << row.how;
        EXPECT_FALSE(store.entry(s, "/r/p/a/x", sim::AsOf::job(again))) << row.how;
        EXPECT_TRUE(store.entry(s, "/r/p/a", sim::AsOf::job(again))) << row.how;
        EXPECT_TRUE(store.children(s, "/r/p/a", sim::AsOf::job(again)).empty()) << row.how;
    }
}

// A look-up of a running job reads (and keeps in memory) the listing its restart point wrote;
// the listing the job writes next, at its next restart point or its commit, decides after it.
TEST_F(KeeperTest, ALookUpFollowsTheListingThatReplacedOneItRead) {
    sim::KeeperStore& store = keeper.store();
    const sim::KeeperScope s{"9", "4"};
    const uint64_t afile[3] = {1, 2, 3};
    store.beginStream(1, s, sim::KeeperJob::Full);
    for (const char* p : {"/d", "/d/a", "/d/b"}) put(store, 1, p, p[2] == 0);
    store.endStream(1, true);
    uint64_t job = 1;
    for (const char* row : {"replaced at the commit", "replaced at the next restart point"}) {
        SCOPED_TRACE(row);
        ++job;
        store.beginStream(job, s, sim::KeeperJob::Incremental);
        put(store, job, "/d", true);
        store.setListing(job, "/d", {"a"});
        store.markRestartPoint(job, afile, 1);
        EXPECT_FALSE(store.entry(s, "/d/b", sim::AsOf::runningJob(job)));
        EXPECT_TRUE(store.entry(s, "/d/a", sim::AsOf::runningJob(job)));
        store.setListing(job, "/d", {"b"});
        if (job == 3) {
            store.markRestartPoint(job, afile, 2);
            EXPECT_TRUE(store.entry(s, "/d/b", sim::AsOf::runningJob(job)));
            EXPECT_FALSE(store.entry(s, "/d/a", sim::AsOf::runningJob(job)));
            store.setListing(job, "/d", {"a", "b"});
        }
        store.endStream(job, true);
        EXPECT_TRUE(store.entry(s, "/d/b", sim::AsOf::job(job)));
        EXPECT_EQ(job == 3, bool(store.entry(s, "/d/a", sim::AsOf::job(job))));
    }
}

// A job still sending when the store went keeps, in the store opened again, only what its last
// restart point made valid (a job that reached none keeps nothing it sent); its resume is told
// that point and numbers on after what it kept, so a path sent again wins over its old copy.
TEST_F(KeeperTest, AReopenedStoreKeepsJobsAndSuspendsTheUnfinished) {
    const sim::KeeperScope s{"2", "10"};
    const uint64_t afile[3] = {1, 2, 3};
    for (bool marked : {true, false}) {
        SCOPED_TRACE(marked ? "a restart point after /r/a" : "no restart point");
        const std::string folder = dir_.file(marked ? "marked" : "unmarked");
        std::string point;
        {
            sim::KeeperStore store(folder);
            store.beginStream(5, s, sim::KeeperJob::Full);
            for (const char* p : {"/r", "/r/k"}) put(store, 5, p, p[2] == 0);
            store.endStream(5, true);
            store.beginStream(6, s, sim::KeeperJob::Incremental);
            put(store, 6, "/r", true);
            put(store, 6, "/r/a", false);
            if (marked) point = store.markRestartPoint(6, afile, 1);
            put(store, 6, "/r/z", false);
        }
        sim::KeeperStore store(folder);
        std::vector<sim::KeeperJob> jobs = store.jobs(s);
        ASSERT_EQ(2u, jobs.size());
        EXPECT_EQ(sim::KeeperJob::Committed, jobs[0].state);
        EXPECT_EQ(sim::KeeperJob::Suspended, jobs[1].state);
        EXPECT_EQ(point, store.restartPoint(6));
        EXPECT_FALSE(store.keptAt("/r/z")) << "sent after the last restart point";
        EXPECT_EQ(marked, store.keptAt("/r/a").has_value());

        store.beginStream(6, s, sim::KeeperJob::Incremental);
        sim::KeptEntry again;
        again.path = "/r/a";
        again.size = 2;
        store.add(6, again);
        store.endStream(6, true);
        std::optional<sim::KeptEntry> a = store.entry(s, "/r/a", sim::AsOf::job(6));
        ASSERT_TRUE(a);
        EXPECT_EQ(2u, a->size);
        EXPECT_FALSE(store.entry(s, "/r/z", sim::AsOf::job(6)));
        EXPECT_TRUE(store.entry(s, "/r/k", sim::AsOf::job(6)));
        EXPECT_EQ(2u, store.children(s, "/r", sim::AsOf::job(6)).size());
    }
}

// A job's attempt sends a folder, reaches a restart point, lists the folder without a file it
// saw gone and sends a new file; while its stream is still open the job runs again. Where the
// new stream is of a later attempt, it alone ends the job: its completion commits the job at
// once, the earlier attempt's later calls are refused and its end changes nothing, and what that
// attempt sent after the restart point (the file, the listing) is gone. Streams of one attempt,
// or of attempts not told, share the job as they always did: both complete, and both count.
TEST_F(KeeperTest, ALaterAttemptOfAJobEndsItAloneWhateverItsEarlierAttemptStillDoes) {
    const sim::KeeperScope s{"2", "10"};
    const uint64_t afile[3] = {1, 2, 3};
    struct Row {
        const char* name;
        uint64_t first, second; // the attempts of the two streams
    };
    uint64_t full = 10;
    for (const Row& row : {Row{"a later attempt", 1, 2}, Row{"one attempt", 1, 1}, Row{"attempts not told", 0, 0}}) {
        SCOPED_TRACE(row.name);
        const bool supersedes = row.second > row.first;
        sim::KeeperStore store(dir_.file(std::string("attempts ") + row.name));
        const uint64_t job = ++full + 1;
        store.beginStream(full, s, sim::KeeperJob::Full);
        for (const auto& [p, folder] : kJobOneTree) put(store, full, p, folder);
        store.endStream(full, true);

        const uint64_t attempt = store.beginStream(job, s, sim::KeeperJob::Incremental, row.first);
        sim::KeptEntry e;
        e.path = "/r/a";
        e.directory = true;
        store.add(job, e, attempt);
        store.markRestartPoint(job, afile, 1, attempt);
        store.setListing(job, "/r/a", {"y"}, attempt);
        e.path = "/r/z";
        e.directory = false;
        store.add(job, e, attempt);

        const uint64_t again = store.beginStream(job, s, sim::KeeperJob::Incremental, row.second);
        e.path = "/r/a";
        e.directory = true;
        store.add(job, e, again);
        store.markRestartPoint(job, afile, 1, again);
        store.endStream(job, true, again);
        EXPECT_EQ(supersedes ? sim::KeeperJob::Committed : sim::KeeperJob::Open, store.job(job)->state)
            << "right after the second stream's done";
        if (supersedes) {
            EXPECT_THROW(store.add(job, e, attempt), sim::ScriptError);
            EXPECT_THROW(store.setListing(job, "/r/a", {}, attempt), sim::ScriptError);
            EXPECT_THROW(store.markRestartPoint(job, afile, 2, attempt), sim::ScriptError);
            EXPECT_NO_THROW(store.endStream(job, false, attempt));
        } else {
            store.endStream(job, true, attempt);
        }
        EXPECT_EQ(sim::KeeperJob::Committed, store.job(job)->state);
        EXPECT_EQ(!supersedes, store.entry(s, "/r/z", sim::AsOf::job(job)).has_value()) << "sent after the mark";
        EXPECT_EQ(supersedes, store.entry(s, "/r/a/x", sim::AsOf::job(job)).has_value()) << "left out of the listing";
        EXPECT_TRUE(store.entry(s, "/r/a/y", sim::AsOf::job(job)));
    }
}

// An attempt the job's later attempt superseded that says it completed is told it did not make
// the job; an attempt that begins after a later one is refused.
TEST_F(KeeperTest, AnEarlierAttemptNeitherEndsNorRestartsAJobALaterOneRuns) {
    const sim::KeeperScope s{"2", "10"};
    sim::KeeperStore store(dir_.file("late attempts"));
    const uint64_t first = store.beginStream(7, s, sim::KeeperJob::Full, 3);
    const uint64_t second = store.beginStream(7, s, sim::KeeperJob::Full, 4);
    EXPECT_THROW(store.beginStream(7, s, sim::KeeperJob::Full, 3), sim::ScriptError);
    EXPECT_THROW(store.endStream(7, true, first), sim::ScriptError);
    EXPECT_EQ(sim::KeeperJob::Open, store.job(7)->state);
    store.endStream(7, true, second);
    EXPECT_EQ(sim::KeeperJob::Committed, store.job(7)->state);
}

// A keeper killed at each write of a restart point that makes a listing valid, and of a commit
// that does. Opened again, the job keeps the listing only where that point or commit was kept
// whole; else its resume, told where to go on from, sends what followed and no listing (the file
// the listing left out is back), and the file is found as of the job.
TEST(KeeperKilled, AListingStaysOnlyWithTheRestartPointOrCommitThatMadeItValid) {
    const sim::KeeperScope s{"2", "10"};
    const uint64_t afile[3] = {1, 2, 3};
    std::unique_ptr<idxtest::TempDir> dir = idxtest::memoryTempDir();
    for (bool commit : {false, true}) {
        long n = 1;
        for (bool killed = true; killed; ++n) {
            SCOPED_TRACE(std::string(commit ? "the commit" : "the restart point") + ", killed at call " + std::to_string(n));
            const std::string folder = dir->file((commit ? "c" : "p") + std::to_string(n));
            {
                sim::KeeperStore store(folder);
                store.beginStream(1, s, sim::KeeperJob::Full);
                for (const auto& [p, folder] : kJobOneTree) put(store, 1, p, folder);
                store.endStream(1, true);
            }
            const int child = idxtest::runInChild([&] {
                sim::KeeperStore store(folder);
                store.beginStream(2, s, sim::KeeperJob::Incremental);
                put(store, 2, "/r/a", true);
                store.markRestartPoint(2, afile, 1);
                store.setListing(2, "/r/a", {"y"});
                put(store, 2, "/r/a/y", false);
                storagefaults::dieAtCall(n);
                if (commit) store.endStream(2, true);
                else store.markRestartPoint(2, afile, 2);
                storagefaults::off();
                return 0;
            });
            ASSERT_TRUE(child == -1 || child == 0) << "child answered " << child;
            killed = child == -1;
            sim::KeeperStore store(folder);
            const std::string point = store.restartPoint(2);
            const bool committed = store.job(2)->state == sim::KeeperJob::Committed;
            const bool madeValid = committed || point.find("validThrough=\"2\"") != std::string::npos;
            if (!committed) {
                store.beginStream(2, s, sim::KeeperJob::Incremental);
                if (point.empty()) put(store, 2, "/r/a", true);
                if (!madeValid) put(store, 2, "/r/a/y", false);
                store.endStream(2, true);
            }
            EXPECT_EQ(!madeValid, store.entry(s, "/r/a/x", sim::AsOf::job(2)).has_value())
                << "restart point \"" << point << "\"";
            EXPECT_TRUE(store.entry(s, "/r/a/y", sim::AsOf::job(2)));
            EXPECT_TRUE(store.entry(s, "/r/k", sim::AsOf::job(2)));
            if (HasFailure()) return;
        }
        EXPECT_GT(n, 3) << "the step makes several writes";
    }
}

// A look-up walks its chain several times (the path, then each folder above it). Where the
// chain is longer than the bound on open tables, the tables it walked first stay open, so it
// opens again only those past the bound, not its whole chain at each walk; at the bound it opens
// none. A stream open all along keeps its tables and every entry it sent.
TEST(KeeperBound, ALookUpOfAChainPastTheBoundOpensAgainOnlyWhatIsPastIt) {
    const sim::KeeperScope s{"2", "10"};
    const size_t bound = sim::KeeperStore::kOpenTableSets;
    std::unique_ptr<idxtest::TempDir> dir = idxtest::memoryTempDir();
    // The open stream's tables count within the bound.
    for (size_t jobs : {bound - 1, bound, bound + 7}) {
        SCOPED_TRACE(std::to_string(jobs) + " jobs in the chain");
        sim::KeeperStore store(dir->file("chain" + std::to_string(jobs)));
        const uint64_t open = 1000;
        store.beginStream(open, {"3", "10"}, sim::KeeperJob::Full);
        put(store, open, "/o", true);
        for (uint64_t j = 1; j <= jobs; ++j) {
            store.beginStream(j, s, j == 1 ? sim::KeeperJob::Full : sim::KeeperJob::Incremental);
            if (j == 1) {
                put(store, j, "/r", true);
                put(store, j, "/r/d", true);
            }
            put(store, j, "/r/d/f" + std::to_string(j), false);
            store.endStream(j, true);
        }
        ASSERT_TRUE(store.entry(s, "/r/d/f1", sim::AsOf::job(jobs)));
        const uint64_t opens = store.tableSetOpens();
        ASSERT_TRUE(store.entry(s, "/r/d/f1", sim::AsOf::job(jobs)));
        EXPECT_EQ(jobs, store.children(s, "/r/d", sim::AsOf::job(jobs)).size());
        const uint64_t again = store.tableSetOpens() - opens;
        const size_t past = jobs + 1 - bound;
        if (past == 0) EXPECT_EQ(0u, again);
        else EXPECT_LE(again, 20 * past) << "a walk of the chain opens again only what is past the bound";
        EXPECT_LE(store.openTableSets(), bound + 1);
        put(store, open, "/o/late", false);
        store.endStream(open, true);
        EXPECT_EQ(2u, store.keptChildren("/o").size() + 1);
    }
}

size_t openDescriptors() {
    namespace fs = std::filesystem;
    return size_t(std::distance(fs::directory_iterator("/proc/self/fd"), fs::directory_iterator()));
}

// The store keeps a bounded number of jobs' tables open, whatever number of jobs it serves:
// under a soft limit of 1,024 descriptors, 400 jobs of one subclient and 50 of each of four,
// each looked up as of itself and the chain's first file as of its last job, are all served.
// The tables of a job with an open stream stay open past the bound.
TEST_F(KeeperTest, AnyNumberOfJobsIsServedUnderTheUsualDescriptorLimit) {
    rlimit was;
    ASSERT_EQ(0, ::getrlimit(RLIMIT_NOFILE, &was));
    rlimit limited = was;
    limited.rlim_cur = std::min<rlim_t>(was.rlim_cur, 1024);
    ASSERT_EQ(0, ::setrlimit(RLIMIT_NOFILE, &limited));
    struct Restore {
        rlimit was;
        ~Restore() { ::setrlimit(RLIMIT_NOFILE, &was); }
    } restore{was};

    sim::KeeperStore store(dir_.file("many"));
    const uint64_t afile[3] = {1, 2, 3};
    uint64_t job = 0;
    // Kept open throughout: its tables are never closed for the bound.
    store.beginStream(++job, {"open", "1"}, sim::KeeperJob::Full);
    const uint64_t running = job;
    put(store, running, "/o", false);
    store.markRestartPoint(running, afile, 1);
    for (const auto& subclient : std::vector<std::pair<std::string, int>>{{"one", 400}, {"a", 50}, {"b", 50}, {"c", 50}, {"d", 50}}) {
        const sim::KeeperScope s{"2", subclient.first};
        uint64_t first = 0;
        for (int i = 0; i < subclient.second; ++i) {
            ++job;
            first = first ? first : job;
            SCOPED_TRACE("job " + std::to_string(job));
            ASSERT_NO_THROW(store.beginStream(job, s, i == 0 ? sim::KeeperJob::Full : sim::KeeperJob::Incremental));
            put(store, job, "/r", true);
            put(store, job, "/r/f" + std::to_string(job), false);
            ASSERT_NO_THROW(store.endStream(job, true));
            ASSERT_TRUE(store.entry(s, "/r/f" + std::to_string(job), sim::AsOf::job(job)));
            ASSERT_LT(openDescriptors(), 512u);
        }
        EXPECT_TRUE(store.entry(s, "/r/f" + std::to_string(first), sim::AsOf::job(job)));
        EXPECT_EQ(size_t(subclient.second), store.children(s, "/r", sim::AsOf::job(job)).size());
    }
    put(store, running, "/p", false);
    store.endStream(running, true);
    EXPECT_TRUE(store.entry({"open", "1"}, "/p", {}));
}

// On index version 2 a validity report is the restart point: a stream that fails keeps what
// the report covered, and only that.
TEST_F(KeeperTest, AVersionTwoValidityReportKeepsWhatItCoveredWhenTheStreamFails) {
    struct Case {
        const char* label;
        uint64_t job;
        bool report;
        std::vector<std::string> expected;
    };
    const Case cases[] = {{"no report", 7, false, {"b1 2"}}, {"a report after a1, a2", 8, true, {"a1 1", "a2 1", "b1 2"}}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        const std::string top = "/v" + std::to_string(c.job);
        {
            auto connection = open(c.job, 1);
            send(*connection, {dir(top), file(top + "/a1", 1), file(top + "/a2", 1)});
            if (c.report) ASSERT_EQ(0, connection->updateRestartInfo(1536));
            send(*connection, {file(top + "/b1", 1), file(top + "/b2", 1)}, 1536);
            ASSERT_EQ(0, connection->backupDone(0));
        }
        ASSERT_EQ(sim::KeeperJob::Suspended, keeper.store().job(c.job)->state);
        backup(c.job, 1, {dir(top), file(top + "/b1", 2)});
        EXPECT_EQ(c.expected, listing(top));
    }
}

// The one-pass hashes of an entry's path and parent agree with hashing the collapsed path and
// its parent apart, and paths that need collapsing are told apart.
TEST(KeeperPaths, OnePassHashesMatchTheCollapsedPathAndItsParent) {
    using namespace sim::keeperpath;
    for (const std::string& path : {"", "/", "/a", "/a/b", "/a b/\nc\xff", "\\srv\\share", "x", "/a//b", "//a",
                                    "/a/", "/a/b//", "\\a\\\\b"}) {
        uint64_t own = 0, parent = 0;
        const std::string c = collapse(path);
        const bool already = hashesOfCollapsed(path, own, parent);
        EXPECT_EQ(c == path, already) << path;
        ASSERT_TRUE(hashesOfCollapsed(c, own, parent)) << path;
        EXPECT_EQ(hashOf(c), own) << path;
        EXPECT_EQ(hashOf(parentOf(c)), parent) << path;
    }
}

} // namespace
