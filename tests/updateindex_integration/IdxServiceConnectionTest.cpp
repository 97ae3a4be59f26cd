// A program's connection to an indexing service by name: launched when its named mutex is
// free, joined when another process holds it, refused for another reply or a long name.
#include "SharedRoadsFixture.h"

#include "support/ForkedHolder.h"
#include "support/TestSupport.h"
#include "base/CNamedMutex.h"
#include "config/RYPlatformInfo.h"
#include "xml/Indexing.h"

namespace {

using uitest::SharedRoadsTest;

// Sends one kind of request through IDXServiceConnection and tells launching from joining by what
// the simulated services record: launches, attaches and requests received. The run directory is
// moved to a temporary folder for each test.
class IdxServiceConnectionTest : public SharedRoadsTest {
protected:
    IdxServiceConnectionTest() : runFolder("Base", "sRunDirectory", folder.path()) {}
    size_t requestsReceived() {
        size_t n = 0;
        for (const auto& e : server.log().entries()) n += e.kind == 'X' && e.id == Indexing::Tag_GetIndexCacheDir;
        return n;
    }
    // folder has to stay declared before runFolder: members are built in declaration order, and
    // the constructor passes folder.path() to runFolder.
    idxtest::TempDir folder;
    ryconfig::ScopedValue runFolder;
    Indexing::GetIndexCacheDir request;
    std::string host = server.mangledName();
};

// Both requests arrive, yet there is one launch and one attach, so the second call used the
// session opened by the first.
TEST_F(IdxServiceConnectionTest, AFreeMutexLaunchesTheServiceAndTheSessionIsReused) {
    {
        IDXServiceConnection connection;
        ASSERT_TRUE(connection.sendRequest(&request, "IndexingService_0", host.c_str()));
        EXPECT_EQ(std::vector<std::string>{"-serviceName IndexingService_0"}, services.launches());
        EXPECT_TRUE(connection.sendRequest(&request, "IndexingService_0", host.c_str()));
        EXPECT_EQ(1u, services.launches().size());
    }
    ASSERT_TRUE(server.waitSessionsEnded(2)); // the command's session and the service's
    EXPECT_EQ(1u, services.attaches("IndexingService_0"));
    EXPECT_EQ(2u, requestsReceived());
}

TEST_F(IdxServiceConnectionTest, AMutexHeldByAnotherProcessMeansRunning) {
    // No launch will happen in this test, so the simulated service is marked as running
    // beforehand.
    services.markRunning("IndexingService_0");
    // The mutex name is the service name, a hyphen and the focus; with any other name the
    // connection would find its mutex free and launch the service.
    std::string name = "IndexingService_0-" + RYPI_Focus::getFocus();
    // The lock is taken in a forked child so that it belongs to another process, and the assertion
    // below makes sure it is held before the request is sent.
    idxtest::ForkedHolder holder([&] {
        auto* mutex = new CNamedMutex(name.c_str()); // kept by the child until it ends
        return mutex->lock(0);
    });
    ASSERT_TRUE(holder.holding());
    {
        IDXServiceConnection connection;
        EXPECT_TRUE(connection.sendRequest(&request, "IndexingService_0", host.c_str()));
        EXPECT_TRUE(capture.contains("connecting to existing instance of indexing service"));
    }
    ASSERT_TRUE(server.waitSessionsEnded(1));
    EXPECT_TRUE(services.launches().empty());
    EXPECT_EQ(1u, services.attaches("IndexingService_0"));
    holder.release();
}

// An unexpected reply fails the request after the launch has taken place, which accounts for the
// one launch counted at the end.
TEST_F(IdxServiceConnectionTest, AnotherReplyOrALongNameFails) {
    services.setStartedReply(sim::IndexingServicePeer::OtherMessage);
    IDXServiceConnection connection;
    EXPECT_FALSE(connection.sendRequest(&request, "IndexingService_0", host.c_str()));
    EXPECT_TRUE(capture.contains("Received unexpected message"));
    EXPECT_FALSE(connection.isConnected());

    // The prefix has 16 characters and the digits add 16, so the name is one over the limit of 31.
    // It is refused before anything starts, and the launch count stays at 1.
    std::string longName = "IndexingService_" + std::string(16, '7'); // 32 characters
    EXPECT_FALSE(connection.launchIndexingService(longName.c_str(), host.c_str()));
    EXPECT_EQ(1u, services.launches().size());
    EXPECT_TRUE(capture.contains("is longer than 31 characters"));
}

} // namespace
