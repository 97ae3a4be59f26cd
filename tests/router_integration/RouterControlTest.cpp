// The peer's control messages: private sessions it asks for, and files it pushes over them.
#include "RouterFixture.h"

#include "log/RyLogBackend.h"
#include "support/ScaledClock.h"
#include "support/TestSupport.h"

#include <chrono>
#include <sys/stat.h>
#include <unistd.h>

using namespace routertest;

namespace {

class RouterControl : public RouterTest {
protected:
    void attach(const std::string& serviceId) { ASSERT_TRUE(mountd.push(controlMessage<Common::AttachToMe>(serviceId, 1))); }
    void fileReady(const std::string& serviceId, long long threadId) {
        ASSERT_TRUE(mountd.push(controlMessage<Common::ReceiveFileReady>(serviceId, threadId)));
    }
    void detach(const std::string& serviceId) { ASSERT_TRUE(mountd.push(controlMessage<Common::DetachFromMe>(serviceId, 1))); }

    rylog::Capture capture;
    idxtest::TempDir source;
    idxtest::TempDir landing;
    idxtest::TempDir elsewhere;
};

bool exists(const std::string& path) {
    struct stat st;
    return ::lstat(path.c_str(), &st) == 0;
}

} // namespace

TEST_F(RouterControl, ServiceIdsUnder32CharactersAreAttachedOnce) {
    const std::string id31(31, 'a'), id32(32, 'b');
    mountd.addPrivateService(id31, {});
    mountd.addPrivateService(id32, {});
    attach(id32);
    attach(id31);
    attach(id31);   // a second for the same id fails and keeps the first
    sync();
    // The peer counts an attach once its script for the session runs.
    EXPECT_TRUE(eventually([&] { return mountd.privateAttaches() == 1; }));
    EXPECT_EQ(mountd.privateCloses(), 0u);
    EXPECT_TRUE(capture.contains("is more than 32 chars"));
    EXPECT_TRUE(capture.contains("Session to ServiceId '" + id31 + "' is already exists."));
    EXPECT_TRUE(capture.contains("ERROR - AttachToMe failed for TID[1]:ServiceId[" + id32 + "]."));

    detach(id31);
    detach("unknown");   // fails and changes nothing
    ASSERT_TRUE(mountd.waitPrivateCloses(1));
    sync();
    EXPECT_EQ(mountd.privateCloses(), 1u);
    EXPECT_TRUE(capture.contains("ServiceId[unknown] was not found"));
    EXPECT_TRUE(capture.contains("ERROR - DetachFromMe failed for TID[1]:ServiceId[unknown]."));
}

TEST_F(RouterControl, FileReadyWithoutAPrivateSessionSendsNothing) {
    fileReady("nobody", 3);
    sync();
    EXPECT_TRUE(capture.contains("ERROR - no private session found."));
    EXPECT_TRUE(capture.contains("ERROR - ReceiveFileReady failed for TID[3]:ServiceId[nobody]."));
    EXPECT_EQ(mountd.privateAttaches(), 0u);
    EXPECT_EQ(mountd.requestCount(), 0u);
}

TEST_F(RouterControl, APushedFileLandsInTheFolderItsExchangeRegistered) {
    idxtest::writeFile(source.file("list.txt"), "backup list\n");
    mountd.addPrivateService("svc1", {source.file("list.txt"), "list.txt", landing.path()});
    router->registerReceiveFolder(77, landing.path());
    attach("svc1");
    fileReady("svc1", 77);
    ASSERT_TRUE(mountd.waitFileOutcomes(1));
    EXPECT_EQ(mountd.fileOutcomes()[0], "accepted");
    EXPECT_EQ(idxtest::readFile(landing.file("list.txt")), "backup list\n");
    detach("svc1");
    EXPECT_TRUE(mountd.waitPrivateCloses(1));
}

// A peer that announces a file and never sends it leaves the receive thread waiting on it;
// destroying the router ends that wait rather than hanging on it or freeing what it uses.
TEST_F(RouterControl, DestroyingTheRouterEndsAWaitForAFileThatNeverComes) {
    sim::FakeMountd::PushedFile never{source.file("never"), "never", landing.path()};
    never.stall = true;
    mountd.addPrivateService("stalled", never);
    router->registerReceiveFolder(78, landing.path());
    attach("stalled");
    fileReady("stalled", 78);
    ASSERT_TRUE(eventually([&] { return router->isReceivingFile(); }));
    auto start = std::chrono::steady_clock::now();
    router.reset();
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(5));
    EXPECT_TRUE(mountd.waitPrivateCloses(1));
}

