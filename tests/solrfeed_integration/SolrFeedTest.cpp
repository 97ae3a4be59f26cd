// The web-service document feed against the simulated web service: batching, the operations
// and requests posted, failures of the service, and initialisation.
#include "SolrFeedFixture.h"

#include "SolrConnection/FeedKeys.h"
#include "log/SecretText.h"
#include "support/ScaledClock.h"

#include <memory>
#include <sys/socket.h>
#include <netinet/in.h>
#include <unistd.h>

using namespace solrtest;

namespace {

// A reply of the service without its error code: empty, or with another field only.
std::string replyWithout(bool otherField = false) {
    App::GenericResp response;
    if (otherField) response.setint64(3, 0);
    std::string text;
    response.serialize(text);
    return text;
}

// A loopback port that nobody listens on.
int closedPort() {
    int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    ::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address);
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length);
    ::close(fd);
    return ntohs(address.sin_port);
}

TEST_F(SolrFeed, BatchesOfOneHundredWhileFeedingAndTheRestOnFlush) {
    SolrConnection feed;
    initialize(feed, 100);
    ArchiveFileId_t afile{};
    afile.aFileNumber = 7;
    feed.sendAfileInfo(&afile, true);
    for (int i = 0; i < 250; ++i) {
        std::string path = "/data/file" + std::to_string(i);
        ASSERT_EQ(send(feed, fileHeader(path.c_str()), {{solrfeed::kIdItemPath, path}}), 0);
        if (i == 99) {
            EXPECT_EQ(server.requestCount(), 1u);
        }
    }
    ASSERT_EQ(server.requestCount(), 2u);
    ASSERT_EQ(feed.flush(), 0);
    const auto requests = server.requests();
    ASSERT_EQ(requests.size(), 3u);
    const size_t sizes[] = {100, 100, 50};
    for (size_t i = 0; i < 3; ++i) {
        SCOPED_TRACE(i);
        EXPECT_EQ(requests[i].method, "POST");
        EXPECT_EQ(requests[i].path, "/rywebservice.svc/submittransaction");
        EXPECT_EQ(requests[i].headers.at("content-type"), "application/xml; charset=utf-8");
        EXPECT_EQ(postedDocuments(requests[i].body).size(), sizes[i]);
    }
    EXPECT_EQ(postedTransaction(requests[0].body), "12_7_1000000000000");
    EXPECT_EQ(feed.pendingCount(0), 0u);

    const Pairs first = postedDocuments(requests[0].body)[0];
    const Pairs expected = {{"MODIFIEDTIME", "1700000000"}, {"SIZEINKB", "4096"},  {"APPTYPE", "33"},
                            {"DATA_TYPE", "1"},             {"APPID", "31"},       {"ORBGRIDNO", "5"},
                            {"JOBID", "12"},                {"CLIENTID", "77"},    {"AFILEID", "7"},
                            {"AFILEOFFSET", "4242"},        {"CISTATE", "1"},      {"FAST_URL", "/data/file0"},
                            {"FILE_FOLDER", "/data"},       {"FILE_NAME", "file0"}};
    EXPECT_EQ(first, expected);
}

TEST_F(SolrFeed, TransactionIdJoinsJobArchiveFileAndTimeStamp) {
    ryclock::FakeClock early(0);
    ryclock::ScopedClock scope(&early);
    early.advanceMs(1); // 1000 microseconds since 1970
    SolrConnection feed;
    initialize(feed);
    ArchiveFileId_t afile{};
    afile.aFileNumber = 7;
    feed.sendAfileInfo(&afile, true);
    ASSERT_EQ(feed.flush(), 0);
    ASSERT_EQ(server.requestCount(), 1u);
    EXPECT_EQ(postedTransaction(server.requests()[0].body), "12_7_1000");
}

