// The backed-up-items listing on index version 2: a whole job browsed at the simulated index
// server and written byte for byte as the listing format says, its text variants, and the
// results of the road's failures.
#include "ListingFixture.h"

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

namespace {

using namespace listingtest;

// Lists the items of a job through a scripted index server and compares the written file with the
// exact bytes expected. The archive-manager lines come first: they supply the job's index file and
// with it the time the browse asks for. The served items must be in place before listV2() runs,
// and listing() then reads back what it wrote. The later tests make the call fail at successive
// stages, from finding the index file to an error in the middle of the answers, and check what is
// left on disk.
const char* const kJobFiles =
    "afile id=7 orbGrid=2 group=3 app=10 type=2 created=1000 job=55 name=idx7\n"
    "afile id=9 orbGrid=2 group=4 app=10 type=1 created=2000 job=55 name=data9\n";

// Every token kind, an unknown token, a metadata token and a trailing comma.
const char* const kAllTokens =
    "orbgrid_id,arch_group_id,arch_file_id,arch_file_offs,file_size,full_file_name,symlink,node_number,"
    "parent_node,basename,mod_time,flags,isvalid,tidewellAgent_file_type,metadata-x,bogus,";

// Names with a comma, a quote, a backslash, a line break and bytes that are not UTF-8, times of -1
// and 0, and a link. The golden file depends on these values and on their order.
std::vector<databrowse::BrowseData> goldenItems() {
    return {
        item("/data/plain.txt", 10, 1700000000, 7, 512, 3),
        item("/data/a,b\"c\\d", 11, -1, 9),
        item("/data/line\nbreak", 12, 0, 8),
        item(std::string("/data/bin\xff\xfe"), 13, 7, -1),
        link("/data/ln", "/target/x", 7),
    };
}

class ListingV2 : public ListingTest {
protected:
    // Every test starts with these two files of job 55, so one that needs other files has to clear
    // the database first.
    ListingV2() { archiveFiles(kJobFiles); }
};

TEST_F(ListingV2, JobListingMatchesTheGoldenFile) {
    serveItems(goldenItems());
    ASSERT_EQ(listV2(kAllTokens), 0);
    EXPECT_EQ(listing(), idxtest::readFile(std::string(IDX_SOURCE_DIR) + "/tests/listing_integration/golden/all_tokens.txt"));
    struct stat st{};
    ASSERT_EQ(::stat(dir.file("list.txt").c_str(), &st), 0);
    // The mask drops the file type bits, and 0600 leaves access to the owner only.
    EXPECT_EQ(st.st_mode & 0777, 0600u);

    // The request names the whole job at its index's time, in one page.
    auto requests = indexServer.requests();
    ASSERT_EQ(requests.size(), 1u);
    const KZMessageBase& sent = *requests[0];
    EXPECT_EQ(sent.findobjectlist(4)->at(0).getstring(1), "/**/*");
    // 1000 is the created value of index file 7. The data file's 2000 would mean the wrong file
    // had been picked.
    EXPECT_EQ(sent.findobject(6)->getint64(1), 1000);
    EXPECT_EQ(sent.findobject(6)->getint64(2), 1000);
    EXPECT_EQ(sent.findobject(3)->getint64(47), 42);
    EXPECT_EQ(sent.findobject(3)->getint64(11), 10);
    // The largest signed 32-bit number as the page size, so that no second page is needed.
    EXPECT_EQ(sent.findobjectlist(12)->at(0).findobject(8)->findobject(2)->getint64(3), 2147483647);
}

TEST_F(ListingV2, QuoteAwareReaderRecoversEveryNameFromTheDefaultForm) {
    auto items = goldenItems();
    serveItems(items);
    ASSERT_EQ(listV2("full_file_name,basename,file_size"), 0);
    std::string text = listing();
    // readRecord() moves this position past one record at a time. Splitting at line ends would not
    // work, as one of the names contains a line break.
    size_t at = 0;
    for (auto& expected : items) {
        std::vector<std::string> fields = readRecord(text, at);
        ASSERT_EQ(fields.size(), 3u);
        EXPECT_EQ(fields[0], expected.getstring(13));
        EXPECT_EQ(fields[1], expected.getstring(5));
    }
    // Nothing may follow the last expected record.
    EXPECT_EQ(at, text.size());
}

// The name C:\d\a"b has both characters that get escaped. A time of -1 is written as the unsigned
// 18446744073709551615, an item that is no link gives an empty text, and the unknown token x gives
// a fixed text in its column.
TEST_F(ListingV2, TextVariantsOfTheExampleLine) {
    archiveFiles("afile id=7 orbGrid=2 group=3 app=10 type=2 created=1000 job=56 name=i\n");
    struct Case {
        unsigned long long options;
        const char* line;
    } cases[] = {
        {0, "\"C:\\\\d\\\\a\\\"b\",10,18446744073709551615,\"\",3,\"Unknown token name\"\n"},
        {kListingNoQuotes, "C:\\\\d\\\\a\\\"b,10,18446744073709551615,,3,Unknown token name\n"},
        {kListingNoEscape, "\"C:\\d\\a\"b\",10,18446744073709551615,\"\",3,\"Unknown token name\"\n"},
        {kListingNoEscape | kListingNoQuotes, "C:\\d\\a\"b,10,18446744073709551615,,3,Unknown token name\n"},
    };
    for (const Case& c : cases) {
        serveItems({item("C:\\d\\a\"b", 10, -1, 7)});
        ASSERT_EQ(listV2("full_file_name,file_size,mod_time,symlink,arch_group_id,x", c.options), 0) << c.options;
        EXPECT_EQ(listing(), c.line) << c.options;
    }
}

TEST_F(ListingV2, FailuresOfTheRoad) {
    serveItems({item("/a", 1, 1, 7)});
    rysite::ApplicationRecord appZero;
    rysite::ApplicationTable::instance().find(kDomain, 10, appZero);
    // Puts a copy of application 10's record under id 0, so that a version question about
    // application 0 finds a subclient.
    rysite::ApplicationTable::instance().put(kDomain, 0, appZero);
    struct Case {
        const char* name;
        const char* files;     // archive-manager lines of job 55
        int version;
        unsigned long long options;
        int expected;
        const char* logged;
    } cases[] = {
        // Without an index archive file the decision is asked for application 0: a subclient on
        // index version 2 there gives -1, none (or version 1) gives 42.
        {"no index file, app 0 on version 2", "afile id=9 orbGrid=2 group=4 app=10 type=1 job=55\n", 2, 0, -1,
         "Unable to find Index aFile. Abort."},
        {"no index file, version 1", "afile id=9 orbGrid=2 group=4 app=10 type=1 job=55\n", 1, 0, kListingNotIndexV2, ""},
        {"snapshot asked, none there", "afile id=7 orbGrid=2 app=10 type=2 job=55\nafile id=8 orbGrid=2 app=10 type=8 job=55\n",
         2, kListingSnapshotIndex, -1, "Unable to find Snap Index aFile"},
        {"snapshot asked and there", "afile id=7 orbGrid=2 app=10 type=6 job=55\n", 2, kListingSnapshotIndex, 0, ""},
    };
    for (const Case& c : cases) {
        // Without this the index file from the constructor would remain and no row could be
        // without one. The snapshot rows show that a type=8 file next to a type=2 one is not taken
        // as a snapshot index, while a type=6 file is.
        rysite::ArchiveDatabase::instance().clear();
        archiveFiles(c.files);
        onVersion(c.version);
        capture.clear();
        EXPECT_EQ(listV2("file_size", c.options), c.expected) << c.name;
        // An empty text means that the row expects no particular message.
        if (*c.logged) {
            EXPECT_TRUE(capture.contains(c.logged)) << c.name;
        }
    }
    // The archive file query itself now fails, a different case from a query that succeeds and
    // finds no index file.
    rysite::ArchiveDatabase::instance().failCall(rysite::ArMgrCall::GetArchFileListForJob, 5);
    EXPECT_EQ(listV2("file_size"), -1);
}

TEST_F(ListingV2, OutputFailuresAreReportedAndNothingIsBrowsed) {
    serveItems({item("/a", 1, 1, 7)});
    // Refuses an empty name, any path separator and two dots in a row wherever they stand, so even
    // the harmless-looking "a..b" is rejected.
    for (const char* name : {"", "../escape.txt", "sub/list.txt", "..", "a..b"})
        EXPECT_EQ(listV2("file_size", 0, name), -1) << name;
    // Here the name is good and the folder does not exist, so the failure comes from creating the
    // file.
    EXPECT_EQ(listV2("file_size", 0, "list.txt", dir.file("missing")), -1);
    EXPECT_TRUE(capture.contains("Unable to create output file"));
    // No request at all, so the output is settled before the index server is asked.
    EXPECT_EQ(indexServer.requests().size(), 0u);
}

TEST_F(ListingV2, ALinkAtTheOutputPathIsReplacedNotFollowed) {
    idxtest::writeFile(dir.file("victim"), "keep me");
    ASSERT_EQ(::symlink(dir.file("victim").c_str(), dir.file("list.txt").c_str()), 0);
    serveItems({item("/a", 1, 1, 7)});
    ASSERT_EQ(listV2("file_size"), 0);
    // Opening the file through the link would have overwritten this text.
    EXPECT_EQ(idxtest::readFile(dir.file("victim")), "keep me");
    EXPECT_EQ(listing(), "1\n");
}

TEST_F(ListingV2, AnOldLongerListingIsReplacedWhole) {
    // The old text is 100 bytes and the new listing 2, so writing over it in place would leave 98
    // old bytes at the end.
    idxtest::writeFile(dir.file("list.txt"), std::string(100, 'x'));
    serveItems({item("/a", 1, 1, 7)});
    ASSERT_EQ(listV2("file_size"), 0);
    EXPECT_EQ(listing(), "1\n");
}

// An error answer of the index server fails the listing; the lines written before it stay.
TEST_F(ListingV2, AnIndexServerErrorFailsTheListing) {
    // One result response with two items, and only then the error 44, so some lines are already
    // written when the browse fails.
    indexServer.pushScript({sim::BrowseServicePeer::expectRequest(),
                            sim::BrowseServicePeer::sendAll(sim::BrowseServicePeer::resultStream(2, 1, {})),
                            sim::BrowseServicePeer::send(sim::BrowseServicePeer::response(3, 44)),
                            sim::BrowseServicePeer::end()});
    EXPECT_EQ(listV2("file_size"), -1);
    // The sizes of the two items that came before the error.
    EXPECT_EQ(listing(), "0\n10\n");
    EXPECT_TRUE(capture.contains("error [44]"));
}

TEST_F(ListingV2, ARefusedInitialisationFails) {
    // The router turns the request down, so the call fails at initialisation, before any item
    // could arrive.
    router.pushAnswer(sim::BrowseRouterPeer::errorResponse(3, 9, "refused"));
    EXPECT_EQ(listV2("file_size"), -1);
    EXPECT_TRUE(capture.contains("Failed to initialize BrowseClient"));
}

} // namespace