// A private service that announces a file and sends nothing after the Init holds up no other
// caller: an exchange is answered meanwhile, well within its wait. Once nothing has moved for
// the session's time limit the wait ends and that session is shut; a file that flows beside it
// is received as before.
TEST_F(RouterControl, AStalledPushedFileHoldsUpNoOtherCaller) {
    sim::FakeMountd::PushedFile never{source.file("never"), "never", landing.path()};
    never.stall = true;
    mountd.addPrivateService("stalled", never);
    idxtest::writeFile(source.file("list.txt"), "backup list\n");
    mountd.addPrivateService("flowing", {source.file("list.txt"), "list.txt", landing.path()});
    router->registerReceiveFolder(78, landing.path());
    router->setSessionTimeLimitMs(3000 * idxtest::clockSlowdown());
    attach("stalled");
    attach("flowing");
    fileReady("stalled", 78);
    ASSERT_TRUE(eventually([&] { return router->isReceivingFile(); }));
    const auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(41, roundTrip(41, 2000));
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(2));
    fileReady("flowing", 78);
    ASSERT_TRUE(mountd.waitFileOutcomes(1));
    EXPECT_EQ(mountd.fileOutcomes()[0], "accepted");
    EXPECT_EQ(idxtest::readFile(landing.file("list.txt")), "backup list\n");
    // The stalled wait ends at the bound, and its session with it.
    EXPECT_TRUE(eventually([&] { return !router->isReceivingFile(); }, 30000));
    EXPECT_TRUE(mountd.waitPrivateCloses(1, 30000));
    EXPECT_TRUE(capture.contains("ERROR receiveFile() failed for TID[78]:ServiceId[stalled]"));
}

// Files aimed anywhere but straight into the registered folder are read and refused; the
// private session stays in step and the next file still arrives.
TEST_F(RouterControl, AFileAimedElsewhereIsRefused) {
    const std::string x = "pushed-" + std::to_string(::getpid());
    idxtest::writeFile(source.file(x), "payload");
    ASSERT_EQ(::symlink(elsewhere.path().c_str(), landing.file("away").c_str()), 0);
    ASSERT_EQ(::symlink(elsewhere.file(x).c_str(), landing.file("linked").c_str()), 0);
    struct Case {
        const char* what;
        std::string name, folder;
        long long threadId;
    } cases[] = {
        {"climbing folder", x, landing.path() + "/..", 77},
        {"climbing name", "../" + x, landing.path(), 77},
        {"absolute elsewhere", x, elsewhere.path(), 77},
        {"through a folder link", x, landing.file("away"), 77},
        {"onto a link", "linked", landing.path(), 77},
        {"no registered folder", x, landing.path(), 78},
    };
    router->registerReceiveFolder(77, landing.path());
    size_t n = 0;
    for (const Case& c : cases) {
        std::string id = "svc" + std::to_string(n);
        mountd.addPrivateService(id, {source.file(x), c.name, c.folder});
        attach(id);
        fileReady(id, c.threadId);
        ASSERT_TRUE(mountd.waitFileOutcomes(++n)) << c.what;
        EXPECT_EQ(mountd.fileOutcomes()[n - 1].rfind("refused", 0), 0u) << c.what;
    }
    EXPECT_FALSE(exists(elsewhere.file(x)));
    EXPECT_FALSE(exists(landing.file(x)));
    EXPECT_FALSE(exists(landing.path() + "/../" + x));
    EXPECT_TRUE(capture.contains("ERROR receiveFile() failed for TID[77]"));
    EXPECT_TRUE(capture.contains("no receive folder is registered for TID[78]"));

    // The private sessions stayed in step: an acceptable file still arrives.
    mountd.addPrivateService("last", {source.file(x), x, landing.path()});
    attach("last");
    fileReady("last", 77);
    ASSERT_TRUE(mountd.waitFileOutcomes(++n));
    EXPECT_EQ(mountd.fileOutcomes().back(), "accepted");
    EXPECT_TRUE(exists(landing.file(x)));
}

// The peer may announce a file, let go of its private session and answer the caller at once,
// one message after another: the router keeps that order for the caller. The file lands whole
// before the caller's reply is handed out, and the let-go waits for the file rather than
// cutting it off.
TEST_F(RouterControl, AFileIsWholeBeforeItsCallersReplyAndItsDetach) {
    const std::string body(24 << 20, 'x');
    idxtest::writeFile(source.file("big.txt"), body);
    mountd.addPrivateService("svc1", {source.file("big.txt"), "big.txt", landing.path()});
    router->registerReceiveFolder(77, landing.path());
    attach("svc1");
    fileReady("svc1", 77);
    ASSERT_TRUE(mountd.push(replyFor(77, 5)));
    detach("svc1");
    ASSERT_TRUE(eventually([&] { return router->isObjectAvailable(77); }, 30000));
    EXPECT_EQ(idxtest::readFile(landing.file("big.txt")).size(), body.size());
    ASSERT_TRUE(mountd.waitFileOutcomes(1, 30000));
    EXPECT_EQ(mountd.fileOutcomes()[0], "accepted");
    EXPECT_TRUE(mountd.waitPrivateCloses(1));
}
