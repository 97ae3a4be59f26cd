// What the session server holds for peers that connect: a bounded number of sessions and
// threads, however many connections come and whatever the system refuses it.
#include "NetTestSupport.h"

#include "base/RyThread.h"
#include "config/ConfigStore.h"
#include "log/RyLogBackend.h"
#include "net/CRyNetworkServer.h"
#include "net/HostTable.h"
#include "net/SessionMessages.h"
#include "net/SessionSocket.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <dirent.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <future>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace {

// A connection that never sends anything, from `from` (another loopback address stands for
// another host). `waitForIt` false: the connection is on its way when this returns, however long
// the server's listen queue is.
int silentConnection(int port, const char* from = nullptr, bool waitForIt = true) {
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | (waitForIt ? 0 : SOCK_NONBLOCK), 0);
    if (from) {
        sockaddr_in local{};
        local.sin_family = AF_INET;
        inet_pton(AF_INET, from, &local.sin_addr);
        EXPECT_EQ(0, ::bind(fd, reinterpret_cast<sockaddr*>(&local), sizeof local)) << from << ": " << strerror(errno);
    }
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_port = htons(uint16_t(port));
    sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    const int rc = ::connect(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa);
    EXPECT_TRUE(rc == 0 || (!waitForIt && errno == EINPROGRESS)) << strerror(errno);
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

// Whether the server still holds the connection (it has not closed it).
bool heldByServer(int fd) {
    pollfd wait{fd, POLLIN, 0};
    return ::poll(&wait, 1, 0) == 0;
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
        releaseHeld();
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
    // Holds `count` places with attached sessions whose bodies run until releaseHeld; sessions
    // attached after them end at once. Sets the attach handler: call before listen().
    void holdAttachedSessions(int count) {
        auto bodies = std::make_shared<std::atomic<int>>(0);
        server.SetAttachHandler([this, bodies, count](const rywire::AttachRequest&, rywire::AttachReply&,
                                                      CRyNetworkServer::SessionBody& body) {
            if ((*bodies)++ >= count) return void(body = [](long long, CRyNetwork&) {});
            body = [this](long long, CRyNetwork&) {
                std::unique_lock<std::mutex> lock(heldMutex_);
                heldReleased_.wait(lock, [this] { return heldRelease_; });
            };
        });
        listen();
        for (int i = 0; i < count; ++i) {
            held_.push_back(std::make_unique<CRyNetwork>());
            ASSERT_TRUE(attach(*held_.back()));
        }
        ASSERT_TRUE(server.WaitForServing(size_t(count), 60));
    }
    // Ends the held sessions' bodies and stops the server; the next holdAttachedSessions starts anew.
    void releaseHeld() {
        {
            std::lock_guard<std::mutex> lock(heldMutex_);
            heldRelease_ = true;
        }
        heldReleased_.notify_all();
        server.Stop();
        rynet::unregisterHost("boundedserver");
        held_.clear();
        heldRelease_ = false;
    }

    rylog::Capture capture;
    CRyNetworkServer server;

private:
    std::mutex heldMutex_;
    std::condition_variable heldReleased_;
    bool heldRelease_ = false;
    std::vector<std::unique_ptr<CRyNetwork>> held_;
};

// Forty connections that send nothing: four are held (each waits for its attach), each newer one
// taking the place of the one idle longest or, past the pace of such evictions, closed at once,
// with one log line for the run; the threads fall back to four serving and the few kept waiting.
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
    // A displaced connection's thread ends once it sees its socket shut; it may stay to wait for
    // the next one, as any ended session's may.
    EXPECT_TRUE(server.WaitForThreads(4 + CRyNetworkServer::kIdleThreads, 60));
    EXPECT_LE(processThreads(), before + 4 + CRyNetworkServer::kIdleThreads);
    EXPECT_EQ(1u, capture.count("give way to new ones"));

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

// Two other hosts keep every place taken by connections that never attach, each up to its
// share, and one reopens each one the server closes: an honest peer that attaches at once is
// still served each time. The connection that waited longest gives way first; after that, the
// one its host reopened since it lost one, ahead of older ones.
TEST_F(SessionServerBounds, IdleConnectionsNeverLockOutAPeerThatAttaches) {
    constexpr int kBound = 16;
    ryconfig::ScopedValue most(CRyNetworkServer::kConfigSection, CRyNetworkServer::kMaxSessionsName, kBound);
    listen();
    ASSERT_EQ(size_t(kBound / 2), server.AddressShare());
    std::vector<int> idle;
    for (int i = 0; i < kBound; ++i) idle.push_back(silentConnection(server.GetPort(), i < kBound / 2 ? "127.0.0.2" : "127.0.0.3"));
    ASSERT_TRUE(server.WaitForServing(kBound, 60)); // each idle one holds its place
    for (int round = 0; round < 5; ++round) {
        SCOPED_TRACE(round);
        const int givingWay = round == 0 ? idle.front() : idle.back();
        {
            CRyNetwork honest;
            EXPECT_TRUE(attach(honest));
            ASSERT_TRUE(waitClosedByServer(idle, 1, 20000));
            EXPECT_EQ(idle.end(), std::find(idle.begin(), idle.end(), givingWay));
        }
        // The next idle connection comes once the honest session has ended, so it takes that
        // place instead of pushing out another idle one.
        ASSERT_TRUE(server.WaitForServingAtMost(kBound - 1, 60));
        idle.push_back(silentConnection(server.GetPort(), "127.0.0.2"));
        ASSERT_TRUE(server.WaitForServing(kBound, 60));
    }
    EXPECT_EQ(0u, capture.count("refuses connections"));
    for (int fd : idle) ::close(fd);
}

