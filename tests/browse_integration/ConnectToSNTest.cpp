// The attach of a version-1 browse to the media server's indexing service, with its launch
// through the remote index library.
#include "RouterFixture.h"

#include "log/EvCatalog.h"
#include "sim/BrowseServicePeer.h"
#include "sim/IndexLibraryPeer.h"

#include <gtest/gtest.h>

#include <optional>

namespace {

using namespace databrowse;

// Each row runs against fresh simulated peers: connectToSN must return the row's result, launch
// the index library once unless the version check stops it first, and either leave the response
// list unset or put one error in it.
TEST(ConnectToSN, LaunchesTheIndexingServiceOnceAndReportsEachFailure) {
    struct Case {
        const char* name;
        uint32_t version;
        int64_t launchResult;
        bool otherClass;
        int result;
        int64_t code;       // 0: none reported
        uint32_t event;
    };
    // Version 0x1001 gives -100 with no launch, while 0x1002 and 0 both pass; the last two rows
    // launch once and still fail with code 6, told apart only by their event.
    const Case cases[] = {
        {"version 0x1001 is too old", 0x1001, 0, false, -100, 5, 0x0E0000ED},
        {"version 0x1002 goes on", 0x1002, 0, false, 0, 0, 0},
        {"version 0 goes on", 0, 0, false, 0, 0, 0},
        {"launch refused", 0x1002, 1, false, -1, 6, 0x0E0000F0},
        {"another reply", 0x1002, 0, true, -1, 6, 0x0E0000F1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        sim::PeerServer sn("simsn-connect", c.version);
        // Stays empty until the library peer runs the launch callback. Declared before the library
        // because that callback holds a reference to it.
        std::optional<sim::BrowseServicePeer> service;
        sim::IndexLibraryPeer library(sn, [&] { service.emplace(sn, "IndexingService_0", false); });
        library.setLaunchResult(c.launchResult);
        library.setAnswerOtherClass(c.otherClass);
        IdxBrowseClient client;
        BrowseResponseList list;
        EXPECT_EQ(client.connectToSN(sn.mangledName(), &list), c.result);
        EXPECT_EQ(library.launches(), c.result == -100 ? 0u : 1u);
        client.cleanUpConfigurationOnHQ();
        sn.server().Stop();   // before the peers whose scripts it runs go
        if (c.code == 0) {
            EXPECT_FALSE(list.isset(1));
            continue;
        }
        // Asserted, since the at(0) below needs an element; a failure here also skips the
        // remaining rows.
        ASSERT_EQ(list.getlist<BrowseResponse>(1)->size(), 1u);
        const BrowseError& error = list.getlist<BrowseResponse>(1)->at(0).getlist<BrowseError>(7)->at(0);
        EXPECT_EQ(error.getint64(1), c.code);
        std::vector<std::pair<int, std::string>> arguments;
        // The version event's text takes no argument; the two launch events take the server name
        // as argument 11.
        if (c.event != 0x0E0000ED) arguments.emplace_back(11, sn.mangledName());
        EXPECT_EQ(error.getstring(2), rylog::formatCatalogText(c.event, arguments));
    }
}

TEST(ConnectToSN, AnUnreachableMediaServerIsCodeSix) {
    std::string nowhere;
    {
        // The inner scope destroys the peer, leaving a well-formed name with no server behind it.
        sim::PeerServer gone("simsn-gone");
        nowhere = gone.mangledName();
    }
    IdxBrowseClient client;
    BrowseResponseList list;
    EXPECT_EQ(client.connectToSN(nowhere, &list), -1);
    ASSERT_EQ(list.getlist<BrowseResponse>(1)->size(), 1u);
    EXPECT_EQ(list.getlist<BrowseResponse>(1)->at(0).getlist<BrowseError>(7)->at(0).getint64(1), 6);
}

} // namespace
