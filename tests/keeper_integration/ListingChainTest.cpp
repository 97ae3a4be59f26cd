// Browse and look-up as of every job of long chains in which paths switch between folder, file
// and nothing from job to job, under names that begin one another ("a", "ab", "a b"): each job
// sends what a file-system agent sends (a full everything; an incremental every folder, what
// is new or differs from the job before, and the whole child list of each folder that lost
// entries, empty where a file took a folder's place), and as of each job the keeper shows
// exactly that job's tree: with the listings look-ups read kept in memory, kept only a few at
// a time (started over often), and never kept.
#include "sim/KeeperStore.h"
#include "support/TestSupport.h"

#include <gtest/gtest.h>

#include <map>
#include <memory>
#include <random>
#include <set>

namespace {

// A tree: path to (folder, size).
using Tree = std::map<std::string, std::pair<bool, uint64_t>>;

std::string parentOf(const std::string& path) { return path.substr(0, path.rfind('/')); }
std::string nameOf(const std::string& path) { return path.substr(path.rfind('/') + 1); }

// Whether every folder above `path` (below the root) is a folder of `tree`.
bool placed(const Tree& tree, const std::string& path) {
    for (std::string up = parentOf(path); up != "/r"; up = parentOf(up)) {
        auto it = tree.find(up);
        if (it == tree.end() || !it->second.first) return false;
    }
    return true;
}

// The tree of the next job: a few paths of a small name space change (come, go, turn into the
// other type, change size); what loses its folder goes with it.
Tree nextTree(const Tree& before, std::mt19937& random) {
    static const char* const names[] = {"a", "ab", "a b", "abc"};
    Tree tree = before;
    for (int change = 0; change < 4; ++change) {
        std::string path = "/r";
        const int depth = 1 + int(random() % 3);
        for (int d = 0; d < depth; ++d) path += std::string("/") + names[random() % 4];
        switch (random() % 4) {
        case 0: tree.erase(path); break;
        case 1: tree[path] = {true, 0}; break;
        default: tree[path] = {false, uint64_t(random() % 3)}; break;
        }
    }
    for (auto it = tree.begin(); it != tree.end();)
        it = placed(tree, it->first) ? std::next(it) : tree.erase(it);
    return tree;
}

std::map<std::string, std::set<std::string>> childrenOf(const Tree& tree) {
    std::map<std::string, std::set<std::string>> out;
    out["/r"];
    for (const auto& e : tree) {
        if (e.second.first) out[e.first];
        out[parentOf(e.first)].insert(nameOf(e.first));
    }
    return out;
}

// How a chain's jobs reach the store besides one stream each.
struct Roads {
    bool differentials = false; // some jobs build on the last full instead of the job before
    bool restarts = false;      // some jobs' store goes after a restart point and opens again
    bool attempts = false;      // some jobs have a failed attempt overlapped by a rerun first
};

// Builds chains of 30 jobs, 12 seeds, and checks every path and folder as of every job.
void checkChains(size_t listingIndexBytes, const Roads& roads) {
    for (unsigned seed = 1; seed <= 12; ++seed) {
        SCOPED_TRACE("seed " + std::to_string(seed));
        idxtest::TempDir dir;
        auto store = std::make_unique<sim::KeeperStore>(dir.file("index"), listingIndexBytes);
        const sim::KeeperScope scope{"2", "10"};
        const uint64_t afile[3] = {1, 2, 3};
        std::mt19937 random(seed);
        std::vector<Tree> trees;
        Tree tree, lastFull;
        std::set<std::string> everPath{"/r/stale"};
        for (uint64_t job = 1; job <= 30; ++job) {
            const bool full = job == 1 || random() % 10 == 0;
            const bool differential = !full && roads.differentials && random() % 4 == 0;
            const Tree before = full ? Tree() : differential ? lastFull : tree;
            tree = nextTree(tree, random);
            const sim::KeeperJob::Level level =
                full ? sim::KeeperJob::Full : differential ? sim::KeeperJob::Differential : sim::KeeperJob::Incremental;
            // One stream's whole send: every folder, what differs from the job it builds on, and
            // the child list of each folder that lost entries since then.
            auto send = [&](uint64_t stream) {
                sim::KeptEntry root;
                root.path = "/r";
                root.directory = true;
                store->add(job, root);
                for (const auto& e : tree) {
                    everPath.insert(e.first);
                    auto was = before.find(e.first);
                    if (!full && e.second.first == false && was != before.end() && was->second == e.second) continue;
                    sim::KeptEntry k;
                    k.path = e.first;
                    k.directory = e.second.first;
                    k.size = e.second.second;
                    store->add(job, k);
                }
                if (full) return;
                const auto now = childrenOf(tree), then = childrenOf(before);
                for (const auto& folder : then) {
                    auto it = now.find(folder.first);
                    if (it == now.end()) {
                        if (tree.count(folder.first)) store->setListing(job, folder.first, {}, stream);
                        continue;
                    }
                    for (const std::string& child : folder.second)
                        if (!it->second.count(child)) {
                            store->setListing(job, folder.first, {it->second.begin(), it->second.end()}, stream);
                            break;
                        }
                }
            };
            if (roads.attempts && !full && random() % 4 == 0) {
                // The attempt sends the job's tree and a restart point, then lists the root as
                // empty and fails, after a rerun began and reached a restart point of its own.
                const uint64_t attempt = store->beginStream(job, scope, level);
                send(attempt);
                store->markRestartPoint(job, afile, 1, attempt);
                store->setListing(job, "/r", {}, attempt);
                const uint64_t rerun = store->beginStream(job, scope, level);
                send(rerun);
                store->markRestartPoint(job, afile, 2, rerun);
                store->endStream(job, true, rerun);
                store->endStream(job, false, attempt);
                EXPECT_EQ(sim::KeeperJob::Suspended, store->job(job)->state);
            }
            const uint64_t stream = store->beginStream(job, scope, level);
            send(stream);
            if (roads.restarts && random() % 5 == 0) {
                // Valid through the restart point; what follows it goes with the keeper.
                store->markRestartPoint(job, afile, 3, stream);
                sim::KeptEntry stale;
                stale.path = "/r/stale";
                store->add(job, stale);
                store.reset();
                store = std::make_unique<sim::KeeperStore>(dir.file("index"), listingIndexBytes);
                store->endStream(job, true, store->beginStream(job, scope, level));
            } else {
                store->endStream(job, true, stream);
            }
            EXPECT_EQ(sim::KeeperJob::Committed, store->job(job)->state);
            trees.push_back(tree);
            if (full) lastFull = tree;
        }
        int wrong = 0;
        for (uint64_t job = 1; job <= trees.size() && wrong < 5; ++job) {
            const Tree& then = trees[job - 1];
            for (const std::string& path : everPath) {
                const std::optional<sim::KeptEntry> got = store->entry(scope, path, sim::AsOf::job(job));
                auto want = then.find(path);
                const bool right = want == then.end() ? !got
                                                      : got && got->directory == want->second.first &&
                                                            (want->second.first || got->size == want->second.second);
                if (!right && ++wrong) ADD_FAILURE() << "look-up of " << path << " as of job " << job;
            }
            for (const auto& folder : childrenOf(then)) {
                std::set<std::string> names;
                for (const sim::KeptEntry& e : store->children(scope, folder.first, sim::AsOf::job(job)))
                    names.insert(nameOf(e.path));
                if (names != folder.second && ++wrong) ADD_FAILURE() << "browse of " << folder.first << " as of job " << job;
            }
        }
    }
}

class ListingChain : public ::testing::TestWithParam<size_t> {};

TEST_P(ListingChain, EveryJobOfAChainOfTypeChangesShowsItsOwnTree) { checkChains(GetParam(), Roads()); }

// The same with differentials, keeper restarts after a restart point, and failed attempts that
// a rerun of their job overlapped.
TEST_P(ListingChain, EveryJobShowsItsOwnTreeThroughDifferentialsRestartsAndOverlappedAttempts) {
    checkChains(GetParam(), Roads{true, true, true});
}

// The bytes of listings look-ups keep in memory: the default, a few small listings, none.
INSTANTIATE_TEST_SUITE_P(ListingIndexBudgets, ListingChain,
                         ::testing::Values(sim::KeeperListingIndex::kDefaultBudget, size_t(300), size_t(0)));

} // namespace
