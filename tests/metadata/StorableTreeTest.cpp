// The checks the stores run before they write a tree: the depth bound at its edge, and a deep
// tree released without a call per level.
#include "Indexing/Metadata/JobInfoMetadataOptionBag.h"
#include "Indexing/Metadata/JobInfoMetadataTreeCheck.h"

#include <gtest/gtest.h>

namespace {

long number(const COzError& err) { return err.details() ? err.details()->number : 0; }

// Three levels give "d/d/d".
std::string pathOf(size_t levels) {
    std::string path = "d";
    for (size_t i = 1; i < levels; ++i) path += "/d";
    return path;
}

} // namespace

// Runs both checks on a single chain of containers, first exactly at the bound, where 0 is
// expected, then one level deeper, where both must give 87.
TEST(StorableTree, TheDeepestTreeWrittenPassesAndOneLevelMoreIsRefused) {
    for (size_t levels : {kMaxMetadataTreeDepth, kMaxMetadataTreeDepth + 1}) {
        auto root = boost::make_shared<JobInfoMetadataContainer>();
        walkContainerPath(root, pathOf(levels), "/");
        EXPECT_EQ(levels > kMaxMetadataTreeDepth ? 87 : 0, number(checkStorableTree(root, '/'))) << levels;
        EXPECT_EQ(levels > kMaxMetadataTreeDepth ? 87 : 0, number(checkCacheStorableTree(root, "RYRFCKeyValMap.xml")))
            << "the cache's check, " << levels;
    }
}

TEST(StorableTree, ADeepSubtreeHeldElsewhereStaysWhole) {
    auto root = boost::make_shared<JobInfoMetadataContainer>();
    JobInfoMetadataContainerPtr middle = walkContainerPath(root, pathOf(100000), "/");
    // The shorter path runs along the chain already built, so this is the node halfway down and
    // not a second branch.
    JobInfoMetadataContainerPtr held = walkContainerPath(root, pathOf(50000), "/");
    // Releases the upper half only: held keeps its own subtree alive, down to middle.
    root.reset();
    EXPECT_EQ(1u, held->children.size()) << "a node still held keeps its children";
    JobInfoMetadataContainerPtr walk = held;
    size_t depth = 0;
    while (!walk->children.empty()) {
        walk = walk->children.begin()->second;
        ++depth;
    }
    // From level 50000 to level 100000 is 50000 steps, ending at the very node the first walk
    // returned.
    EXPECT_EQ(50000u, depth);
    EXPECT_EQ(walk, middle);
}
