#include "net/CRyNetworkServer.h"

#include "base/RyClock.h"
#include "base/RyThread.h"
#include "config/RYPlatformInfo.h"
#include "log/RyLogBackend.h"

#include <algorithm>
#include <arpa/inet.h>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <netinet/in.h>
#include <poll.h>
#include <unordered_map>
#include <sys/socket.h>
#include <unistd.h>

CRyNetworkServer::CRyNetworkServer() = default;

CRyNetworkServer::~CRyNetworkServer() { Stop(); }

COzError CRyNetworkServer::Listen(const char* address, int port) {
    if (listenFd_ >= 0) return FXErrorUtil::ErrorErrNo(FX_HERE, EALREADY, "server already listens");
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_port = htons(uint16_t(port));
    if (inet_pton(AF_INET, address ? address : "127.0.0.1", &sa.sin_addr) != 1)
        return FXErrorUtil::ErrorErrNo(FX_HERE, EINVAL, "bad listen address %s", address);
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return FXErrorUtil::ErrorErrNo(FX_HERE, errno, "socket: %s", strerror(errno));
    int one = 1;
    setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    socklen_t len = sizeof sa;
    if (::bind(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0 || ::listen(fd, 128) != 0 ||
        ::getsockname(fd, reinterpret_cast<sockaddr*>(&sa), &len) != 0) {
        int err = errno;
        ::close(fd);
        return FXErrorUtil::ErrorErrNo(FX_HERE, err, "cannot listen on %s:%d: %s", address, port, strerror(err));
    }
    const int most = RYPlatformInfo().getRegInt(kConfigSection, kMaxSessionsName, kDefaultMaxSessions);
    std::lock_guard<std::mutex> lock(mutex_);
    maxSessions_ = size_t(most > 0 ? most : kDefaultMaxSessions);
    stopping_ = false;
    if (int err = startThread(fd); err != 0) {
        ::close(fd);
        return FXErrorUtil::ErrorErrNo(FX_HERE, err, "no thread to accept sessions on %s:%d: %s", address, port,
                                       strerror(err));
    }
    listenFd_ = fd;
    port_ = ntohs(sa.sin_port);
    accepting_ = 1;
    return COzError::Success();
}

int CRyNetworkServer::startThread(int listenFd) {
    threads_.emplace_back();
    const Threads::iterator self = std::prev(threads_.end());
    // The new thread finds its place only under the lock, which is held until it is filled.
    const int err = rythread::start(*self, [this, listenFd, self] { serveConnections(listenFd, self); });
    if (err != 0) threads_.erase(self);
    return err;
}

void CRyNetworkServer::refuse(const std::string& why, std::string& line) {
    if (refusing_) return;
    refusing_ = true;
    line = "session server on port " + std::to_string(port_) + " refuses connections: " + why;
}

void CRyNetworkServer::joinEnded() {
    std::vector<std::thread> ended;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        ended.swap(ended_);
    }
    for (std::thread& t : ended) t.join();
}

// One thread always waits in accept: a thread that takes a connection while no other waits
// starts the next waiter before it serves its session (and refuses the connection when it
// cannot, staying the waiter). Stop shuts the listening socket, which ends every accept at once.
void CRyNetworkServer::serveConnections(int listenFd, Threads::iterator self) {
    for (;;) {
        sockaddr_in from{};
        socklen_t fromBytes = sizeof from;
        int fd = ::accept4(listenFd, reinterpret_cast<sockaddr*>(&from), &fromBytes, SOCK_CLOEXEC);
        if (stopping_.load()) {
            if (fd >= 0) ::close(fd);
            break;
        }
        if (fd < 0) {
            pauseAfterAcceptFailure(listenFd, errno);
            continue;
        }
        // A connection taken in a descriptor freed by giving way is still the same run of failures.
        int gaveWay = gaveWayForDescriptor_.load();
        while (gaveWay > 0 && !gaveWayForDescriptor_.compare_exchange_weak(gaveWay, gaveWay - 1)) {
        }
        if (gaveWay == 0) acceptFailing_ = false;
        auto entry = std::make_shared<Entry>();
        std::string line;
        bool serve = false;
        {
            // Known to Stop before its session runs, so Stop can always wake it.
            std::unique_lock<std::mutex> lock(mutex_);
            if (stopping_.load()) {
                ::close(fd);
                break;
            }
            entry->peer = from.sin_addr.s_addr;
            const bool full = serving_ + reserved_ >= maxSessions_;
            if (full && !evictForNewcomer(lock, entry->peer) && !stopping_.load()) {
                refuse(std::to_string(serving_) + " sessions run, the most it serves", line);
            } else if (stopping_.load()) {
                ::close(fd);
                break;
            } else if (int err = accepting_ == 1 ? startThread(listenFd) : 0; err != 0) {
                refuse(std::string("no thread can start: ") + strerror(err), line);
            } else {
                serve = true;
                refusing_ = false;
                if (full && !displacing_)
                    line = "session server on port " + std::to_string(port_) +
                           " is full: connections that have not attached give way to new ones";
                displacing_ = full;
                ++serving_;
                changed_.notify_all();
                if (accepting_ > 1) --accepting_; // else the thread just started waits instead
                entry->session.socket().adopt(fd);
                live_.push_back(entry);
            }
        }
        if (!line.empty()) rylog::writeText(*rylog::defaultProgram(), 1, 0, "CRyNetworkServer", line.c_str());
        if (!serve) {
            ::close(fd); // after the line: a peer that sees its connection end finds it logged
            continue;
        }
        runConnection(entry);
        entry.reset();
        std::unique_lock<std::mutex> lock(mutex_);
        --serving_;
        changed_.notify_all(); // a place is free (an eviction waits for it)
        if (stopping_.load() || accepting_ >= kIdleThreads) return leave(self, lock); // enough wait
        ++accepting_;
    }
    std::unique_lock<std::mutex> lock(mutex_);
    --accepting_;
    leave(self, lock);
}

