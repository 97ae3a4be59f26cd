// The relay of a verify-synthetic-full stream: on the indexing-service road the init's pooled
// session carries the paths, which the relay passes on unchanged to another session.
#include "SharedRoadsFixture.h"

#include "net/records/UpdateIndexRecords.h"

#include <mutex>

namespace {

class VerifyRelay : public uitest::SharedRoadsTest {};

// The stream goes on unchanged whatever its end; only a done message with code 0 is a relayed
// list that the relay calls complete.
TEST_F(VerifyRelay, ForwardsTheStreamToAnotherSessionOnTheServiceRoad) {
    idxtest::UnhurriedClock::Scope unhurried;   // no attach or acknowledgment here may run out
    // The relay's client: a session to another peer that keeps what it is sent.
    sim::PeerServer target("relaytarget");
    std::mutex mutex;
    std::vector<std::pair<uint32_t, std::string>> got;
    target.onLibrary("sLNRELAY", [&](sim::PeerSession& s) {
        for (;;) {
            sim::Received r;
            if (!s.receiveUnlessGone(r, -1)) return;
            if (r.id() == rymsg::SessionDisconnect) s.network().ReplyDisconnect(5);
            if (rymsg::isSessionControl(r.id())) return;
            std::string text = r.id() == rymsg::UiPath ? r.as<FSIPath>().path : "";
            if (r.id() == rymsg::UiVsfDone) text = std::to_string(r.as<FSIVSFDone>().code);
            std::lock_guard<std::mutex> lock(mutex);
            got.emplace_back(r.id(), text);
        }
    });
    CRyNetwork client;
    rysExecuteRemoteDllType library;
    std::snprintf(library.localName, sizeof library.localName, "sLNRELAY");
    std::snprintf(library.platformName, sizeof library.platformName, "sLPRELAY");
    std::string targetName = target.mangledName();
    ASSERT_FALSE(client.Attach_RemoteDLL(targetName.c_str(), library, "me", 120).IsError());

    std::string mangled = server.mangledName();
    for (uint64_t code : {4, 0}) {
        sim::VerifyStream stream;
        stream.paths = {"/p1", "/p2"};
        stream.xmlAfterPaths = {0x30FFFE1C};   // not an indexing message: passed over, not relayed
        stream.doneCode = code;
        peer.setVerifyStream(stream);
        UIConnectionPtr ptr;
        auto* connection = new UIConnection;
        ptr.set(connection);
        connection->setUnixMode(false);
        ASSERT_EQ(0, connection->initialize("/", 2, 3, 1, 1, "41:1:1", mangled.c_str(), true, false, 10800, true,
                                            TCacheTape, false));
        EXPECT_EQ(code ? -1 : 0, connection->verifySyntheticFull(&client)) << code;
    }
    using Sent = std::vector<std::pair<uint32_t, std::string>>;
    const Sent expected = {{rymsg::UiPath, "/p1"}, {rymsg::UiPath, "/p2"}, {rymsg::UiVsfDone, "4"},
                           {rymsg::UiPath, "/p1"}, {rymsg::UiPath, "/p2"}, {rymsg::UiVsfDone, "0"}};
    EXPECT_TRUE(eventually([&] {
        std::lock_guard<std::mutex> lock(mutex);
        return got.size() >= expected.size();
    }));
    {
        std::lock_guard<std::mutex> lock(mutex);
        EXPECT_EQ(expected, got);
    }
    EXPECT_FALSE(client.Disconnect(120).IsError());
    target.server().Stop();

    // A connection of the Unix road keeps no pooled session: nothing to relay.
    UIConnection unixRoad;
    EXPECT_EQ(-1, unixRoad.verifySyntheticFull(&client));
    EXPECT_TRUE(capture.contains("verifySynthFullSession is not established. Abort."));
}

} // namespace
