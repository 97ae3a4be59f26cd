// A feed connection against the simulated web service: one domain, one application of one
// client, the service's address in the site description, and a fake clock for the waits
// between attempts.
#pragma once

#include "SolrConnection.h"
#include "base/RyClock.h"
#include "config/ConfigStore.h"
#include "log/RyLogBackend.h"
#include "sim/HttpServer.h"
#include "site/ApplicationId.h"
#include "site/ClientProperties.h"
#include "site/RYClient.h"
#include "site/RYOrbGrid.h"
#include "site/SubclientWebServer.h"

#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <string>
#include <vector>

namespace solrtest {

constexpr unsigned int kDomainId = 2;
constexpr unsigned long kDomainNumber = 5;
constexpr unsigned int kAppId = 31;
constexpr unsigned long kClientId = 77;
constexpr unsigned long long kJobId = 12;
constexpr const char* kClientName = "feedclient";

// The body of the service's success reply.
std::string successReply();
// A reply with the code and message given.
std::string reply(long long code, const std::string& message);

ZBFileHeader fileHeader(const char* name, uint64_t flags = 0, bool folder = false);
IndexMetaDataStruct metadataRecord(uint32_t type, const char* value);

// The documents of a posted request, each as its main list's (name, value) pairs.
using Pairs = std::vector<std::pair<std::string, std::string>>;
std::vector<Pairs> postedDocuments(const std::string& body);
// Field 10 (transaction id) of a posted request; empty when unset.
std::string postedTransaction(const std::string& body);
Pairs pairsOf(const App::NameValueMaps* list);

class SolrFeed : public ::testing::Test {
protected:
    SolrFeed();
    ~SolrFeed() override;

    // The site as each test starts with it: one domain, one application of one client whose
    // subclient names the simulated web service; no batch size set.
    void describeSite();
    void forgetSite();

    // An initialised connection; the batch size value is written first when not 0.
    void initialize(SolrConnection& feed, unsigned int batchSize = 0, RYBkpLevel level = 1,
                    const char* marker = "");
    // Sends one entry with the queued metadata, and clears the queue.
    int send(SolrConnection& feed, const ZBFileHeader& header,
             const std::vector<std::pair<uint32_t, std::string>>& metadata = {});
    std::vector<std::string> postedPaths() const;

    ryclock::FakeClock clock{1000000}; // 10^12 microseconds since 1970
    ryclock::ScopedClock scoped{&clock};
    sim::HttpServer server;
    rylog::Capture log;
};

} // namespace solrtest
