// Message trees made on one thread and dropped on another, after the thread that made them has
// ended: the blocks they are made of outlive their maker's cache.
#include "xml/KZMessages.h"

#include <gtest/gtest.h>

#include <memory>
#include <thread>
#include <vector>

namespace {

std::unique_ptr<databrowse::BrowseResponse> makeTree(int items) {
    auto response = std::make_unique<databrowse::BrowseResponse>();
    auto* list = response->getobject<databrowse::BrowseResult>(9)->getlist<databrowse::BrowseData>(6);
    for (int i = 0; i < items; ++i) {
        databrowse::BrowseData& item = list->emplace_back();
        item.setstring(13, "/data/projects/src/file_" + std::to_string(i) + ".dat");
        item.getobject<databrowse::ItemArchiveData>(21)->setint64(12, i);
    }
    return response;
}

TEST(MessageThreads, TreesOutliveTheThreadsThatMadeThem) {
    std::string expected;
    ASSERT_EQ(makeTree(300)->serialize(expected), 0);
    for (int round = 0; round < 3; ++round) {
        std::vector<std::unique_ptr<databrowse::BrowseResponse>> made(4);
        std::vector<std::thread> makers;
        for (auto& slot : made) makers.emplace_back([&slot] {
            slot = makeTree(300);
            makeTree(300); // dropped at once: its blocks stay in this thread's cache until it ends
        });
        for (auto& t : makers) t.join();
        std::thread dropper([&made, &expected] {
            for (auto& tree : made) {
                std::string text;
                EXPECT_EQ(tree->serialize(text), 0);
                EXPECT_EQ(text, expected);
                databrowse::BrowseResponse copy;
                EXPECT_EQ(copy.unserialize(text), 0);
                tree.reset();
            }
        });
        dropper.join();
    }
}

} // namespace
