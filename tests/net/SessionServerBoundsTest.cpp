// What the session server holds for peers that connect: a bounded number of sessions and
// threads, however many connections come and whatever the system refuses it.
#include "NetTestSupport.h"

#include "base/RyThread.h"
#include "config/ConfigStore.h"
#include "log/RyLogBackend.h"
#include "net/CRyNetworkServer.h"
#include "net/HostTable.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <dirent.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <thread>
#include <vector>

namespace {

// A connection that never sends anything.
int silentConnection(int port) {
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_port = htons(uint16_t(port));
    sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    EXPECT_EQ(0, ::connect(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa));
    return fd;
}

// Waits (real time) until the server has closed `count` of the connections; they are taken out
// of `fds` and closed. False when the wait ran out.
bool waitClosedByServer(std::vector<int>& fds, size_t count, int realMs) {
    const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(realMs);
    size_t closed = 0;
    while (closed < count && std::chrono::steady_clock::now() < end) {
        std::vector<pollfd> waits;
        for (int fd : fds) waits.push_back({fd, POLLIN, 0});
        if (::poll(waits.data(), waits.size(), 100) <= 0) continue;
        for (size_t i = waits.size(); i-- > 0;) {
            char byte;
            if (waits[i].revents && ::recv(fds[i], &byte, 1, MSG_DONTWAIT) <= 0) {
                ::close(fds[i]);
                fds.erase(fds.begin() + long(i));
                ++closed;
            }
        }
    }
    return closed >= count;
}

size_t processThreads() {
    size_t n = 0;
    if (DIR* d = ::opendir("/proc/self/task")) {
        while (dirent* e = ::readdir(d))
            if (e->d_name[0] != '.') ++n;
        ::closedir(d);
    }
    return n;
}

class SessionServerBounds : public ::testing::Test {
protected:
    SessionServerBounds() {
        server.SetAttachHandler([](const rywire::AttachRequest&, rywire::AttachReply&,
                                   CRyNetworkServer::SessionBody& body) { body = [](long long, CRyNetwork&) {}; });
    }
    ~SessionServerBounds() override {
        rythread::failStarts(0);
        server.Stop();
        rynet::unregisterHost("boundedserver");
    }
    void listen() {
        ASSERT_FALSE(server.Listen().IsError());
        rynet::registerHost("boundedserver", "127.0.0.1", server.GetPort());
    }
    bool attach(CRyNetwork& client) {
        return !client.Attach_RemoteService("boundedserver", "svc", "client1", 60).IsError();
    }

    rylog::Capture capture;
    CRyNetworkServer server;
};

// Forty connections that send nothing: four are served (each waits for its attach), the rest
// are closed at once with one log line, and the threads stay four serving and one waiting.
// Once the four go, their threads end but for the few kept waiting, and sessions are served.
TEST_F(SessionServerBounds, SilentConnectionsPastTheBoundAreRefusedAndThreadsFallBack) {
    ryconfig::ScopedValue most(CRyNetworkServer::kConfigSection, CRyNetworkServer::kMaxSessionsName, 4);
    std::thread([] {}).join();   // a sanitizer's runtime starts its own thread with the first
    const size_t before = processThreads();
    listen();
    std::vector<int> fds;
    for (int i = 0; i < 40; ++i) fds.push_back(silentConnection(server.GetPort()));
    ASSERT_TRUE(waitClosedByServer(fds, 36, 20000));
    ASSERT_EQ(4u, fds.size());
    EXPECT_EQ(5u, server.ThreadCount());
    EXPECT_LE(processThreads(), before + 5);
    EXPECT_EQ(1u, capture.count("refuses connections"));

    for (int fd : fds) ::close(fd);
    ASSERT_TRUE(server.WaitForThreads(CRyNetworkServer::kIdleThreads, 60));
    EXPECT_LE(processThreads(), before + CRyNetworkServer::kIdleThreads);
    CRyNetwork client;
    EXPECT_TRUE(attach(client));
}

// A connection that sends no attach is closed at its attach time-out.
TEST_F(SessionServerBounds, ASilentConnectionIsClosedAtItsAttachTimeOut) {
    nettest::ScaledClock clock(100);
    ryclock::ScopedClock useClock(&clock);
    server.SetAttachTimeout(30);
    listen();
    std::vector<int> fds{silentConnection(server.GetPort())};
    const int64_t start = ryclock::nowMs();
    ASSERT_TRUE(waitClosedByServer(fds, 1, 20000));
    EXPECT_GE(ryclock::nowMs() - start, 30000 - 1000);
    server.Stop();   // its threads read the clock, which goes with this scope
}

// The system refuses to start the thread that would wait for the next connection: the
// connection that needed it is refused, the process goes on, and the next is served.
TEST_F(SessionServerBounds, AThreadThatCannotStartCostsOneConnection) {
    listen();
    rythread::failStarts(1);
    CRyNetwork refused, served;
    EXPECT_FALSE(attach(refused));
    EXPECT_EQ(1u, capture.count("no thread can start"));
    EXPECT_TRUE(attach(served));
}

} // namespace
