// Index-cache folder listings against the simulated "RyMountdServer"'s folder model.
#include "RouterFixture.h"

#include "log/RyLogBackend.h"
#include "net/NetTestSupport.h"
#include "remoteIndexOps/GetRemoteIcdFolderContent.h"
#include "sim/FakeIcdFolders.h"

using namespace routertest;

namespace {

// Collects field 1 of each item in the reply's list. A reply with no list gives an empty vector,
// just as an empty list does, so callers need the return code to tell the two apart.
std::vector<std::string> names(Indexing::IcdFolderContentResp& resp) {
    std::vector<std::string> out;
    if (auto* items = resp.getlist<Indexing::IcdFileFolderItem>(1, false))
        for (const auto& item : *items) out.push_back(item.getstring(1));
    return out;
}

class IcdListing : public ::testing::Test {
protected:
    // Application 5 gets two files under 100 and a bare image 200, and application 7 gets one file
    // under 300. The listings expected below follow from this: "5", "7", then "100", "200" for
    // application 5. The 42 comes back in field 2 of the reply.
    IcdListing() {
        Indexing::RegisterSubsystem();
        Common::RegisterSubsystem();
        folders.addFile(5, 100, "a.idx");
        folders.addFile(5, 100, "b.idx");
        folders.addImage(5, 200);
        folders.addFile(7, 300, "c.idx");
        folders.setResultValue(42);
    }
    std::unique_ptr<GetRemoteIcdFolderContent> listing(unsigned long cacheType = 2, bool flag = false,
                                                       const std::string& focus = "client1") {
        return std::make_unique<GetRemoteIcdFolderContent>(mountd.machine(), 4242, focus, cacheType, flag);
    }
    // Returns 0 when no request has arrived, a value that none of the accepted cases expects.
    long long lastCacheType() const {
        auto sent = mountd.requests(Indexing::IcdFolderContentReq::Tag);
        return sent.empty() ? 0 : sent.back().getint64(1);
    }

    // A clock a thousand times as fast, for the tests that wait out a time-out. Declared first:
    // the peer's and the routers' threads may still look at it until they have ended.
    nettest::ScaledClock fast{1000};
    sim::FakeMountd mountd;
    // Built on mountd, so it must be declared after it: members are constructed in this order and
    // destroyed in reverse.
    sim::FakeIcdFolders folders{mountd};
    rylog::Capture capture;
};

} // namespace

TEST_F(IcdListing, ListsApplicationsImagesAndFilesInOrder) {
    auto l = listing();
    ASSERT_TRUE(l->isInitialized());
    Indexing::IcdFolderContentResp resp;
    // The same reply object serves all three calls, and each listing replaces the names left by
    // the one before.
    ASSERT_EQ(l->getFlnList(resp), 0);
    EXPECT_EQ(names(resp), (std::vector<std::string>{"5", "7"}));
    EXPECT_EQ(resp.getint64(2), 42);
    ASSERT_EQ(l->getTimestampList(5, resp), 0);
    EXPECT_EQ(names(resp), (std::vector<std::string>{"100", "200"}));
    ASSERT_EQ(l->getFileList(5, 100, resp), 0);
    EXPECT_EQ(names(resp), (std::vector<std::string>{"a.idx", "b.idx"}));

    auto sent = mountd.requests(Indexing::IcdFolderContentReq::Tag);
    // One request per listing call. The last one, for the files, carries the application in field
    // 2 and the image in field 7.
    ASSERT_EQ(sent.size(), 3u);
    const KZMessageBase& last = sent.back();
    EXPECT_EQ(last.getint64(1), 2);
    EXPECT_EQ(last.getint64(2), 5);
    EXPECT_EQ(last.getint64(7), 100);
    EXPECT_EQ(last.getint64(9), 0);
    EXPECT_EQ(last.getstring(10), "client1");
    EXPECT_EQ(last.getint64(14), 4242);
    EXPECT_NE(last.getint64(1, 1, Indexing::RYSNBaseMsg::Tag, 0), 0);   // the sender's thread id
}

