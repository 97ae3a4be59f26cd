// What a look-up costs in a folder that many jobs listed: a log or spool folder of 20,000 files
// that loses one of them in each of 50 incrementals, so that every incremental lists it whole.
// A look-up, and every version of a path, costs about what it costs in the same chain where
// one job listed the folder. The two chains are timed against each other (ratios, not times),
// each at its best of a few rounds, so that a loaded machine slows both alike.
#include "KeeperFixture.h"

#include "sim/KeeperReads.h"

#include <algorithm>
#include <chrono>

namespace {

using keepertest::KeeperTest;

constexpr int kFiles = 20000;
constexpr int kIncrementals = 50;

class LookupCost : public KeeperTest {
protected:
    static std::string fileName(int i) { return "/spool/f" + std::to_string(i); }
    static constexpr const char* kBelow = "/spool/sub";
    static constexpr const char* kInBelow = "/spool/sub/x";

    // A full of the folder and its files, then the incrementals: each sends the folder and,
    // when `everyJobLists` (or for the first), loses file i and lists what stays.
    void makeChain(unsigned appId, uint64_t firstJob, bool everyJobLists) {
        sim::KeeperStore& store = keeper.store();
        const sim::KeeperScope at{"2", std::to_string(appId)};
        sim::KeptEntry folder;
        folder.path = "/spool";
        folder.directory = true;
        // A folder below the listed one, with a file: the incrementals do not send it again.
        sim::KeptEntry below = folder, inBelow;
        below.path = kBelow;
        inBelow.path = kInBelow;
        std::vector<sim::KeptEntry> full{folder, below, inBelow};
        std::vector<std::string> names{"sub"};
        for (int i = 0; i < kFiles; ++i) {
            sim::KeptEntry e;
            e.path = fileName(i);
            e.size = uint64_t(i);
            full.push_back(e);
            names.push_back("f" + std::to_string(i));
        }
        store.beginStream(firstJob, at, sim::KeeperJob::Full);
        store.add(firstJob, full);
        store.endStream(firstJob, true);
        for (int k = 0; k < kIncrementals; ++k) {
            const uint64_t job = firstJob + 1 + uint64_t(k);
            store.beginStream(job, at, sim::KeeperJob::Incremental);
            store.add(job, std::vector<sim::KeptEntry>{folder});
            if (everyJobLists || k == 0) {
                names.erase(std::find(names.begin(), names.end(), "f" + std::to_string(k)));
                store.setListing(job, "/spool", names);
            }
            store.endStream(job, true);
        }
    }

    // The best of a few rounds of `work`, in microseconds.
    template <class Work>
    static double bestOf(Work work) {
        double best = 1e300;
        for (int round = 0; round < 3; ++round) {
            const auto start = std::chrono::steady_clock::now();
            work();
            best = std::min(best, double(std::chrono::duration_cast<std::chrono::microseconds>(
                                             std::chrono::steady_clock::now() - start).count()));
        }
        return best;
    }
};

TEST_F(LookupCost, AFolderListedByEveryJobCostsALookUpWhatOneListingCosts) {
    constexpr unsigned kEveryJob = 501, kOneJob = 502;
    makeChain(kEveryJob, 1000, true);
    makeChain(kOneJob, 2000, false);
    sim::KeeperReads reads(keeper);
    const std::string kept = fileName(kFiles - 1), lost = fileName(kIncrementals - 1);
    struct Figures {
        double lookUps = 0, versions = 0, below = 0;
    };
    auto measure = [&](unsigned appId) {
        sim::ReadPoint newest;
        newest.orbGridId = 2;
        newest.appId = appId;
        Figures f;
        f.lookUps = bestOf([&] {
            for (int i = 0; i < 5; ++i) EXPECT_EQ(1u, reads.at(newest, kept).size());
        });
        f.versions = bestOf([&] { EXPECT_EQ(1u, reads.versions(newest, kept).size()); });
        f.below = bestOf([&] {
            for (int i = 0; i < 5; ++i) EXPECT_EQ(1u, reads.at(newest, kInBelow).size());
        });
        return f;
    };
    // Right first: the file lost by the last incremental is gone as of it, there as of the one before.
    sim::ReadPoint last{2, kEveryJob, 1000 + kIncrementals, 0, false}, before{2, kEveryJob, 1000 + kIncrementals - 1, 0, false};
    EXPECT_TRUE(reads.at(last, lost).empty());
    EXPECT_EQ(1u, reads.at(before, lost).size());
    EXPECT_EQ(1u, reads.versions(before, lost).size());
    EXPECT_TRUE(reads.at(sim::ReadPoint{2, kOneJob, 0, 0, false}, fileName(0)).empty());

    const Figures every = measure(kEveryJob), one = measure(kOneJob);
    const Figures everyAgain = measure(kEveryJob);
    const double lookUps = std::min(every.lookUps, everyAgain.lookUps) / std::max(one.lookUps, 1.0);
    const double versions = std::min(every.versions, everyAgain.versions) / std::max(one.versions, 1.0);
    const double below = std::min(every.below, everyAgain.below) / std::max(one.below, 1.0);
    std::printf("5 look-ups: %.0f us against %.0f us (%.2fx); all versions: %.0f us against %.0f us (%.2fx); "
                "5 look-ups a folder further down: %.0f us against %.0f us (%.2fx)\n",
                every.lookUps, one.lookUps, lookUps, every.versions, one.versions, versions, every.below, one.below,
                below);
    EXPECT_LE(below, 2.0) << "a look-up below the listed folder reads every job's listing of it";
    EXPECT_LE(lookUps, 2.0) << "a look-up reads every job's listing of its folder";
    EXPECT_LE(versions, 2.0) << "all versions read every job's listing of the folder once per version";
}

} // namespace