namespace {

// How long a new connection waits for the place of the idle one it displaced: the displaced
// thread only has to see its socket shut and leave.
constexpr int64_t kEvictWaitRealMs = 2000;
// The pause after an accept that failed for want of descriptors or memory.
constexpr int64_t kAcceptPauseRealMs = 100;
// The least real time between two connections that each push out an idle one while their own
// address holds idle connections too.
constexpr int64_t kIdleHolderEvictionPaceMs = 10;

bool resourceShortage(int err) { return err == EMFILE || err == ENFILE || err == ENOBUFS || err == ENOMEM; }

} // namespace

std::shared_ptr<CRyNetworkServer::Entry> CRyNetworkServer::givingWay(uint32_t from, size_t* heldByFrom) const {
    const auto mayGiveWay = [](const Entry& e) { return !e.attached && !e.evicted && !e.closing; };
    std::unordered_map<uint32_t, size_t> held;
    size_t most = 0;
    for (const std::shared_ptr<Entry>& e : live_)
        if (mayGiveWay(*e)) most = std::max(most, ++held[e->peer]);
    if (heldByFrom) {
        const auto own = held.find(from);
        *heldByFrom = own == held.end() ? 0 : own->second;
    }
    // live_ holds the connections in the order they were taken: the first one of such an
    // address waited longest.
    for (const std::shared_ptr<Entry>& e : live_)
        if (mayGiveWay(*e) && held[e->peer] == most) return e;
    return nullptr;
}

bool CRyNetworkServer::shutGivingWay() {
    const std::shared_ptr<Entry> victim = givingWay();
    if (!victim) return false;
    victim->evicted = true;
    victim->session.socket().shutdownBoth(); // its attach read ends at once
    return true;
}

bool CRyNetworkServer::evictForNewcomer(std::unique_lock<std::mutex>& lock, uint32_t from) {
    for (;;) {
        size_t heldByFrom = 0;
        const std::shared_ptr<Entry> victim = givingWay(from, &heldByFrom);
        if (!victim) return false;
        if (heldByFrom > 0) {
            // A peer that reopens each idle connection it loses would set off a chain of
            // evictions as fast as the machine goes, whether it pushes out its own or, spread
            // over addresses, another's: an address that holds idle connections pushes out at a
            // pace. One whose connections attach at once holds none and is never held back.
            const auto now = std::chrono::steady_clock::now();
            if (now < nextPacedEviction_) {
                changed_.wait_until(lock, nextPacedEviction_, [&] { return stopping_.load(); });
                if (stopping_.load()) return false;
                if (serving_ + reserved_ < maxSessions_) return true;   // a place came meanwhile
                continue;
            }
            nextPacedEviction_ = now + std::chrono::milliseconds(kIdleHolderEvictionPaceMs);
        }
        victim->evicted = true;
        victim->session.socket().shutdownBoth(); // its attach read ends at once
        break;
    }
    // The place it frees is kept for this connection: another thread that takes a connection
    // meanwhile sees the server full and displaces an idle connection of its own.
    ++reserved_;
    const bool freed = changed_.wait_for(lock, std::chrono::milliseconds(kEvictWaitRealMs),
                                         [&] { return stopping_.load() || serving_ + reserved_ <= maxSessions_; });
    --reserved_;
    return freed;
}

