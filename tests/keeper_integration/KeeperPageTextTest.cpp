// The keeper writes a result page straight from its entries; the text must be exactly the one
// the message framework writes for the same items, or a client reading either would differ.
#include "sim/KeeperItems.h"
#include "xml/databrowse.h"

#include <gtest/gtest.h>

namespace {

// Builds sample entries and compares two renderings of the same slice of them. framedText turns
// each entry into a BrowseData item and lets the framework serialize the response, while
// writeBrowseResult produces its text directly from the entries. The test requires the two strings
// to be equal for several slices.
sim::KeptEntry entry(const std::string& path, bool directory, bool symlink = false, const std::string& link = "") {
    sim::KeptEntry e;
    e.path = path;
    e.directory = directory;
    e.symlink = symlink;
    e.link = link;
    e.mode = directory ? 040755 : 0100644;
    e.flags = 0x20;
    // Size and time follow the path's length, so entries differ: "/d/sub" has 6 characters and
    // gets 6000018.
    e.size = path.size() * 1000003;
    e.mtime = 1700000000 + path.size();
    // Needs more than 32 bits, so a narrowed offset would show.
    e.offset = 1ull << 40;
    e.afile[2] = 77;
    return e;
}

std::string framedText(const std::string& key, const std::vector<sim::KeptEntry>& entries, size_t first, size_t stop) {
    databrowse::BrowseResponse response;
    response.setint64(1, 0);
    databrowse::BrowseResult* result = response.getobject<databrowse::BrowseResult>(9);
    result->setstring(1, key);
    std::vector<databrowse::BrowseData>* items = result->getlist<databrowse::BrowseData>(6);
    for (size_t at = first; at < stop; ++at) items->push_back(sim::browseDataOf(entries[at]));
    std::string text;
    EXPECT_EQ(0, response.serialize(text));
    return text;
}

TEST(KeeperPageText, IsTheFrameworksTextOfTheSameItems) {
    // Markup characters, whitespace, a control byte and a long name exercise the escaping. The
    // \x01 literal is split because the b of "byte" would be read as another hex digit.
    const std::vector<sim::KeptEntry> entries = {
        entry("/", true),
        entry("/d/plain.dat", false),
        entry("/d/sub", true),
        entry("/d/link", false, true, "../target & <more>"),
        entry("/d/\"quoted\" 'name' & <tag>", false),
        entry("/d/tab\tand line\nfeed", false),
        entry("/d/control\x01" "byte", false),
        entry("/d/" + std::string(300, 'n'), false),
    };
    // stop is exclusive: {3, 5} takes the link and the quoted name.
    const struct {
        size_t first, stop;
    } pages[] = {{0, entries.size()}, {1, 2}, {3, 5}, {5, entries.size()}};
    for (const auto& page : pages) {
        std::string direct;
        sim::writeBrowseResult("/d", entries, page.first, page.stop, direct);
        EXPECT_EQ(framedText("/d", entries, page.first, page.stop), direct) << "items " << page.first << " to " << page.stop;
    }
}

} // namespace