// At the bound, a host past its share of it pushes out its own oldest connection, never another
// host's that waited longer; below the bound nothing gives way, however many one host holds.
TEST_F(SessionServerBounds, AHostPastItsSharePushesOutItsOwnOldestOnlyAtTheBound) {
    struct Row {
        int bound;
        size_t closed;   // of the host's connections, once its newcomer came
    };
    for (const Row row : {Row{16, 1}, Row{64, 0}}) {
        SCOPED_TRACE(row.bound);
        server.Stop();
        ryconfig::ScopedValue most(CRyNetworkServer::kConfigSection, CRyNetworkServer::kMaxSessionsName, row.bound);
        listen();
        const size_t share = server.AddressShare();
        ASSERT_EQ(size_t(8), share);
        // Another host holds its share; this one its share and, at bound 16, the bound is reached.
        std::vector<int> other, own;
        for (size_t i = 0; i < share; ++i) other.push_back(silentConnection(server.GetPort(), "127.0.0.3"));
        for (size_t i = 0; i < share; ++i) own.push_back(silentConnection(server.GetPort(), "127.0.0.2"));
        ASSERT_TRUE(server.WaitForServing(2 * share, 60));
        const int ownOldest = own.front();
        own.push_back(silentConnection(server.GetPort(), "127.0.0.2"));
        if (row.closed) {
            ASSERT_TRUE(waitClosedByServer(own, 1, 20000));
            EXPECT_EQ(own.end(), std::find(own.begin(), own.end(), ownOldest));
            EXPECT_TRUE(server.WaitForServingAtMost(2 * share, 60));
        } else {
            EXPECT_TRUE(server.WaitForServing(2 * share + 1, 60));
            EXPECT_FALSE(waitClosedByServer(own, 1, 300));
        }
        for (int fd : other) EXPECT_TRUE(heldByServer(fd));
        for (int fd : own) ::close(fd);
        for (int fd : other) ::close(fd);
        ASSERT_TRUE(server.WaitForServingAtMost(0, 60));
    }
}

namespace {

// A peer from 127.0.0.1 that connects and sends its attach `lateMs` real milliseconds later;
// empty when the attach was answered with success, else what went wrong.
std::string attachLate(int port, int lateMs) {
    const int fd = silentConnection(port, "127.0.0.1");
    std::this_thread::sleep_for(std::chrono::milliseconds(lateMs));
    rywire::AttachRequest request;
    request.kind = rywire::AttachKind::RemoteService;
    request.requester = "late";
    request.name = "svc";
    rywire::ByteBuffer frame;
    rywire::appendFrameHeader(frame, rywire::FrameKind::Attach, 0, 0);
    rywire::encode(request, frame);
    rywire::patchFrameHeader(frame, 0, rywire::FrameKind::Attach, 0);
    rynet::SessionSocket socket;
    socket.adopt(fd);
    bool timedOut = false;
    if (COzError err = socket.sendAll(frame.data(), frame.size(), rynet::Deadline(30), timedOut); err.IsError())
        return "attach not sent: " + err.AsString();
    rywire::FrameView answer;
    rywire::AttachReply reply;
    if (COzError err = socket.readFrame(answer, rynet::Deadline(30), timedOut); err.IsError())
        return "no answer: " + err.AsString();
    if (answer.kind != rywire::FrameKind::AttachReply || !rywire::decode(answer.body, answer.length, reply))
        return "not an attach reply";
    return reply.status == 0 ? "" : "refused: " + std::to_string(reply.status);
}

// A peer that keeps `count` connections open without attaching, spread over the addresses
// `hosts`, and opens a new one from the same address for each the server closes, until it is
// destroyed.
class CyclingIdlePeer {
public:
    CyclingIdlePeer(int port, size_t count, std::vector<std::string> hosts = {"127.0.0.2"})
        : port_(port), hosts_(std::move(hosts)) {
        for (size_t i = 0; i < count; ++i) fds_.push_back(silentConnection(port, host(i)));
        thread_ = std::thread([this] { cycle(); });
    }
    ~CyclingIdlePeer() {
        stop_ = true;
        thread_.join();
        for (int fd : fds_) ::close(fd);
    }
    size_t reopened() const { return reopened_.load(); }

private:
    const char* host(size_t i) const { return hosts_[i % hosts_.size()].c_str(); }
    void cycle() {
        while (!stop_) {
            std::vector<pollfd> waits;
            for (int fd : fds_) waits.push_back({fd, POLLIN, 0});
            if (::poll(waits.data(), waits.size(), 50) <= 0) continue;
            for (size_t i = 0; i < waits.size(); ++i) {
                char byte;
                if (!waits[i].revents || ::recv(fds_[i], &byte, 1, MSG_DONTWAIT) > 0) continue;
                ::close(fds_[i]);
                fds_[i] = silentConnection(port_, host(i));
                ++reopened_;
            }
        }
    }

