// The changed-file list against the simulated central server, index server and remote index
// library; the mount point of a backup path; the indexing-activity question.
#include "ListingFixture.h"

#include "remoteIndexOps/ChangedFiles.h"
#include "sim/RemoteIndexLibraryPeer.h"
#include "xml/Common.h"

#include <gtest/gtest.h>

namespace {

using namespace listingtest;
using sim::RemoteIndexReply;

// Tells the library which files a caller knows and checks which of them it reports as changed.
// inputList() serialises the known files, run() makes the call, and outputItems() parses the text
// that comes back. The router's answer chooses the road. On version 2 the index server is browsed,
// items are matched by key and only newer ones are reported. On version 1, or after a refused
// initialisation, the remote index library is asked once per application and any difference in
// time counts. The remaining tests cover the mount point of a path and the activity question.
struct Known {
    std::string path;
    int appId;
    int64_t modTime;
    std::string key;
};

std::string inputList(const std::vector<Known>& files, int64_t domain = kDomain) {
    databrowse::BrowseInfoList list;
    list.setint64(1, domain);
    auto* items = list.getlist<databrowse::BrowseInfo>(2);
    for (const Known& f : files) {
        databrowse::BrowseInfo info;
        info.setstring(1, f.path);
        info.setint64(5, f.appId);
        info.setint64(7, f.modTime);
        // A size that neither index road serves (they give 500 and 1234), so the output shows
        // whether it was replaced.
        info.setint64(8, 99);
        info.setstring(11, f.key);
        // A marker for the caller's own fields: the version 1 road keeps it and the version 2 road
        // drops it.
        info.setstring(3, "kept-" + f.path);
        items->push_back(info);
    }
    std::string text;
    list.serialize(text);
    return text;
}

std::vector<databrowse::BrowseInfo> outputItems(const std::string& text) {
    databrowse::BrowseInfoList list;
    list.unserialize(text);
    // Returns a copy of the items, since the parsed list ends with this function.
    return *list.getlist<databrowse::BrowseInfo>(2);
}

// An item of the index with its match key and owner application.
databrowse::BrowseData indexed(const std::string& path, int64_t modTime, const std::string& key) {
    // Size 500, archive file 7 and offset 64 come back as fields 8, 9 and 10 of a changed item.
    databrowse::BrowseData data = item(path, 500, modTime, 7, 64);
    auto* archive = data.getobject<databrowse::ItemArchiveData>(21);
    archive->setstring(28, key);
    archive->getobject(7, 18, 10)->setint64(28, 10);
    // Expected again in field 15 of the changed item, which shows that the flags are carried over
    // from the index.
    data.getobject<databrowse::ItemFlags>(1)->setint64(2, 1);
    return data;
}

// One look-up reply item of the remote index library.
databrowse::BrowseItem found(const std::string& path, int64_t modTime) {
    databrowse::BrowseItem b;
    b.setstring(7, path);
    b.setint64(25, 8);
    b.setint64(26, 4096);
    b.setint64(3, 1234);
    b.setint64(21, modTime);
    return b;
}

RemoteIndexReply batch(const std::vector<databrowse::BrowseItem>& items) {
    Indexing::FetchIndexInfoResp resp;
    *resp.getlist<databrowse::BrowseItem>(1, true) = items;
    resp.setint64(2, 1);
    return RemoteIndexReply::send(resp);
}

class ChangedFiles : public ListingTest {
protected:
    ChangedFiles() : library(sn) {
        // Applications 10 and 11 both name the same server, so the one library peer receives the
        // look-ups of both.
        rysite::ArchiveDatabase::instance().load("spoolnode job=0 op=12 level=0 app=10 type=0 name=" + sn.mangledName() +
                                                 "\nspoolnode job=0 op=12 level=0 app=11 type=0 name=" +
                                                 sn.mangledName() + "\n");
    }
    // Leaves out to the library alone, so a test that fills it beforehand can see whether a failed
    // call wrote to it.
    int run(const std::vector<Known>& files, std::string& out) {
        std::string in = inputList(files);
        return GetModifiedFileListWrapper(in, out);
    }
    // Builds the reply from the incoming request, marked as initialised for version 1. It has to
    // be queued before run() is called.
    void initialiseAsVersion1() {
        router.push([this](const KZMessageBase& q) {
            return sim::BrowseRouterPeer::Answer{std::make_shared<Indexing::BrowseReq>(router.initialisedV1(q))};
        });
    }
    sim::RemoteIndexLibraryPeer library;
};

TEST_F(ChangedFiles, Version2ReportsOnlyNewerItemsOfKnownKeys) {
    serveItems({indexed("/d/same", 100, "k1"), indexed("/d/older", 90, "k2"), indexed("/d/newer", 101, "k3"),
                indexed("/d/unknown", 500, "k9"), indexed("/d/twice", 150, "k4")});
    std::string out;
    // Only a time strictly above the known one counts: 100 and 90 against 100 do not, 101 does.
    // For k4 the index has 150, which is not newer than the first entry's 200. Measured against
    // the second entry's 100 it would have been reported.
    ASSERT_EQ(run({{"/d/same", 10, 100, "k1"},
                   {"/d/older", 10, 100, "k2"},
                   {"/d/newer", 10, 100, "k3"},
                   {"/d/twice", 10, 200, "k4"},     // the first item of a key counts
                   {"/d/twice-b", 10, 100, "k4"}},
                  out),
              0);
    auto changed = outputItems(out);
    ASSERT_EQ(changed.size(), 1u);
    const auto& c = changed[0];
    EXPECT_EQ(c.getstring(1), "/d/newer");
    // Time and size come from the index, not from the caller's 100 and 99.
    EXPECT_EQ(c.getint64(7), 101);
    EXPECT_EQ(c.getint64(8), 500);
    EXPECT_EQ(c.getint64(9), 7);
    EXPECT_EQ(c.getint64(10), 64);
    EXPECT_EQ(c.getstring(11), "k3");
    EXPECT_EQ(c.getint64(5), 10);
    EXPECT_EQ(c.findobject(15)->getint64(2), 1);
    EXPECT_FALSE(c.isset(3));   // nothing else of the caller's item is carried over

    // The request names the subclient of the last item, every path, one page of 1000.
    const KZMessageBase& sent = *indexServer.requests().at(0);
    EXPECT_EQ(sent.findobject(3)->getint64(47), 42);
    EXPECT_EQ(sent.findobject(3)->getint64(38), 33);
    EXPECT_EQ(sent.findobject(3)->getint64(20), 6);
    // All five paths are asked for, although two of them share a key.
    EXPECT_EQ(sent.findobjectlist(4)->size(), 5u);
    EXPECT_EQ(sent.findobjectlist(12)->at(0).findobject(8)->findobject(2)->getint64(3), 1000);
}

TEST_F(ChangedFiles, AnIndexServerErrorFailsTheList) {
    indexServer.pushScript({sim::BrowseServicePeer::expectRequest(),
                            sim::BrowseServicePeer::send(sim::BrowseServicePeer::response(3, 44)),
                            sim::BrowseServicePeer::end()});
    std::string out = "untouched";
    EXPECT_EQ(run({{"/d/newer", 10, 100, "k3"}}, out), -1);
    // A failed call leaves the caller's text as it was.
    EXPECT_EQ(out, "untouched");
    EXPECT_TRUE(capture.contains("error [44]"));
}

TEST_F(ChangedFiles, InvalidInputIsRefusedBeforeAnyBrowse) {
    std::string out = "untouched";
    EXPECT_EQ(run({}, out), -1);                                 // no items: application 0
    EXPECT_EQ(run({{"/a", 77, 1, "k"}}, out), -1);               // unknown subclient
    EXPECT_EQ(run({{"/a", 10, 1, "k"}, {"/b", 14, 1, "k"}}, out), -1);   // the last one has no backup-set id
    EXPECT_EQ(out, "untouched");
    EXPECT_TRUE(capture.contains("does not seem to be valid"));
    EXPECT_TRUE(capture.contains("invalid inputs - client id"));
    // None of the three calls got as far as the router, so all of them failed on the input alone.
    EXPECT_EQ(router.requests().size(), 0u);
}

TEST_F(ChangedFiles, Version1ReportsAnyDifferenceApplicationByApplication) {
    initialiseAsVersion1();
    constexpr uint32_t kLookup = Indexing::FetchIndexInfoLookupReq::Tag;
    // The answers are used in the order they are scripted, so this one must fit the first look-up,
    // that of application 10. Its third item was never asked for and is left out with a log
    // message.
    library.script(kLookup, {batch({found("/a/one", 90), found("/a/two", 100), found("/a/extra", 1)})});
    library.script(kLookup, {batch({found("/b/one", 300)})});
    std::string out;
    // Application 11 comes first in the input but second in the output. /a/two has the same time,
    // 100, on both sides and is not reported.
    ASSERT_EQ(run({{"/b/one", 11, 200, ""}, {"/a/one", 10, 100, ""}, {"/a/two", 10, 100, ""}}, out), 0);
    auto changed = outputItems(out);
    ASSERT_EQ(changed.size(), 2u);
    EXPECT_EQ(changed[0].getstring(1), "/a/one");   // application 10 is asked first
    EXPECT_EQ(changed[0].getint64(7), 90);          // older counts too
    EXPECT_EQ(changed[0].getint64(8), 1234);
    EXPECT_EQ(changed[0].getint64(9), 8);
    EXPECT_EQ(changed[0].getint64(10), 4096);
    EXPECT_EQ(changed[0].getstring(3), "kept-/a/one");   // the caller's other fields stay
    EXPECT_EQ(changed[1].getstring(1), "/b/one");
    EXPECT_TRUE(capture.contains("beyond the 2 paths"));

    auto lookups = library.requests(kLookup);
    ASSERT_EQ(lookups.size(), 2u);
    // Two paths for application 10 and one for application 11: the input is grouped by
    // application, not sent file by file.
    EXPECT_EQ(lookups[0].message->findobjectlist(1)->size(), 2u);
    EXPECT_EQ(lookups[1].message->findobjectlist(1)->size(), 1u);
}

TEST_F(ChangedFiles, ARefusedInitialisationTakesTheVersion1Road) {
    router.pushAnswer(sim::BrowseRouterPeer::errorResponse(3, 9, "refused"));
    // The time 5 is older than the known 100. The version 2 road would pass over it, so its being
    // reported shows that the version 1 rule was applied.
    library.script(Indexing::FetchIndexInfoLookupReq::Tag, {batch({found("/a/one", 5)})});
    std::string out;
    ASSERT_EQ(run({{"/a/one", 10, 100, "k"}}, out), 0);
    EXPECT_EQ(outputItems(out).size(), 1u);
    EXPECT_EQ(indexServer.requests().size(), 0u);
}

// At most two components are kept. A delimiter after the second is dropped, while "/data/" with
// only one keeps it. A relative path gives 0 and empties the output, but an empty path gives 0 and
// leaves the output untouched.
TEST(MountPoint, FirstTwoComponentsOfAnAbsolutePath) {
    struct Case {
        const char* path;
        int result;
        const char* mount;
    } cases[] = {
        {"/data/vol1/dir/file", 1, "/data/vol1"},
        {"/data/vol1", 1, "/data/vol1"},
        {"/data/vol1/", 1, "/data/vol1"},
        {"/data", 1, "/data"},
        {"/data/", 1, "/data/"},
        {"/", 1, "/"},
        {"data/vol1", 0, ""},
        {"", 0, "before"},
    };
    for (const Case& c : cases)
        for (int appType : {0, 33, 106}) {
            // The output is filled again in each round, so a call that does not write it can be
            // told from one that empties it. The three application types must all give the same
            // result.
            std::string path = c.path, mount = "before";
            EXPECT_EQ(GetMountPtFromBackupPath(path, appType, mount), c.result) << c.path;
            EXPECT_EQ(mount, c.mount) << c.path;
        }
}

class Activity : public ::testing::Test {
protected:
    // sn is declared before library, which is built on it, and members are constructed in the
    // order of declaration.
    Activity() : sn("simsn"), library(sn) { Indexing::RegisterSubsystem(); }
    sim::PeerServer sn;
    sim::RemoteIndexLibraryPeer library;
    rylog::Capture capture;
};

TEST_F(Activity, TheStatusIsReturnedWhole) {
    Indexing::IndexingActivityStatus answer;
    answer.setint64(1, 3);
    library.script(Indexing::CheckForIndexingActivity::Tag, {RemoteIndexReply::send(answer)});
    Indexing::IndexingActivityStatus status;
    COzError err = CheckForIndexingActivity(sn.mangledName(), status);
    ASSERT_FALSE(err.IsError()) << err.AsString();
    EXPECT_EQ(status.getint64(1), 3);
    auto asked = library.requests(Indexing::CheckForIndexingActivity::Tag);
    ASSERT_EQ(asked.size(), 1u);
    // The request carries the plain host name, although the call was given the mangled name.
    EXPECT_EQ(asked[0].message->getstring(1), sn.hostName());
}

TEST_F(Activity, OtherAnswersFailWith22AndLeaveTheStatus) {
    // An acknowledgement is the wrong class of answer here, even with code 0, and must not be
    // taken as a status.
    library.script(Indexing::CheckForIndexingActivity::Tag, {RemoteIndexReply::ack(0)});
    Indexing::IndexingActivityStatus status;
    // A value set beforehand, to show at the end that neither failed call wrote to the status.
    status.setint64(1, 9);
    COzError err = CheckForIndexingActivity(sn.mangledName(), status);
    EXPECT_TRUE(FXErrorUtil::IsErrNo(err, 22)) << err.AsString();
    EXPECT_TRUE(capture.contains("Received Unexpected message"));
    // A name that is not in mangled form gives the same error number as the unexpected answer.
    err = CheckForIndexingActivity("no-mangling-here", status);
    EXPECT_TRUE(FXErrorUtil::IsErrNo(err, 22)) << err.AsString();
    EXPECT_EQ(status.getint64(1), 9);
}

} // namespace
