// The failed-items pager against the simulated central server and index server: pages of the
// configured size, each through a session of its own, every item with its reason (or none) to
// the handler, and the stops and failures of the walk.
#include "BrowseFixture.h"

#include "GetFailedFilesFromIndex.h"
#include "log/RyLogBackend.h"
#include "net/NetTestSupport.h"

#include <gtest/gtest.h>

#include <climits>
#include <set>

namespace {

using namespace browsetest;
using namespace databrowse;
using sim::BrowseServicePeer;

// `count` items, item i made by shape(i, item).
template <class Shape>
std::shared_ptr<std::vector<BrowseData>> makeItems(size_t count, Shape shape) {
    auto items = std::make_shared<std::vector<BrowseData>>(count);
    for (size_t i = 0; i < count; ++i) shape(i, (*items)[i]);
    return items;
}

// Item i carries its reason at depth i % 4: none, archive data only, metadata too, the reason.
std::shared_ptr<std::vector<BrowseData>> failedItems(size_t count) {
    return makeItems(count, [](size_t i, BrowseData& item) {
        item.setstring(13, "/fail/" + std::to_string(i));
        if (i % 4 >= 1) {
            ItemArchiveData* archive = item.getobject<ItemArchiveData>(21);
            archive->setint64(12, 7);
            if (i % 4 >= 2) {
                IdxMetadata::IdxMetaData* metadata = archive->getobject<IdxMetadata::IdxMetaData>(14);
                metadata->setstring(40, "/fail");
                if (i % 4 == 3) metadata->getobject<IdxMetadata::ErrorReason>(23);
            }
        }
    });
}

// The same ten paths over and over, with nothing else: every page of 1000 equal to the next.
std::shared_ptr<std::vector<BrowseData>> equalPages(size_t count) {
    return makeItems(count, [](size_t i, BrowseData& item) { item.setstring(13, "/fail/" + std::to_string(i % 10)); });
}

// Jobs that fail the same ten files, each job its own archive file and reason: no two pages
// are equal.
std::shared_ptr<std::vector<BrowseData>> sameFilesEachJob(size_t count) {
    return makeItems(count, [](size_t i, BrowseData& item) {
        item.setstring(13, "/fail/" + std::to_string(i % 10));
        ItemArchiveData* archive = item.getobject<ItemArchiveData>(21);
        archive->setint64(12, static_cast<int64_t>(i / 10)); // one archive file per job
        archive->getobject<IdxMetadata::IdxMetaData>(14)->getobject<IdxMetadata::ErrorReason>(23)->setstring(
            1, "job " + std::to_string(i / 10));
    });
}

struct Recorder : CHandleFailedFilesFromIndex {
    COzError ProcessItem(const std::string& path, ErrorInfo* reason) override {
        paths.push_back(path);
        withReason.push_back(reason != nullptr);
        return COzError::Success();
    }
    std::vector<std::string> paths;
    std::vector<bool> withReason;
};

// Stops once the handler has seen `after` items.
struct StopAfter : CAbortOperationCheck {
    StopAfter(const Recorder& r, size_t n) : recorder(r), after(n) {}
    int IsAborted() override { return recorder.paths.size() >= after ? 1 : 0; }
    const Recorder& recorder;
    size_t after;
};

class FailedItems : public BrowseTest {
protected:
    void serve(size_t count, size_t perResponse = 400) {
        indexServer.setDefaultScript({BrowseServicePeer::servePages(failedItems(count), perResponse)});
    }
    // First item and page size of every page the index server was asked for.
    std::vector<std::pair<int64_t, int64_t>> pages() {
        std::vector<std::pair<int64_t, int64_t>> out;
        for (const auto& request : indexServer.requests()) {
            const KZMessageBase* paging = request->findobjectlist(12)->at(0).findobject(8)->findobject(2);
            out.emplace_back(paging->getint64(2), paging->getint64(3));
        }
        return out;
    }
};

TEST_F(FailedItems, EveryItemReachesTheHandlerPageByPageWithItsReason) {
    serve(2500, 300);
    Recorder recorder;
    rylog::Capture capture;
    COzError result = GetFailedFiles(77, false, &recorder, nullptr);
    EXPECT_FALSE(result.IsError()) << result.AsString();
    ASSERT_EQ(recorder.paths.size(), 2500u);
    for (size_t i = 0; i < recorder.paths.size(); ++i) {
        ASSERT_EQ(recorder.paths[i], "/fail/" + std::to_string(i));
        ASSERT_EQ(recorder.withReason[i], i % 4 == 3) << i;
    }
    using Page = std::pair<int64_t, int64_t>;
    EXPECT_EQ(pages(), (std::vector<Page>{{0, 1000}, {1000, 1000}, {2000, 1000}}));
    EXPECT_EQ(router.requests().size(), 3u) << "every page initialises a session of its own";
    const auto init = router.requests().front();
    EXPECT_EQ(init->findobject(3)->getint64(11), 77);
    EXPECT_EQ(init->getint64(1), 1);
    EXPECT_EQ(init->findobject(7)->getint64(2), 1);
    EXPECT_FALSE(init->findobject(7)->isset(11));
    EXPECT_EQ(init->findobjectlist(4)->at(0).getstring(1), "/**/*");
    EXPECT_TRUE(capture.contains("Total 2500/2500 items processed"));
}

TEST_F(FailedItems, PageSizesAndPageCounts) {
    using Page = std::pair<int64_t, int64_t>;
    struct Case {
        const char* name;
        const char* configured;   // null: not set
        size_t items;
        std::vector<Page> pages;
    };
    const Case cases[] = {
        {"no items: one page", nullptr, 0, {{0, 1000}}},
        {"0 is raised", "0", 0, {{0, 1000}}},
        {"999 is raised", "999", 10, {{0, 1000}}},
        {"5000 stays", "5000", 10, {{0, 5000}}},
        {"beyond 32 bits is clamped", "5000000000", 10, {{0, INT32_MAX}}},
        {"exactly one page: a second, empty one", nullptr, 1000, {{0, 1000}, {1000, 1000}}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::unique_ptr<ryconfig::ScopedValue> size;
        if (c.configured) size.reset(new ryconfig::ScopedValue("FileSystemFetchling", "nPageSizeForFailedFileLookup", c.configured));
        serve(c.items);
        size_t before = indexServer.requests().size();
        Recorder recorder;
        EXPECT_FALSE(GetFailedFilesForJob(9, true, &recorder, nullptr).IsError());
        EXPECT_EQ(recorder.paths.size(), c.items);
        std::vector<Page> all = pages();
        EXPECT_EQ(std::vector<Page>(all.begin() + static_cast<long>(before), all.end()), c.pages);
    }
    const auto init = router.requests().back();
    EXPECT_EQ(init->findobject(11)->findobject(6)->findobject(3)->getint64(1), 9);
    EXPECT_EQ(init->findobject(7)->getint64(11), 1) << "the flag asks for option 11";
}

TEST_F(FailedItems, StopsAndFailures) {
    serve(2500);
    struct Case {
        const char* name;
        std::function<void()> prepare;
        bool handler;
        size_t stopAfter;   // SIZE_MAX: never
        long code;
        size_t handled;
        size_t initsAdded;
    };
    const Case cases[] = {
        {"stop after 1200 items", [] {}, true, 1200, 995, 1200, 2},
        {"stop before the first page", [] {}, true, 0, 995, 0, 0},
        {"no handler", [] {}, false, SIZE_MAX, 87, 0, 0},
        {"refused initialisation", [this] { router.pushAnswer(sim::BrowseRouterPeer::errorResponse(3, 22, "no")); },
         true, SIZE_MAX, 1627, 0, 1},
        {"unreachable central server", [this] { router.pushDrop(); }, true, SIZE_MAX, 1627, 0, 1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        c.prepare();
        size_t inits = router.requests().size();
        Recorder recorder;
        StopAfter stop(recorder, c.stopAfter);
        COzError result = GetFailedFiles(5, false, c.handler ? &recorder : nullptr, &stop);
        EXPECT_TRUE(FXErrorUtil::IsWin32(result, c.code)) << result.AsString();
        EXPECT_EQ(recorder.paths.size(), c.handled);
        EXPECT_EQ(router.requests().size() - inits, c.initsAdded);
    }
}

// Version-1 sessions page by the queries the central server initialised: echoed, the walk pages
// as on version 2; with a query of its own, or none, the index repeats or cannot be asked for
// the next page, and every item still reaches the handler once.
TEST_F(FailedItems, AVersion1RunHandsOverEachItemOnce) {
    sim::BrowseServicePeer indexingService(sn, "IndexingService_0");
    Query ownPaging;
    ownPaging.setint64(1, 0);
    ownPaging.setstring(2, "all");
    ownPaging.getobject<DataParam>(8)->getobject<BrowsePaging>(2)->setint64(3, 1000);
    struct Case {
        const char* name;
        std::function<std::vector<Query>(const KZMessageBase& request)> initialised;
        BrowseServicePeer::Script script;
        int pages;   // sessions the walk asks the central server for
        size_t handled;
        bool failed;
    };
    const Case cases[] = {
        {"the caller's query initialised",
         [](const KZMessageBase& q) {
             BrowseRequest request;
             request.adoptFields(KZMessageBase(q));
             return *request.getlist<Query>(12);
         },
         {BrowseServicePeer::servePages(failedItems(1500), 400)}, 2, 1500, false},
        {"a query of the central server's own", [&](const KZMessageBase&) { return std::vector<Query>{ownPaging}; },
         {BrowseServicePeer::servePages(failedItems(2500), 400)}, 2, 1000, true},
        {"no query", [](const KZMessageBase&) { return std::vector<Query>{}; },
         {BrowseServicePeer::expectRequest(), BrowseServicePeer::sendAll(BrowseServicePeer::resultStream(1000, 3, {"failed"})),
          BrowseServicePeer::end(), BrowseServicePeer::silence()},
         1, 1000, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        indexingService.setDefaultScript(c.script);
        for (int page = 0; page < c.pages; ++page)
            router.push([this, &c](const KZMessageBase& q) {
                Indexing::BrowseReq v1 = router.initialisedV1(q);
                std::vector<Query> queries = c.initialised(q);
                v1.setlist<Query>(136, &queries);
                return sim::BrowseRouterPeer::Answer{std::shared_ptr<KZMessageBase>(v1.clone())};
            });
        Recorder recorder;
        StopAfter stop(recorder, 3000);
        COzError result = GetFailedFiles(5, false, &recorder, &stop);
        EXPECT_EQ(result.IsError(), c.failed) << result.AsString();
        if (c.failed) {
            EXPECT_TRUE(FXErrorUtil::IsWin32(result, 1627)) << result.AsString();
        }
        EXPECT_EQ(recorder.paths.size(), c.handled);
        std::set<std::string> distinct(recorder.paths.begin(), recorder.paths.end());
        EXPECT_EQ(distinct.size(), recorder.paths.size()) << "each item once";
    }
}

// A subclient whose backups fail on the same files every job: the paths repeat every 10 items,
// each item with its own job and reason, so that consecutive pages list the same paths in the
// same order; where the items carry no job, two pages in a row are equal item for item. Such
// an index pages correctly and is walked to its end, also when it refuses the far page (the
// last a 32-bit count names) with an error or drops it. One that answers every page with the
// same items, or wraps round its pages, does not page: without an abort test the walk still
// ends, with an error, once a page repeats an earlier one and the index answers the far page
// as well.
TEST_F(FailedItems, RepeatingPathsAreWalkedAndARepeatingIndexIsStopped) {
    auto sameFilesEveryJob = sameFilesEachJob(2500);
    using Far = BrowseServicePeer::FarPages;
    struct Case {
        const char* name;
        BrowseServicePeer::Step index;
        size_t handled;
        long code;      // 0: success
        size_t asked;   // pages the index server was asked for
    };
    // The indexes that do not page stop answering with items after 40 pages, so that a walk that
    // does not stop on its own still ends here.
    const Case cases[] = {
        {"pages correctly", BrowseServicePeer::servePages(sameFilesEveryJob, 300), 2500, 0, 3},
        {"two equal pages", BrowseServicePeer::servePages(equalPages(2000), 300), 2000, 0, 4},
        {"three equal pages: asked past every item once", BrowseServicePeer::servePages(equalPages(3000), 300), 3000,
         0, 5},
        {"repeats its first page", BrowseServicePeer::repeatFirstPage(sameFilesEveryJob, 300, 40), 1000, 1627, 3},
        {"refuses the page past its items, two equal pages",
         BrowseServicePeer::servePagesRefusingPastEnd(equalPages(2500), 300, 22), 2500, 0, 4},
        {"wraps round its two pages", BrowseServicePeer::cyclePages(sameFilesEachJob(2000), 300, 40), 3000, 1627, 5},
        // An index that reckons a page's end in 32 bits: it drops the session on a page ending
        // past a 32-bit count, or answers it with no items.
        {"three equal pages, drops a page ending past a 32-bit count",
         BrowseServicePeer::servePages(equalPages(3000), 300, Far{Far::Drop, INT32_MAX}), 3000, 0, 5},
        {"wraps round its two pages, no items on a page ending past a 32-bit count",
         BrowseServicePeer::cyclePages(sameFilesEachJob(2000), 300, 40, Far{Far::Empty, INT32_MAX}), 3000, 1627, 5},
        // A far page that fails tells nothing: the walk goes on, and asks it again after one
        // repeated page, then two, four...
        {"four equal pages, drops the far page",
         BrowseServicePeer::servePages(equalPages(4000), 300, Far{Far::Drop, 1000000}), 4000, 0, 7},
        {"repeats its first page, drops the far page once",
         BrowseServicePeer::repeatFirstPage(sameFilesEveryJob, 300, 40, Far{Far::Drop, 1000000, 1}), 2000, 1627, 5},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        indexServer.setDefaultScript({c.index});
        const size_t before = indexServer.requests().size();
        Recorder recorder;
        rylog::Capture capture;
        COzError result = GetFailedFiles(5, false, &recorder, nullptr);
        if (c.code == 0) {
            EXPECT_FALSE(result.IsError()) << result.AsString();
        } else {
            EXPECT_TRUE(FXErrorUtil::IsWin32(result, c.code)) << result.AsString();
            EXPECT_TRUE(capture.contains("does not page")) << "said why";
        }
        EXPECT_EQ(indexServer.requests().size() - before, c.asked);
        EXPECT_EQ(recorder.paths.size(), c.handled);
        for (size_t i = 0; i < recorder.paths.size(); ++i) ASSERT_EQ(recorder.paths[i], "/fail/" + std::to_string(i % 10));
    }
}

// A far page that fails otherwise than by a dropped session tells nothing either: one not
// answered within the client's wait (an answer after it reaches nobody), or one whose items
// are cut off by a dropped session. The walk goes on whole, each item once and in order, and
// asks the far page again at the next repeated page, then two pages on.
TEST_F(FailedItems, AFarPageUnansweredInTimeOrCutOffTellsNothing) {
    nettest::ScaledClock clock(100);   // the client's 60-s reply wait: 0.6 s
    ryclock::ScopedClock installed(&clock);
    using Far = BrowseServicePeer::FarPages;
    const int64_t far = INT32_MAX - 1000 + 1;
    for (Far::Answer answer : {Far::Silent, Far::Cut}) {
        SCOPED_TRACE(answer == Far::Silent ? "no answer in time" : "items, then the session dropped");
        indexServer.setDefaultScript({BrowseServicePeer::servePages(equalPages(4000), 300, Far{answer, 1000000})});
        const size_t before = indexServer.requests().size();
        Recorder recorder;
        COzError result = GetFailedFiles(5, false, &recorder, nullptr);
        EXPECT_FALSE(result.IsError()) << result.AsString();
        std::vector<int64_t> asked;
        const auto all = pages();
        for (size_t i = before; i < all.size(); ++i) asked.push_back(all[i].first);
        EXPECT_EQ(asked, (std::vector<int64_t>{0, 1000, far, 2000, far, 3000, 4000}));
        ASSERT_EQ(recorder.paths.size(), 4000u);
        for (size_t i = 0; i < recorder.paths.size(); ++i) ASSERT_EQ(recorder.paths[i], "/fail/" + std::to_string(i % 10));
    }
}

// An error answer to the far page is no proof that the index pages: the central server may
// have refused that one session. An index answering every request with its first page, whose
// far page is refused once, is still stopped at the next repeated page.
TEST_F(FailedItems, AFarPageTheCentralServerRefusesTellsNothing) {
    indexServer.setDefaultScript({BrowseServicePeer::repeatFirstPage(sameFilesEachJob(2500), 300, 40)});
    auto initialised = [this](const KZMessageBase& q) {
        return sim::BrowseRouterPeer::Answer{std::shared_ptr<KZMessageBase>(router.initialisedV2(q).clone())};
    };
    router.push(initialised);   // the first page
    router.push(initialised);   // the second, equal to it
    router.pushAnswer(sim::BrowseRouterPeer::errorResponse(3, 22, "busy"));   // the far page
    Recorder recorder;
    COzError result = GetFailedFiles(5, false, &recorder, nullptr);
    EXPECT_TRUE(FXErrorUtil::IsWin32(result, 1627)) << result.AsString();
    EXPECT_EQ(recorder.paths.size(), 2000u);
}

// The handler gets each item's reason to write to: what it leaves of a page (the reason moved
// out, or marked) does not hide that the index sent the same page again.
TEST_F(FailedItems, AHandlerThatChangesTheReasonsStillStopsARepeatingIndex) {
    enum class Does { ReadsOnly, MovesReasonOut, MarksReason };
    struct Handler : Recorder {
        explicit Handler(Does d) : does(d) {}
        COzError ProcessItem(const std::string& path, ErrorInfo* reason) override {
            Recorder::ProcessItem(path, reason);
            if (reason && does == Does::MovesReasonOut) taken.push_back(std::move(*reason));
            if (reason && does == Does::MarksReason) reason->setstring(2, "seen");
            return COzError::Success();
        }
        Does does;
        std::vector<ErrorInfo> taken;
    };
    const struct {
        const char* name;
        Does does;
    } cases[] = {{"reads only", Does::ReadsOnly}, {"moves the reason out", Does::MovesReasonOut},
                 {"marks the reason", Does::MarksReason}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Stops answering with items after 40 pages, so that a walk that is not stopped ends.
        indexServer.setDefaultScript({BrowseServicePeer::repeatFirstPage(sameFilesEachJob(2500), 300, 40)});
        Handler handler(c.does);
        COzError result = GetFailedFiles(5, false, &handler, nullptr);
        EXPECT_TRUE(FXErrorUtil::IsWin32(result, 1627)) << result.AsString();
        EXPECT_EQ(handler.paths.size(), 1000u);
    }
}

TEST_F(FailedItems, TheDefaultHandlerFailsEveryItemAndTheWalkStillSucceeds) {
    serve(10);
    CHandleFailedFilesFromIndex defaults;
    COzError single = defaults.ProcessItem("/x", nullptr);
    EXPECT_TRUE(FXErrorUtil::IsWin32(single, 50));
    rylog::Capture capture;
    EXPECT_FALSE(GetFailedFiles(5, false, &defaults, nullptr).IsError());
    EXPECT_EQ(capture.count("ProcessItem failed, error=["), 10u);
    EXPECT_TRUE(capture.contains("Total 0/10 items processed"));
}

} // namespace

// An index that answers the page past its last item with an error response rather than with no
// items: a walk whose items fill its pages exactly is refused at that page and fails, since a
// refusal cannot be told from one in the middle of the walk; a walk that ends inside a page never
// asks past it and succeeds. Every item reaches the handler either way.
TEST_F(FailedItems, AnIndexRefusingThePagePastItsItemsFailsOnlyAnExactMultiple) {
    const struct {
        size_t items;
        long code;
    } rows[] = {{1000, 1627}, {3000, 1627}, {2999, 0}, {3001, 0}};
    for (const auto& row : rows) {
        SCOPED_TRACE(row.items);
        indexServer.setDefaultScript({BrowseServicePeer::servePagesRefusingPastEnd(failedItems(row.items), 400, 22)});
        Recorder recorder;
        StopAfter never(recorder, SIZE_MAX);
        COzError result = GetFailedFiles(5, false, &recorder, &never);
        if (row.code) {
            EXPECT_TRUE(FXErrorUtil::IsWin32(result, row.code)) << result.AsString();
        } else {
            EXPECT_FALSE(result.IsError()) << result.AsString();
        }
        EXPECT_EQ(row.items, recorder.paths.size());
    }
}