    const int port_;
    const std::vector<std::string> hosts_;
    std::vector<int> fds_;
    std::atomic<bool> stop_{false};
    std::atomic<size_t> reopened_{0};
    std::thread thread_;
};

// Loopback addresses that stand for `count` other hosts in network 127.`net`, none of them
// 127.0.0.1 (the honest peers' address in these tests).
std::vector<std::string> otherHosts(int count, int net) {
    std::vector<std::string> hosts;
    for (int i = 0; i < count; ++i)
        hosts.push_back("127." + std::to_string(net) + "." + std::to_string(i / 200) + "." + std::to_string(1 + i % 200));
    return hosts;
}

// `count` honest peers behind 127.0.0.1 whose attaches come `lateMs` after their connections:
// what went wrong for each that was not served.
std::vector<std::string> lateAttaches(int port, int count, int lateMs) {
    std::vector<std::future<std::string>> peers;
    for (int i = 0; i < count; ++i)
        peers.push_back(std::async(std::launch::async, [=] { return attachLate(port, lateMs); }));
    std::vector<std::string> failed;
    for (auto& peer : peers)
        if (std::string why = peer.get(); !why.empty()) failed.push_back(why);
    return failed;
}

} // namespace

// A peer holds every place it can with connections that never attach, on one host, on eight,
// two on each of 256 hosts or one on each of 512, and reopens each one closed or refused at
// once: eight honest peers behind one address whose attaches come 200 ms or 1 s after their
// connections are all served; also where the peer holds one place short of the bound, so that
// its connections are not remembered until the honest peers bring the server to it. A peer that
// concentrates holds no more than an address's share; one spread thin loses its connections to
// the honest peers and can push out no honest one.
TEST_F(SessionServerBounds, ACyclingIdlePeerNeverEvictsAnotherHostsLateAttach) {
    constexpr size_t kBound = CRyNetworkServer::kDefaultMaxSessions;
    struct Row {
        int hosts;
        std::vector<int> lateMs;
        size_t held = kBound; // one short: its connections end below the bound until honest peers come
    };
    const Row rows[] = {
        {1, {200, 1000}}, {8, {200, 1000}}, {256, {200, 1000}}, {512, {1000}}, {256, {200}, kBound - 1},
    };
    listen();
    int net = 0; // each row's hosts are new to the server
    for (const Row& row : rows) {
        SCOPED_TRACE(std::to_string(row.hosts) + " cycling hosts holding " + std::to_string(row.held));
        ASSERT_TRUE(server.WaitForServingAtMost(0, 60)); // the last row's peer has gone
        CyclingIdlePeer idle(server.GetPort(), row.held, otherHosts(row.hosts, ++net));
        ASSERT_TRUE(server.WaitForServing(std::min(row.held, size_t(row.hosts) * server.AddressShare()), 60));
        for (int lateMs : row.lateMs) {
            SCOPED_TRACE(lateMs);
            const std::vector<std::string> failed = lateAttaches(server.GetPort(), 8, lateMs);
            EXPECT_EQ(0u, failed.size()) << ::testing::PrintToString(failed);
        }
    }
}

// Below the bound every newcomer is served: peers behind one address (clients behind a NAT)
// that hold more than its share of unattached connections while their attaches come late.
TEST_F(SessionServerBounds, PeersBehindOneAddressAreAllServedBelowTheBound) {
    struct Row {
        int bound;
        int peers;
        int lateMs;
    };
    // The last two: the library's own streams, attaching at once.
    for (const Row row : {Row{512, 80, 200}, Row{512, 128, 1000}, Row{64, 16, 200}, Row{64, 24, 50}, Row{64, 24, 0},
                          Row{64, 48, 0}}) {
        SCOPED_TRACE(std::to_string(row.peers) + " peers " + std::to_string(row.lateMs) + " ms late, bound " +
                     std::to_string(row.bound));
        server.Stop();
        ryconfig::ScopedValue most(CRyNetworkServer::kConfigSection, CRyNetworkServer::kMaxSessionsName, row.bound);
        listen();
        const std::vector<std::string> failed = lateAttaches(server.GetPort(), row.peers, row.lateMs);
        EXPECT_EQ(0u, failed.size()) << ::testing::PrintToString(failed);
        ASSERT_TRUE(server.WaitForServingAtMost(0, 60));
    }
}

namespace {

// Opens idle connections from `hosts` in turn at `perSecond`, closing those the server closes,
// until it is destroyed.
class IdleFlood {
public:
    IdleFlood(int port, int perSecond, std::vector<std::string> hosts)
        : port_(port), perSecond_(perSecond), hosts_(std::move(hosts)), thread_([this] { flood(); }) {}
    ~IdleFlood() {
        stop_ = true;
        thread_.join();
    }
    size_t opened() const { return opened_.load(); }
    // Waits until `count` connections were opened in all.
    void waitOpened(size_t count) {
        std::unique_lock<std::mutex> lock(mutex_);
        more_.wait(lock, [&] { return opened_ >= count; });
    }

private:
    void flood() {
        std::vector<int> fds;
        const auto start = std::chrono::steady_clock::now();
        while (!stop_) {
            const auto due = start + std::chrono::microseconds(int64_t(opened_) * 1000000 / perSecond_);
            const int64_t waitMs =
                std::chrono::duration_cast<std::chrono::milliseconds>(due - std::chrono::steady_clock::now()).count();
            std::vector<pollfd> waits;
            for (int fd : fds) waits.push_back({fd, POLLIN, 0});
            // The wait for the next connection's turn watches those held for their end.
            if (::poll(waits.data(), waits.size(), int(std::clamp<int64_t>(waitMs, 0, 50))) > 0) {
                for (size_t i = waits.size(); i-- > 0;) {
                    char byte;
                    if (waits[i].revents && ::recv(fds[i], &byte, 1, MSG_DONTWAIT) <= 0) {
                        ::close(fds[i]);
                        fds.erase(fds.begin() + long(i));
                    }
                }
            }
            if (std::chrono::steady_clock::now() < due) continue;
            fds.push_back(silentConnection(port_, hosts_[opened_ % hosts_.size()].c_str(), false));
            std::lock_guard<std::mutex> lock(mutex_);
            ++opened_;
            more_.notify_all();
        }
        for (int fd : fds) ::close(fd);
    }