TEST_F(SolrFeed, FailuresOfTheServiceKeepTheDocuments) {
    struct Case {
        const char* name;
        std::vector<sim::HttpServer::Answer> answers;
        bool closedPort;
        size_t attempts;
        std::vector<int64_t> waits;
    };
    const Case cases[] = {
        {"nobody listens", {}, true, 0, {30000, 60000}},
        {"status 500 with a success body", {{500, successReply(), false}}, false, 1, {}},
        {"garbage body", {{200, "<<not xml", false}}, false, 1, {}},
        {"empty body", {{200, "", false}}, false, 1, {}},
        {"code 0 with a message", {{200, reply(0, "partly stored"), false}}, false, 1, {}},
        {"error code", {{200, reply(5, ""), false}}, false, 1, {}},
        {"closed without an answer", {{200, "", true}}, false, 1, {}},
        // The reply's code decides; a reply that does not carry it says nothing of the documents.
        {"a reply without its code", {{200, replyWithout(), false}}, false, 1, {}},
        {"a reply of other fields only", {{200, replyWithout(true), false}}, false, 1, {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        server.clearRequests();
        clock.clearSleeps();
        if (c.closedPort)
            rysite::SubclientWebServerTable::instance().put({kDomainId, kAppId},
                                                            "http://127.0.0.1:" + std::to_string(closedPort()) + "/");
        SolrConnection feed;
        initialize(feed, 1);
        rysite::SubclientWebServerTable::instance().put({kDomainId, kAppId}, server.url());
        server.script(c.answers);
        EXPECT_EQ(send(feed, fileHeader("/x/y")), -1);
        EXPECT_EQ(server.requestCount(), c.attempts);
        EXPECT_EQ(clock.sleeps(), c.waits);
        EXPECT_EQ(feed.pendingCount(0), 1u);
        if (c.closedPort) continue;
        // The next post of the list carries the kept document.
        ASSERT_EQ(feed.flush(), 0);
        EXPECT_EQ(postedDocuments(server.requests().back().body).size(), 1u);
        EXPECT_EQ(feed.pendingCount(0), 0u);
    }
}

// A service that takes a post and never answers costs one exchange limit per batch: the entries
// after the failed post wait for the next batch boundary (or the flush) instead of posting the
// backlog again, each time waiting out the limit.
TEST_F(SolrFeed, AHungServiceIsWaitedForOncePerBatchNotPerEntry) {
    idxtest::ScaledClock fast(1000);   // the 300-s exchange limit: 0.3 s
    ryclock::ScopedClock scope(&fast);
    SolrConnection feed;
    initialize(feed, 2);
    sim::HttpServer::Answer hang;
    hang.hang = true;
    server.setDefault(hang);
    std::vector<int> results;
    for (int i = 0; i < 6; ++i) results.push_back(send(feed, fileHeader(("/h/" + std::to_string(i)).c_str())));
    EXPECT_EQ(results, (std::vector<int>{0, -1, 0, -1, 0, -1}));
    EXPECT_EQ(server.requestCount(), 3u);
    EXPECT_EQ(feed.pendingCount(0), 6u);
    // The flush posts what is kept at once, and once the service answers, all of it arrives.
    server.setDefault({200, successReply(), false});
    ASSERT_EQ(feed.flush(), 0);
    EXPECT_EQ(postedDocuments(server.requests().back().body).size(), 6u);
    EXPECT_EQ(feed.pendingCount(0), 0u);
}

// Any failed post (refused at connect, cut without an answer, refused by the service) is tried
// again at the next batch boundary or the flush, not at the next entry: batch size 2 and 10
// entries make 5 posts, each refused one waiting out its retry waits once (90 s), not 9 posts
// and 810 s. Once the service takes posts, every document arrives.
TEST_F(SolrFeed, AFailedPostIsTriedAgainAtTheNextBatchNotTheNextEntry) {
    struct Case {
        const char* name;
        bool refused;   // nobody listens
        sim::HttpServer::Answer answer;
        std::vector<int64_t> waitsPerPost;
    };
    const Case cases[] = {
        {"nobody listens", true, {}, {30000, 60000}},
        {"closed without an answer", false, {200, "", true}, {}},
        {"error code", false, {200, reply(5, ""), false}, {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        log.clear();
        clock.clearSleeps();
        const int port = closedPort();
        std::unique_ptr<sim::HttpServer> live;
        if (!c.refused) {
            live = std::make_unique<sim::HttpServer>(port);
            live->setDefault(c.answer);
        }
        rysite::SubclientWebServerTable::instance().put({kDomainId, kAppId},
                                                        "http://127.0.0.1:" + std::to_string(port) + "/");
        SolrConnection feed;
        initialize(feed, 2);
        std::vector<int> results;
        for (int i = 0; i < 10; ++i) results.push_back(send(feed, fileHeader(("/r/" + std::to_string(i)).c_str())));
        EXPECT_EQ(results, (std::vector<int>{0, -1, 0, -1, 0, -1, 0, -1, 0, -1}));
        EXPECT_EQ(log.count("going to post"), 5u);
        std::vector<int64_t> waits;
        for (int post = 0; post < 5; ++post) waits.insert(waits.end(), c.waitsPerPost.begin(), c.waitsPerPost.end());
        EXPECT_EQ(clock.sleeps(), waits);
        EXPECT_EQ(feed.pendingCount(0), 10u);
        if (!live) live = std::make_unique<sim::HttpServer>(port);
        live->clearRequests();
        live->setDefault({200, successReply(), false});
        ASSERT_EQ(feed.flush(), 0);
        ASSERT_EQ(live->requestCount(), 1u);
        EXPECT_EQ(postedDocuments(live->requests()[0].body).size(), 10u);
        EXPECT_EQ(feed.pendingCount(0), 0u);
    }
    rysite::SubclientWebServerTable::instance().put({kDomainId, kAppId}, server.url());
}

// The service's address may carry a user and password: the password never reaches the log,
// neither when the address is read nor at a post.
TEST_F(SolrFeed, APasswordInTheServiceAddressIsNeverLogged) {
    // With its scheme, and without one (the transfer takes http) with a "://" in its path.
    const std::string withScheme = server.url();
    const std::string withoutScheme = withScheme.substr(withScheme.find("://") + 3);
    const std::pair<std::string, std::string> addresses[] = {
        {"http://feeder:s3cr3t@" + withoutScheme, "received webserver url:[http://feeder:****@"},
        {"feeder:s3cr3t@" + withoutScheme + "via://here/", "received webserver url:[feeder:****@"},
    };
    server.setDefault({200, successReply(), false});
    for (const auto& address : addresses) {
        SCOPED_TRACE(address.first);
        log.clear();
        rysite::SubclientWebServerTable::instance().put({kDomainId, kAppId}, address.first);
        const size_t before = server.requestCount();
        SolrConnection feed;
        initialize(feed, 1);
        ASSERT_EQ(send(feed, fileHeader("/p/q")), 0);
        EXPECT_EQ(server.requestCount(), before + 1);
        EXPECT_TRUE(log.contains(address.second));
        EXPECT_TRUE(log.contains("going to post"));
        EXPECT_FALSE(log.contains("s3cr3t"));
    }
    const std::pair<const char*, const char*> rows[] = {
        {"https://u:p@h/x?a=b", "https://u:****@h/x?a=b"},
        {"http://u:p/w@h/x", "http://u:****@h/x"},   // characters a password should escape
        {"http://u:p?w@h/x", "http://u:****@h/x"},
        {"http://u:p#w@h", "http://u:****@h"},
        {"http://u:p@w/v@h:81/x", "http://u:****@h:81/x"},
        {"u:p/w@h", "u:****@h"},
        {"u:p://w@h", "u:****@h"},   // no scheme: a "://" after a ':' is no scheme's
        {"u:p@h/a://b", "u:****@h/a://b"},
        {"http://u:p@[::1]:80/", "http://u:****@[::1]:80/"},
        {"http://u@x:p@h/", "http://u@x:****@h/"},
        {"http://u:@h/", "http://u:****@h/"},
        {"https://u:p@h/x?a=b@c:d", "https://u:****@c:d"},   // an '@' past the host is masked over
        {"http://h:8080/a@b", "http://h:****@b"},
        {"http://user@h:80/", "http://user@h:80/"},
        {"http://h:80/a?b=c:d", "http://h:80/a?b=c:d"},
    };
    for (const auto& row : rows) EXPECT_EQ(rylog::addressForLog(row.first), row.second) << row.first;
}

TEST_F(SolrFeed, KeptDocumentsReachTheServerOnceItListens) {
    const int port = closedPort();
    rysite::SubclientWebServerTable::instance().put({kDomainId, kAppId},
                                                    "http://127.0.0.1:" + std::to_string(port) + "/");
    SolrConnection feed;
    initialize(feed, 1);
    EXPECT_EQ(send(feed, fileHeader("/kept")), -1);
    EXPECT_EQ(clock.sleeps(), (std::vector<int64_t>{30000, 60000}));
    EXPECT_TRUE(log.contains("Retrying the request after 60 sec"));
    EXPECT_EQ(feed.pendingCount(0), 1u);
    sim::HttpServer live(port);
    live.setDefault({200, successReply(), false});
    EXPECT_EQ(feed.flush(), 0);
    ASSERT_EQ(live.requestCount(), 1u);
    EXPECT_EQ(postedDocuments(live.requests()[0].body).size(), 1u);
    EXPECT_EQ(feed.pendingCount(0), 0u);
}

TEST_F(SolrFeed, InitializeReadsTheJobsSettings) {
    struct Case {
        const char* name;
        std::function<void()> arrange;
        RYBkpLevel level;
        const char* marker;
        int result;
        unsigned int indexOp;
        unsigned int batch;
    };
    auto batchValue = [](long long value) {
        return [value] { ryconfig::Store::instance().set("SpoolNode", "nDSBackupBatchSize", value); };
    };
    const Case cases[] = {
        {"ordinary backup", [] {}, 1, "", 0, 1, 100},
        {"synthetic full", [] {}, 64, "", 0, 2, 100},
        {"NFS object store marker", [] {}, 64, "x %NFS_OBJSTORE% y", 0, 11, 100},
        {"Ledgerkeep object store", [] { rysite::SystemDriveTable::instance().put(kClientId, 3); }, 64, "", 0, 10, 100},
        {"other system drive", [] { rysite::SystemDriveTable::instance().put(kClientId, 2); }, 1, "", 0, 1, 100},
        {"batch size 0", batchValue(0), 1, "", 0, 1, 100},
        {"batch size 1", batchValue(1), 1, "", 0, 1, 1},
        {"unknown domain", [] { rysite::OrbGridTable::instance().erase(kDomainId); }, 1, "", -1, 0, 100},
        {"domain number 0", [] { rysite::OrbGridTable::instance().put(kDomainId, 0); }, 1, "", -1, 0, 100},
        {"no web server", [] { rysite::SubclientWebServerTable::instance().put({kDomainId, kAppId}, ""); }, 1, "",
         -1, 1, 100},
        {"unknown client", [] { rysite::ClientTable::instance().erase(kClientName); }, 1, "", -1, 0, 100},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        describeSite();
        c.arrange();
        SolrConnection feed;
        EXPECT_EQ(feed.initialize(kDomainId, kAppId, 33, c.level, kJobId, c.marker), c.result);
        EXPECT_EQ(feed.indexOperationType(), c.indexOp);
        EXPECT_EQ(feed.batchSize(), c.batch);
        if (c.result == 0) {
            EXPECT_EQ(feed.webServiceAddress(), server.url() + "rywebservice.svc/");
        }
    }
}

} // namespace