void CRyNetworkServer::pauseAfterAcceptFailure(int listenFd, int err) {
    if (err == EINTR || err == ECONNABORTED || stopping_.load()) return; // passing: try again now
    if (!acceptFailing_.exchange(true)) {
        const std::string line = "session server on port " + std::to_string(port_) + " cannot accept (" +
                                 (resourceShortage(err) ? "out of descriptors or memory: " : "") + strerror(err) +
                                 "); trying again every " + std::to_string(kAcceptPauseRealMs) + " ms";
        rylog::writeText(*rylog::defaultProgram(), 1, 0, "CRyNetworkServer", line.c_str());
    }
    // Not a poll on the listening socket: it stays readable while a connection waits. A session
    // that ends frees a descriptor and Stop ends the pause; either wakes it early.
    std::unique_lock<std::mutex> lock(mutex_);
    const size_t serving = serving_;
    // Out of descriptors while a connection waits to be taken (accept fails so even when none
    // does): idle connections may hold every descriptor, so the one idle longest gives way, as at
    // the bound, and its thread's end wakes the pause.
    pollfd pending{listenFd, POLLIN, 0};
    if ((err == EMFILE || err == ENFILE) && ::poll(&pending, 1, 0) == 1 && (pending.revents & POLLIN) &&
        shutGivingWay())
        ++gaveWayForDescriptor_;
    changed_.wait_for(lock, std::chrono::milliseconds(kAcceptPauseRealMs),
                      [&] { return stopping_.load() || serving_ < serving; });
}

// The thread's handle goes to ended_, where the next thread that ends (or Stop) joins it; the
// threads that ended before are joined here, so no more than one ended thread is ever unjoined
// for long.
void CRyNetworkServer::leave(Threads::iterator self, std::unique_lock<std::mutex>& lock) {
    std::vector<std::thread> earlier;
    earlier.swap(ended_);
    ended_.push_back(std::move(*self));
    threads_.erase(self);
    changed_.notify_all();
    lock.unlock();
    for (std::thread& t : earlier) t.join();
}

void CRyNetworkServer::runConnection(const std::shared_ptr<Entry>& entry) {
    rywire::AttachRequest request;
    long long handle = 0;
    bool attached = !stopping_.load() && !entry->session.acceptAttach(attachTimeoutSec_, request).IsError();
    if (attached) {
        std::lock_guard<std::mutex> lock(mutex_);
        attached = !entry->evicted; // an attach that came as its place was given away is not served
        entry->attached = attached;
    }
    if (attached) {
        rywire::AttachReply reply;
        SessionBody body;
        if (handler_) {
            handler_(request, reply, body);
        } else {
            reply.status = ENOENT;
            reply.errorText = "nothing is served here";
        }
        if (reply.status == 0 && !body) {
            reply.status = ENOENT;
            reply.errorText = "no session body";
        }
        bool accepted = !entry->session.answerAttach(reply, "port " + std::to_string(port_)).IsError() &&
                        reply.status == 0;
        if (accepted) {
            {
                std::lock_guard<std::mutex> lock(mutex_);
                handle = nextHandle_++;
                sessions_[handle] = entry;
            }
            body(handle, entry->session);
        }
    }
    {
        std::unique_lock<std::mutex> lock(mutex_);
        entry->closing = true;
        changed_.wait(lock, [&] { return !entry->lent; });
        if (handle) sessions_.erase(handle);
        live_.erase(std::remove(live_.begin(), live_.end(), entry), live_.end());
        changed_.notify_all();
    }
    entry->session.Reset();
}

void CRyNetworkServer::Stop() {
    if (listenFd_ < 0) return;
    stopping_ = true;
    ::shutdown(listenFd_, SHUT_RDWR);  // every accept returns
    {
        // Every thread ends on its own (its session's socket shut) and leaves threads_.
        std::unique_lock<std::mutex> lock(mutex_);
        changed_.notify_all(); // a pause after a failed accept, a wait for an evicted place
        for (auto& e : live_) e->session.socket().shutdownBoth();
        changed_.wait(lock, [&] { return threads_.empty(); });
    }
    joinEnded();
    ::close(listenFd_);
    listenFd_ = -1;
}

size_t CRyNetworkServer::ThreadCount() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return threads_.size();
}