    const int port_;
    const int perSecond_;
    const std::vector<std::string> hosts_;
    std::atomic<bool> stop_{false};
    std::atomic<size_t> opened_{0};
    std::mutex mutex_;
    std::condition_variable more_;
    std::thread thread_;
};

} // namespace

// A flood of idle connections at a modest rate, from one host, spread over eight or over 256
// that each come back when closed, beside a server at its bound: an honest peer whose attach
// comes at once is served each time, at once.
TEST_F(SessionServerBounds, AFloodOfIdleConnectionsHoldsNoHonestAttachBehindIt) {
    constexpr int kBound = 128;
    ryconfig::ScopedValue most(CRyNetworkServer::kConfigSection, CRyNetworkServer::kMaxSessionsName, kBound);
    listen();
    int net = 0; // each row's hosts are new to the server
    for (int hosts : {1, 8, 256}) {
        for (int perSecond : {80, 150, 300}) {
            SCOPED_TRACE(std::to_string(perSecond) + " a second from " + std::to_string(hosts) + " hosts");
            ASSERT_TRUE(server.WaitForServingAtMost(0, 60)); // the last row's flood has gone
            IdleFlood flood(server.GetPort(), perSecond, otherHosts(hosts, ++net));
            // Until the flood has filled what its hosts may hold.
            ASSERT_TRUE(server.WaitForServing(std::min(size_t(kBound), size_t(hosts) * server.AddressShare()), 60));
            int64_t worstMs = 0;
            for (int i = 0; i < 8; ++i) {
                // The flood goes on: the first attach comes a second past the bound, each next a
                // quarter of a second later.
                flood.waitOpened(flood.opened() + size_t(i == 0 ? perSecond : perSecond / 4));
                const auto start = std::chrono::steady_clock::now();
                CRyNetwork honest;
                EXPECT_FALSE(honest.Attach_RemoteService("boundedserver", "svc", "client1", 5).IsError()) << i;
                worstMs = std::max(worstMs, nettest::realMsSince(start));
            }
            // At once: well inside the attach's 5-s limit, also on a loaded machine (where the
            // sanitizers slow every thread, that limit itself is the bound).
            EXPECT_LT(worstMs, 2000 * idxtest::clockSlowdown());
        }
    }
}

namespace {

// The memory the process holds in RAM (its resident set), in bytes.
size_t residentBytes() {
    FILE* f = ::fopen("/proc/self/statm", "r");
    long pages = 0, resident = 0;
    if (f) {
        if (::fscanf(f, "%ld %ld", &pages, &resident) != 2) resident = 0;
        ::fclose(f);
    }
    return size_t(resident) * size_t(::sysconf(_SC_PAGESIZE));
}

} // namespace

// Eight connections announce an XML message of the largest size as their first frame and send
// all of it but its last byte, never attaching: each is refused at its header, and the server's
// memory grows by no more than the attach's own bound for each.
TEST_F(SessionServerBounds, AConnectionThatHasNotAttachedCostsNoMoreThanAnAttach) {
    constexpr int kConnections = 8;
    listen();
    const size_t before = residentBytes();
    std::vector<std::thread> senders;
    std::vector<int> fds;
    for (int i = 0; i < kConnections; ++i) fds.push_back(silentConnection(server.GetPort()));
    std::atomic<size_t> refused{0};
    for (int fd : fds)
        senders.emplace_back([fd, &refused] {
            rywire::ByteBuffer header;
            rywire::appendFrameHeader(header, rywire::FrameKind::Xml, 1, rywire::kMaxFrameBody);
            std::vector<uint8_t> chunk(64 << 10, 'x');
            size_t left = rywire::kFrameHeaderBytes + rywire::kMaxFrameBody - 1;
            bool first = true;
            while (left > 0) {
                const uint8_t* from = first ? header.data() : chunk.data();
                const size_t n = std::min(left, first ? header.size() : chunk.size());
                const ssize_t sent = ::send(fd, from, n, MSG_NOSIGNAL);
                if (sent <= 0) {
                    ++refused;
                    return;
                }
                left -= size_t(sent);
                if (first && size_t(sent) < header.size()) return; // never on loopback
                first = false;
            }
        });
    for (std::thread& t : senders) t.join();
    // Read once: the resident set may shrink below `before` (the earlier tests' memory handed
    // back) and grow again between two reads.
    const size_t after = residentBytes();
    const size_t grown = after - std::min(before, after);
    EXPECT_EQ(size_t(kConnections), refused.load());
    EXPECT_LE(grown, size_t(kConnections) * rywire::maxFrameBody(rywire::FrameKind::Attach) + (16u << 20))
        << grown / (1 << 20) << " MiB";
    for (int fd : fds) ::close(fd);
}

namespace {

// A connection from `from` that ends before it attaches, once the server has seen it end, with
// the server below its bound (`bound` 0) or at it (`bound` places held, the others by another
// host, which leaves none idle at the bound: its connections end once this one has gone).
void leaveIdle(CRyNetworkServer& server, int port, const char* from, size_t bound = 0) {
    std::vector<int> others;
    for (size_t i = 0; i + 1 < bound; ++i) others.push_back(silentConnection(port, "127.0.0.9"));
    const int fd = silentConnection(port, from);
    EXPECT_TRUE(server.WaitForServing(others.size() + 1, 60));
    ::close(fd);
    EXPECT_TRUE(server.WaitForServingAtMost(others.size(), 60));
    for (int other : others) ::close(other);
    EXPECT_TRUE(server.WaitForServingAtMost(0, 60));
}

} // namespace

