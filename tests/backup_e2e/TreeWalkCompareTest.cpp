// The agent's file-system side: the generated awkward tree as a walk sees it (every kind of
// entry, hard links noticed, link targets byte for byte), its change step, and the compare's
// first difference for each kind of fault a listing can have.
#include "sim/agent/AwkwardTree.h"
#include "sim/agent/TreeCompare.h"
#include "sim/agent/TreeWalker.h"
#include "support/TestSupport.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <sys/stat.h>
#include <map>

namespace {

using sim::EntryType;

// Entries are copied, so the map outlives the walk it came from, which may be a temporary. A
// lookup with operator[] of a path the walk did not meet gives an empty entry of type Other, which
// fails a check on type or target.
std::map<std::string, sim::WalkedEntry> byPath(const sim::WalkResult& w) {
    std::map<std::string, sim::WalkedEntry> m;
    for (const auto& e : w.entries) m[e.path] = e;
    return m;
}

TEST(AwkwardTree, WalkSeesEveryKindOfEntryAndEveryName) {
    idxtest::TempDir dir;
    const std::string root = dir.file("tree");
    sim::AwkwardTreeShape shape;
    shape.entries = 1500;
    shape.longestPath = 600;
    shape.deepest = 30;
    sim::makeAwkwardTree(root, shape);
    sim::WalkResult w = sim::walkTree(root);
    ASSERT_TRUE(w.error.empty()) << w.error;
    EXPECT_EQ(root, w.entries.front().path);
    EXPECT_GE(w.entries.size(), shape.entries);
    EXPECT_GT(w.hardLinks, 0u);
    EXPECT_EQ(8u, w.links);
    EXPECT_EQ(0u, w.unreadable);

    auto m = byPath(w);
    const std::string links = root + "/links/";
    EXPECT_EQ("\xff\xfe,\\\t", m[links + "non-UTF-8 target"].linkTarget);
    EXPECT_EQ(EntryType::Link, m[links + "to a folder"].type) << "links are never followed";
    EXPECT_EQ("nowhere/at all", m[links + "dangling"].linkTarget);
    size_t longest = 0;
    int deepest = 0;
    std::map<std::string, size_t> seen;
    for (const auto& e : w.entries) {
        longest = std::max(longest, e.path.size());
        deepest = std::max(deepest, e.depth);
        if (!e.hardLinkOf.empty()) {
            EXPECT_EQ(EntryType::File, m[e.hardLinkOf].type);
        }
        for (const std::string& n : sim::awkwardNames())
            if (sim::nameOf(e.path).compare(0, n.size(), n) == 0) ++seen[n];
    }
    EXPECT_LE(longest, shape.longestPath);
    // The tree must come close to its limit as well as keep it: with 600, the longest path has 590
    // to 600 bytes.
    EXPECT_GE(longest, shape.longestPath - 10);
    // The root has depth 0, so 30 nested folders end at depth 30 and the file in the last one is
    // at 31.
    EXPECT_EQ(shape.deepest + 1, deepest) << "a file in the last folder of the chain";
    for (const std::string& n : sim::awkwardNames()) EXPECT_GT(seen[n], 0u) << sim::printable(n);
}

// More entries than the feed reads ahead, so that the walk waits for its reader.
class WalkFeedTest : public ::testing::Test {
protected:
    WalkFeedTest() {
        ::mkdir(root.c_str(), 0700);
        // 8 chunks of 256 entries are 2048, so 2548 files and the root leave 501 entries that do
        // not fit in what is read ahead.
        const size_t files = sim::WalkFeed::kChunks * sim::WalkFeed::kChunkEntries + 500;
        for (size_t i = 0; i < files; ++i) idxtest::writeFile(root + "/f" + std::to_string(i), "");
    }
    idxtest::TempDir dir;
    // Must stay below dir: members are initialized in declaration order, and this one calls
    // dir.file().
    const std::string root = dir.file("flat");
};

TEST_F(WalkFeedTest, HandsTheWalkOverInWalkOrder) {
    const sim::WalkResult whole = sim::walkTree(root);
    sim::WalkFeed feed(root, true);
    EXPECT_EQ(whole.ancestors.size(), feed.ancestors().size());
    std::vector<std::string> fed;
    // A chunk is the caller's only until the next call of next(), so the paths are copied out
    // within the loop. With keep true the entries also end up in the result, so both lists are
    // checked against the whole walk.
    while (const sim::WalkChunk* chunk = feed.next())
        for (const sim::WalkedEntry& e : *chunk) fed.push_back(e.path);
    const sim::WalkResult result = feed.finish();
    EXPECT_EQ("", result.error);
    EXPECT_EQ(whole.files, result.files);
    ASSERT_EQ(whole.entries.size(), fed.size());
    ASSERT_EQ(whole.entries.size(), result.entries.size());
    for (size_t i = 0; i < fed.size(); ++i) {
        ASSERT_EQ(whole.entries[i].path, fed[i]) << i;
        ASSERT_EQ(whole.entries[i].path, result.entries[i].path) << i;
    }
}

TEST_F(WalkFeedTest, AStoppedWalkEndsWithWhatWasReadAndAMissingRootWithAnError) {
    sim::WalkFeed feed(root, true);
    ASSERT_NE(nullptr, feed.next());
    const sim::WalkResult stopped = feed.finish();
    EXPECT_EQ("", stopped.error);
    // One chunk was taken before the stop, so the result holds its 256 entries; chunks the walk
    // had filled but the caller did not take are left out.
    EXPECT_EQ(sim::WalkFeed::kChunkEntries, stopped.entries.size());

    sim::WalkFeed none(dir.file("none"), false);
    // A root that is no folder looks like an ended walk to next(); finish() tells the reason.
    EXPECT_EQ(nullptr, none.next());
    EXPECT_NE(std::string::npos, none.finish().error.find("not a folder"));
}

TEST(AwkwardTree, ChangeStepAddsChangesAndRemoves) {
    idxtest::TempDir dir;
    const std::string root = dir.file("tree");
    sim::AwkwardTreeShape shape;
    shape.entries = 800;
    sim::makeAwkwardTree(root, shape);
    auto before = byPath(sim::walkTree(root));
    sim::TreeChanges c = sim::changeAwkwardTree(root, 10, 10, 1);
    auto after = byPath(sim::walkTree(root));
    ASSERT_EQ(10u, c.changed.size());
    for (const auto& p : c.changed) {
        EXPECT_NE(before[p].mtime, after[p].mtime) << sim::printable(p);
        EXPECT_NE(before[p].size, after[p].size);
    }
    for (const auto& p : c.added) EXPECT_TRUE(after.count(p) && !before.count(p)) << sim::printable(p);
    ASSERT_FALSE(c.removed.empty());
    EXPECT_EQ('/', c.removed.back().back()) << "a whole folder goes too";
    // Copied, not referenced, because a removed folder is marked by a trailing '/', which the
    // walk's paths do not have and which is cut off before the lookup.
    for (std::string p : c.removed) {
        if (p.back() == '/') p.pop_back();
        EXPECT_TRUE(before.count(p) && !after.count(p)) << sim::printable(p);
    }
}

TEST(TreeCompare, FirstDifferenceNamesFolderEntryAndWhat) {
    using L = sim::ListedEntry;
    // What the disk holds in each case; the listing starts as a copy of it and gets one edit, so
    // the expected difference comes from that edit alone.
    const std::vector<L> disk = {{"a\nb", EntryType::File, 10, 100, ""},
                                 {"d", EntryType::Folder, 4096, 200, ""},
                                 {"l", EntryType::Link, 3, 300, "\xff/x"}};
    struct Case {
        const char* what;
        std::function<void(std::vector<L>&)> change;
        const char* expected; // a piece of the difference; empty: the same
    };
    // Entries are matched by name, not by position: the first row swaps two and expects no
    // difference. Changing a name, as the last row does, therefore reads as a missing entry.
    const Case cases[] = {
        {"same, other order", [](std::vector<L>& l) { std::swap(l[0], l[2]); }, ""},
        {"folder sizes are not compared", [](std::vector<L>& l) { l[1].size = 0; }, ""},
        {"missing", [](std::vector<L>& l) { l.erase(l.begin()); }, "\"a\\nb\": on disk, not in the index"},
        {"extra", [](std::vector<L>& l) { l.push_back({"z", EntryType::File, 0, 0, ""}); }, "\"z\": in the index, not on disk"},
        {"type", [](std::vector<L>& l) { l[2].type = EntryType::File; }, "symbolic link on disk, file in the index"},
        {"size", [](std::vector<L>& l) { l[0].size = 11; }, "size 10 on disk, 11 in the index"},
        {"time", [](std::vector<L>& l) { l[1].mtime = 201; }, "modified at 200 on disk, 201 in the index"},
        {"target", [](std::vector<L>& l) { l[2].linkTarget = "?/x"; }, "link target \"\\xFF/x\" on disk, \"?/x\""},
        {"name bytes", [](std::vector<L>& l) { l[0].name = "a\rb"; }, "on disk, not in the index"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        std::vector<L> listed = disk;
        c.change(listed);
        std::string d = sim::firstDifference("/f", disk, listed);
        // An empty piece needs its own check: find() of an empty string matches at once, so the
        // check below would pass on any difference.
        if (!*c.expected) {
            EXPECT_EQ("", d);
            continue;
        }
        EXPECT_NE(std::string::npos, d.find(c.expected)) << d;
    }

    // Times the index cannot hold (before 1970, after 2106) are counted, not called a difference.
    std::vector<L> old = disk, kept = disk;
    // -86400 is a day before 1970, and 2^33 seconds is past the 32-bit limit of 4294967295. The
    // listing holds the first wrapped, as 4294880896, and the second as 0; both are accepted and
    // counted, while the third entry's time still matches.
    old[0].mtime = -86400;
    old[1].mtime = int64_t(1) << 33;
    kept[0].mtime = uint32_t(old[0].mtime);
    kept[1].mtime = 0;
    size_t notKept = 0;
    EXPECT_EQ("", sim::firstDifference("/f", old, kept, &notKept));
    EXPECT_EQ(2u, notKept);
}

TEST(TreeCompare, ListsEveryFolderAndStopsAtTheFirstFailure) {
    idxtest::TempDir dir;
    sim::AwkwardTreeShape shape;
    shape.entries = 300;
    sim::makeAwkwardTree(dir.file("t"), shape);
    sim::WalkResult w = sim::walkTree(dir.file("t"));
    auto expected = sim::expectedListings(w);
    // A copy that the lister serves and the test can cut from; the lister reads it by reference,
    // so the erase further down takes effect without a new lister.
    std::map<std::string, std::vector<sim::ListedEntry>> index(expected.begin(), expected.end());
    size_t listed = 0;
    sim::FolderLister fromIndex = [&](const std::string& p, std::vector<sim::ListedEntry>& out, std::string& err) {
        ++listed;
        if (!index.count(p)) {
            err = "no such folder";
            return false;
        }
        out = index[p];
        return true;
    };
    sim::CompareResult same = sim::compareTree(w, fromIndex);
    EXPECT_TRUE(same.same()) << same.difference;
    EXPECT_EQ(w.folders, same.folders);
    // The root stands in no folder's listing, hence one less.
    EXPECT_EQ(w.entries.size() - 1, same.entries);
    // One listing per folder. It has to be checked before the second compare, which counts on.
    EXPECT_EQ(w.folders, listed);

    index.erase(dir.file("t") + "/links/real folder");
    sim::CompareResult failed = sim::compareTree(w, fromIndex);
    EXPECT_NE(std::string::npos, failed.difference.find("the listing failed: no such folder")) << failed.difference;
}

// With the walk of an earlier job, a folder of it that is none now must list nothing; one whose
// listing fails lists nothing, as a browse of a path that is no folder fails.
TEST(TreeCompare, AFormerFolderListsNothing) {
    using L = sim::ListedEntry;
    sim::WalkResult earlier, now;
    earlier.entries = {{"/t", EntryType::Folder}, {"/t/gone", EntryType::Folder}, {"/t/gone/x", EntryType::File},
                       {"/t/kept", EntryType::File}};
    // The list above gives only path and type. The entry at index 2, /t/gone/x, is two levels
    // down, the others one, and the root stays at 0.
    for (size_t i = 1; i < earlier.entries.size(); ++i) earlier.entries[i].depth = i == 2 ? 2 : 1;
    now.entries = {earlier.entries[0], earlier.entries[3]};
    struct Row {
        const char* what;
        bool fails;
        std::vector<L> gone;  // what the index lists below the former folder
        const char* expected; // a piece of the difference; empty: the same
    };
    const Row rows[] = {
        {"lists nothing", false, {}, ""},
        {"its listing fails", true, {}, ""},
        {"still lists a child", false, {{"x", EntryType::File, 0, 0, ""}}, "\"x\": in the index below a folder that is no more"},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.what);
        // /t lists just its kept file in every row, so a difference can come only from the answer
        // for /t/gone.
        sim::FolderLister lister = [&](const std::string& p, std::vector<L>& out, std::string& error) {
            if (p == "/t/gone") {
                if (row.fails) error = "not a folder";
                out = row.gone;
                return !row.fails;
            }
            out = p == "/t" ? std::vector<L>{{"kept", EntryType::File, 0, 0, ""}} : std::vector<L>{};
            return true;
        };
        // Passing the earlier walk is what makes the compare ask about /t/gone, which the present
        // walk does not name.
        const std::string d = sim::compareTree(now, lister, {}, &earlier).difference;
        if (!*row.expected) {
            EXPECT_EQ("", d);
            continue;
        }
        EXPECT_NE(std::string::npos, d.find(row.expected)) << d;
    }
}

} // namespace