bool CRyNetworkServer::WaitForThreads(size_t count, int timeoutSec) {
    bool fewEnough;
    {
        std::unique_lock<std::mutex> lock(mutex_);
        fewEnough = changed_.wait_for(lock, std::chrono::milliseconds(ryclock::realMs(int64_t(timeoutSec) * 1000)),
                                      [&] { return threads_.size() <= count; });
    }
    joinEnded();
    return fewEnough;
}

namespace {

// How often a wait for a lent session looks at its caller's reasons to give up: real
// milliseconds on the real clock, clock milliseconds on a test clock (which cannot wake a waiter).
constexpr int64_t kLendSliceMs = 20;

} // namespace

COzError CRyNetworkServer::AcquireSession(long long handle, CRyNetwork** session, int timeoutSec,
                                          const std::function<bool()>& giveUp) {
    if (session) *session = nullptr;
    const int64_t deadline = ryclock::nowMs() + int64_t(std::max(timeoutSec, 0)) * 1000;
    std::unique_lock<std::mutex> lock(mutex_);
    bool counted = false;
    auto uncount = [&] {
        if (!counted) return;
        counted = false;
        --borrowers_;
        changed_.notify_all();
    };
    for (;;) {
        auto it = sessions_.find(handle);
        if (it == sessions_.end() || it->second->closing) {
            uncount();
            return FXErrorUtil::ErrorErrNo(FX_HERE, ENOENT, "no session for handle %lld", handle);
        }
        Entry& entry = *it->second;
        if (!entry.lent) {
            uncount();
            entry.lent = true;
            entry.holder = std::this_thread::get_id();
            if (session) *session = &entry.session;
            return COzError::Success();
        }
        if (entry.holder == std::this_thread::get_id()) {
            uncount();
            return FXErrorUtil::ErrorErrNo(FX_HERE, EDEADLK, "session handle %lld is held by this thread", handle);
        }
        const int64_t left = deadline - ryclock::nowMs();
        if (left <= 0) {
            uncount();
            return FXErrorUtil::ErrorErrNo(FX_HERE, ETIMEDOUT, "session handle %lld is still lent after %d s", handle,
                                           timeoutSec);
        }
        if (!counted) {
            counted = true;
            ++borrowers_;
            changed_.notify_all();
        }
        lock.unlock();
        const bool givenUp = giveUp && giveUp();
        if (!givenUp && !ryclock::usingRealClock()) ryclock::sleepMs(std::min(left, kLendSliceMs));
        lock.lock();
        if (givenUp) {
            uncount();
            return FXErrorUtil::ErrorErrNo(FX_HERE, ECANCELED, "wait for session handle %lld given up", handle);
        }
        if (ryclock::usingRealClock())
            changed_.wait_for(lock, std::chrono::milliseconds(std::min(ryclock::realMs(left), kLendSliceMs)));
    }
}

bool CRyNetworkServer::WaitForServing(size_t count, int timeoutSec) {
    std::unique_lock<std::mutex> lock(mutex_);
    return changed_.wait_for(lock, std::chrono::milliseconds(ryclock::realMs(int64_t(timeoutSec) * 1000)),
                             [&] { return serving_ >= count; });
}

bool CRyNetworkServer::WaitForServingAtMost(size_t count, int timeoutSec) {
    std::unique_lock<std::mutex> lock(mutex_);
    return changed_.wait_for(lock, std::chrono::milliseconds(ryclock::realMs(int64_t(timeoutSec) * 1000)),
                             [&] { return serving_ <= count; });
}

bool CRyNetworkServer::WaitForBorrowers(size_t count, int timeoutSec) {
    std::unique_lock<std::mutex> lock(mutex_);
    return changed_.wait_for(lock, std::chrono::milliseconds(ryclock::realMs(int64_t(timeoutSec) * 1000)),
                             [&] { return borrowers_ >= count; });
}

COzError CRyNetworkServer::ReleaseSession(long long handle) {
    std::lock_guard<std::mutex> lock(mutex_);
    auto it = sessions_.find(handle);
    if (it == sessions_.end() || !it->second->lent)
        return FXErrorUtil::ErrorErrNo(FX_HERE, EINVAL, "session handle %lld is not lent", handle);
    it->second->lent = false;
    it->second->holder = std::thread::id();
    changed_.notify_all();
    return COzError::Success();
}

std::vector<long long> CRyNetworkServer::GetSessionHandles() const {
    std::lock_guard<std::mutex> lock(mutex_);
    std::vector<long long> handles;
    for (auto& s : sessions_) handles.push_back(s.first);
    return handles;
}