// At the bound, with every place held by a young connection of a host that never left one
// idle: new hosts push them out oldest first, each at once, until the global pace of such
// evictions is spent; past it a newcomer holds no place and, sending no attach, is closed: the
// places stay. A host whose connection ended without attaching never takes a young one's place,
// until more hosts than the server remembers have left idle connections since.
TEST_F(SessionServerBounds, YoungConnectionsGiveWayOnlyOnAPaceAndNeverToAHostThatLeftIdleOnes) {
    constexpr int kBound = 4;
    ryconfig::ScopedValue most(CRyNetworkServer::kConfigSection, CRyNetworkServer::kMaxSessionsName, kBound);
    server.SetAttachTimeout(3600); // every connection stays young; nothing is forgotten for its age
    listen();
    const int port = server.GetPort();
    ASSERT_EQ(size_t(kBound), server.AddressShare()); // so the pace lets kBound through at once
    // Sixteen hosts (all the server remembers at this bound) leave idle connections, the first
    // one earliest.
    const std::vector<std::string> leavers = otherHosts(4 * kBound, 30);
    for (const std::string& host : leavers) leaveIdle(server, port, host.c_str(), kBound);
    std::vector<int> young; // taken one by one, so the server's order of age is this one
    for (const std::string& host : otherHosts(kBound, 31)) {
        young.push_back(silentConnection(port, host.c_str()));
        ASSERT_TRUE(server.WaitForServing(young.size(), 60));
    }

    std::vector<int> refused{silentConnection(port, leavers.front().c_str())};
    EXPECT_TRUE(waitClosedByServer(refused, 1, 20000)) << "a host that left an idle connection took a young place";
    // New hosts, and the host remembered longest ago once forgotten (the first young connection
    // that gave way made its host remembered in its stead), each push out the oldest. The first
    // host's refused connection, waiting for an attach that never came, left idle again: the
    // second is now the one remembered longest ago.
    std::vector<std::string> newHosts = otherHosts(kBound, 32);
    newHosts.insert(newHosts.begin() + 1, leavers[1]);
    newHosts.pop_back();
    std::vector<int> newcomers;
    for (const std::string& host : newHosts) {
        SCOPED_TRACE(host);
        const int oldest = young.front();
        newcomers.push_back(silentConnection(port, host.c_str()));
        ASSERT_TRUE(waitClosedByServer(young, 1, 20000));
        EXPECT_EQ(young.end(), std::find(young.begin(), young.end(), oldest));
    }
    refused = {silentConnection(port, otherHosts(1, 33).front().c_str())};
    EXPECT_TRUE(waitClosedByServer(refused, 1, 20000)) << "past the pace";
    for (int fd : newcomers) EXPECT_TRUE(heldByServer(fd));
    for (int fd : newcomers) ::close(fd);
}

// Only a connection that ends idle at the bound marks its address. A host whose connection
// ended without attaching while the server was below its bound is, once every place is held by
// a young connection, a newcomer like any other: it takes the oldest one's place. One whose
// connection ended so at the bound takes no young place and is closed, the young ones staying.
TEST_F(SessionServerBounds, OnlyAConnectionThatEndsIdleAtTheBoundMarksItsAddress) {
    constexpr int kBound = 4;
    ryconfig::ScopedValue most(CRyNetworkServer::kConfigSection, CRyNetworkServer::kMaxSessionsName, kBound);
    server.SetAttachTimeout(3600); // every connection stays young, every mark lasts
    struct Row {
        size_t leftAt;    // places held when its connection ended: 1, below the bound; kBound, at it
        bool takesPlace;  // its newcomer at the bound pushes out the oldest young connection
    };
    int net = 50; // each row's hosts are new to the server
    for (const Row row : {Row{1, true}, Row{kBound, false}}) {
        const std::string host = otherHosts(1, ++net).front();
        SCOPED_TRACE(host + (row.takesPlace ? " left idle below the bound" : " left idle at the bound"));
        server.Stop(); // each row with a whole young pace
        listen();
        const int port = server.GetPort();
        leaveIdle(server, port, host.c_str(), row.leftAt);
        std::vector<int> young; // taken one by one, so the server's order of age is this one
        for (const std::string& other : otherHosts(kBound, ++net)) {
            young.push_back(silentConnection(port, other.c_str()));
            ASSERT_TRUE(server.WaitForServing(young.size(), 60));
        }
        const int oldest = young.front();
        std::vector<int> newcomer{silentConnection(port, host.c_str())};
        if (row.takesPlace) {
            ASSERT_TRUE(waitClosedByServer(young, 1, 20000));
            EXPECT_EQ(young.end(), std::find(young.begin(), young.end(), oldest));
            EXPECT_TRUE(heldByServer(newcomer.front()));
        } else {
            EXPECT_TRUE(waitClosedByServer(newcomer, 1, 20000)) << "it took a young place";
            for (int fd : young) EXPECT_TRUE(heldByServer(fd));
        }
        for (int fd : newcomer) ::close(fd);
        for (int fd : young) ::close(fd);
        ASSERT_TRUE(server.WaitForServingAtMost(0, 60));
    }
}

