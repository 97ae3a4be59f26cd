// The listings look-ups keep in memory, read from the tables or kept as they were written: the
// same answers as the tables, within the budget at its edge (a listing that just fits, one that
// does not fit alone, one that starts it over).
#include "sim/KeeperListingIndex.h"
#include "sim/KeeperTables.h"
#include "support/TestSupport.h"

#include <gtest/gtest.h>

namespace {

TEST(KeeperListingIndex, AnswersAsTheTablesDoAtEveryEdgeOfItsBudget) {
    idxtest::TempDir dir;
    sim::JobTables tables(dir.file("job"), 7, std::string());
    const std::vector<std::string> small{"a", "", "a b", "\n", "\xff\xfe"};
    std::vector<std::string> large;
    for (int i = 0; i < 3000; ++i) large.push_back("f" + std::to_string(i));
    const std::pair<const char*, std::vector<std::string>> listings[] = {
        {"/d", small}, {"/e", small}, {"/big", large}, {"/none", {}}};
    for (const auto& listing : listings) tables.setListing(listing.first, listing.second);

    // Every question asked of every listing, against what the names are.
    auto answersRight = [&](sim::KeeperListingIndex& index) {
        for (const char* folder : {"/d", "/e"}) {
            for (const std::string& name : small) EXPECT_EQ(true, index.lists(tables, folder, name)) << folder;
            for (const char* name : {"b", "a ", "\xff", "f1"}) EXPECT_EQ(false, index.lists(tables, folder, name)) << folder;
        }
        for (const char* name : {"f0", "f2999", "f1500"}) EXPECT_EQ(true, index.lists(tables, "/big", name));
        for (const char* name : {"f3000", "", "a"}) EXPECT_EQ(false, index.lists(tables, "/big", name));
        EXPECT_EQ(false, index.lists(tables, "/none", ""));
        EXPECT_EQ(std::nullopt, index.lists(tables, "/unlisted", "a"));
        EXPECT_EQ(std::nullopt, index.lists(tables, "/d/a", "a"));
    };

    // What one small listing takes, and all three.
    sim::KeeperListingIndex whole;
    ASSERT_EQ(true, whole.lists(tables, "/d", "a"));
    const size_t one = whole.held();
    answersRight(whole);
    const size_t all = whole.held();
    EXPECT_GT(all, 2 * one);

    struct Case {
        const char* label;
        size_t budget;
    };
    const Case cases[] = {{"all fit", all},         {"one small listing fits", one},
                          {"two small ones fit", 2 * one}, {"nothing fits", one - 1},
                          {"none kept", 0}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        sim::KeeperListingIndex index(c.budget);
        answersRight(index);
        answersRight(index);
        EXPECT_LE(index.held(), c.budget);
        if (c.budget >= one) {
            EXPECT_GT(index.held(), 0u) << "the last listing asked about fits and is kept";
        }
        index.forget(7);
        EXPECT_EQ(0u, index.held());
        answersRight(index);
        // Kept as written, over what the reads left.
        for (const auto& listing : listings) {
            index.keep(7, listing.first, listing.second);
            EXPECT_LE(index.held(), c.budget);
        }
        answersRight(index);
        EXPECT_LE(index.held(), c.budget);
    }
}

} // namespace
