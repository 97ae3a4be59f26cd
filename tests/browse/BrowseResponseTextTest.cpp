// Browse responses as text, against the message framework's own writer and reader: the
// simulated index server writes its result pages straight from its entries, the browse
// client reads them in one pass; each gives what the framework gives, and the client's reader
// leaves every text it cannot take exactly to the general reader.
#include "remoteIndexOps/BrowseResponseText.h"
#include "sim/KeeperItems.h"
#include "xml/databrowse.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

namespace {

using namespace databrowse;

sim::KeptEntry entry(const std::string& name) {
    sim::KeptEntry e;
    e.path = "/backup/folder/" + name;
    e.mode = 0100644;
    e.size = 4096;
    e.mtime = 1700000000;
    e.offset = 77;
    e.afile[2] = 5;
    return e;
}

// A result response whose items are the entries, as an index server writes it.
std::string responseText(const std::vector<sim::KeptEntry>& entries) {
    BrowseResponse response;
    response.setint64(1, 0);
    BrowseResult* result = response.getobject<BrowseResult>(9);
    result->setstring(1, "/backup/folder");
    std::vector<BrowseData>* items = result->getlist<BrowseData>(6);
    for (const sim::KeptEntry& e : entries) items->push_back(sim::browseDataOf(e));
    std::string text;
    EXPECT_EQ(response.serialize(text), 0);
    return text;
}

std::unique_ptr<KZMessageBase> fast(const std::string& text) {
    return std::unique_ptr<KZMessageBase>(idxbrowse::readBrowseResponseText(Tag_BrowseResponse, text));
}

std::unique_ptr<KZMessageBase> general(const std::string& text) {
    return std::unique_ptr<KZMessageBase>(KZMessageBase::createFromXml(text));
}

// The same class, fields, ordinals and name hashes: equal messages that write the same text.
void expectSame(const KZMessageBase& a, const KZMessageBase& b) {
    EXPECT_TRUE(a.equals(b));
    std::string textA, textB;
    ASSERT_EQ(a.serialize(textA), 0);
    ASSERT_EQ(b.serialize(textB), 0);
    EXPECT_EQ(textA, textB);
}

TEST(BrowseResponseText, WrittenAndReadAsTheFrameworkDoes) {
    struct Case {
        const char* what;
        std::vector<sim::KeptEntry> entries;
    };
    sim::KeptEntry link = entry("link");
    link.symlink = true;
    link.link = "../target & <more> \"quoted\"";
    sim::KeptEntry folder = entry("sub");
    folder.directory = true;
    folder.mode = 040755;
    sim::KeptEntry extremes = entry("big");
    extremes.size = uint64_t(1) << 62;
    extremes.mtime = ~uint64_t(0); // -1 on the wire
    sim::KeptEntry lowest = entry("lowest");
    lowest.mtime = uint64_t(1) << 63; // the lowest 64-bit integer on the wire
    lowest.offset = (uint64_t(1) << 63) - 1;
    const std::vector<Case> cases = {
        {"no items", {}},
        {"plain names", {entry("a.dat"), entry("entry 1234.dat")}},
        {"blanks only", {entry(" "), entry("  two  ")}},
        {"markup characters", {entry("a&b"), entry("<x>"), entry("q\"uo'te")}},
        {"tab, line feed and carriage return", {entry("tab\there"), entry("line\nfeed"), entry("car\rriage")}},
        {"UTF-8", {entry("caf\xc3\xa9 \xe2\x82\xac")}},
        {"link, folder and extreme numbers", {link, folder, extremes, lowest}},
        {"a long name", {entry(std::string(300, 'n'))}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const std::string text = responseText(c.entries);
        std::string written;
        sim::writeBrowseResult("/backup/folder", c.entries, 0, c.entries.size(), written);
        EXPECT_EQ(written, text);
        std::unique_ptr<KZMessageBase> expected = general(text);
        ASSERT_TRUE(expected);
        std::unique_ptr<KZMessageBase> got = fast(text);
        ASSERT_TRUE(got) << text;
        EXPECT_EQ(got->getTagID(), Tag_BrowseResponse);
        EXPECT_NE(dynamic_cast<BrowseResponse*>(got.get()), nullptr);
        expectSame(*got, *expected);
    }

    // A page of a folder's items, one of several; a control byte goes in base64 as the
    // framework writes it (and the client leaves that text to the general reader).
    const std::vector<sim::KeptEntry> folderItems = {entry("a"), link, entry("control\x01" "byte"), folder, entry("z")};
    for (const auto& page : {std::pair<size_t, size_t>{0, 5}, {1, 3}, {4, 5}}) {
        std::string written;
        sim::writeBrowseResult("/backup/folder", folderItems, page.first, page.second, written);
        EXPECT_EQ(written, responseText({folderItems.begin() + long(page.first), folderItems.begin() + long(page.second)}))
            << "items " << page.first << " to " << page.second;
    }
}

TEST(BrowseResponseText, LeavesOtherFormsToTheGeneralReader) {
    const std::string plain = responseText({entry("a.dat")});
    BrowseResponse withError;
    withError.setint64(1, 3);
    withError.getlist<BrowseError>(7)->emplace_back().setstring(2, "bad\x01name"); // written in base64
    std::string encoded;
    ASSERT_EQ(withError.serialize(encoded), 0);
    std::string formatted;
    ASSERT_EQ(general(plain)->serialize(formatted, true), 0);
    BrowseRequest request;
    request.setint64(1, 0);
    std::string otherClass;
    ASSERT_EQ(request.serialize(otherClass), 0);
    std::string reference = plain;
    reference.replace(reference.find("a.dat"), 1, "&#97;");

    struct Case {
        const char* what;
        std::string text;
    };
    const std::vector<Case> cases = {
        {"base64 text", encoded},
        {"formatted", formatted},
        {"another class", otherClass},
        {"a character reference the writer does not give", reference},
        {"a declaration first", "<?xml version=\"1.0\"?>" + plain},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_FALSE(fast(c.text));
        EXPECT_TRUE(general(c.text)); // still a sound message, for the general reader
    }
}

// Every cut of a sound text, and a field given twice, is a fault the general reader reports.
TEST(BrowseResponseText, LeavesFaultsToTheGeneralReader) {
    const std::string text = responseText({entry("a.dat"), entry("b&c")});
    for (size_t length = 0; length < text.size(); ++length) {
        const std::string cut = text.substr(0, length);
        ASSERT_FALSE(fast(cut)) << cut;
        ASSERT_FALSE(general(cut)) << cut;
    }
    std::string twice = text;
    const size_t at = twice.find("<i n=\"1\">0</i>");
    ASSERT_NE(at, std::string::npos);
    twice.insert(at, "<i n=\"1\">0</i>");
    EXPECT_FALSE(fast(twice));
    EXPECT_FALSE(general(twice));
    std::string wrongKind = text;
    wrongKind.replace(at, 14, "<s n=\"1\">0</s>");
    EXPECT_FALSE(fast(wrongKind));
    EXPECT_FALSE(general(wrongKind));

    // More elements than the readers' bound: neither builds the message.
    const KZXmlLimits saved = KZMessageBase::xmlLimits();
    KZXmlLimits few = saved;
    few.maxElements = 4;
    few.minBytesPerElement = 0;   // the count alone
    KZMessageBase::setXmlLimits(few);
    EXPECT_FALSE(fast(text));
    EXPECT_FALSE(general(text));
    KZMessageBase::setXmlLimits(saved);
}

} // namespace
