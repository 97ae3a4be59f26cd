// The browse reply reader: replies built here turn into child containers, bags and file
// names, or into one decoded output file; errors end the browse; unusable names, missing
// parts and failed writes are handled without damage.
#include "Indexing/Metadata/BrowseReplyReader.h"
#include "base/CAscii85.h"
#include "log/RyLogBackend.h"
#include "support/TestSupport.h"
#include "xml/IdxMetadata.h"

#include <gtest/gtest.h>

#include <sys/stat.h>

namespace {

// One entry of a built reply. Switching off flags or archive leaves out that whole sub-object,
// which differs from a null text, where the metadata object exists but holds no text.
struct Item {
    std::string name;
    bool directory;
    const char* text; // null: no text object
    bool flags = true, archive = true;
};

databrowse::BrowseResponse reply(const std::vector<Item>& items, int64_t type = 1) {
    databrowse::BrowseResponse r;
    r.setint64(1, type);
    auto* list = r.getobject<databrowse::BrowseResult>(9)->getlist<databrowse::BrowseData>(6);
    for (const Item& it : items) {
        list->emplace_back();
        databrowse::BrowseData& d = list->back();
        d.setstring(9, it.name);
        if (it.flags) d.getobject<databrowse::ItemFlags>(1)->setint64(2, it.directory ? 1 : 0);
        // The entry is already in the list at this point, so it stays there with its name and
        // perhaps its flags, but without archive data.
        if (!it.archive) continue;
        auto* md = d.getobject<databrowse::ItemArchiveData>(21)->getobject<IdxMetadata::IdxMetaData>(14);
        if (it.text)
            md->getobject(36, 36, IdxMetadata::IdxMetaData::Tag, 0x80960C, 101, 84)
                ->setstring(1, 1, 0x65185EA9, 0x437CE7, it.text);
    }
    return r;
}

// An empty code list still gives a reply of the error type, which lets a test check an error that
// names no code.
databrowse::BrowseResponse errorReply(std::vector<int> codes, int64_t type = 3) {
    databrowse::BrowseResponse r;
    r.setint64(1, type);
    auto* errors = r.getlist<databrowse::BrowseError>(7);
    for (int code : codes) {
        errors->emplace_back();
        errors->back().setint64(1, code);
    }
    return r;
}

// Each part is encoded on its own and the results are joined, so the text holds one block per part
// rather than one block over all the bytes.
std::string blocks(const std::vector<std::string>& parts) {
    std::string text;
    for (const std::string& p : parts) CAscii85::Append(p.data(), p.size(), text);
    return text;
}

const char kBag[] = "<CBag v=\"1\">\n<I k=\"owner\" t=\"s\">alice</I>\n</CBag>\n";

} // namespace

TEST(BrowseReplyReader, ContainerModeMakesChildrenBagAndFileNames) {
    auto c = boost::make_shared<JobInfoMetadataContainer>();
    c->name = "cfg";
    BrowseReplyReader reader(c);
    // Of these nine entries the first four are used. The parent name, the name with a slash, the
    // empty name and the entries without flags or archive data are dropped without ending the
    // browse.
    auto r = reply({{"sub", true, nullptr}, {".self", false, kBag}, {"a", false, "<~BP@~>"}, {"b", false, ""},
                    {"..", true, nullptr}, {"x/y", false, "t"}, {"", false, "t"}, {"noflags", false, "t", false},
                    {"noarchive", true, nullptr, true, false}});
    EXPECT_TRUE(reader.processResp(&r));
    // The size is asserted first because the lookup below relies on the child being there.
    ASSERT_EQ(1u, c->children.size());
    EXPECT_FALSE(c->children["sub"]->loaded);
    std::string owner;
    EXPECT_FALSE(c->bag->Read("owner", owner).IsError());
    EXPECT_EQ("alice", owner);
    // Entry "a" carries encoded text, yet its value is empty: container mode records file names
    // and does not keep their content.
    EXPECT_EQ((std::map<std::string, std::string>{{"a", ""}, {"b", ""}}), c->files);
    EXPECT_EQ(2, reader.getProcessedItemsCount());
    EXPECT_FALSE(c->loaded) << "the reader never marks the container";
}

TEST(BrowseReplyReader, BagsThatDoNotLoadOrCarryNoTextAreSkipped) {
    auto c = boost::make_shared<JobInfoMetadataContainer>();
    BrowseReplyReader reader(c);
    // One bag entry has no text at all and the other holds malformed text. Neither ends the browse
    // or adds to the count.
    auto r = reply({{".self", false, nullptr}, {".self", false, "<CBag broken"}});
    rylog::Capture log;
    EXPECT_TRUE(reader.processResp(&r));
    EXPECT_EQ(0, reader.getProcessedItemsCount());
    EXPECT_TRUE(log.contains("Failed load bag"));
}