// At the bound, with every place young and the pace spent, a newcomer holds no place: at most
// an address's share of them wait for their attach, the oldest giving way to the next, and each
// that sends none is closed; one whose attach comes takes the place of the idle one that waited
// longest, and is served: also a client whose address is remembered for a connection that gave
// way (its retry).
TEST_F(SessionServerBounds, ANewcomerWithNoPlaceWaitsForItsAttachWithoutOne) {
    constexpr int kBound = 4;
    ryconfig::ScopedValue most(CRyNetworkServer::kConfigSection, CRyNetworkServer::kMaxSessionsName, kBound);
    server.SetAttachTimeout(3600); // every connection stays young, every address remembered
    listen();
    const int port = server.GetPort();
    ASSERT_EQ(size_t(kBound), server.AddressShare());
    leaveIdle(server, port, "127.0.0.1", kBound);
    std::vector<int> young;
    for (const std::string& host : otherHosts(2 * kBound, 40)) { // the second half spends the pace
        young.push_back(silentConnection(port, host.c_str()));
        ASSERT_TRUE(server.WaitForServing(std::min<size_t>(young.size(), kBound), 60));
    }
    ASSERT_TRUE(waitClosedByServer(young, kBound, 20000));
    ASSERT_TRUE(server.WaitForServingAtMost(kBound, 60));
    // One more than may wait: the first of them gives way at once, the rest when no attach came.
    std::vector<int> waiting;
    for (const std::string& host : otherHosts(kBound + 1, 41)) { // taken one by one, in this order
        waiting.push_back(silentConnection(port, host.c_str()));
        ASSERT_TRUE(server.WaitForServing(std::min<size_t>(kBound + waiting.size(), 2 * kBound), 60));
    }
    const int first = waiting.front();
    ASSERT_TRUE(waitClosedByServer(waiting, 1, 20000));
    EXPECT_EQ(waiting.end(), std::find(waiting.begin(), waiting.end(), first));
    EXPECT_TRUE(waitClosedByServer(waiting, kBound, 20000));
    for (int fd : young) EXPECT_TRUE(heldByServer(fd));
    const int oldest = young.front();
    CRyNetwork honest;
    const COzError attached = honest.Attach_RemoteService("boundedserver", "svc", "client1", 60);
    EXPECT_FALSE(attached.IsError()) << attached.AsString();
    EXPECT_TRUE(waitClosedByServer(young, 1, 20000));
    EXPECT_EQ(young.end(), std::find(young.begin(), young.end(), oldest));
    for (int fd : young) ::close(fd);
}

// Every place holds an attached session: no attach of a newcomer could take one, so it is
// closed at once and starts no thread, as a full server always did; where places are held by
// connections that have not attached, a newcomer waits for its attach (the test above).
TEST_F(SessionServerBounds, ANewcomerAtABoundOfAttachedSessionsIsClosedAtOnce) {
    constexpr int kBound = 4;
    ryconfig::ScopedValue most(CRyNetworkServer::kConfigSection, CRyNetworkServer::kMaxSessionsName, kBound);
    holdAttachedSessions(kBound);
    std::vector<int> newcomers;
    for (const std::string& host : otherHosts(3, 42)) newcomers.push_back(silentConnection(server.GetPort(), host.c_str()));
    EXPECT_TRUE(waitClosedByServer(newcomers, 3, 20000));
    EXPECT_EQ(1u, capture.count("sessions run, the most it serves"));
    EXPECT_EQ(0u, capture.count("for its attach without a place")) << "none was kept waiting";
    EXPECT_TRUE(server.WaitForThreads(kBound + CRyNetworkServer::kIdleThreads, 60));
}

// Every place but one holds an attached session; the last is held by a young connection that
// has not attached, and the newcomer's address is remembered for a connection it left idle at the
// bound (so it takes no young place at once): it waits for its attach, and once that comes the
// young connection gives way and the newcomer is served. Also at a bound of one place.
TEST_F(SessionServerBounds, ARememberedNewcomerBesideAttachedSessionsWaitsForItsAttach) {
    server.SetAttachTimeout(3600); // the idle connection stays young, the address remembered
    for (const int kBound : {1, 4}) {
        SCOPED_TRACE("bound " + std::to_string(kBound));
        ryconfig::ScopedValue most(CRyNetworkServer::kConfigSection, CRyNetworkServer::kMaxSessionsName, kBound);
        holdAttachedSessions(kBound - 1);
        const int port = server.GetPort();
        const int left = silentConnection(port, "127.0.0.1"); // ends idle at the bound
        ASSERT_TRUE(server.WaitForServing(size_t(kBound), 60));
        ::close(left);
        ASSERT_TRUE(server.WaitForServingAtMost(size_t(kBound - 1), 60));
        std::vector<int> young{silentConnection(port, "127.0.0.7")};
        ASSERT_TRUE(server.WaitForServing(size_t(kBound), 60));
        CRyNetwork honest;
        const COzError attached = honest.Attach_RemoteService("boundedserver", "svc", "client1", 60);
        EXPECT_FALSE(attached.IsError()) << attached.AsString();
        EXPECT_TRUE(waitClosedByServer(young, 1, 20000)) << "the young connection kept its place";
        releaseHeld();
        for (int fd : young) ::close(fd);
    }
}