TEST_F(IcdListing, CacheTypeAndFocusNameAreChecked) {
    // The flag travels as the sign of the cache type: 2 is sent as 2 without it and as -2 with it.
    // For the refused types 0 and 3 the sent column is not compared.
    struct Case {
        unsigned long cacheType;
        bool flag;
        const char* focus;
        int status;
        long long sent;
    } cases[] = {
        {0, false, "client1", -1, 0}, {3, false, "client1", -1, 0}, {1, false, "client1", 0, 1},
        {2, false, "client1", 0, 2},  {1, true, "client1", 0, -1},  {2, true, "client1", 0, -2},
    };
    for (const Case& c : cases) {
        auto l = listing(c.cacheType, c.flag, c.focus);
        EXPECT_EQ(l->getStatus(), c.status) << c.cacheType << c.flag;
        Indexing::IcdFolderContentResp resp;
        if (c.status == 0) {
            ASSERT_EQ(l->getFlnList(resp), 0);
            EXPECT_EQ(lastCacheType(), c.sent);
        } else {
            // The constructor already set -1; a listing call on such an object returns -2 instead.
            EXPECT_EQ(l->getFlnList(resp), -2);
        }
    }
    // Type 0 was already refused in the loop, so its messages must go before the log is searched.
    // Both errors are then expected from one construction: the missing focus name does not stop
    // the cache type check.
    capture.clear();
    EXPECT_EQ(listing(0, false, "")->getStatus(), -1);
    EXPECT_TRUE(capture.contains("ERROR: Client focus name is not set."));
    EXPECT_TRUE(capture.contains("ERROR: Cache type is not set."));

    GetRemoteIcdFolderContent nowhere("no-such-media-server", 1, "client1", 1, false);
    EXPECT_EQ(nowhere.getStatus(), -1);
    EXPECT_TRUE(capture.contains("Failed to connect to SN 'no-such-media-server'"));
}

TEST_F(IcdListing, AReplyWithoutAListLeavesTheCallersList) {
    auto l = listing();
    Indexing::IcdFolderContentResp resp;
    // Fills the list with "100" and "200", so that the next call has something to preserve.
    ASSERT_EQ(l->getTimestampList(5, resp), 0);
    folders.setMode(sim::FakeIcdFolders::Mode::NoList);
    folders.setResultValue(9);
    // A reply without a list returns 1 and keeps the old names, yet field 2 is still updated, here
    // from 42 to 9.
    EXPECT_EQ(l->getFlnList(resp), 1);
    EXPECT_EQ(names(resp), (std::vector<std::string>{"100", "200"}));
    EXPECT_EQ(resp.getint64(2), 9);

    folders.setMode(sim::FakeIcdFolders::Mode::Answer);
    // An empty list counts as an answer: the call returns 0 and clears the names, unlike the
    // missing list above.
    EXPECT_EQ(l->getFileList(5, 200, resp), 0);   // an image without files
    EXPECT_TRUE(names(resp).empty());
    EXPECT_TRUE(l->isInitialized());
}

// A failed exchange leaves the object unusable for good.
TEST_F(IcdListing, AFailedExchangeMakesEveryLaterCallFail) {
    struct Case {
        sim::FakeIcdFolders::Mode mode;
        const char* logged;
    } cases[] = {
        {sim::FakeIcdFolders::Mode::Silent, "Failed to receive response from SN"},
        {sim::FakeIcdFolders::Mode::OtherClass, "Wrong response object was received from SN"},
    };
    // The 30-second wait passes on the fast clock, kept while the router lives: its receive
    // thread's looks are bounded on it, and the real clock, far behind, would hold each of them
    // until it caught up.
    ryclock::ScopedClock scoped(&fast);
    for (const Case& c : cases) {
        // Each case needs a new object, since the previous one no longer accepts calls.
        auto l = listing();
        ASSERT_TRUE(l->isInitialized());
        folders.setMode(c.mode);
        Indexing::IcdFolderContentResp resp;
        EXPECT_EQ(l->getFlnList(resp), -1);
        EXPECT_TRUE(capture.contains(c.logged));
        EXPECT_EQ(l->getStatus(), -1);
        EXPECT_FALSE(l->isInitialized());
        // The peer answers normally again, so the -2 results below come from the object's own
        // state.
        folders.setMode(sim::FakeIcdFolders::Mode::Answer);
        EXPECT_EQ(l->getFlnList(resp), -2);
        EXPECT_EQ(l->getTimestampList(5, resp), -2);
        // The status follows the latest call: -1 after the failed exchange, -2 once later calls
        // have been refused.
        EXPECT_EQ(l->getStatus(), -2);
    }
}