TEST(BrowseReplyReader, ErrorsAndForeignRepliesEndOrSkip) {
    auto c = boost::make_shared<JobInfoMetadataContainer>();
    struct {
        databrowse::BrowseResponse r;
        bool result;
        int code;
        const char* logged;
    } table[] = {
        {errorReply({10}), false, 10, "Index maintenance in progress"},
        {errorReply({5, 6}), false, 5, "Index error while processing browse request"},
        {errorReply({}), false, 0, "Index error while processing browse request"},
        {reply({}, 2), false, 0, "Browse response message is partial"},
        // The type is a 32-bit number on every branch: bits above it change nothing.
        {errorReply({10}, (int64_t(1) << 32) + 3), false, 10, "Index maintenance in progress"},
        {reply({}, (int64_t(1) << 32) + 2), false, 0, "Browse response message is partial"},
    };
    for (auto& row : table) {
        // A new reader per row keeps the error code of one row out of the next.
        BrowseReplyReader reader(c);
        rylog::Capture log;
        EXPECT_EQ(row.result, reader.processResp(&row.r));
        EXPECT_EQ(row.code, reader.getLastErrorCode());
        EXPECT_TRUE(log.contains(row.logged)) << row.logged;
    }
    databrowse::BrowseRequest foreign;
    BrowseReplyReader reader(c);
    // A message of another class is passed over, and true lets the browse go on.
    EXPECT_TRUE(reader.processResp(&foreign));
    // The braces matter: with parentheses this line would declare a function instead of an object.
    BrowseReplyReader noContainer{JobInfoMetadataContainerPtr()};
    auto r = reply({{"a", false, "x"}});
    EXPECT_FALSE(noContainer.processResp(&r));
}

TEST(BrowseReplyReader, FileModeDecodesEveryBlockIntoTheOutputFile) {
    idxtest::TempDir dir;
    struct {
        std::string text;
        std::string content;
    } table[] = {
        {blocks({"one", "two", "three"}), "onetwothree"},
        {blocks({"abc"}) + "zz~>", "abc"}, // a short tail is not a block
        {"", ""},
        {blocks({std::string(1, 'x')}), "x"},
    };
    for (const auto& row : table) {
        // The rows share one path, so a shorter result after "onetwothree" also shows that the old
        // content is replaced, not added to.
        std::string out = dir.file("out");
        BrowseReplyReader reader(out);
        auto r = reply({{"dir", true, nullptr}, {"f", false, row.text.c_str()}});
        EXPECT_TRUE(reader.processResp(&r));
        // The file is read while the reader still exists, so processResp must have written
        // everything out before it returns. An empty text still makes a file, of length zero.
        EXPECT_EQ(row.content, idxtest::readFile(out));
        EXPECT_TRUE(reader.wroteFile());
        EXPECT_EQ(0, reader.getProcessedItemsCount());
    }
}

TEST(BrowseReplyReader, FailedDecodeOrWriteLeavesNoPartialFile) {
    idxtest::TempDir dir;
    std::string out = dir.file("out");
    {
        BrowseReplyReader reader(out);
        // The valid block comes first, so there is output to remove when the second block fails to
        // decode.
        auto r = reply({{"f", false, (blocks({"good"}) + "<~{{{{{~>").c_str()}});
        // The return value stays true after a failed decode. The failure shows only in the last
        // error and in wroteFile.
        EXPECT_TRUE(reader.processResp(&r));
        EXPECT_EQ(13, reader.getLastError().details()->number);
        EXPECT_FALSE(reader.wroteFile());
        struct stat st;
        EXPECT_NE(0, ::stat(out.c_str(), &st)) << "the partial file is removed";
    }
    {
        // The parent folder does not exist and the reader does not create it, so the write fails
        // and leaves an error.
        BrowseReplyReader reader(dir.file("missing-folder/out"));
        auto r = reply({{"f", false, "<~BP@~>"}});
        EXPECT_TRUE(reader.processResp(&r));
        EXPECT_TRUE(reader.getLastError().IsError());
    }
    {
        BrowseReplyReader reader(out);
        auto r = reply({{".self", false, kBag}, {"t", false, nullptr}});
        EXPECT_TRUE(reader.processResp(&r));
        EXPECT_FALSE(reader.wroteFile()) << "bags and text-less files are not file content";
    }
}