// Every place but one holds an attached session; the last is held by a connection that has not
// attached and ends just as an honest peer connects and attaches at once. Whether the newcomer
// comes before the idle connection is seen to end (it gives way), while it ends (its place is
// still counted) or after (its place is free), the honest peer is served.
// Not yet so: a newcomer that comes while the idle connection ends waits for its attach, and is
// refused where the attach comes before that connection's thread lets its place go (6 to 90 of
// 1,000 in this loop). Run by hand with --gtest_also_run_disabled_tests.
TEST_F(SessionServerBounds, DISABLED_AnHonestPeerIsServedAsTheLastIdleConnectionEnds) {
    constexpr int kBound = 2;
    constexpr int kRounds = 1000;
    ryconfig::ScopedValue most(CRyNetworkServer::kConfigSection, CRyNetworkServer::kMaxSessionsName, kBound);
    holdAttachedSessions(kBound - 1);
    const int port = server.GetPort();
    std::vector<std::string> refused;
    for (int round = 0; round < kRounds; ++round) {
        const int idle = silentConnection(port, "127.0.0.2");
        ASSERT_TRUE(server.WaitForServing(size_t(kBound), 60));
        ::close(idle);
        CRyNetwork honest;
        if (COzError err = honest.Attach_RemoteService("boundedserver", "svc", "client1", 60); err.IsError())
            refused.push_back(err.AsString());
        honest.Reset();
        ASSERT_TRUE(server.WaitForServingAtMost(size_t(kBound - 1), 60));
    }
    EXPECT_TRUE(refused.empty()) << refused.size() << " of " << kRounds << " honest peers refused, the first: "
                                 << refused.front();
}

// A young connection that gave way on the pace marks its address, but not the address's other
// connections taken before: they keep their place in the order of age. Eight honest peers behind
// one address, the first of them older than eight idle connections from other hosts and the rest
// newer: new hosts push out the first honest one, then the older idle ones while the pace lasts,
// then are closed, and the seven honest peers keep their places.
TEST_F(SessionServerBounds, AnAddressWhoseFirstConnectionGaveWayKeepsItsOthersInTheirOrderOfAge) {
    constexpr int kBound = 16;
    ryconfig::ScopedValue most(CRyNetworkServer::kConfigSection, CRyNetworkServer::kMaxSessionsName, kBound);
    server.SetAttachTimeout(3600); // every connection stays young
    listen();
    const int port = server.GetPort();
    const size_t share = server.AddressShare();
    ASSERT_EQ(size_t(kBound / 2), share); // the pace lets `share` young ones through at once
    std::vector<int> held; // taken one by one, so the server's order of age is this one
    const auto take = [&](const char* from) {
        held.push_back(silentConnection(port, from));
        return server.WaitForServing(held.size(), 60);
    };
    ASSERT_TRUE(take("127.0.0.1"));
    const int firstHonest = held.back();
    for (const std::string& host : otherHosts(int(share), 40)) ASSERT_TRUE(take(host.c_str()));
    std::vector<int> honest;
    for (size_t i = 1; i < share; ++i) {
        ASSERT_TRUE(take("127.0.0.1"));
        honest.push_back(held.back());
    }
    std::vector<int> newcomers;
    for (const std::string& host : otherHosts(2 * int(share), 41)) {
        SCOPED_TRACE(host);
        std::vector<int> one{silentConnection(port, host.c_str())};
        if (newcomers.size() < share) {
            newcomers.push_back(one.front());
            ASSERT_TRUE(waitClosedByServer(held, 1, 20000)); // it took a place
        } else if (!waitClosedByServer(one, 1, 5000)) {
            ADD_FAILURE() << "past the pace, it took a place";
            newcomers.push_back(one.front());
        }
    }
    EXPECT_EQ(held.end(), std::find(held.begin(), held.end(), firstHonest));
    size_t kept = 0;
    for (int fd : honest) kept += std::find(held.begin(), held.end(), fd) != held.end() && heldByServer(fd);
    EXPECT_EQ(honest.size(), kept) << "honest peers newer than the idle ones that stayed gave way";
    for (int fd : held) ::close(fd);
    for (int fd : newcomers) ::close(fd);
}

// Only connections that have not attached give way: once every place holds an attached session,
// a new connection is closed at once, and the sessions go on.
TEST_F(SessionServerBounds, AttachedSessionsAreNeverEvicted) {
    constexpr int kBound = 3;
    ryconfig::ScopedValue most(CRyNetworkServer::kConfigSection, CRyNetworkServer::kMaxSessionsName, kBound);
    std::mutex mutex;
    std::condition_variable released;
    bool release = false;
    server.SetAttachHandler([&](const rywire::AttachRequest&, rywire::AttachReply&, CRyNetworkServer::SessionBody& body) {
        body = [&](long long, CRyNetwork&) {
            std::unique_lock<std::mutex> lock(mutex);
            released.wait(lock, [&] { return release; });
        };
    });
    listen();
    std::vector<CRyNetwork> held(kBound);
    for (CRyNetwork& session : held) ASSERT_TRUE(attach(session));
    std::vector<int> late{silentConnection(server.GetPort(), "127.0.0.2")};
    EXPECT_TRUE(waitClosedByServer(late, 1, 20000));
    CRyNetwork refused;
    EXPECT_FALSE(attach(refused));
    EXPECT_EQ(size_t(kBound), server.GetSessionHandles().size());
    {
        std::lock_guard<std::mutex> lock(mutex);
        release = true;
    }
    released.notify_all();
    server.Stop(); // the bodies use this test's locals
}

