// Flushes of the feed: the closing transaction, the order of the lists, and the operations
// each kind of job posts to.
#include "SolrFeedFixture.h"
#include "SolrConnection/FeedKeys.h"

using namespace solrtest;

namespace {

// In an ordinary backup, an entry with this flag waits in list 1 and is posted to updateitems; one
// without it waits in list 0 and goes to submittransaction.
constexpr uint64_t kUpdated = 0x1000000000ull;

TEST_F(SolrFeed, FlushWithNothingPendingClosesTheTransaction) {
    struct Case {
        const char* name;
        unsigned int appId;
        RYBkpLevel level;
        std::vector<std::string> paths;
    };
    // Application id 0 gets its own rows so that initialize succeeds for it; the absent post then
    // comes from the flush, not from a failed set-up.
    rysite::ApplicationTable::instance().put(kDomainId, 0, {kClientName, "FileSystem", "", "b", "s"});
    rysite::SubclientWebServerTable::instance().put({kDomainId, 0}, server.url());
    const Case cases[] = {
        {"ordinary backup", kAppId, 1, {"/rywebservice.svc/submittransaction"}},
        {"synthetic full", kAppId, 64, {"/rywebservice.svc/submittransaction"}},
        {"no application id", 0, 1, {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        server.clearRequests();
        SolrConnection feed;
        ASSERT_EQ(feed.initialize(kDomainId, c.appId, 33, c.level, kJobId, ""), 0);
        EXPECT_EQ(feed.flush(), 0);
        EXPECT_EQ(postedPaths(), c.paths);
        for (const auto& request : server.requests()) EXPECT_TRUE(postedDocuments(request.body).empty());
    }
    // The log is not cleared between cases, so the line may come from any of them.
    EXPECT_TRUE(log.contains("app-id is empty & there is no data to push."));
}

TEST_F(SolrFeed, FailedFirstListStopsTheFlush) {
    SolrConnection feed;
    initialize(feed, 100);
    ASSERT_EQ(send(feed, fileHeader("/new")), 0);
    ASSERT_EQ(send(feed, fileHeader("/changed", kUpdated)), 0);
    ASSERT_EQ(server.requestCount(), 0u);
    // One scripted answer only: the first list's post takes the 500, and later posts get the
    // default success reply.
    server.script({{500, "", false}});
    EXPECT_EQ(feed.flush(), -1);
    EXPECT_EQ(postedPaths(), std::vector<std::string>{"/rywebservice.svc/submittransaction"});
    EXPECT_EQ(feed.pendingCount(0), 1u);
    // The second list was not tried, so its entry is still pending beside the refused one.
    EXPECT_EQ(feed.pendingCount(1), 1u);
    server.clearRequests();
    EXPECT_EQ(feed.flush(), 0);
    EXPECT_EQ(postedPaths(),
              (std::vector<std::string>{"/rywebservice.svc/submittransaction", "/rywebservice.svc/updateitems"}));
}

TEST_F(SolrFeed, BatchSizeOnePostsEveryEntry) {
    SolrConnection feed;
    initialize(feed, 1);
    // The entries share one name and still make three posts, so a repeated name is not dropped.
    for (int i = 0; i < 3; ++i) ASSERT_EQ(send(feed, fileHeader("/one")), 0);
    EXPECT_EQ(server.requestCount(), 3u);
    App::RYCentralIndexItemReq request;
    ASSERT_EQ(request.unserialize(server.requests()[0].body), 0);
    EXPECT_EQ(request.getint64(5), 1) << "not part of a flush";
    EXPECT_EQ(request.getint64(4), 1) << "ordinary backup";
    ASSERT_NE(request.findobject(2), nullptr);
    EXPECT_EQ(request.findobject(2)->getint64(11), kAppId);
}

TEST_F(SolrFeed, LedgerkeepStoreInsertsNewItems) {
    // Put in place before initialize, which settles the index operation.
    rysite::SystemDriveTable::instance().put(kClientId, 3);
    SolrConnection feed;
    initialize(feed, 1);
    ASSERT_EQ(send(feed, fileHeader("/ledger")), 0);
    EXPECT_EQ(postedPaths(), std::vector<std::string>{"/rywebservice.svc/insertnewitems"});
    EXPECT_EQ(postedTransaction(server.requests()[0].body), "");
}

} // namespace

// A post that fails mid-backup, a service that comes back, then a flush that fails and is tried
// again: every document arrives once, in order, and the flush that is tried again still closes
// the transaction the batches were posted in.
TEST_F(SolrFeed, AFlushTriedAgainClosesTheTransactionOfItsBatches) {
    SolrConnection feed;
    initialize(feed, 2);
    // Refuses only the first post; the ones after it get the default success reply.
    server.script({{200, reply(5, ""), false}});
    std::vector<int> results;
    for (int i = 0; i < 7; ++i) {
        // Transaction ids contain the clock's time, so moving it before each entry would expose an
        // id built anew for a later post.
        clock.advanceMs(1000);
        const std::string path = "/b/" + std::to_string(i);
        results.push_back(send(feed, fileHeader(path.c_str()), {{solrfeed::kIdItemPath, path}}));
    }
    // Entry 1 fills the first batch and its post fails, keeping two documents. Entry 2 only
    // queues, entry 3 posts all four, entry 5 posts two, and entry 6 is left for the flush.
    EXPECT_EQ(results, (std::vector<int>{0, -1, 0, 0, 0, 0, 0}));
    server.script({{200, reply(5, ""), false}});
    EXPECT_EQ(feed.flush(), -1);
    EXPECT_EQ(feed.pendingCount(0), 1u);
    clock.advanceMs(1000);
    ASSERT_EQ(feed.flush(), 0);
    const auto requests = server.requests();
    ASSERT_EQ(requests.size(), 5u);   // failed, 4, 2, failed flush, flush
    // Only the accepted posts are read. The refused ones, 0 and 3, also carried documents, and
    // counting them would list /b/0, /b/1 and /b/6 twice.
    std::vector<std::string> arrived;
    for (size_t i : {1, 2, 4})
        for (const Pairs& document : postedDocuments(requests[i].body))
            for (const auto& [name, value] : document)
                if (name == "FAST_URL") arrived.push_back(value);
    EXPECT_EQ(arrived, (std::vector<std::string>{"/b/0", "/b/1", "/b/2", "/b/3", "/b/4", "/b/5", "/b/6"}));
    // The refused posts are compared too: a retry has to keep the id of the first attempt.
    for (size_t i = 1; i < requests.size(); ++i)
        EXPECT_EQ(postedTransaction(requests[i].body), postedTransaction(requests[0].body)) << "post " << i;
}