// The sanitizers test memory through a pipe of their own: in a process out of descriptors that
// check fails and reports faults that are not there.
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
#define SKIP_WHERE_A_SANITIZER_NEEDS_DESCRIPTORS() GTEST_SKIP() << "a sanitizer's own checks need descriptors"
#else
#define SKIP_WHERE_A_SANITIZER_NEEDS_DESCRIPTORS() (void)0
#endif

// In a forked child: a limit of 64 descriptors, all but 8 of them taken (and kept for its life).
bool leaveFewDescriptors() {
    rlimit limit{64, 64};
    if (::setrlimit(RLIMIT_NOFILE, &limit) != 0) return false;
    std::vector<int> taken;
    for (int fd; (fd = ::open("/dev/null", O_RDONLY | O_CLOEXEC)) >= 0;) taken.push_back(fd);
    for (int i = 0; i < 8 && !taken.empty(); ++i) {
        ::close(taken.back());
        taken.pop_back();
    }
    return true;
}

// Out of descriptors, the accept loop pauses instead of spinning on the listening socket, which
// stays readable while connections wait: the server's process uses little CPU, and says so once.
TEST(SessionServerDescriptors, OutOfDescriptorsTheAcceptLoopPausesInsteadOfSpinning) {
    SKIP_WHERE_A_SANITIZER_NEEDS_DESCRIPTORS();
    int portPipe[2], donePipe[2];
    ASSERT_EQ(0, ::pipe(portPipe));
    ASSERT_EQ(0, ::pipe(donePipe));
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        ::alarm(60);
        // Few descriptors left, so that few connections are served (each thread waiting for its
        // attach wakes now and then) and the CPU measured is the accept loop's.
        if (!leaveFewDescriptors()) _exit(2);
        rylog::Capture capture;
        CRyNetworkServer server;
        server.SetAttachHandler([](const rywire::AttachRequest&, rywire::AttachReply&,
                                   CRyNetworkServer::SessionBody& body) { body = [](long long, CRyNetwork&) {}; });
        if (server.Listen().IsError()) _exit(3);
        const int port = server.GetPort();
        if (::write(portPipe[1], &port, sizeof port) != sizeof port) _exit(4);
        char go;
        if (::read(donePipe[0], &go, 1) != 1) _exit(5); // the connections are all made
        rusage before{}, after{};
        ::getrusage(RUSAGE_SELF, &before);
        pollfd wait{donePipe[0], POLLIN, 0};
        const int windowMs = 1000;
        ::poll(&wait, 1, windowMs); // the parent writes nothing more: a real second passes
        ::getrusage(RUSAGE_SELF, &after);
        auto ms = [](const rusage& r) {
            return (r.ru_utime.tv_sec + r.ru_stime.tv_sec) * 1000 + (r.ru_utime.tv_usec + r.ru_stime.tv_usec) / 1000;
        };
        const long used = ms(after) - ms(before);
        const size_t said = capture.count("out of descriptors");
        ::fprintf(stderr, "server CPU %ld ms in %d ms, said %zu times\n", used, windowMs, said);
        ::_exit(used > windowMs / 5 ? 6 : said != 1 ? 7 : 0);
    }
    int port = 0;
    ASSERT_EQ(ssize_t(sizeof port), ::read(portPipe[0], &port, sizeof port));
    std::vector<int> fds;
    for (int i = 0; i < 80; ++i) fds.push_back(silentConnection(port));
    ASSERT_EQ(1, ::write(donePipe[1], "g", 1));
    int status = 0;
    ASSERT_EQ(child, ::waitpid(child, &status, 0));
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "status " << status;
    for (int fd : fds) ::close(fd);
    for (int fd : {portPipe[0], portPipe[1], donePipe[0], donePipe[1]}) ::close(fd);
}

// Out of descriptors before the bound, idle connections hold every descriptor the server may
// use: the one idle longest gives way, as at the bound, and an honest peer waiting behind them is
// served long before their attach time-out.
TEST(SessionServerDescriptors, IdleConnectionsHoldingEveryDescriptorGiveWayToAPeerThatAttaches) {
    SKIP_WHERE_A_SANITIZER_NEEDS_DESCRIPTORS();
    int portPipe[2];
    ASSERT_EQ(0, ::pipe(portPipe));
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        ::alarm(120);
        if (!leaveFewDescriptors()) _exit(2);
        CRyNetworkServer server;
        server.SetAttachTimeout(3600); // only giving way frees a place
        server.SetAttachHandler([](const rywire::AttachRequest&, rywire::AttachReply&,
                                   CRyNetworkServer::SessionBody& body) { body = [](long long, CRyNetwork&) {}; });
        if (server.Listen().IsError()) _exit(3);
        const int port = server.GetPort();
        if (::write(portPipe[1], &port, sizeof port) != sizeof port) _exit(4);
        for (;;) ::pause(); // ended by the parent
    }
    int port = 0;
    ASSERT_EQ(ssize_t(sizeof port), ::read(portPipe[0], &port, sizeof port));
    std::vector<int> idle;
    for (int i = 0; i < 24; ++i) idle.push_back(silentConnection(port, "127.0.0.2"));
    rynet::registerHost("descriptorserver", "127.0.0.1", port);
    CRyNetwork honest;
    const bool served = !honest.Attach_RemoteService("descriptorserver", "svc", "client1", 20).IsError();
    honest.Reset();
    rynet::unregisterHost("descriptorserver");
    ::kill(child, SIGKILL);
    int status = 0;
    ASSERT_EQ(child, ::waitpid(child, &status, 0));
    EXPECT_TRUE(served);
    for (int fd : idle) ::close(fd);
    for (int fd : portPipe) ::close(fd);
}

} // namespace
